// Benchmark of the readout's data path over an in-process USB link that serves pre-generated stack
// frames: read steps, the flush copy and the listfile writer thread into an LZ4 entry, against the LZ4
// entry write of the same data alone. Each iteration is one long run of each. What a run pays once
// (worker state and its buffers, archive, entry, writer thread; closing the archive) is timed apart
// as setup_ms; the run's data, PassesPerRun times DataBytes, from the first read step until the
// writer has written the last buffer and the entry is closed, makes its time. ratio = entry write
// time / readout time (1.0: the readout costs nothing beyond the compression).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "bench_support.h"
#include "readout/worker/readout_worker_private.h"
#include "tarvolk/vexl/zip_listfile.h"

using namespace tarvolk::vexl;

namespace
{

constexpr size_t MiB = size_t(1) << 20;
constexpr size_t DataBytes = 64 * MiB;
// A run reads the data this many times over, as a long run records far more than its buffers hold.
constexpr size_t PassesPerRun = 8;
constexpr uint16_t FrameWords = 64; // following the header

// Stack 1 result frames whose words count up, so that the data compresses like module data does.
const std::vector<uint8_t> &recorded_data()
{
    static const std::vector<uint8_t> bytes = [] {
        const auto words = vexl_bench::counting_frames(DataBytes / 4, FrameWords);
        std::vector<uint8_t> out(words.size() * 4);
        std::memcpy(out.data(), words.data(), out.size());
        return out;
    }();
    return bytes;
}

// Serves the data PassesPerRun times over, in reads of whatever size is asked for, cutting frames
// anywhere; then reads nothing. The data ends on a whole frame, so the passes join seamlessly.
class MemoryUsbLink: public VEXLBasicInterface, public usb::VEXL_USB_Interface
{
  public:
    bool done() const { return passes_ == PassesPerRun; }

    std::error_code connect() override { return {}; }
    std::error_code disconnect() override { return {}; }
    bool isConnected() const override { return true; }
    ConnectionType connectionType() const override { return ConnectionType::USB; }
    std::string connectionInfo() const override { return "memory"; }
    std::error_code write(Pipe, const uint8_t *, size_t size, size_t &bytesTransferred) override
    {
        bytesTransferred = size;
        return {};
    }
    std::error_code read(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred) override
    {
        return read_unbuffered(pipe, buffer, size, bytesTransferred);
    }
    void setDisableTriggersOnConnect(bool) override {}
    bool disableTriggersOnConnect() const override { return false; }

    std::error_code read_unbuffered(Pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred) override
    {
        const auto &data = recorded_data();
        bytesTransferred = done() ? 0 : std::min(size - 3, data.size() - pos_); // not a multiple of the frame size
        std::memcpy(buffer, data.data() + pos_, bytesTransferred);
        pos_ += bytesTransferred;
        if (pos_ == data.size())
        {
            pos_ = 0;
            ++passes_;
        }
        return {};
    }

  private:
    size_t pos_ = 0;
    size_t passes_ = 0;
};

std::string archive_path()
{
    std::filesystem::path dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                          : std::filesystem::temp_directory_path();
    return (dir / ("vexl-bench-readout-" + std::to_string(getpid()) + ".zip")).string();
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct RunTimes
{
    double seconds = 0;        // the run's data
    double setupSeconds = 0;   // what the run pays once
};

// The entry write alone: the run's data in 1 MiB writes into an LZ4 entry of a new archive.
RunTimes time_entry_write(const std::string &path)
{
    const auto &data = recorded_data();
    RunTimes times;
    auto t0 = Clock::now();
    listfile::ZipCreator creator;
    creator.createArchive(path, listfile::OverwriteMode::Overwrite);
    auto handle = creator.createLZ4Entry("run.vexllst");
    times.setupSeconds = seconds_since(t0);

    t0 = Clock::now();
    for (size_t pass = 0; pass < PassesPerRun; ++pass)
        for (size_t pos = 0; pos < data.size(); pos += MiB)
            handle->write(data.data() + pos, std::min(MiB, data.size() - pos));
    creator.closeCurrentEntry();
    times.seconds = seconds_since(t0);

    t0 = Clock::now();
    creator.closeArchive();
    times.setupSeconds += seconds_since(t0);
    return times;
}

struct ReadoutRun
{
    RunTimes times;
    ReadoutWorker::Counters counters;
    uint64_t bytesWritten = 0;
};

// Read steps until the link is drained, with the writer thread recording into an LZ4 entry.
ReadoutRun time_readout(const std::string &path, ReadoutBufferQueues &snoopQueues)
{
    ReadoutRun run;
    auto t0 = Clock::now();
    auto owned = std::make_unique<MemoryUsbLink>();
    auto *link = owned.get();
    VEXL vexl(std::move(owned));
    auto d = std::make_unique<ReadoutWorker::Private>(nullptr, vexl, std::vector<uint32_t>{}, &snoopQueues,
                                                      nullptr, 0);
    d->usbInterface = link;
    listfile::ZipCreator creator;
    creator.createArchive(path, listfile::OverwriteMode::Overwrite);
    auto handle = creator.createLZ4Entry("run.vexllst");
    d->listfileWriter.start(handle.get());
    run.times.setupSeconds = seconds_since(t0);

    t0 = Clock::now();
    while (!link->done())
    {
        size_t bytes = 0;
        d->readoutStep(bytes);
        // No parser here: the snoop buffers go straight back.
        while (auto *buffer = snoopQueues.filledBufferQueue().tryDequeue(nullptr))
            snoopQueues.emptyBufferQueue().enqueue(buffer);
    }
    d->listfileWriter.stop();
    creator.closeCurrentEntry();
    run.times.seconds = seconds_since(t0);

    run.counters = d->counters.copy();
    run.bytesWritten = d->listfileWriter.counters().bytesWritten;
    t0 = Clock::now();
    creator.closeArchive();
    d.reset();
    run.times.setupSeconds += seconds_since(t0);
    return run;
}

void BM_ReadoutToLz4VersusEntryWrite(benchmark::State &state)
{
    const std::string path = archive_path();
    recorded_data();   // generated before the timing
    ReadoutBufferQueues snoopQueues{ReadoutBufferQueuesBufferSize, ReadoutBufferQueuesBufferCount};
    double readoutTime = 0, entryTime = 0, readoutSetup = 0, entrySetup = 0;
    ReadoutRun last;
    for (auto _: state)
    {
        last = time_readout(path, snoopQueues);
        readoutTime += last.times.seconds;
        readoutSetup += last.times.setupSeconds;
        const auto entry = time_entry_write(path);
        entryTime += entry.seconds;
        entrySetup += entry.setupSeconds;
        state.SetIterationTime(last.times.seconds);
    }
    std::filesystem::remove(path);
    const double runs = double(state.iterations());
    const double bytes = double(recorded_data().size()) * PassesPerRun * runs;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["ratio"] = entryTime / readoutTime;
    state.counters["bytesRead"] = double(last.counters.bytesRead);
    state.counters["bytesWritten"] = double(last.bytesWritten);
    state.counters["snoopMissedBuffers"] = double(last.counters.snoopMissedBuffers);
    state.counters["readoutMBps"] = bytes / readoutTime / 1e6;
    state.counters["entryMBps"] = bytes / entryTime / 1e6;
    state.counters["readout_setup_ms"] = readoutSetup / runs * 1e3;
    state.counters["entry_setup_ms"] = entrySetup / runs * 1e3;
}

BENCHMARK(BM_ReadoutToLz4VersusEntryWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
