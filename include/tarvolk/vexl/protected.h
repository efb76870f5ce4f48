// Protected and WaitableProtected: values that can only be reached while their FairTicketLock is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "tarvolk/vexl/ticket_lock.h"

namespace tarvolk::vexl
{

// Guard of a Protected value: holds the value's lock for as long as it lives. Move-only.
template <typename T>
class Access
{
public:
    Access(std::unique_lock<FairTicketLock> lock, T *value)
        : lock_(std::move(lock))
        , value_(value)
    {
    }

    Access(Access &&) noexcept = default;
    Access &operator=(Access &&) noexcept = default;

    T *operator->() { return value_; }
    const T *operator->() const { return value_; }
    T &operator*() { return *value_; }
    const T &operator*() const { return *value_; }
    T &ref() { return *value_; }
    const T &ref() const { return *value_; }

    bool ownsLock() const { return lock_.owns_lock(); }

private:
    std::unique_lock<FairTicketLock> lock_;
    T *value_;
};

// A value of type T guarded by a FairTicketLock.
template <typename T>
class Protected
{
public:
    Protected()
        : value_()
    {
    }

    // Constructs the value from the arguments.
    template <typename Arg, typename... Args>
    explicit Protected(Arg &&arg, Args &&...args)
        : value_(std::forward<Arg>(arg), std::forward<Args>(args)...)
    {
    }

    Access<T> access() { return Access<T>(std::unique_lock<FairTicketLock>(lock_), &value_); }

    // Snapshot of the value, taken under the lock.
    T copy()
    {
        std::lock_guard<FairTicketLock> guard(lock_);
        return value_;
    }

private:
    FairTicketLock lock_;
    T value_;
};

// Guard of a WaitableProtected value. Its end releases the lock and then wakes every waiter, whether
// the value was changed or not, so that they re-test their predicates. Move-only; a moved-from guard
// neither unlocks nor notifies.
template <typename T>
class WaitableAccess
{
public:
    WaitableAccess(std::unique_lock<FairTicketLock> lock, std::condition_variable_any *cv, T *value)
        : lock_(std::move(lock))
        , cv_(cv)
        , value_(value)
    {
    }

    WaitableAccess(WaitableAccess &&other) noexcept
        : lock_(std::move(other.lock_))
        , cv_(std::exchange(other.cv_, nullptr))
        , value_(std::exchange(other.value_, nullptr))
    {
    }

    WaitableAccess &operator=(WaitableAccess &&other) noexcept
    {
        if (this != &other)
        {
            release();
            lock_ = std::move(other.lock_);
            cv_ = std::exchange(other.cv_, nullptr);
            value_ = std::exchange(other.value_, nullptr);
        }
        return *this;
    }

    WaitableAccess(const WaitableAccess &) = delete;
    WaitableAccess &operator=(const WaitableAccess &) = delete;

    ~WaitableAccess() { release(); }

    T *operator->() { return value_; }
    const T *operator->() const { return value_; }
    T &operator*() { return *value_; }
    const T &operator*() const { return *value_; }
    T &ref() { return *value_; }
    const T &ref() const { return *value_; }

    bool ownsLock() const { return lock_.owns_lock(); }

private:
    void release()
    {
        if (lock_.owns_lock())
            lock_.unlock();
        if (cv_)
            cv_->notify_all();
        cv_ = nullptr;
    }

    std::unique_lock<FairTicketLock> lock_;
    std::condition_variable_any *cv_;
    T *value_;
};

// A value of type T guarded by a FairTicketLock, on which threads can wait for a condition.
template <typename T>
class WaitableProtected
{
public:
    WaitableProtected()
        : value_()
    {
    }

    // Constructs the value from the arguments.
    template <typename Arg, typename... Args>
    explicit WaitableProtected(Arg &&arg, Args &&...args)
        : value_(std::forward<Arg>(arg), std::forward<Args>(args)...)
    {
    }

    WaitableAccess<T> access() { return guard(std::unique_lock<FairTicketLock>(lock_)); }

    // Returns holding the lock once pred(value) is true. Every wake-up queues for the lock anew,
    // behind the threads that asked for it meanwhile.
    template <typename Predicate>
    WaitableAccess<T> wait(Predicate &&pred)
    {
        std::unique_lock<FairTicketLock> lock(lock_);
        cv_.wait(lock, [&] { return pred(std::as_const(value_)); });
        return guard(std::move(lock));
    }

    // As wait(), but returns holding the lock at the latest when the timeout, counted from the first
    // grant of the lock, has passed, whatever the predicate says; the caller tests the value again.
    template <typename Rep, typename Period, typename Predicate>
    WaitableAccess<T> wait_for(const std::chrono::duration<Rep, Period> &timeout, Predicate &&pred)
    {
        std::unique_lock<FairTicketLock> lock(lock_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        cv_.wait_until(lock, deadline, [&] { return pred(std::as_const(value_)); });
        return guard(std::move(lock));
    }

private:
    WaitableAccess<T> guard(std::unique_lock<FairTicketLock> lock)
    {
        return WaitableAccess<T>(std::move(lock), &cv_, &value_);
    }

    FairTicketLock lock_;
    std::condition_variable_any cv_;
    T value_;
};

} // namespace tarvolk::vexl
