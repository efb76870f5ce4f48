// Benchmark of parse_readout_buffer over 1 MiB buffers, against memcpy and a bare frame walk of the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "../tests/readout/parser_test_encoder.h"
#include "tarvolk/vexl/framing.h"
#include "tarvolk/vexl/readout_parser.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::readout_parser;
using namespace parser_test;

namespace
{

constexpr size_t BufferWords = (1u << 20) / sizeof(uint32_t);
constexpr size_t NormalPacketWords = (1472 - 8) / 4;
constexpr size_t JumboPacketWords = (8972 - 8) / 4;

// One readout stack of `modules` modules, each with `prefix` single reads, a block read of `dynamic`
// words when that is not 0, and `suffix` markers.
struct Shape
{
    unsigned modules;
    unsigned prefix;
    unsigned dynamic;
    unsigned suffix;

    StackCommandBuilder stack() const
    {
        StackCommandBuilder b;
        for (unsigned m = 0; m < modules; ++m)
        {
            b.beginGroup("module");
            for (unsigned i = 0; i < prefix; ++i)
                b.addVMERead(0x1000, 0x09, VMEDataWidth::D32);
            if (dynamic)
                b.addVMEBlockRead(0x2000, 0x0B, 0xFFFF);
            for (unsigned i = 0; i < suffix; ++i)
                b.addWriteMarker(0x87654321);
        }
        return b;
    }

    EventSpec event(uint32_t n) const
    {
        EventSpec e;
        for (unsigned m = 0; m < modules; ++m)
            e.modules.push_back({Words(prefix, n), Words(dynamic, n + m), Words(suffix, n), dynamic != 0});
        return e;
    }

    size_t moduleWords() const { return modules * (prefix + dynamic + suffix); }
};

const Shape Large{4, 1, 256, 1}; // (a)
const Shape Small{8, 1, 0, 0};   // (b)

// Whole events in at most 1 MiB, unsplit (packetWords 0) or packetised; also gives the number of module words.
Words make_buffer(const Shape &shape, size_t packetWords, size_t &moduleWords)
{
    auto packetised_size = [packetWords](size_t words) {
        return packetWords ? words + 2 * ((words + packetWords - 1) / packetWords) : words;
    };
    Stream stream;
    moduleWords = 0;
    for (uint32_t n = 0;; ++n)
    {
        const Words event = encode_event(shape.event(n));
        if (packetised_size(stream.words.size() + event.size()) > BufferWords)
            break;
        stream.frameStarts.push_back(stream.words.size());
        stream.append(event);
        moduleWords += shape.moduleWords();
    }
    return packetWords ? Packetizer().packetize(stream, packetWords) : stream.words;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration times a memcpy of the buffer, a bare walk (complete frames or packets, then one copy of as
// many words as the modules hold) and the parse. The reported time is the parse's; the counters
// memcpy_ratio and walk_ratio are the baseline times divided by the parse time (1: as fast as the baseline).
void run(benchmark::State &bm, const Shape &shape, ConnectionType type, size_t packetWords)
{
    size_t moduleWords = 0;
    const Words words = make_buffer(shape, packetWords, moduleWords);
    const size_t bytes = words.size() * sizeof(uint32_t);
    std::vector<uint32_t> copy(words.size());

    auto state = make_readout_parser({shape.stack()}, nullptr);
    ReadoutParserCounters counters;
    ReadoutParserCallbacks callbacks;
    uint64_t checksum = 0;
    callbacks.eventData = [&checksum](void *, int, int, const ModuleData *modules, unsigned count) {
        checksum += count + modules[count - 1].data.data[0];
    };
    callbacks.systemEvent = [](void *, int, const uint32_t *, uint32_t) {};

    double memcpySeconds = 0;
    double walkSeconds = 0;
    double parseSeconds = 0;
    uint32_t bufferNumber = 0;
    for (auto _: bm)
    {
        auto start = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), words.data(), bytes);
        benchmark::ClobberMemory();
        memcpySeconds += seconds_since(start);

        start = std::chrono::steady_clock::now();
        auto complete = calculate_complete_frames_bytes(type, {words.data(), words.size()});
        std::memcpy(copy.data(), words.data(), moduleWords * sizeof(uint32_t));
        benchmark::DoNotOptimize(complete);
        benchmark::ClobberMemory();
        walkSeconds += seconds_since(start);

        start = std::chrono::steady_clock::now();
        const auto result =
            parse_readout_buffer(type, state, callbacks, counters, ++bufferNumber, words.data(), words.size());
        const double elapsed = seconds_since(start);
        parseSeconds += elapsed;
        bm.SetIterationTime(elapsed);
        if (result != ParseResult::Ok)
        {
            bm.SkipWithError(get_parse_result_name(result));
            return;
        }
    }
    benchmark::DoNotOptimize(checksum);

    bm.SetBytesProcessed(static_cast<int64_t>(bm.iterations() * bytes));
    bm.counters["events_per_s"] = parseSeconds > 0 ? counters.eventHits[0] / parseSeconds : 0;
    bm.counters["memcpy_ratio"] = parseSeconds > 0 ? memcpySeconds / parseSeconds : 0;
    bm.counters["walk_ratio"] = parseSeconds > 0 ? walkSeconds / parseSeconds : 0;
}

void BM_ParseUsbLarge(benchmark::State &bm) { run(bm, Large, ConnectionType::USB, 0); }
void BM_ParseUsbSmall(benchmark::State &bm) { run(bm, Small, ConnectionType::USB, 0); }
void BM_ParseEthLarge1472(benchmark::State &bm) { run(bm, Large, ConnectionType::ETH, NormalPacketWords); }
void BM_ParseEthSmall1472(benchmark::State &bm) { run(bm, Small, ConnectionType::ETH, NormalPacketWords); }
void BM_ParseEthLarge8972(benchmark::State &bm) { run(bm, Large, ConnectionType::ETH, JumboPacketWords); }
void BM_ParseEthSmall8972(benchmark::State &bm) { run(bm, Small, ConnectionType::ETH, JumboPacketWords); }

} // namespace

BENCHMARK(BM_ParseUsbLarge)->UseManualTime();
BENCHMARK(BM_ParseUsbSmall)->UseManualTime();
BENCHMARK(BM_ParseEthLarge1472)->UseManualTime();
BENCHMARK(BM_ParseEthSmall1472)->UseManualTime();
BENCHMARK(BM_ParseEthLarge8972)->UseManualTime();
BENCHMARK(BM_ParseEthSmall8972)->UseManualTime();
