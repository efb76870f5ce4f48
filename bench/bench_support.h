// Helpers shared by the benchmarks of the readout, replay and listfile objects.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace vexl_bench
{

// Whole stack 1 result frames of frameWords data words that count up, at most maxWords words in all:
// readout data of counter modules, which LZ4 compresses fast.
inline std::vector<uint32_t> counting_frames(size_t maxWords, uint16_t frameWords)
{
    std::vector<uint32_t> words;
    words.reserve(maxWords);
    uint32_t counter = 0;
    while (words.size() + frameWords + 1 <= maxWords)
    {
        words.push_back(0xF3010000u | frameWords);
        for (uint16_t i = 0; i < frameWords; ++i)
            words.push_back(0x01000000u | (counter++ & 0xFFFFFF));
    }
    return words;
}

// Waits until the readout's or replay's run has ended and its parser has handed out everything.
template <typename Source>
void wait_until_parsed(Source &source)
{
    using State = decltype(source.workerState());
    source.waitableState().wait([](const State &s) { return s == State::Idle; });
    while (!source.finished())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    source.parserCounters();   // the parser is done with the last buffer's callbacks
}

} // namespace vexl_bench
