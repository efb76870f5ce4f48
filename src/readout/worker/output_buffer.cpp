// The readout worker's output buffer: where it comes from, and how a filled one is passed on to the
// listfile writer and the parser.
#include "readout/worker/readout_worker_private.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarvolk::vexl
{

namespace
{

// Only the used bytes, each written once: a copy of the whole storage would move a full buffer for
// every small flush. A listfile buffer that has to grow for them takes them straight into its new
// storage, neither moving its old bytes there (the copy overwrites them all) nor zeroing the new ones
// first; it keeps room to grow as the vector's own growth would have left it.
void copy_used_bytes(ReadoutBuffer &to, const ReadoutBuffer &from)
{
    auto &storage = to.buffer();
    const uint8_t *bytes = from.data();
    const size_t n = from.used();
    if (n > storage.capacity())
    {
        std::vector<uint8_t> grown;
        grown.reserve(std::max(n, 2 * storage.capacity()));
        grown.assign(bytes, bytes + n);
        storage.swap(grown);
    }
    else
    {
        const size_t kept = std::min(n, storage.size());
        std::memcpy(storage.data(), bytes, kept);
        storage.insert(storage.end(), bytes + kept, bytes + n);
    }
    to.setUsed(n);
    to.setType(from.type());
    to.setBufferNumber(from.bufferNumber());
}

} // namespace

ReadoutBuffer *ReadoutWorker::Private::getOutputBuffer()
{
    if (outputBuffer)
        return outputBuffer;

    // The parser never makes the readout wait: a snoop buffer is taken only when one is free.
    ReadoutBuffer *buffer = snoopQueues ? snoopQueues->emptyBufferQueue().tryDequeue(nullptr) : nullptr;
    if (!buffer)
        buffer = &localBuffer;
    buffer->setUsed(0);
    buffer->setBufferNumber(nextBufferNumber++);
    buffer->setType(vexl.connectionType());
    outputBuffer = buffer;
    return buffer;
}

void ReadoutWorker::Private::flushOutputBuffer()
{
    if (!outputBuffer || outputBuffer->used() == 0)
        return;

    // The listfile path never drops data while the writer runs; a writer that has ended takes no
    // more, and its exception ends the run.
    const bool recorded = [this] {
        ReadoutBuffer *listfileBuffer = listfileWriter.takeFreeBuffer();
        if (!listfileBuffer)
            return false;
        copy_used_bytes(*listfileBuffer, *outputBuffer);
        listfileQueues.filledBufferQueue().enqueue(listfileBuffer);
        return true;
    }();

    const bool snooped = outputBuffer != &localBuffer;
    if (snooped)
        snoopQueues->filledBufferQueue().enqueue(outputBuffer);
    outputBuffer = nullptr;

    auto access = counters.access();
    access->buffersFlushed += recorded ? 1 : 0;
    access->snoopMissedBuffers += snooped ? 0 : 1;
}

void ReadoutWorker::Private::releaseOutputBuffer()
{
    if (outputBuffer && outputBuffer != &localBuffer)
        snoopQueues->emptyBufferQueue().enqueue(outputBuffer);
    outputBuffer = nullptr;
}

} // namespace tarvolk::vexl
