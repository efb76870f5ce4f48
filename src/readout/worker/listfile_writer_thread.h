// The listfile writer thread of one readout run: started over the worker's listfile queues, ended by
// the stop sentinel, and the way the readout hands it buffers without waiting for a writer that died.
#pragma once

#include <atomic>
#include <thread>

#include "tarvolk/vexl/listfile_writer.h"

namespace tarvolk::vexl
{

class ListfileWriterThread
{
  public:
    explicit ListfileWriterThread(ReadoutBufferQueues_<ReadoutBuffer> &queues);
    // Ends a writer that is still running as stop() does.
    ~ListfileWriterThread();
    ListfileWriterThread(const ListfileWriterThread &) = delete;
    ListfileWriterThread &operator=(const ListfileWriterThread &) = delete;

    // Ends the last writer if need be, zeroes the counters and starts a writer over the queues. The writer counts as running from
    // here on, before its thread has begun, so that stop() always sends it the sentinel.
    void start(listfile::WriteHandle *handle);
    // Started and not yet returned, whether it ended by the sentinel or by an exception.
    bool running() const { return running_; }

    // A free buffer of the queues, waiting as long as the writer runs; null once it has ended (or
    // was never started), since it will give no buffer back then. An ending writer puts a null
    // pointer on the empty queue to wake the wait; stop() takes it off again.
    ReadoutBuffer *takeFreeBuffer();

    // Sends the sentinel to a running writer and joins it. Buffers that a failed writer left in the
    // filled queue go back to the empty queue, so that the next run finds all of them free.
    void stop();

    ListfileWriterCounters counters() { return counters_.copy(); }

  private:
    // Takes the ended writer's null pointer off the empty queue, keeping the buffers' order.
    void dropWakeUp();

    ReadoutBufferQueues_<ReadoutBuffer> &queues_;
    Protected<ListfileWriterCounters> counters_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace tarvolk::vexl
