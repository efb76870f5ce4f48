// Tests of WaitableQueue and ReadoutBufferQueues_, and of the buffer conservation check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "core/bounded_wait.h"
#include "readout/buffer_conservation.h"
#include "tarvolk/vexl/readout_buffer_queues.h"

using namespace tarvolk::vexl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{

// Draining the empty queue yields the buffers in the order the constructor queued them, so the
// test can compare that order with their place in memory.
TEST(BufferQueues, ConstructionPutsEveryBufferOnTheEmptyQueueInStorageOrder)
{
    ReadoutBufferQueues queues(ReadoutBufferQueuesBufferSize, ReadoutBufferQueuesBufferCount);
    // The literals 10 here and 0x100000 (1048576 bytes) below pin the values of the two constants,
    // so changing either constant fails this test.
    EXPECT_EQ(queues.emptyBufferQueue().size(), 10u);
    EXPECT_EQ(queues.filledBufferQueue().size(), 0u);
    EXPECT_TRUE(queues.filledBufferQueue().empty());

    std::vector<ReadoutBuffer *> taken;
    // The null default doubles as the end mark: the loop stops at the first take that finds the
    // queue empty.
    while (auto *buffer = queues.emptyBufferQueue().tryDequeue(nullptr))
        taken.push_back(buffer);
    ASSERT_EQ(taken.size(), 10u);
    for (size_t i = 0; i < taken.size(); ++i)
    {
        SCOPED_TRACE(i);
        if (i > 0)
        {
            // Neighbours exactly one element apart mean the buffers lie side by side in one array
            // and were queued from its front.
            EXPECT_EQ(taken[i], taken[i - 1] + 1);
        }
        EXPECT_EQ(taken[i]->capacity(), 0x100000u);
        EXPECT_EQ(taken[i]->used(), 0u);
        EXPECT_EQ(taken[i]->bufferNumber(), 0u);
        EXPECT_EQ(taken[i]->type(), static_cast<int>(ConnectionType::ETH));
        const auto &bytes = taken[i]->buffer();
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(WaitableQueue, EmptyQueueGivesTheDefaultWithoutWaitingWhenAskedNotTo)
{
    WaitableQueue<int *> queue;
    int marker = 0;
    // The address of a local serves as the default, which tells "the caller's default came back"
    // apart from a plain null.
    EXPECT_EQ(queue.tryDequeue(&marker), &marker);
    EXPECT_EQ(queue.dequeue(0, &marker), &marker);
    int value = 1;
    queue.enqueue(&value);
    EXPECT_EQ(queue.dequeue(0, nullptr), &value);
    EXPECT_TRUE(queue.empty());
}

TEST(WaitableQueue, TimedDequeueReturnsTheDefaultNotBeforeItsTimeout)
{
    WaitableQueue<int *> queue;
    for (unsigned timeout: {1u, 20u, 120u})
    {
        SCOPED_TRACE(timeout);
        // The clock is read before the call, so the measured span covers the whole wait and can't
        // come out shorter than it.
        const auto begin = Clock::now();
        EXPECT_EQ(queue.dequeue(timeout, nullptr), nullptr);
        EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(timeout));
    }
}

TEST(WaitableQueue, TimedDequeueReturnsEarlyWhenAnotherThreadEnqueues)
{
    WaitableQueue<int *> queue;
    int value = 7;
    std::promise<void> waiting;
    auto consumer = std::async(std::launch::async, [&] {
        // The promise is set just before the dequeue, so the enqueue may still come first. The
        // test holds either way, as the element is then returned at once.
        waiting.set_value();
        const auto begin = Clock::now();
        int *got = queue.dequeue(60000, nullptr);
        return std::make_pair(got, Clock::now() - begin);
    });
    waiting.get_future().wait();
    queue.enqueue(&value);
    auto [got, waited] = vexl_test::await(consumer);
    EXPECT_EQ(got, &value);
    // 30 s is half the 60000 ms timeout: a consumer that slept through the enqueue would exceed
    // it, while a slow machine has ample room.
    EXPECT_LT(waited, 30s);
}

TEST(WaitableQueue, BlockingDequeueWaitsForAnElement)
{
    WaitableQueue<int *> queue;
    int value = 3;
    auto consumer = std::async(std::launch::async, [&] { return queue.dequeueBlocking(); });
    // A timeout here shows that the call hasn't returned on an empty queue; the enqueue below then
    // releases it.
    EXPECT_EQ(consumer.wait_for(20ms), std::future_status::timeout);
    queue.enqueue(&value);
    EXPECT_EQ(vexl_test::await(consumer), &value);
}

// Several producers and consumers: every element arrives exactly once, and each consumer sees the
// elements of any one producer in that producer's order.
TEST(WaitableQueue, SeveralProducersAndConsumersDeliverEveryElementOnceInProducerOrder)
{
    // Values run from 0 to 19999, so the negative numbers are free for signals: -1 ends a consumer
    // and -2 is the default for "nothing there".
    constexpr int Producers = 4, Consumers = 3, PerProducer = 5000, Stop = -1;
    WaitableQueue<int> queue;
    std::vector<std::future<std::vector<int>>> consumers;
    for (int c = 0; c < Consumers; ++c)
    {
        // The loop variable c is captured by value because it changes while the consumer threads
        // run.
        consumers.push_back(std::async(std::launch::async, [&, c] {
            std::vector<int> seen;
            while (true)
            {
                // Mix the three ways of taking an element.
                int v = c == 0 ? queue.dequeueBlocking() : c == 1 ? queue.dequeue(5, -2) : queue.tryDequeue(-2);
                if (v == Stop)
                    return seen;
                // A -2 is dropped and the consumer tries again.
                if (v >= 0)
                    seen.push_back(v);
            }
        }));
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p)
        producers.emplace_back([&, p] {
            // The value encodes its producer: producer 2's item 7 is 10007, and 10007 / 5000 gives
            // 2 again in the check below.
            for (int i = 0; i < PerProducer; ++i)
                queue.enqueue(p * PerProducer + i);
        });
    // Producers must finish before the stops are queued. Otherwise consumers could leave on a stop
    // with values still behind it.
    for (auto &t: producers)
        t.join();
    // A consumer returns on the first stop it takes, so one per consumer ends them all.
    for (int c = 0; c < Consumers; ++c)
        queue.enqueue(Stop);

    std::multiset<int> all;
    for (auto &consumer: consumers)
    {
        auto seen = vexl_test::await(consumer);
        std::map<int, int> lastOfProducer;
        for (int v: seen)
        {
            auto [it, fresh] = lastOfProducer.try_emplace(v / PerProducer, v);
            if (!fresh)
            {
                EXPECT_LT(it->second, v) << "producer " << v / PerProducer << " out of order";
                it->second = v;
            }
            all.insert(v);
        }
    }
    // Size alone would miss a value lost while another is doubled. With 6 lost and 5 doubled, the
    // sorted walk below meets the second 5 where it expects 6.
    ASSERT_EQ(all.size(), size_t(Producers * PerProducer));
    int expected = 0;
    for (int v: all)
        ASSERT_EQ(v, expected++);
}

TEST(BufferConservation, HoldsForAPairWhoseBuffersAreAllAccountedFor)
{
    ReadoutBufferQueues queues(64, 4);
    EXPECT_TRUE(vexl_test::buffers_conserved(queues));
    auto *a = queues.emptyBufferQueue().dequeue(0, nullptr);
    auto *b = queues.emptyBufferQueue().dequeue(0, nullptr);
    queues.filledBufferQueue().enqueue(a);
    // Buffer b is still held by the test, hence the 1: two empty, one filled and one outside make
    // four.
    EXPECT_TRUE(vexl_test::buffers_conserved(queues, 1));
    queues.filledBufferQueue().enqueue(b);
    EXPECT_TRUE(vexl_test::buffers_conserved(queues));
    // The check leaves the queues as they were.
    EXPECT_EQ(queues.filledBufferQueue().tryDequeue(nullptr), a);
    EXPECT_EQ(queues.filledBufferQueue().tryDequeue(nullptr), b);
}

TEST(BufferConservation, FailsForALostDoubledOrForeignBuffer)
{
    ReadoutBufferQueues queues(64, 4), other(64, 1);
    auto *taken = queues.emptyBufferQueue().dequeue(0, nullptr);
    EXPECT_FALSE(vexl_test::buffers_conserved(queues)) << "one buffer lost";

    queues.filledBufferQueue().enqueue(taken);
    // The same buffer now sits in both queues, giving five entries for four buffers.
    queues.emptyBufferQueue().enqueue(taken);
    EXPECT_FALSE(vexl_test::buffers_conserved(queues, 0)) << "one buffer in both queues";

    ReadoutBufferQueues fresh(64, 2);
    auto *own = fresh.emptyBufferQueue().dequeue(0, nullptr);
    // The foreign buffer replaces the one taken out, so the count of two still fits and only the
    // buffer's identity can give it away.
    fresh.filledBufferQueue().enqueue(other.emptyBufferQueue().dequeue(0, nullptr));
    EXPECT_FALSE(vexl_test::buffers_conserved(fresh)) << "a buffer of another pair";
    fresh.emptyBufferQueue().enqueue(own);
}

} // namespace
