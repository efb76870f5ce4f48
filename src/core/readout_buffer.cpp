// ReadoutBuffer growth, moves and consumption.
#include "tarvolk/vexl/readout_buffer.h"

#include <cstring>
#include <utility>

namespace tarvolk::vexl
{

const int ReadoutBuffer::EndOfStream = -1;

ReadoutBuffer::ReadoutBuffer(size_t capacity)
{
    // Room to grow by a sixteenth in place: a readout buffer takes a carried partial frame in front
    // of a full read and so grows a little past its first size, which then costs neither a move of
    // its bytes nor fresh memory.
    storage_.reserve(capacity + capacity / 16);
    storage_.resize(capacity);
}

ReadoutBuffer::ReadoutBuffer(ReadoutBuffer &&other) noexcept
    : type_(other.type_)
    , number_(other.number_)
    , storage_(std::exchange(other.storage_, {}))
    , used_(other.used_)
{
}

ReadoutBuffer &ReadoutBuffer::operator=(ReadoutBuffer &&other) noexcept
{
    type_ = other.type_;
    number_ = other.number_;
    storage_ = std::exchange(other.storage_, {});
    used_ = other.used_;
    return *this;
}

void ReadoutBuffer::ensureFreeSpace(size_t n)
{
    if (free() < n)
        storage_.resize(used_ + n);
}

void ReadoutBuffer::consume(size_t n)
{
    used_ -= n;
    if (used_ > 0)
        std::memmove(data(), data() + n, used_);
}

} // namespace tarvolk::vexl
