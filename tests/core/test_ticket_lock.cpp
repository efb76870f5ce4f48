// Tests of FairTicketLock: arrival order, counter wrap-around, mutual exclusion and guard misuse.
#include <gtest/gtest.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "tarvolk/vexl/ticket_lock.h"

using namespace tarvolk::vexl;

namespace
{

void cycle(FairTicketLock &lock, unsigned times)
{
    for (unsigned i = 0; i < times; ++i)
    {
        lock.lock();
        lock.unlock();
    }
}

// The parameter is the number of lock/unlock pairs run first, which places the tickets of the
// waiters just before, across or just after the 16-bit wrap of the counters.
class FairTicketLockOrder: public testing::TestWithParam<unsigned> {};

TEST_P(FairTicketLockOrder, GrantsWaitersInArrivalOrder)
{
    FairTicketLock lock;
    cycle(lock, GetParam());

    constexpr int Waiters = 8;
    std::vector<int> order; // written only while holding the lock
    std::vector<std::thread> threads;
    bool allQueued = true;

    lock.lock();
    for (int k = 0; k < Waiters && allQueued; ++k)
    {
        threads.emplace_back([&, k] {
            std::lock_guard<FairTicketLock> guard(lock);
            order.push_back(k);
        });
        // Thread k has drawn its ticket once it is counted as waiting; only then start the next one.
        allQueued = vexl_test::eventually([&] { return lock.waiters() == static_cast<size_t>(k + 1); });
    }
    EXPECT_TRUE(order.empty());
    lock.unlock();
    for (auto &t: threads)
        t.join();

    ASSERT_TRUE(allQueued);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(lock.waiters(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AroundCounterWrap, FairTicketLockOrder, testing::Values(0u, 65532u, 65536u, 65536u + 65530u));

TEST(FairTicketLock, WaitersCountIgnoresHolder)
{
    FairTicketLock lock;
    EXPECT_EQ(lock.waiters(), 0u);
    lock.lock();
    EXPECT_EQ(lock.waiters(), 0u);
    lock.unlock();
    cycle(lock, 65536);
    EXPECT_EQ(lock.waiters(), 0u);
    std::unique_lock<FairTicketLock> guard(lock);
    EXPECT_TRUE(guard.owns_lock());
}

TEST(FairTicketLock, ExcludesConcurrentWriters)
{
    FairTicketLock lock;
    constexpr int Threads = 6;
    constexpr int Rounds = 5000;
    long counter = 0; // a plain counter: lost updates show a broken exclusion

    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i)
            {
                std::lock_guard<FairTicketLock> guard(lock);
                const long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
        });
    for (auto &t: threads)
        t.join();

    EXPECT_EQ(counter, long{Threads} * Rounds);
}

TEST(FairTicketLock, GuardMisuseThrowsStandardErrors)
{
    FairTicketLock lock;
    std::unique_lock<FairTicketLock> guard(lock);
    guard.unlock();
    try
    {
        guard.unlock();
        FAIL() << "second unlock did not throw";
    }
    catch (const std::system_error &e)
    {
        EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
    }

    guard.lock();
    try
    {
        guard.lock();
        FAIL() << "locking an owning guard did not throw";
    }
    catch (const std::system_error &e)
    {
        EXPECT_EQ(e.code(), std::errc::resource_deadlock_would_occur);
    }

    std::unique_lock<FairTicketLock> empty;
    EXPECT_THROW(empty.lock(), std::system_error);
}

} // namespace
