// Bounded waits for the threading tests: a lost wake-up or a deadlock fails fast instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace vexl_test
{

// Only a hang reaches it: generous, since a sanitizer build beside other suites on a loaded machine runs
// a consumer of a whole recording ten times slower than alone.
constexpr std::chrono::seconds WaitLimit{60};

// Re-tests cond until it holds or the limit has passed; returns whether it held.
template <typename Cond>
bool eventually(Cond cond, std::chrono::seconds limit = WaitLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits for the future's result. A thread that never finishes cannot be joined, so the test
// process is aborted rather than left hanging.
template <typename T>
T await(std::future<T> &future)
{
    if (future.wait_for(WaitLimit) != std::future_status::ready)
    {
        std::fprintf(stderr, "await: no result within %lld s, aborting\n",
                     static_cast<long long>(WaitLimit.count()));
        std::abort();
    }
    return future.get();
}

// Counts events from other threads; waitFor(n) blocks until at least n have happened.
class EventCounter
{
public:
    void bump()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++count_;
        }
        cv_.notify_all();
    }

    bool waitFor(unsigned n)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        return cv_.wait_for(guard, WaitLimit, [&] { return count_ >= n; });
    }

    unsigned count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    unsigned count_ = 0;
};

} // namespace vexl_test
