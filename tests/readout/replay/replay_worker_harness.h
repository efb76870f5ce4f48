// A replay worker over a memory listfile with the owners' queue sizes, for the replay worker tests.
#pragma once

#include <future>
#include <memory>

#include "core/bounded_wait.h"
#include "readout/replay_test_support.h"
#include "tarvolk/vexl/replay_worker.h"

namespace vexl_test
{

struct ReplayHarness
{
    using State = tarvolk::vexl::ReplayWorker::State;

    explicit ReplayHarness(std::unique_ptr<MemoryReadHandle> h)
        : handle(std::move(h))
        , worker(std::make_unique<tarvolk::vexl::ReplayWorker>(queues, handle.get()))
    {
    }

    std::error_code start()
    {
        auto future = worker->start();
        return await(future);
    }

    // Whether the worker reached state s within the wait limit.
    bool reaches(State s)
    {
        auto access = worker->waitableState().wait_for(WaitLimit, [s](const State &v) { return v == s; });
        return *access == s;
    }

    // Whether the worker has filled every buffer and waits for one to come back.
    bool starved()
    {
        return eventually([this] { return queues.filledBufferQueue().size() == queues.bufferCount(); });
    }

    bool drainToEnd(ReplayDelivery &delivery)
    {
        return drain(queues, delivery, [this] { return worker->state() == State::Idle; });
    }

    // Takes every filled buffer back without looking at it.
    void discardFilled()
    {
        while (auto *buffer = queues.filledBufferQueue().tryDequeue(nullptr))
            queues.emptyBufferQueue().enqueue(buffer);
    }

    tarvolk::vexl::ReadoutBufferQueues queues{tarvolk::vexl::ReadoutBufferQueuesBufferSize,
                                             tarvolk::vexl::ReadoutBufferQueuesBufferCount};
    std::unique_ptr<MemoryReadHandle> handle;
    std::unique_ptr<tarvolk::vexl::ReplayWorker> worker;
};

} // namespace vexl_test
