// FairTicketLock: a lock that grants itself to waiting threads in the order they asked for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tarvolk::vexl
{

// First-come-first-served lock. Each lock() draws a ticket; unlock() advances the ticket being
// served and wakes every waiter, of which only the holder of that ticket proceeds. Both counters are
// 16 bits wide and wrap; only equality is tested, so the wrap is harmless while fewer than 65536
// threads wait at once. Use it through std::unique_lock or std::lock_guard.
class FairTicketLock
{
public:
    FairTicketLock() = default;
    FairTicketLock(const FairTicketLock &) = delete;
    FairTicketLock &operator=(const FairTicketLock &) = delete;
    FairTicketLock(FairTicketLock &&) = delete;
    FairTicketLock &operator=(FairTicketLock &&) = delete;

    void lock()
    {
        std::unique_lock<std::mutex> guard(mutex_);
        const uint16_t ticket = nextTicket_++;
        cv_.wait(guard, [&] { return nowServing_ == ticket; });
    }

    void unlock()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++nowServing_;
        }
        cv_.notify_all();
    }

    // Number of threads blocked in lock() behind the current holder (0 when free or only held).
    size_t waiters() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const uint16_t outstanding = nextTicket_ - nowServing_;
        return outstanding ? outstanding - 1u : 0u;
    }

private:
    std::condition_variable cv_;
    mutable std::mutex mutex_;
    uint16_t nowServing_ = 0;
    uint16_t nextTicket_ = 0;
};

} // namespace tarvolk::vexl
