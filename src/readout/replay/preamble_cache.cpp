// The read handle that serves the start of a replayed listfile from memory.
#include "readout/replay/preamble_cache.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace tarvolk::vexl::detail
{

namespace
{
// A preamble is mostly the crate configuration's text; the rest of a larger one is read from the
// source again when needed.
constexpr size_t CacheLimit = size_t(4) << 20;
} // namespace

size_t PreambleCache::read(uint8_t *dest, size_t maxSize)
{
    heldError_.rethrow();
    size_t done = 0;
    if (pos_ < cache_.size())
    {
        done = std::min(maxSize, cache_.size() - pos_);
        std::memcpy(dest, cache_.data() + pos_, done);
        pos_ += done;
        if (done == maxSize)
            return done;
    }

    if (!sourcePosKnown_ || sourcePos_ != pos_)
    {
        sourcePos_ = source_->seek(pos_);
        sourcePosKnown_ = true;
        if (sourcePos_ != pos_)
            return done;   // the stream ends before pos_
    }
    size_t n = 0;
    try
    {
        n = source_->read(dest + done, maxSize - done);
    }
    catch (const std::exception &)
    {
        return heldError_.hold(done);
    }
    if (caching_ && pos_ == cache_.size())
    {
        const size_t keep = std::min(n, CacheLimit - cache_.size());
        cache_.insert(cache_.end(), dest + done, dest + done + keep);
    }
    pos_ += n;
    sourcePos_ += n;
    return done + n;
}

size_t PreambleCache::seek(size_t pos)
{
    heldError_.clear();
    if (pos <= cache_.size())
        return pos_ = pos;
    sourcePos_ = source_->seek(pos);
    sourcePosKnown_ = true;
    return pos_ = sourcePos_;
}

} // namespace tarvolk::vexl::detail
