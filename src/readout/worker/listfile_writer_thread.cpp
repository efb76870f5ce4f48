// Start, hand-over and stop of a readout run's listfile writer thread.
#include "readout/worker/listfile_writer_thread.h"

namespace tarvolk::vexl
{

ListfileWriterThread::ListfileWriterThread(ReadoutBufferQueues_<ReadoutBuffer> &queues)
    : queues_(queues)
{
}

ListfileWriterThread::~ListfileWriterThread()
{
    stop();
}

void ListfileWriterThread::start(listfile::WriteHandle *handle)
{
    stop();
    *counters_.access() = ListfileWriterCounters{};
    running_ = true;
    thread_ = std::thread([this, handle] {
        listfile_buffer_writer(handle, queues_, counters_);
        running_ = false;
        // Wakes a hand-over that waits for a free buffer, which this writer will give back no more.
        queues_.emptyBufferQueue().enqueue(nullptr);
    });
}

ReadoutBuffer *ListfileWriterThread::takeFreeBuffer()
{
    while (running_)
    {
        if (auto *buffer = queues_.emptyBufferQueue().dequeueBlocking())
            return buffer;
    }
    return nullptr;
}

void ListfileWriterThread::stop()
{
    if (auto *sentinel = takeFreeBuffer())
    {
        sentinel->setUsed(0);
        queues_.filledBufferQueue().enqueue(sentinel);
    }
    if (thread_.joinable())
        thread_.join();
    while (auto *left = queues_.filledBufferQueue().tryDequeue(nullptr))
        queues_.emptyBufferQueue().enqueue(left);
    dropWakeUp();
}

void ListfileWriterThread::dropWakeUp()
{
    auto &empty = queues_.emptyBufferQueue();
    for (size_t n = empty.size(); n > 0; --n)
    {
        if (auto *buffer = empty.tryDequeue(nullptr))
            empty.enqueue(buffer);
    }
}

} // namespace tarvolk::vexl
