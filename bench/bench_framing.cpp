// Benchmark of calculate_complete_frames_bytes over 1 MiB readout buffers, against memcpy of the same buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "tarvolk/vexl/framing.h"

using namespace tarvolk::vexl;

namespace
{

constexpr size_t BufferWords = (1u << 20) / sizeof(uint32_t);

// Appends one unit of the given total word count if it still fits in the buffer.
bool append_unit(std::vector<uint32_t> &buffer, uint32_t header, size_t totalWords)
{
    if (buffer.size() + totalWords > BufferWords)
        return false;
    buffer.push_back(header);
    buffer.resize(buffer.size() + totalWords - 1, 0x12345678u);
    return true;
}

// Readout stack frames of 20 to 200 words, as a USB readout delivers them.
std::vector<uint32_t> usb_buffer()
{
    std::vector<uint32_t> buffer;
    std::mt19937 rng(1);
    std::uniform_int_distribution<uint32_t> length(20, 200);
    for (uint32_t n = length(rng); append_unit(buffer, 0xF3010000u | n, n + 1); n = length(rng))
    {
    }
    // One last frame fills the buffer exactly.
    const auto rest = static_cast<uint32_t>(BufferWords - buffer.size());
    if (rest)
        append_unit(buffer, 0xF3010000u | (rest - 1), rest);
    return buffer;
}

// Packets filling a standard 1500-byte frame (366 data words), with a one-word timetick system
// event frame after every 100 packets.
std::vector<uint32_t> eth_buffer()
{
    constexpr uint32_t DataWords = 366;
    std::vector<uint32_t> buffer;
    for (uint32_t packet = 0;; ++packet)
    {
        const uint32_t header0 = (1u << 28) | ((packet & 0xFFF) << 16) | DataWords;
        const size_t before = buffer.size();
        if (!append_unit(buffer, header0, DataWords + 2))
            break;
        buffer[before + 1] = 0x00000FFFu;
        if (packet % 100 == 99 && !append_unit(buffer, 0xFA022001u, 2))
            break;
    }
    // One last packet (or a bare system event word) fills the buffer exactly.
    const auto rest = static_cast<uint32_t>(BufferWords - buffer.size());
    if (rest >= 2)
        append_unit(buffer, (1u << 28) | (rest - 2), rest);
    else if (rest == 1)
        append_unit(buffer, 0xFA000000u, 1);
    return buffer;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration times one memcpy of the buffer and one complete-frames count over it. The
// iteration time reported is that of the count; the counter memcpy_ratio is the memcpy time
// divided by the count time (above 1: the count is faster than copying the buffer).
void run(benchmark::State &state, ConnectionType type, const std::vector<uint32_t> &words)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(words.data());
    const size_t size = words.size() * sizeof(uint32_t);
    if (calculate_complete_frames_bytes(type, bytes, size) != size)
    {
        state.SkipWithError("the generated buffer does not consist of complete units");
        return;
    }
    std::vector<uint8_t> copy(size);
    double memcpySeconds = 0;
    double countSeconds = 0;

    for (auto _: state)
    {
        auto start = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), bytes, size);
        benchmark::ClobberMemory();
        memcpySeconds += seconds_since(start);

        start = std::chrono::steady_clock::now();
        auto complete = calculate_complete_frames_bytes(type, bytes, size);
        benchmark::DoNotOptimize(complete);
        const double elapsed = seconds_since(start);
        countSeconds += elapsed;
        state.SetIterationTime(elapsed);
    }

    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["memcpy_ratio"] = countSeconds > 0 ? memcpySeconds / countSeconds : 0;
    state.counters["memcpy_GBps"] = memcpySeconds > 0 ? state.iterations() * size / memcpySeconds / 1e9 : 0;
}

void BM_CompleteFramesUsb(benchmark::State &state)
{
    static const auto words = usb_buffer();
    run(state, ConnectionType::USB, words);
}

void BM_CompleteFramesEth(benchmark::State &state)
{
    static const auto words = eth_buffer();
    run(state, ConnectionType::ETH, words);
}

// The plain copy on its own, as the baseline line of the report.
void BM_Memcpy(benchmark::State &state)
{
    std::vector<uint8_t> source(BufferWords * sizeof(uint32_t), 0x5A);
    std::vector<uint8_t> copy(source.size());
    for (auto _: state)
    {
        std::memcpy(copy.data(), source.data(), source.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

} // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_CompleteFramesUsb)->UseManualTime();
BENCHMARK(BM_CompleteFramesEth)->UseManualTime();
