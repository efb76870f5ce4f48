// The listfile writer: the body of the thread that writes filled readout buffers through a listfile
// write handle, and its counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/readout_buffer_queues.h"

namespace tarvolk::vexl
{

// State and statistics of one listfile writer.
struct ListfileWriterCounters
{
    enum State: uint32_t
    {
        Idle = 0,
        Running = 1,
    };

    State state = Idle;
    std::chrono::steady_clock::time_point tStart{};
    std::chrono::steady_clock::time_point tEnd{};
    uint64_t writes = 0;            // buffers written through the handle
    uint64_t bytesWritten = 0;      // sum of what the handle's write calls returned
    std::exception_ptr eptr;        // what ended the writer, null if nothing did
    uint64_t bufferCount = 0;       // buffers owned by the queues
    uint64_t queuedBuffers = 0;     // filled buffers waiting after the last hand-back; 0 once ended
};

// Takes buffers from the filled queue, writes each buffer's used bytes with one write call (nothing
// when listfileHandle is null) and gives it back to the empty queue, until it takes a buffer with no
// used bytes (the stop sentinel, also given back) or a null pointer. An exception of the handle ends
// the loop: the buffer being written goes back to the empty queue, the exception is logged and stored
// in counters.eptr, and buffers still in the filled queue stay there. Never throws.
TARVOLK_VEXL_EXPORT void listfile_buffer_writer(listfile::WriteHandle *listfileHandle,
                                                ReadoutBufferQueues_<ReadoutBuffer> &bufferQueues,
                                                Protected<ListfileWriterCounters> &counters);

} // namespace tarvolk::vexl
