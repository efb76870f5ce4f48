// WaitableQueue, a thread-safe FIFO, and ReadoutBufferQueues_, a fixed set of buffers that circulates
// between a producer and a consumer through a filled and an empty queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "tarvolk/vexl/readout_buffer.h"
#include "tarvolk/vexl/ticket_lock.h"

namespace tarvolk::vexl
{

// FIFO for any number of producer and consumer threads. Every operation holds a FairTicketLock, so
// threads are served in the order they arrive and a producer is never starved by polling consumers.
template <typename T>
class WaitableQueue
{
  public:
    // Appends value and wakes every waiting consumer.
    void enqueue(T value)
    {
        {
            std::lock_guard<FairTicketLock> guard(lock_);
            queue_.push_back(value);
        }
        cv_.notify_all();
    }

    // Pops the front element, waiting up to timeoutMs (counted on the steady clock from the moment the
    // lock is held) for one to arrive; defaultValue when the time ran out with the queue still empty.
    T dequeue(unsigned timeoutMs, T defaultValue)
    {
        std::unique_lock<FairTicketLock> lock(lock_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!cv_.wait_until(lock, deadline, [this] { return !queue_.empty(); }))
            return defaultValue;
        return pop();
    }

    // Pops the front element, waiting for as long as it takes.
    T dequeueBlocking()
    {
        std::unique_lock<FairTicketLock> lock(lock_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        return pop();
    }

    // Pops the front element, or returns defaultValue at once when there is none.
    T tryDequeue(T defaultValue)
    {
        std::lock_guard<FairTicketLock> guard(lock_);
        return queue_.empty() ? defaultValue : pop();
    }

    size_t size()
    {
        std::lock_guard<FairTicketLock> guard(lock_);
        return queue_.size();
    }

    bool empty()
    {
        std::lock_guard<FairTicketLock> guard(lock_);
        return queue_.empty();
    }

  private:
    // Caller holds the lock and has seen the queue non-empty.
    T pop()
    {
        T value = queue_.front();
        queue_.pop_front();
        return value;
    }

    std::deque<T> queue_;
    FairTicketLock lock_;
    std::condition_variable_any cv_;
};

// Owner of bufferCount buffers of bufferSize bytes and of the two queues their addresses travel on.
// A producer takes buffers from emptyBufferQueue and puts them on filledBufferQueue; the consumer
// returns them to emptyBufferQueue of the same pair. While no thread holds a buffer, each buffer is in
// exactly one of the queues. The object must stay where it is while in use: the queues hold pointers
// into its storage.
template <typename BufferType>
class ReadoutBufferQueues_
{
  public:
    using QueueType = WaitableQueue<BufferType *>;

    ReadoutBufferQueues_(size_t bufferSize, size_t bufferCount)
    {
        buffers_.reserve(bufferCount);
        for (size_t i = 0; i < bufferCount; ++i)
            buffers_.emplace_back(bufferSize);
        for (auto &buffer: buffers_)
            emptyQueue_.enqueue(&buffer);
    }

    ReadoutBufferQueues_(const ReadoutBufferQueues_ &) = delete;
    ReadoutBufferQueues_ &operator=(const ReadoutBufferQueues_ &) = delete;

    QueueType &filledBufferQueue() { return filledQueue_; }
    QueueType &emptyBufferQueue() { return emptyQueue_; }

    size_t bufferSize() const { return buffers_.empty() ? 0 : buffers_.front().capacity(); }
    size_t bufferCount() const { return buffers_.size(); }

    // Every buffer is back in the empty queue: no thread holds one and none waits to be consumed. A
    // consumer returns a buffer only once it is done with it.
    bool allBuffersReturned() { return emptyQueue_.size() == buffers_.size(); }

    // Whether buffer is one of this pair's own (for checks of where a buffer was returned to).
    bool owns(const BufferType *buffer) const
    {
        return !buffers_.empty() && buffer >= buffers_.data() && buffer < buffers_.data() + buffers_.size();
    }

  private:
    // Destroyed in reverse order: the buffers first, then the empty queue, then the filled queue.
    QueueType filledQueue_;
    QueueType emptyQueue_;
    std::vector<BufferType> buffers_;
};

using ReadoutBufferQueues = ReadoutBufferQueues_<ReadoutBuffer>;

// Sizes every owner of a queue pair uses.
constexpr size_t ReadoutBufferQueuesBufferSize = 0x100000;
constexpr size_t ReadoutBufferQueuesBufferCount = 10;

} // namespace tarvolk::vexl
