// A read handle that keeps the start of a listfile in memory, so that reading its preamble again and
// seeking back to its start do not reach the handle underneath.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "listfile/held_read_error.h"
#include "tarvolk/vexl/listfile_handles.h"

namespace tarvolk::vexl::detail
{

// What the preamble of a replayed listfile may cost in memory (see listfile::read_preamble).
constexpr size_t ReplayPreambleMaxSize = 0x6400000;

// Every replay reads the listfile's preamble and seeks back to just after the magic, and so does the
// factory before it. Seeking a compressed ZIP entry re-opens and decompresses it from its start, so
// this handle serves the bytes read before freezeCache() from memory and reaches the source only for
// what lies behind them (seeking it only when it does not already stand there).
class PreambleCache: public listfile::ReadHandle
{
  public:
    explicit PreambleCache(listfile::ReadHandle *source)
        : source_(source)
    {
    }

    // Keeps the bytes read so far and adds no more.
    void freezeCache() { caching_ = false; }

    size_t read(uint8_t *dest, size_t maxSize) override;
    size_t seek(size_t pos) override;

  private:
    listfile::ReadHandle *source_;
    std::vector<uint8_t> cache_;   // bytes [0, cache_.size()) of the stream
    bool caching_ = true;
    size_t pos_ = 0;
    size_t sourcePos_ = 0;
    bool sourcePosKnown_ = false;   // the source's position before the first seek is not known
    listfile::HeldReadError heldError_;   // of a source read that failed after bytes from the cache
};

} // namespace tarvolk::vexl::detail
