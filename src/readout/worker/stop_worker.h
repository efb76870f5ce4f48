// Stopping the worker of a readout or a replay: the request, then the wait until it is Idle.
#pragma once

#include <chrono>
#include <system_error>

namespace tarvolk::vexl::detail
{

// Asks the worker to stop and waits until it is Idle; the worker's refusal is returned at once.
template <typename Worker>
std::error_code stop_worker(Worker &worker)
{
    using State = typename Worker::State;
    constexpr std::chrono::seconds IdleWaitSlice{1};
    if (auto ec = worker.stop())
        return ec;
    auto &state = worker.waitableState();
    while (worker.state() != State::Idle)
        state.wait_for(IdleWaitSlice, [](const State &s) { return s == State::Idle; });
    return {};
}

} // namespace tarvolk::vexl::detail
