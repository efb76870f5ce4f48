// The listfile writer loop: filled buffers through a write handle and back to the empty queue.
#include "tarvolk/vexl/listfile_writer.h"

#include <stdexcept>

#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl
{

namespace
{

// Belongs to the writer's thread and needs no lock; the shared counters get copies of it. It is
// created outside the try block, so the closing log line has the totals after a failure too.
struct WriteTotals
{
    uint64_t writes = 0;
    uint64_t bytes = 0;
};

// Writes one buffer; the buffer is back in the empty queue afterwards, also when the handle threw.
void write_buffer(listfile::WriteHandle *handle, ReadoutBuffer *buffer, ReadoutBufferQueues_<ReadoutBuffer> &queues,
                  Protected<ListfileWriterCounters> &counters, WriteTotals &totals)
{
    // With a null handle the buffers just circulate back to the empty queue and the write counters
    // do not move.
    if (handle)
    {
        try
        {
            // Adds what the handle reports as written, which need not be the buffer's used size.
            // If the call throws, neither total changes.
            totals.bytes += handle->write(buffer->data(), buffer->used());
        }
        catch (...)
        {
            queues.emptyBufferQueue().enqueue(buffer);
            throw;
        }
        ++totals.writes;
        auto access = counters.access();
        access->writes = totals.writes;
        access->bytesWritten = totals.bytes;
    }
    queues.emptyBufferQueue().enqueue(buffer);
    // The queue is asked before the counters are locked, so that lock is not held during the call.
    const size_t queued = queues.filledBufferQueue().size();
    counters.access()->queuedBuffers = queued;
}

void write_loop(listfile::WriteHandle *handle, ReadoutBufferQueues_<ReadoutBuffer> &queues,
                Protected<ListfileWriterCounters> &counters, WriteTotals &totals)
{
    while (auto *buffer = queues.filledBufferQueue().dequeueBlocking())
    {
        // An empty buffer is the stop signal that ListfileWriterThread::stop sends. Buffers queued
        // ahead of it are written first, and it is recycled like the others. A null from the queue
        // ends the loop as well.
        if (buffer->used() == 0)
        {
            queues.emptyBufferQueue().enqueue(buffer);
            return;
        }
        write_buffer(handle, buffer, queues, counters, totals);
    }
}

} // namespace

// Exceptions of the write loop end up in the counters' eptr instead of leaving the function, so
// the thread around it still gets to clear its running flag and wake a waiting hand-over.
void listfile_buffer_writer(listfile::WriteHandle *listfileHandle, ReadoutBufferQueues_<ReadoutBuffer> &bufferQueues,
                            Protected<ListfileWriterCounters> &counters)
{
    auto logger = get_logger("listfile_writer");
    logger->debug("listfile_writer entering write loop");
    {
        auto access = counters.access();
        access->tStart = std::chrono::steady_clock::now();
        access->state = ListfileWriterCounters::Running;
        access->bufferCount = bufferQueues.bufferCount();
    }

    WriteTotals totals;
    try
    {
        write_loop(listfileHandle, bufferQueues, counters, totals);
    }
    catch (const std::runtime_error &e)
    {
        counters.access()->eptr = std::current_exception();
        logger->error("listfile_writer caught a std::runtime_error: {}", e.what());
    }
    catch (...)
    {
        counters.access()->eptr = std::current_exception();
        logger->error("listfile_writer caught an unknown exception.");
    }

    {
        // Reached after a failure too. Buffers may then still be in the filled queue although the
        // count is set to zero; ListfileWriterThread::stop moves them back after joining the
        // thread.
        auto access = counters.access();
        access->state = ListfileWriterCounters::Idle;
        access->tEnd = std::chrono::steady_clock::now();
        access->queuedBuffers = 0;
    }
    logger->debug("listfile_writer left write loop, #writes={}, bytesWritten={}", totals.writes, totals.bytes);
}

} // namespace tarvolk::vexl
