// ReadoutBuffer: the growable byte buffer in which readout data moves through the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl
{

class TARVOLK_VEXL_EXPORT ReadoutBuffer
{
  public:
    static const int EndOfStream;

    explicit ReadoutBuffer(size_t capacity = 0);

    ReadoutBuffer(const ReadoutBuffer &other) = default;
    ReadoutBuffer &operator=(const ReadoutBuffer &other) = default;
    ReadoutBuffer(ReadoutBuffer &&other) noexcept;
    ReadoutBuffer &operator=(ReadoutBuffer &&other) noexcept;
    ~ReadoutBuffer() = default;

    int type() const { return type_; }
    void setType(ConnectionType type) { type_ = static_cast<int>(type); }
    void setType(int type) { type_ = type; }

    uint64_t bufferNumber() const { return number_; }
    void setBufferNumber(uint64_t number) { number_ = number; }

    size_t capacity() const { return storage_.size(); }
    size_t used() const { return used_; }
    size_t free() const { return capacity() - used_; }
    bool empty() const { return used_ == 0; }

    std::vector<uint8_t> &buffer() { return storage_; }
    const std::vector<uint8_t> &buffer() const { return storage_; }
    uint8_t *data() { return storage_.data(); }
    const uint8_t *data() const { return storage_.data(); }
    uint8_t *writePtr() { return data() + used_; }

    std::basic_string_view<const uint8_t> viewU8() const { return {data(), used_}; }
    std::basic_string_view<const uint32_t> viewU32() const
    {
        return {reinterpret_cast<const uint32_t *>(data()), used_ / sizeof(uint32_t)};
    }

    // Guarantees free() >= n, growing the storage to exactly used() + n bytes when needed.
    void ensureFreeSpace(size_t n);
    void use(size_t n) { used_ += n; }
    void setUsed(size_t n) { used_ = n; }
    void clear() { used_ = 0; }
    // Drops n bytes from the front; the remaining used bytes move to offset 0.
    void consume(size_t n);

  private:
    int type_ = static_cast<int>(ConnectionType::ETH);
    uint64_t number_ = 0;
    std::vector<uint8_t> storage_;
    size_t used_ = 0;
};

} // namespace tarvolk::vexl
