// Benchmarks of the ZIP listfile entries against their compressors alone: each benchmark times the
// entry and its baseline in alternation and reports ratio = baseline time / entry time.
#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tarvolk/vexl/zip_listfile.h"

using namespace tarvolk::vexl::listfile;

namespace
{

constexpr size_t MiB = size_t(1) << 20;
constexpr size_t DataSize = 64 * MiB;
constexpr size_t WriteSize = MiB;   // the readout's buffer size

// USB readout data: stack frames of events from a few ADC modules, each module a header, one word per
// channel (channel number and a 13-bit amplitude close to a pedestal) and a timestamp word.
const std::vector<uint8_t> &readout_data()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint32_t> words;
        words.reserve(DataSize / 4);
        uint64_t x = 0x2545F4914F6CDD1Dull;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return static_cast<uint32_t>(x >> 32);
        };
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
                    uint32_t r = next();
                    uint32_t amplitude = (r & 0xFF) < 12 ? (r >> 8) & 0x1FFF : 200 + ((r >> 8) & 0x0F);
                    words.push_back(0x04000000u | (c << 16) | amplitude);
                }
                timestamp += 1 + (next() & 0x3FF);
                words.push_back(0xC0000000u | (timestamp & 0x3FFFFFFF));
            }
        }
        words.resize(DataSize / 4);
        std::vector<uint8_t> bytes(DataSize);
        std::memcpy(bytes.data(), words.data(), DataSize);
        return bytes;
    }();
    return data;
}

// The archive lives in memory (/dev/shm) where there is such a place, so that the speed of the disk and
// of its write-back does not enter the ratios; the page cache costs stay in.
const std::string &archive_path()
{
    static const std::string path = [] {
        std::filesystem::path dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                              : std::filesystem::temp_directory_path();
        return (dir / ("vexl-bench-zip-" + std::to_string(getpid()) + ".zip")).string();
    }();
    return path;
}

LZ4F_preferences_t listfile_preferences()
{
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max4MB;
    prefs.frameInfo.blockMode = LZ4F_blockLinked;
    return prefs;
}

void check_lz4(size_t rc)
{
    if (LZ4F_isError(rc))
        throw std::runtime_error(LZ4F_getErrorName(rc));
}

// Times entry() and baseline() alternately; the benchmark's time is the entry's.
template <typename Entry, typename Baseline>
void compare(benchmark::State &state, Entry entry, Baseline baseline)
{
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> entryTime{}, baselineTime{};
    for (auto _ : state)
    {
        auto t0 = clock::now();
        baseline();
        auto t1 = clock::now();
        entry();
        auto t2 = clock::now();
        baselineTime += t1 - t0;
        entryTime += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DataSize));
    state.counters["ratio"] = baselineTime / entryTime;
    state.counters["baseline_MiB/s"] = static_cast<double>(state.iterations() * DataSize) / MiB / baselineTime.count();
    std::filesystem::remove(archive_path());
}

// Writes the data into one entry of a new archive, in readout-sized writes. Like a readout, which keeps
// its creator from run to run, the benchmarks reuse one creator.
template <typename CreateEntry>
void write_archive(ZipCreator &creator, CreateEntry createEntry)
{
    const auto &data = readout_data();
    creator.createArchive(archive_path(), OverwriteMode::Overwrite);
    auto handle = createEntry(creator);
    for (size_t pos = 0; pos < data.size(); pos += WriteSize)
        handle->write(data.data() + pos, WriteSize);
    creator.closeCurrentEntry();
    creator.closeArchive();
}

// The LZ4 frame of the data, compressed as a listfile entry compresses it.
std::vector<uint8_t> lz4_compress()
{
    const auto &data = readout_data();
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
    const auto &data = readout_data();
    auto prefs = listfile_preferences();
    std::vector<uint8_t> out(LZ4F_compressBound(WriteSize, &prefs));
    LZ4F_cctx *ctx = nullptr;
    check_lz4(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION));
    auto baseline = [&] {
        check_lz4(LZ4F_compressBegin(ctx, out.data(), out.size(), &prefs));
        for (size_t pos = 0; pos < data.size(); pos += WriteSize)
            check_lz4(LZ4F_compressUpdate(ctx, out.data(), out.size(), data.data() + pos, WriteSize, nullptr));
        check_lz4(LZ4F_compressEnd(ctx, out.data(), out.size(), nullptr));
        benchmark::DoNotOptimize(out.data());
    };
    ZipCreator creator;
    compare(state, [&] { write_archive(creator, [](ZipCreator &c) { return c.createLZ4Entry("run.vexllst"); }); },
            baseline);
    LZ4F_freeCompressionContext(ctx);
}

void BM_DeflateEntryWrite(benchmark::State &state)
{
    const auto &data = readout_data();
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
        for (size_t pos = 0; pos < data.size(); pos += WriteSize)
        {
            zs.next_in = const_cast<Bytef *>(data.data() + pos);
            zs.avail_in = static_cast<uInt>(WriteSize);
            run(Z_NO_FLUSH);
        }
        run(Z_FINISH);
        deflateEnd(&zs);
        benchmark::DoNotOptimize(out.data());
    };
    ZipCreator creator;
    compare(state, [&] { write_archive(creator, [](ZipCreator &c) { return c.createZIPEntry("run.vexllst", 1); }); },
            baseline);
}

void BM_LZ4EntryRead(benchmark::State &state)
{
    {
        ZipCreator creator;
        write_archive(creator, [](ZipCreator &c) { return c.createLZ4Entry("run.vexllst"); });
    }
    const auto frame = lz4_compress();
    std::vector<uint8_t> dest(WriteSize);
    LZ4F_dctx *ctx = nullptr;
    check_lz4(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION));
    auto baseline = [&] {
        size_t pos = 0, total = 0, rc = 1;
        while (rc != 0 && pos < frame.size())
        {
            size_t produced = dest.size(), consumed = frame.size() - pos;
            rc = LZ4F_decompress(ctx, dest.data(), &produced, frame.data() + pos, &consumed, nullptr);
            check_lz4(rc);
            pos += consumed;
            total += produced;
        }
        if (total != DataSize)
            throw std::runtime_error("baseline decompressed the wrong size");
    };
    ZipReader reader;   // reused like the creators
    auto entry = [&] {
        reader.openArchive(archive_path());
        auto *handle = reader.openEntry("run.vexllst.lz4");
        size_t total = 0;
        for (size_t n; (n = handle->read(dest.data(), dest.size())) > 0;)
            total += n;
        reader.closeCurrentEntry();
        reader.closeArchive();
        if (total != DataSize)
            throw std::runtime_error("entry read the wrong size");
    };
    compare(state, entry, baseline);
    LZ4F_freeDecompressionContext(ctx);
}

BENCHMARK(BM_LZ4EntryWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DeflateEntryWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LZ4EntryRead)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
