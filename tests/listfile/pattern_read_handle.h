// A read handle over a stream made as it is read (a head, a period repeated, a tail), for inputs of hundreds
// of MiB that a test must not hold in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tarvolk/vexl/listfile_handles.h"

namespace vexl_test
{

// The stream is `head`, then `period` `repeats` times (SIZE_MAX: without end), then `tail`.
class PatternReadHandle: public tarvolk::vexl::listfile::ReadHandle
{
  public:
    using Bytes = std::vector<uint8_t>;

    PatternReadHandle(Bytes head, Bytes period, size_t repeats, Bytes tail = {})
        : head_(std::move(head))
        , period_(std::move(period))
        , repeats_(period_.empty() ? 0 : repeats)
        , tail_(std::move(tail))
    {
    }

    // Words of the host's byte order, as listfiles hold them.
    template <typename Words>
    static Bytes bytes_of(const Words &words)
    {
        Bytes bytes(words.size() * sizeof(words[0]));
        if (!bytes.empty())
            std::memcpy(bytes.data(), words.data(), bytes.size());
        return bytes;
    }

    size_t read(uint8_t *dest, size_t maxSize) override
    {
        size_t done = 0;
        while (done < maxSize)
        {
            const auto [source, left] = at(pos_);
            if (left == 0)
                break;
            const size_t n = std::min(left, maxSize - done);
            std::memcpy(dest + done, source, n);
            done += n;
            pos_ += n;
        }
        return done;
    }

    size_t seek(size_t pos) override { return pos_ = pos; }

    size_t position() const { return pos_; }

  private:
    struct Piece
    {
        const uint8_t *data;
        size_t size; // bytes left in the piece from `data` on
    };

    Piece at(size_t pos) const
    {
        if (pos < head_.size())
            return {head_.data() + pos, head_.size() - pos};
        pos -= head_.size();
        if (repeats_ != 0 && pos / period_.size() < repeats_)
            return {period_.data() + pos % period_.size(), period_.size() - pos % period_.size()};
        pos -= repeats_ * period_.size(); // not reached without end
        return pos < tail_.size() ? Piece{tail_.data() + pos, tail_.size() - pos} : Piece{nullptr, 0};
    }

    Bytes head_;
    Bytes period_;
    size_t repeats_;
    Bytes tail_;
    size_t pos_ = 0;
};

} // namespace vexl_test
