// In-memory listfile write handles.
#include "tarvolk/vexl/listfile_handles.h"

#include <cstring>
#include <utility>

namespace tarvolk::vexl::listfile
{

WriteHandle::~WriteHandle() = default;
ReadHandle::~ReadHandle() = default;

// The exchange empties the source's buffer, so the moved-from handle can be written again from the
// start.
BufferedWriteHandle::BufferedWriteHandle(BufferedWriteHandle &&other) noexcept
    : buffer_(std::exchange(other.buffer_, {}))
{
}

BufferedWriteHandle &BufferedWriteHandle::operator=(BufferedWriteHandle &&other) noexcept
{
    // Moving a handle onto itself keeps its bytes: they are taken out first, then stored back.
    buffer_ = std::exchange(other.buffer_, {});
    return *this;
}

size_t BufferedWriteHandle::write(const uint8_t *data, size_t size)
{
    buffer_.insert(buffer_.end(), data, data + size);
    return size;
}

size_t ReadoutBufferWriteHandle::write(const uint8_t *data, size_t size)
{
    buffer_->ensureFreeSpace(size);
    // memcpy must not get a null pointer even for zero bytes, so an empty write skips it.
    if (size > 0)
        std::memcpy(buffer_->writePtr(), data, size);
    buffer_->use(size);
    return size;
}

} // namespace tarvolk::vexl::listfile
