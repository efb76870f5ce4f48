// Benchmark of the readout's data path over an in-process USB link that serves pre-generated stack
// frames: read steps, the flush copy and the listfile writer thread into an LZ4 entry, against the LZ4
// entry write of the same data alone. Each iteration times both; ratio = entry write time / readout
// time (1.0: the readout costs nothing beyond the compression).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "readout/readout_worker_private.h"
#include "tarvolk/vexl/zip_listfile.h"

using namespace tarvolk::vexl;

namespace
{

constexpr size_t MiB = size_t(1) << 20;
constexpr size_t DataBytes = 64 * MiB;
constexpr uint16_t FrameWords = 64; // following the header

// Stack 1 result frames whose words count up, so that the data compresses like module data does.
const std::vector<uint8_t> &recorded_data()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint32_t> words;
        words.reserve(DataBytes / 4);
        uint32_t counter = 0;
        while (words.size() + FrameWords + 1 <= DataBytes / 4)
        {
            words.push_back(0xF3010000u | FrameWords);
            for (uint16_t i = 0; i < FrameWords; ++i)
                words.push_back(0x01000000u | (counter++ & 0xFFFFFF));
        }
        std::vector<uint8_t> out(words.size() * 4);
        std::memcpy(out.data(), words.data(), out.size());
        return out;
    }();
    return bytes;
}

// Serves the data in reads of whatever size is asked for, cutting frames anywhere; then reads nothing.
class MemoryUsbLink: public VEXLBasicInterface, public usb::VEXL_USB_Interface
{
  public:
    void rewind() { pos_ = 0; }
    bool done() const { return pos_ == recorded_data().size(); }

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
        bytesTransferred = std::min(size - 3, data.size() - pos_); // not a multiple of the frame size
        std::memcpy(buffer, data.data() + pos_, bytesTransferred);
        pos_ += bytesTransferred;
        return {};
    }

  private:
    size_t pos_ = 0;
};

std::string archive_path()
{
    std::filesystem::path dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                          : std::filesystem::temp_directory_path();
    return (dir / ("vexl-bench-readout-" + std::to_string(getpid()) + ".zip")).string();
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The entry write alone: the data in 1 MiB writes.
double time_entry_write(const std::string &path)
{
    const auto &data = recorded_data();
    const auto t0 = std::chrono::steady_clock::now();
    listfile::ZipCreator creator;
    creator.createArchive(path, listfile::OverwriteMode::Overwrite);
    auto handle = creator.createLZ4Entry("run.vexllst");
    for (size_t pos = 0; pos < data.size(); pos += MiB)
        handle->write(data.data() + pos, std::min(MiB, data.size() - pos));
    creator.closeCurrentEntry();
    creator.closeArchive();
    return seconds_since(t0);
}

struct ReadoutRun
{
    double seconds = 0;
    ReadoutWorker::Counters counters;
    uint64_t bytesWritten = 0;
};

// Read steps until the link is drained, with the writer thread recording into an LZ4 entry.
ReadoutRun time_readout(const std::string &path, ReadoutBufferQueues &snoopQueues)
{
    auto owned = std::make_unique<MemoryUsbLink>();
    auto *link = owned.get();
    VEXL vexl(std::move(owned));
    ReadoutWorker::Private d(nullptr, vexl, {}, &snoopQueues, nullptr, 0);
    d.usbInterface = link;

    const auto t0 = std::chrono::steady_clock::now();
    listfile::ZipCreator creator;
    creator.createArchive(path, listfile::OverwriteMode::Overwrite);
    auto handle = creator.createLZ4Entry("run.vexllst");
    d.listfileWriter.start(handle.get());
    while (!link->done())
    {
        size_t bytes = 0;
        d.readoutStep(bytes);
        // No parser here: the snoop buffers go straight back.
        while (auto *buffer = snoopQueues.filledBufferQueue().tryDequeue(nullptr))
            snoopQueues.emptyBufferQueue().enqueue(buffer);
    }
    d.listfileWriter.stop();
    creator.closeCurrentEntry();
    creator.closeArchive();
    return {seconds_since(t0), d.counters.copy(), d.listfileWriter.counters().bytesWritten};
}

void BM_ReadoutToLz4VersusEntryWrite(benchmark::State &state)
{
    const std::string path = archive_path();
    ReadoutBufferQueues snoopQueues{ReadoutBufferQueuesBufferSize, ReadoutBufferQueuesBufferCount};
    double readoutTime = 0, entryTime = 0;
    ReadoutRun last;
    for (auto _: state)
    {
        last = time_readout(path, snoopQueues);
        readoutTime += last.seconds;
        entryTime += time_entry_write(path);
        state.SetIterationTime(last.seconds);
    }
    std::filesystem::remove(path);
    const double bytes = double(recorded_data().size()) * state.iterations();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["ratio"] = entryTime / readoutTime;
    state.counters["bytesRead"] = double(last.counters.bytesRead);
    state.counters["bytesWritten"] = double(last.bytesWritten);
    state.counters["snoopMissedBuffers"] = double(last.counters.snoopMissedBuffers);
    state.counters["entryMBps"] = bytes / entryTime / 1e6;
}

BENCHMARK(BM_ReadoutToLz4VersusEntryWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
