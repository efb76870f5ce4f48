// Tests of Protected and WaitableProtected: guarded access, snapshots, waiting and wake-ups.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "tarvolk/vexl/protected.h"

using namespace tarvolk::vexl;
using namespace std::chrono_literals;

namespace
{

// Two fields that a test changes under one access, so that a copy taken in between would show them
// out of step.
struct Counters
{
    long hits = 0;
    long misses = 0;
};

TEST(Protected, ForwardsConstructorArgumentsAndCopies)
{
    Protected<std::string> text(3, 'x');
    EXPECT_EQ(text.copy(), "xxx");
    // The temporary access holds the lock until the end of the statement, which is why the next
    // line can lock again.
    text.access()->append("yz");
    EXPECT_EQ(*text.access(), "xxxyz");
}

TEST(Protected, DefaultConstructionValueInitialises)
{
    struct Members
    {
        Protected<Counters> counters;
        WaitableProtected<int> state;
    };
    Members members = {}; // members initialised from {} need a non-explicit default constructor
    EXPECT_EQ(members.counters.copy().hits, 0);
    EXPECT_EQ(*members.state.access(), 0);
}

TEST(Protected, AccessHoldsTheLockUntilDestroyedAndMovesIt)
{
    Protected<int> value(1);
    auto first = value.access();
    EXPECT_TRUE(first.ownsLock());
    auto second = std::move(first);
    // Reading the moved-from guard is intended: moving must hand over the lock and leave the
    // source without it.
    EXPECT_FALSE(first.ownsLock());
    EXPECT_TRUE(second.ownsLock());
    *second = 2;

    // The copy waits for the lock held by 'second'.
    auto snapshot = std::async(std::launch::async, [&] { return value.copy(); });
    // A poll without waiting. It also reports a timeout if the other thread has not started yet,
    // so a slow machine cannot make it fail.
    EXPECT_EQ(snapshot.wait_for(0s), std::future_status::timeout);
    { auto released = std::move(second); }
    // The copy can finish only after the guard above is gone, so it must see the 2 written through
    // 'second'.
    EXPECT_EQ(vexl_test::await(snapshot), 2);
}

TEST(Protected, ConcurrentUpdatesThroughAccessAreNotLost)
{
    Protected<Counters> counters;
    constexpr int Threads = 4;
    constexpr int Rounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i)
            {
                // One guard per round covers both updates, so other threads can take turns between
                // rounds but not between the two fields.
                auto c = counters.access();
                ++c->hits;
                c->misses += 2;
            }
        });
    for (auto &t: threads)
        t.join();

    const auto snapshot = counters.copy();
    // 4 threads times 5000 rounds give 20000 hits and, at two per round, 40000 misses.
    EXPECT_EQ(snapshot.hits, long{Threads} * Rounds);
    EXPECT_EQ(snapshot.misses, 2 * snapshot.hits);
}

TEST(WaitableProtected, WaitReturnsOnceAnotherThreadSetsTheValue)
{
    WaitableProtected<int> value(0);
    auto waiter = std::async(std::launch::async, [&] {
        // The returned access already holds the lock, so the value read below is the one the
        // predicate accepted.
        auto access = value.wait([](int v) { return v == 3; });
        EXPECT_TRUE(access.ownsLock());
        return *access;
    });
    // The waiter may start after the last write. The predicate then has to hold on its first test,
    // because no further access comes to wake it.
    for (int v = 1; v <= 3; ++v)
        *value.access() = v;
    EXPECT_EQ(vexl_test::await(waiter), 3);
}

TEST(WaitableProtected, EveryAccessEndWakesWaitersToRetest)
{
    WaitableProtected<int> value(0);
    vexl_test::EventCounter predicateCalls;
    auto waiter = std::async(std::launch::async, [&] {
        // The time limit keeps a lost wake-up from blocking the test forever.
        auto access = value.wait_for(vexl_test::WaitLimit, [&](int v) {
            predicateCalls.bump();
            return v == 3;
        });
        return *access;
    });

    // Waits until the predicate has run once, so the accesses below meet a waiter that has already
    // found the value unsuitable.
    ASSERT_TRUE(predicateCalls.waitFor(1));
    for (unsigned ended = 1; ended <= 3; ++ended)
    {
        { auto untouched = value.access(); }
        // One call from the start plus one for each ended access: after the third the count has to
        // reach 4, although the value did not change.
        ASSERT_TRUE(predicateCalls.waitFor(1 + ended)) << "access end " << ended << " woke nobody";
        // The predicate was false, so the waiter is asleep again.
        EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
    }

    *value.access() = 3;
    EXPECT_EQ(vexl_test::await(waiter), 3);
}

TEST(WaitableProtected, WaitForReturnsAtTheTimeoutHoldingTheLock)
{
    WaitableProtected<int> value(7);
    constexpr auto Timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto access = value.wait_for(Timeout, [](int) { return false; });
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_GE(elapsed, Timeout);
    // The upper bound is generous so that a busy machine does not fail the test. The lower bound
    // is exact.
    EXPECT_LT(elapsed, Timeout + vexl_test::WaitLimit);
    EXPECT_TRUE(access.ownsLock());
    EXPECT_EQ(*access, 7);

    // The guard returned at the timeout must really hold the lock, so this access stays blocked
    // until it is released.
    auto other = std::async(std::launch::async, [&] { return *value.access(); });
    EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);
    { auto released = std::move(access); }
    EXPECT_EQ(vexl_test::await(other), 7);
}

TEST(WaitableProtected, WaitForReturnsEarlyWhenThePredicateHolds)
{
    WaitableProtected<int> value(5);
    auto access = value.wait_for(vexl_test::WaitLimit, [](int v) { return v == 5; });
    EXPECT_TRUE(access.ownsLock());
    EXPECT_EQ(*access, 5);
}

TEST(WaitableProtected, MovedAccessKeepsOneOwner)
{
    WaitableProtected<int> value(0);
    auto first = value.access();
    auto second = std::move(first);
    EXPECT_FALSE(first.ownsLock());
    EXPECT_TRUE(second.ownsLock());
    // Moves the lock back by assignment, into a guard that is empty at this point.
    first = std::move(second);
    EXPECT_TRUE(first.ownsLock());
    EXPECT_FALSE(second.ownsLock());
    *first = 4;
    { auto released = std::move(first); }

    // A second unlock by a moved-from guard would leave the ticket counters out of step, and this
    // access would never be served.
    auto later = std::async(std::launch::async, [&] { return *value.access(); });
    EXPECT_EQ(vexl_test::await(later), 4);
}

TEST(WaitableProtected, MoveAssignmentReleasesTheOverwrittenGuard)
{
    WaitableProtected<int> a(1);
    WaitableProtected<int> b(2);
    auto guard = a.access();
    // The right side is evaluated first, so both locks are held for a moment. The assignment then
    // has to release a, or the access to it below would not return.
    guard = b.access();
    EXPECT_EQ(*guard, 2);

    auto ofA = std::async(std::launch::async, [&] { return *a.access(); });
    EXPECT_EQ(vexl_test::await(ofA), 1);
}

} // namespace
