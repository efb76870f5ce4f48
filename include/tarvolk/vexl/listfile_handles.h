// Abstract byte sinks and sources for listfile data, and the two in-memory write handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/readout_buffer.h"

namespace tarvolk::vexl::listfile
{

// Byte sink: write() stores all bytes after everything written before and returns the count;
// implementations report failure by throwing, never by a short write.
class TARVOLK_VEXL_EXPORT WriteHandle
{
  public:
    WriteHandle() = default;
    WriteHandle(const WriteHandle &) = default;
    WriteHandle &operator=(const WriteHandle &) = default;
    virtual ~WriteHandle();
    virtual size_t write(const uint8_t *data, size_t size) = 0;
};

// Byte source with absolute positioning: read() returns 0 at the end of the data; seek() returns the
// position reached, which is below the one asked for when the stream is shorter.
class TARVOLK_VEXL_EXPORT ReadHandle
{
  public:
    ReadHandle() = default;
    ReadHandle(const ReadHandle &) = default;
    ReadHandle &operator=(const ReadHandle &) = default;
    virtual ~ReadHandle();
    virtual size_t read(uint8_t *dest, size_t maxSize) = 0;
    virtual size_t seek(size_t pos) = 0;
};

// Collects everything written into a byte vector.
class TARVOLK_VEXL_EXPORT BufferedWriteHandle: public WriteHandle
{
  public:
    BufferedWriteHandle() = default;
    BufferedWriteHandle(const BufferedWriteHandle &) = default;
    BufferedWriteHandle &operator=(const BufferedWriteHandle &) = default;
    BufferedWriteHandle(BufferedWriteHandle &&other) noexcept;
    BufferedWriteHandle &operator=(BufferedWriteHandle &&other) noexcept;

    size_t write(const uint8_t *data, size_t size) override;
    const std::vector<uint8_t> &getBuffer() const { return buffer_; }
    std::vector<uint8_t> getBuffer() { return buffer_; }

  private:
    std::vector<uint8_t> buffer_;
};

// Appends to a ReadoutBuffer that it does not own; the buffer must outlive the handle.
class TARVOLK_VEXL_EXPORT ReadoutBufferWriteHandle: public WriteHandle
{
  public:
    explicit ReadoutBufferWriteHandle(ReadoutBuffer &buffer)
        : buffer_(&buffer)
    {
    }

    size_t write(const uint8_t *data, size_t size) override;

  private:
    ReadoutBuffer *buffer_;
};

} // namespace tarvolk::vexl::listfile
