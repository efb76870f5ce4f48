// Benchmark of the Ethernet data pipe receiving the emulator's unpaced data stream over loopback, slowed
// only by the delay commands of the throttler, as a ratio to 1 GbE line rate; with a plain socket
// receiving the same stream (without throttling) as the baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "controller/eth_sockets_internal.h"
#include "tarvolk/vexl/eth_sockets.h"
#include "tarvolk/vexl/eth_transport.h"
#include "tarvolk/vexl/logging.h"
#include "udp_frontend.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::eth;

namespace
{

// UDP payload bytes per second of a 1 GbE link carrying 1472-byte datagrams.
constexpr double LineRate1GbE = 119.6e6;
constexpr size_t PacketsPerIteration = 1000;
constexpr uint16_t FrameWords = 1000;

// The emulator on loopback with its data source running unpaced.
struct Emulator
{
    Emulator()
        : model(modelConfig())
        , frontend(model)
    {
        if (auto ec = frontend.start())
            throw std::system_error(ec, "emulator start");
    }

    static test::ModelConfig modelConfig()
    {
        test::ModelConfig config;
        config.recordObservations = false;
        return config;
    }

    void startSource()
    {
        test::DataSourceConfig source;
        source.frameWords = {FrameWords};
        frontend.startDataSource(source);
    }

    test::ControllerModel model;
    test::UdpFrontend frontend;
};

// Makes the emulator send its data stream to the sender of this datagram on socket `sock`.
void redirect(int sock)
{
    const uint32_t words[2] = {0xF1000000, 0xF2000000};
    size_t sent = 0;
    if (auto ec = write_to_socket(sock, reinterpret_cast<const uint8_t *>(words), sizeof(words), sent))
        throw std::system_error(ec, "redirect");
}

uint32_t kernel_drops(int sock)
{
    ReceiveQueueInfo queue;
    (void)get_receive_queue_info(sock, queue);
    return queue.drops;
}

// Bytes received over the wall-clock time of the timed loop, also as a ratio to 1 GbE line rate.
class RateMeter
{
  public:
    void add(size_t bytes) { bytes_ += bytes; }

    void report(benchmark::State &state) const
    {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        state.SetBytesProcessed(bytes_);
        state.counters["ratio_1GbE"] = bytes_ / elapsed.count() / LineRate1GbE;
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    uint64_t bytes_ = 0;
};

void BM_EthDataPipeReadPacket(benchmark::State &state)
{
    set_global_log_level(spdlog::level::err);
    Emulator emulator;
    Impl transport(emulator.frontend.host());
    if (auto ec = transport.connect())
    {
        state.SkipWithError(("connect: " + ec.message()).c_str());
        return;
    }
    redirect(transport.getSocket(Pipe::Data));
    emulator.startSource();

    std::vector<uint8_t> buffer(9000);
    int64_t lost = 0;
    const uint32_t dropsBefore = kernel_drops(transport.getSocket(Pipe::Data));
    RateMeter meter;

    for (auto _ : state)
    {
        for (size_t i = 0; i < PacketsPerIteration; ++i)
        {
            const auto res = transport.read_packet(Pipe::Data, buffer.data(), buffer.size());
            if (res.ec)
            {
                state.SkipWithError(("read_packet: " + res.ec.message()).c_str());
                break;
            }
            meter.add(res.bytesTransferred);
            lost += res.lostPackets;
        }
    }

    meter.report(state);
    const auto throttle = transport.getThrottleCounters();
    state.counters["lost_packets"] = lost;
    state.counters["kernel_drops"] = kernel_drops(transport.getSocket(Pipe::Data)) - dropsBefore;
    state.counters["delays_sent"] = emulator.frontend.stats().delays.size();
    state.counters["max_delay"] = throttle.maxDelay;
    state.counters["rcvbuf_granted"] = throttle.rcvBufferSize;
    emulator.frontend.stopDataSource();
}

// The baseline: one plain receive per datagram on a socket with the same buffer request, no checks, no
// accounting and no throttling (the stream is not slowed down, so the kernel drops what is not read).
void BM_PlainSocketReceive(benchmark::State &state)
{
    Emulator emulator;
    std::error_code ec;
    const int sock = connect_udp_socket(emulator.frontend.host(), DataPort, &ec);
    if (sock < 0)
    {
        state.SkipWithError(("socket: " + ec.message()).c_str());
        return;
    }
    int granted = 0;
    (void)set_socket_receive_buffer_size(sock, RequestedReceiveBufferSize, &granted);
    redirect(sock);
    emulator.startSource();

    std::vector<uint8_t> buffer(9000);
    const uint32_t dropsBefore = kernel_drops(sock);
    RateMeter meter;
    for (auto _ : state)
    {
        for (size_t i = 0; i < PacketsPerIteration; ++i)
        {
            size_t n = 0;
            if ((ec = receive_one_packet(sock, buffer.data(), buffer.size(), n, 500)))
            {
                state.SkipWithError(("receive: " + ec.message()).c_str());
                break;
            }
            meter.add(n);
        }
    }

    meter.report(state);
    state.counters["kernel_drops"] = kernel_drops(sock) - dropsBefore;
    state.counters["rcvbuf_granted"] = granted;
    emulator.frontend.stopDataSource();
    close_socket(sock);
}

BENCHMARK(BM_PlainSocketReceive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EthDataPipeReadPacket)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
