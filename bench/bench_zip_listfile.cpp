// Benchmarks of the ZIP listfile entries against their compressors alone: each benchmark times the
// entry and its baseline in alternation and reports ratio = baseline time / entry time. And the reader
// opening every entry of a small and of a large archive, whose times per entry should be alike.
#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "../tests/readout/replay_recording.h"
#include "bench_support.h"
#include "tarvolk/vexl/zip_listfile.h"

using namespace tarvolk::vexl::listfile;

namespace
{

constexpr size_t MiB = size_t(1) << 20;
constexpr size_t DataSize = 64 * MiB;
constexpr size_t WriteSize = MiB;   // the readout's buffer size

// The kinds of data the benchmarks write: words as a readout produces them, words whose low half is
// random, which neither LZ4 nor deflate shrink much, and frames of counting words, which LZ4
// compresses fastest, so that what the entry adds to the compressor shows most.
enum DataKind
{
    ReadoutData = 0,
    HardlyCompressible = 1,
    CountingFrames = 2,
};

// The places the archive goes to.
enum Storage
{
    Memory = 0,   // /dev/shm: the page cache costs stay in, the disk's speed and write-back do not
    Disk = 1,
};

std::vector<uint8_t> as_bytes(std::vector<uint32_t> words)
{
    words.resize(DataSize / 4);
    std::vector<uint8_t> bytes(DataSize);
    std::memcpy(bytes.data(), words.data(), DataSize);
    return bytes;
}

// USB readout data: stack frames of events from a few ADC modules, each module a header, one word per
// channel (channel number and a 13-bit amplitude close to a pedestal) and a timestamp word.
std::vector<uint8_t> make_readout_data()
{
    std::vector<uint32_t> words;
    words.reserve(DataSize / 4);
    vexl_test::WordSource random(1);
    uint32_t timestamp = 0;
    while (words.size() < DataSize / 4)
    {
        const unsigned modules = 4, channels = 32;
        words.push_back(0xF3010000u | (modules * (channels + 2)));
        for (unsigned m = 0; m < modules; ++m)
        {
            words.push_back(0x40000000u | (m << 16) | (channels + 1));
            for (unsigned c = 0; c < channels; ++c)
            {
                uint32_t r = random.next();
                uint32_t amplitude = (r & 0xFF) < 12 ? (r >> 8) & 0x1FFF : 200 + ((r >> 8) & 0x0F);
                words.push_back(0x04000000u | (c << 16) | amplitude);
            }
            timestamp += 1 + (random.next() & 0x3FF);
            words.push_back(0xC0000000u | (timestamp & 0x3FFFFFFF));
        }
    }
    return as_bytes(std::move(words));
}

// Channel words of which only the channel number in the high half is regular.
std::vector<uint8_t> make_hardly_compressible_data()
{
    std::vector<uint32_t> words(DataSize / 4);
    vexl_test::WordSource random(1);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = 0x04000000u | static_cast<uint32_t>(i % 32) << 16 | (random.next() & 0xFFFF);
    return as_bytes(std::move(words));
}

const std::vector<uint8_t> &data_of(int kind)
{
    static const std::vector<uint8_t> readout = make_readout_data();
    if (kind == ReadoutData)
        return readout;
    if (kind == CountingFrames)
    {
        static const std::vector<uint8_t> counting = as_bytes(vexl_bench::counting_frames(DataSize / 4, 64));
        return counting;
    }
    static const std::vector<uint8_t> hard = make_hardly_compressible_data();
    return hard;
}

std::filesystem::path storage_dir(int storage)
{
    if (storage == Memory && std::filesystem::is_directory("/dev/shm"))
        return "/dev/shm";
    if (storage == Disk && std::filesystem::is_directory("/var/tmp"))
        return "/var/tmp";   // /tmp may be memory-backed
    return std::filesystem::temp_directory_path();
}

std::string archive_path(int storage)
{
    return (storage_dir(storage) / ("vexl-bench-zip-" + std::to_string(getpid()) + ".zip")).string();
}

// The data and the archive of one benchmark run, from its arguments (data kind, storage).
struct Setup
{
    explicit Setup(benchmark::State &state)
        : data(data_of(static_cast<int>(state.range(0)))),
          archive(archive_path(static_cast<int>(state.range(1))))
    {
        state.SetLabel(storage_dir(static_cast<int>(state.range(1))).string());
    }
    ~Setup() { std::filesystem::remove(archive); }

    const std::vector<uint8_t> &data;
    std::string archive;
};

LZ4F_preferences_t listfile_preferences()
{
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max4MB;
    prefs.frameInfo.blockMode = LZ4F_blockLinked;
    return prefs;
}

size_t check_lz4(size_t rc)
{
    if (LZ4F_isError(rc))
        throw std::runtime_error(LZ4F_getErrorName(rc));
    return rc;
}

// Times entry() and baseline() alternately, and fileBaseline() too where there is one: the compressor
// with its output written to (or its input read from) a plain file on the same storage, the least an
// archive entry can cost there. The benchmark's time is the entry's.
template <typename Entry, typename Baseline>
void compare(benchmark::State &state, Entry entry, Baseline baseline, std::function<void()> fileBaseline = {})
{
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> entryTime{}, baselineTime{}, fileTime{};
    for (auto _ : state)
    {
        auto t0 = clock::now();
        baseline();
        auto t1 = clock::now();
        entry();
        auto t2 = clock::now();
        if (fileBaseline)
            fileBaseline();
        baselineTime += t1 - t0;
        entryTime += t2 - t1;
        fileTime += clock::now() - t2;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DataSize));
    state.counters["ratio"] = baselineTime / entryTime;
    state.counters["baseline_MiB/s"] = static_cast<double>(state.iterations() * DataSize) / MiB / baselineTime.count();
    if (fileBaseline)
        state.counters["ratio_file"] = fileTime / entryTime;
}

// A plain file beside the archive, for the file baselines.
class PlainFile
{
  public:
    explicit PlainFile(const Setup &setup)
        : path_(setup.archive + ".raw")
    {
    }
    ~PlainFile() { std::filesystem::remove(path_); }

    void write(const std::function<void(std::FILE *)> &fill) const
    {
        std::FILE *file = std::fopen(path_.c_str(), "wb");
        if (!file)
            throw std::runtime_error("cannot create " + path_);
        fill(file);
        if (std::fclose(file) != 0)
            throw std::runtime_error("cannot write " + path_);
    }

    // Reads the file in pieces of at most size bytes, handing each to consume.
    void read(std::vector<uint8_t> &buffer, const std::function<void(size_t)> &consume) const
    {
        std::FILE *file = std::fopen(path_.c_str(), "rb");
        if (!file)
            throw std::runtime_error("cannot open " + path_);
        for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;)
            consume(n);
        std::fclose(file);
    }

  private:
    std::string path_;
};

// Writes the data into one entry of a new archive, in readout-sized writes. Like a readout, which keeps
// its creator from run to run, the benchmarks reuse one creator.
template <typename CreateEntry>
void write_archive(ZipCreator &creator, const Setup &setup, CreateEntry createEntry)
{
    creator.createArchive(setup.archive, OverwriteMode::Overwrite);
    auto handle = createEntry(creator);
    for (size_t pos = 0; pos < setup.data.size(); pos += WriteSize)
        handle->write(setup.data.data() + pos, WriteSize);
    creator.closeCurrentEntry();
    creator.closeArchive();
}

// The LZ4 frame of the data, compressed as a listfile entry compresses it.
std::vector<uint8_t> lz4_compress(const std::vector<uint8_t> &data)
{
    auto prefs = listfile_preferences();
    std::vector<uint8_t> out(LZ4F_compressFrameBound(data.size(), &prefs));
    LZ4F_cctx *ctx = nullptr;
    check_lz4(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION));
    std::vector<uint8_t> block(LZ4F_compressBound(WriteSize, &prefs));
    size_t used = 0;
    auto append = [&](size_t n) {
        check_lz4(n);
        std::memcpy(out.data() + used, block.data(), n);
        used += n;
    };
    append(LZ4F_compressBegin(ctx, block.data(), block.size(), &prefs));
    for (size_t pos = 0; pos < data.size(); pos += WriteSize)
        append(LZ4F_compressUpdate(ctx, block.data(), block.size(), data.data() + pos, WriteSize, nullptr));
    append(LZ4F_compressEnd(ctx, block.data(), block.size(), nullptr));
    LZ4F_freeCompressionContext(ctx);
    out.resize(used);
    return out;
}

void BM_LZ4EntryWrite(benchmark::State &state)
{
    Setup setup(state);
    auto prefs = listfile_preferences();
    std::vector<uint8_t> out(LZ4F_compressBound(WriteSize, &prefs));
    LZ4F_cctx *ctx = nullptr;
    check_lz4(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION));
    auto baseline = [&] {
        check_lz4(LZ4F_compressBegin(ctx, out.data(), out.size(), &prefs));
        for (size_t pos = 0; pos < setup.data.size(); pos += WriteSize)
            check_lz4(LZ4F_compressUpdate(ctx, out.data(), out.size(), setup.data.data() + pos, WriteSize, nullptr));
        check_lz4(LZ4F_compressEnd(ctx, out.data(), out.size(), nullptr));
        benchmark::DoNotOptimize(out.data());
    };
    PlainFile plain(setup);
    auto toFile = [&] {
        plain.write([&](std::FILE *file) {
            auto put = [&](size_t n) { std::fwrite(out.data(), 1, check_lz4(n), file); };
            put(LZ4F_compressBegin(ctx, out.data(), out.size(), &prefs));
            for (size_t pos = 0; pos < setup.data.size(); pos += WriteSize)
                put(LZ4F_compressUpdate(ctx, out.data(), out.size(), setup.data.data() + pos, WriteSize, nullptr));
            put(LZ4F_compressEnd(ctx, out.data(), out.size(), nullptr));
        });
    };
    ZipCreator creator;
    compare(
        state, [&] { write_archive(creator, setup, [](ZipCreator &c) { return c.createLZ4Entry("run.vexllst"); }); },
        baseline, toFile);
    LZ4F_freeCompressionContext(ctx);
}

void BM_DeflateEntryWrite(benchmark::State &state)
{
    Setup setup(state);
    std::vector<uint8_t> out(64 * 1024);   // the ZIP writer's deflate buffer
    auto baseline = [&] {
        z_stream zs{};
        if (deflateInit2(&zs, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
        auto run = [&](int flush) {
            int rc;
            do
            {
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                rc = deflate(&zs, flush);
            }
            while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        };
        for (size_t pos = 0; pos < setup.data.size(); pos += WriteSize)
        {
            zs.next_in = const_cast<Bytef *>(setup.data.data() + pos);
            zs.avail_in = static_cast<uInt>(WriteSize);
            run(Z_NO_FLUSH);
        }
        run(Z_FINISH);
        deflateEnd(&zs);
        benchmark::DoNotOptimize(out.data());
    };
    ZipCreator creator;
    compare(
        state,
        [&] { write_archive(creator, setup, [](ZipCreator &c) { return c.createZIPEntry("run.vexllst", 1); }); },
        baseline);
}

// Reads the whole entry back, so that the reader checks its CRC at the end.
void BM_LZ4EntryRead(benchmark::State &state)
{
    Setup setup(state);
    {
        ZipCreator creator;
        write_archive(creator, setup, [](ZipCreator &c) { return c.createLZ4Entry("run.vexllst"); });
    }
    const auto frame = lz4_compress(setup.data);
    std::vector<uint8_t> dest(WriteSize);
    LZ4F_dctx *ctx = nullptr;
    check_lz4(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION));
    // Decompresses the bytes in [data, data + size) into dest, counting what comes out. The frame library
    // takes in no more than it can hand out, so nothing waits in it once all bytes are consumed.
    auto decompress = [&](const uint8_t *data, size_t size, size_t &total) {
        size_t pos = 0;
        while (pos < size)
        {
            size_t produced = dest.size(), consumed = size - pos;
            check_lz4(LZ4F_decompress(ctx, dest.data(), &produced, data + pos, &consumed, nullptr));
            pos += consumed;
            total += produced;
        }
    };
    auto expect_all = [](size_t total) {
        if (total != DataSize)
            throw std::runtime_error("decompressed the wrong size");
    };
    auto baseline = [&] {
        size_t total = 0;
        decompress(frame.data(), frame.size(), total);
        expect_all(total);
    };
    PlainFile plain(setup);
    plain.write([&](std::FILE *file) { std::fwrite(frame.data(), 1, frame.size(), file); });
    std::vector<uint8_t> input(WriteSize);
    auto fromFile = [&] {
        size_t total = 0;
        plain.read(input, [&](size_t n) { decompress(input.data(), n, total); });
        expect_all(total);
    };
    ZipReader reader;   // reused like the creators
    auto entry = [&] {
        reader.openArchive(setup.archive);
        auto *handle = reader.openEntry("run.vexllst.lz4");
        size_t total = 0;
        for (size_t n; (n = handle->read(dest.data(), dest.size())) > 0;)
            total += n;
        reader.closeCurrentEntry();
        reader.closeArchive();
        if (total != DataSize)
            throw std::runtime_error("entry read the wrong size");
    };
    compare(state, entry, baseline, fromFile);
    LZ4F_freeDecompressionContext(ctx);
}

// Archives of many small entries, of the kind given (ZIP: deflated, LZ4: stored LZ4 frames), in memory.
class ManyEntries
{
  public:
    ManyEntries(ZipEntryInfo::Type type, size_t count)
        : path_(archive_path(Memory) + "." + std::to_string(count))
    {
        ZipCreator creator;
        creator.createArchive(path_, OverwriteMode::Overwrite);
        const std::string data = "a few bytes";
        for (size_t i = 0; i < count; ++i)
        {
            const auto name = "entry-" + std::to_string(i);
            auto handle = type == ZipEntryInfo::LZ4 ? creator.createLZ4Entry(name) : creator.createZIPEntry(name);
            handle->write(reinterpret_cast<const uint8_t *>(data.data()), data.size());
            creator.closeCurrentEntry();
        }
        creator.closeArchive();
        ZipReader reader;
        reader.openArchive(path_);
        names_ = reader.entryNameList();
    }
    ~ManyEntries() { std::filesystem::remove(path_); }

    // Opens the archive, opens, reads and closes each entry by its name, closes the archive; returns
    // the seconds per entry.
    double openEveryEntry(ZipReader &reader) const
    {
        const auto start = std::chrono::steady_clock::now();
        reader.openArchive(path_);
        uint8_t buffer[64];
        for (const auto &name : names_)
        {
            auto *handle = reader.openEntry(name);
            while (handle->read(buffer, sizeof(buffer)) > 0)
            {
            }
            reader.closeCurrentEntry();
        }
        reader.closeArchive();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return took.count() / static_cast<double>(names_.size());
    }

  private:
    std::string path_;
    std::vector<std::string> names_;
};

// Every entry of an archive of 1000 and one of 32000 entries opened in alternation; ratio = time per
// entry of the large archive / that of the small one, about 1 when opening an entry costs the same
// whatever the number of entries. The benchmark's time is the large archive's.
void BM_OpenEveryEntry(benchmark::State &state)
{
    const auto type = static_cast<ZipEntryInfo::Type>(state.range(0));
    const ManyEntries small(type, 1000), large(type, 32000);
    ZipReader reader;
    double smallTime = 0, largeTime = 0;
    for (auto _ : state)
    {
        smallTime += small.openEveryEntry(reader);
        const double perEntry = large.openEveryEntry(reader);
        largeTime += perEntry;
        state.SetIterationTime(perEntry * 32000);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["us_per_entry_1000"] = smallTime / iterations * 1e6;
    state.counters["us_per_entry_32000"] = largeTime / iterations * 1e6;
    state.counters["ratio"] = largeTime / smallTime;
    state.SetLabel(type == ZipEntryInfo::LZ4 ? "LZ4 entries" : "ZIP entries");
}

// Arguments: data kind, storage.
void args_of(benchmark::internal::Benchmark *b, std::initializer_list<int> kinds)
{
    b->ArgNames({"data", "disk"});
    for (int kind : kinds)
        for (int storage : {Memory, Disk})
            b->Args({kind, storage});
    b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

void data_and_storage(benchmark::internal::Benchmark *b)
{
    args_of(b, {ReadoutData, HardlyCompressible});
}

// The LZ4 entry write also on the data that LZ4 compresses fastest.
void lz4_write_data_and_storage(benchmark::internal::Benchmark *b)
{
    args_of(b, {ReadoutData, HardlyCompressible, CountingFrames});
}

BENCHMARK(BM_LZ4EntryWrite)->Apply(lz4_write_data_and_storage);
BENCHMARK(BM_DeflateEntryWrite)->Apply(data_and_storage);
BENCHMARK(BM_LZ4EntryRead)->Apply(data_and_storage);
BENCHMARK(BM_OpenEveryEntry)
    ->ArgName("lz4")
    ->Arg(ZipEntryInfo::ZIP)
    ->Arg(ZipEntryInfo::LZ4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

} // namespace
