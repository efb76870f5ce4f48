// Benchmark of a readout over UDP loopback: the emulator's data source sends a fixed number of stack
// frames in 1472-byte datagrams (paced at the 1 GbE datagram rate, or unpaced) and a readout worker
// records them. ratio = bytes received / bytes sent (goal 1.0, no packet lost).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tarvolk/vexl/factory.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/readout_worker.h"
#include "udp_frontend.h"

using namespace tarvolk::vexl;

namespace
{

constexpr uint16_t DataWords = 365;      // with its header one frame fills a 1472-byte datagram
constexpr double GbEDatagramRate = 81000; // 1472-byte datagrams per second on 1 GbE
// At 81000 frames per second this many take about 2 s (160000 / 81000).
constexpr uint64_t Frames = 160000;

// Counts what the writer thread hands over.
class CountingWriteHandle: public listfile::WriteHandle
{
  public:
    // Drops the data and reports a full write, so no disk or compression speed enters the result.
    size_t write(const uint8_t *, size_t size) override
    {
        bytes += size;
        return size;
    }
    // Atomic because the writer thread adds to it while the benchmark thread reads it.
    std::atomic<uint64_t> bytes{0};
};

// Runs emulator and worker in one process; framesPerSecond 0 means unpaced. The results are
// overwritten in each iteration, so the counters describe the last one.
void run_readout(benchmark::State &state, double framesPerSecond, bool jumbo)
{
    set_global_log_level(spdlog::level::err);
    test::ControllerModel model;
    test::UdpFrontend frontend(model);
    if (auto ec = frontend.start())
    {
        state.SkipWithError(("emulator start: " + ec.message()).c_str());
        return;
    }
    auto vexl = make_vexl_eth(frontend.host());
    if (auto ec = vexl.connect())
    {
        state.SkipWithError(("connect: " + ec.message()).c_str());
        return;
    }
    if (jumbo)
        (void)vexl.writeRegister(0x4430, 1);

    ReadoutWorker::Counters counters;
    uint64_t sentBytes = 0, written = 0, datagrams = 0;
    for (auto _: state)
    {
        // Shared with the worker but also held here, so that the byte count can be read after the
        // run.
        auto handle = std::make_shared<CountingWriteHandle>();
        ReadoutWorker worker(vexl, handle, 0);
        // get() blocks until the start has finished; the source must not send before that, or
        // datagrams could arrive with no readout to take them.
        if (auto ec = worker.start(std::chrono::seconds(0)).get())
        {
            state.SkipWithError(("start: " + ec.message()).c_str());
            return;
        }
        // The frontend outlives the iterations and its count keeps running, so each one takes the
        // difference from here.
        const auto before = frontend.stats().dataDatagramsOut;
        test::DataSourceConfig source;
        source.frameWords = {DataWords};
        source.framesPerSecond = framesPerSecond;
        source.frameLimit = Frames;
        frontend.startDataSource(source);
        frontend.waitFor([](const test::UdpFrontendStats &s) { return s.sourceFrames >= Frames; },
                         std::chrono::seconds(60));
        frontend.stopDataSource();
        // Taken after the source has stopped, when the count no longer grows.
        datagrams = frontend.stats().dataDatagramsOut - before;
        (void)worker.stop();
        // The counters are read only after the worker reports Idle, or after 30 s at the latest,
        // so that data still in flight is included.
        worker.waitableState().wait_for(std::chrono::seconds(30),
                                        [](const WorkerState &s) { return s == WorkerState::Idle; });
        counters = worker.counters();
        written = handle->bytes;
        // Each frame counts its header word and each datagram 8 bytes of its own. With one frame
        // per datagram: 160000 * 366 * 4 + 160000 * 8 = 235520000 bytes, which is 160000 * 1472.
        // The measured datagram count is used because larger datagrams can hold several frames.
        sentBytes = Frames * (DataWords + 1) * 4 + datagrams * 8;
    }
    const auto &data = counters.ethStats[static_cast<size_t>(Pipe::Data)];
    state.counters["ratio"] = double(data.receivedBytes) / double(sentBytes);
    state.counters["bytesRead"] = double(counters.bytesRead);
    state.counters["bytesWritten"] = double(written);
    state.counters["packetsSent"] = double(datagrams);
    state.counters["packetsReceived"] = double(data.receivedPackets);
    state.counters["lostPackets"] = double(data.lostPackets);
    state.counters["snoopMissedBuffers"] = double(counters.snoopMissedBuffers);
    (void)vexl.disconnect();
}

void BM_ReadoutUdpAtGbERate(benchmark::State &state)
{
    // A datagram rate serves as the frame rate here, since one frame fills one datagram.
    run_readout(state, GbEDatagramRate, false);
}

void BM_ReadoutUdpUnpaced(benchmark::State &state)
{
    run_readout(state, 0, false);
}

void BM_ReadoutUdpJumboUnpaced(benchmark::State &state)
{
    run_readout(state, 0, true);
}

// One iteration is enough, as each already sends the full fixed number of frames.
BENCHMARK(BM_ReadoutUdpAtGbERate)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadoutUdpUnpaced)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadoutUdpJumboUnpaced)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
