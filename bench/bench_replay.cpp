// Benchmark of a replay of a recorded LZ4 listfile archive through the parser thread, against its two
// stages alone: reading (decompressing) the entry and parsing the data. Each iteration times all
// three; ratio = time of the slower stage / time of the replay (1.0: the pipeline is as fast as its
// slowest stage).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "../tests/readout/replay_recording.h"
#include "bench_support.h"
#include "tarvolk/vexl/framing.h"
#include "tarvolk/vexl/replay.h"
#include "tarvolk/vexl/zip_listfile.h"

using namespace tarvolk::vexl;

namespace
{

constexpr size_t MiB = size_t(1) << 20;
constexpr size_t BufferSize = MiB;   // the snoop buffers' size
constexpr size_t EventCount = 440000;   // 38 words each: about 64 MiB

const CrateConfig &config()
{
    static const CrateConfig c = vexl_test::two_module_config();
    return c;
}

const std::vector<uint8_t> &recording()
{
    static const std::vector<uint8_t> file =
        vexl_test::record_listfile(config(), vexl_test::make_readout_like_events(EventCount));
    return file;
}

// The LZ4 archive of the recording, removed at exit. It lives in memory (/dev/shm) where there is such
// a place, so that the disk does not enter the ratio.
class Archive
{
  public:
    Archive()
    {
        std::filesystem::path dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                              : std::filesystem::temp_directory_path();
        path_ = (dir / ("vexl-bench-replay-" + std::to_string(getpid()) + ".zip")).string();
        listfile::ZipCreator creator;
        creator.createArchive(path_, listfile::OverwriteMode::Overwrite);
        auto handle = creator.createLZ4Entry("run.vexllst");
        const auto &file = recording();
        for (size_t pos = 0; pos < file.size(); pos += BufferSize)
            handle->write(file.data() + pos, std::min(BufferSize, file.size() - pos));
        creator.closeCurrentEntry();
        creator.closeArchive();
    }
    ~Archive() { std::filesystem::remove(path_); }
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;

    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

const std::string &archive_path()
{
    static const Archive archive;
    return archive.path();
}

// The recording after its magic, cut into buffers that end on frame boundaries as the replay cuts it.
std::vector<std::vector<uint32_t>> parser_buffers()
{
    const auto &file = recording();
    std::vector<std::vector<uint32_t>> buffers;
    const auto *words = reinterpret_cast<const uint32_t *>(file.data() + 8);
    size_t left = (file.size() - 8) / 4;
    while (left > 0)
    {
        const size_t take = std::min(left, BufferSize / 4);
        const size_t complete = calculate_complete_frames_bytes(ConnectionType::USB, {words, take}) / 4;
        if (complete == 0)
            break;
        buffers.emplace_back(words, words + complete);
        words += complete;
        left -= complete;
    }
    return buffers;
}

struct Counts
{
    uint64_t events = 0;
    uint64_t systemEvents = 0;
};

readout_parser::ReadoutParserCallbacks counting_callbacks()
{
    readout_parser::ReadoutParserCallbacks callbacks;
    callbacks.eventData = [](void *ctx, int, int, const readout_parser::ModuleData *, unsigned) {
        ++static_cast<Counts *>(ctx)->events;
    };
    callbacks.systemEvent = [](void *ctx, int, const uint32_t *, uint32_t) {
        ++static_cast<Counts *>(ctx)->systemEvents;
    };
    return callbacks;
}

void check_events(const Counts &counts)
{
    if (counts.events != EventCount)
        throw std::runtime_error("wrong number of events: " + std::to_string(counts.events));
}

void read_entry(std::vector<uint8_t> &dest)
{
    listfile::ZipReader reader;
    reader.openArchive(archive_path());
    auto *handle = reader.openEntry("run.vexllst.lz4");
    size_t total = 0;
    for (size_t n; (n = handle->read(dest.data(), dest.size())) > 0;)
        total += n;
    if (total != recording().size())
        throw std::runtime_error("entry read the wrong size");
}

void parse_all(const std::vector<std::vector<uint32_t>> &buffers)
{
    Counts counts;
    auto callbacks = counting_callbacks();
    auto state = readout_parser::make_readout_parser(config().stacks, &counts);
    readout_parser::ReadoutParserCounters counters;
    uint32_t number = 1;
    for (const auto &buffer: buffers)
        readout_parser::parse_readout_buffer(ConnectionType::USB, state, callbacks, counters, number++, buffer.data(),
                                             buffer.size());
    check_events(counts);
}

void replay_archive()
{
    Counts counts;
    auto replay = make_vexl_replay(archive_path(), counting_callbacks(), &counts);
    if (replay.start())
        throw std::runtime_error("replay did not start");
    vexl_bench::wait_until_parsed(replay);
    check_events(counts);
}

// Every iteration times the two stages alone and then the replay; ratio compares the summed times.
void BM_ReplayLZ4Archive(benchmark::State &state)
{
    using clock = std::chrono::steady_clock;
    using seconds = std::chrono::duration<double>;
    const auto buffers = parser_buffers();
    std::vector<uint8_t> dest(BufferSize);
    seconds readTime{}, parseTime{}, replayTime{};
    for (auto _ : state)
    {
        const auto t0 = clock::now();
        read_entry(dest);
        const auto t1 = clock::now();
        parse_all(buffers);
        const auto t2 = clock::now();
        replay_archive();
        const auto t3 = clock::now();
        readTime += t1 - t0;
        parseTime += t2 - t1;
        replayTime += t3 - t2;
        state.SetIterationTime(seconds(t3 - t2).count());
    }
    const double bytes = static_cast<double>(state.iterations() * recording().size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["ratio"] = std::max(readTime, parseTime) / replayTime;
    state.counters["lz4_read_MiB/s"] = bytes / MiB / readTime.count();
    state.counters["parse_MiB/s"] = bytes / MiB / parseTime.count();
    state.counters["replay_MiB/s"] = bytes / MiB / replayTime.count();
    state.counters["data_MiB"] = static_cast<double>(recording().size()) / MiB;
}

BENCHMARK(BM_ReplayLZ4Archive)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace
