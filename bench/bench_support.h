// Helpers shared by the benchmarks of the readout and replay objects.
#pragma once

#include <chrono>
#include <thread>

namespace vexl_bench
{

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
