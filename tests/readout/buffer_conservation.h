// Test check that a queue pair still accounts for all of its buffers at a quiescent point.
#pragma once

#include <cstddef>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tarvolk/vexl/readout_buffer_queues.h"

namespace vexl_test
{

// Call only while no thread moves buffers of the pair. held is the number of buffers that threads
// keep outside both queues at this point. Holds when every queued buffer is one of the pair's own,
// none is queued twice (within a queue or across both), and filled + empty + held equals the pair's
// buffer count. The queues are drained and refilled in their order, so they are left as they were.
template <typename BufferType>
::testing::AssertionResult buffers_conserved(tarvolk::vexl::ReadoutBufferQueues_<BufferType> &queues,
                                             size_t held = 0)
{
    std::set<const BufferType *> seen;
    size_t duplicates = 0, foreign = 0;
    auto check_queue = [&](auto &queue) {
        std::vector<BufferType *> contents;
        while (auto *buffer = queue.tryDequeue(nullptr))
            contents.push_back(buffer);
        for (auto *buffer: contents)
        {
            duplicates += seen.insert(buffer).second ? 0 : 1;
            foreign += queues.owns(buffer) ? 0 : 1;
            queue.enqueue(buffer);
        }
        return contents.size();
    };

    const size_t filled = check_queue(queues.filledBufferQueue());
    const size_t empty = check_queue(queues.emptyBufferQueue());
    if (duplicates || foreign || filled + empty + held != queues.bufferCount())
    {
        return ::testing::AssertionFailure()
            << "filled " << filled << " + empty " << empty << " + held " << held << " of "
            << queues.bufferCount() << " buffers; " << duplicates << " queued twice, " << foreign
            << " not of this pair";
    }
    return ::testing::AssertionSuccess();
}

} // namespace vexl_test
