// Moving forward in a listfile stream that cannot seek: reading and dropping the bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvolk/vexl/listfile_handles.h"

namespace tarvolk::vexl::listfile
{

// Reads and drops up to count bytes from the handle's current position; returns the bytes dropped,
// fewer when the stream ends first.
inline size_t skip_by_reading(ReadHandle &handle, size_t count)
{
    constexpr size_t ScratchSize = size_t(1) << 20;
    std::vector<uint8_t> scratch(std::min(count, ScratchSize));
    size_t skipped = 0;
    while (skipped < count)
    {
        const auto n = handle.read(scratch.data(), std::min(count - skipped, scratch.size()));
        if (n == 0)
            break;
        skipped += n;
    }
    return skipped;
}

} // namespace tarvolk::vexl::listfile
