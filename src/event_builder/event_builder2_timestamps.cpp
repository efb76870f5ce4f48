// Timestamp extractors of EventBuilder2, stamp offsets and matching of stamps against windows.
#include "event_builder/event_builder2_private.h"

namespace tarvolk::vexl::event_builder2
{

// The match cache is built once from the filter and matchChar here, so each call only tests and
// extracts.
IndexedTimestampFilterExtractor::IndexedTimestampFilterExtractor(
    const util::DataFilter &filter, int wordIndex, char matchChar)
    : filter_(filter)
    , cache_(util::make_cache_entry(filter, matchChar))
    , wordIndex_(wordIndex)
{
}

std::optional<uint32_t> IndexedTimestampFilterExtractor::operator()(const uint32_t *data, size_t size) const
{
    // A negative index counts from the end: -1 in 5 words gives position 4. Signed 64-bit
    // arithmetic lets -6 come out as -1, which the next check rejects.
    const int64_t position = wordIndex_ >= 0 ? wordIndex_ : static_cast<int64_t>(size) + wordIndex_;
    if (position < 0 || static_cast<uint64_t>(position) >= size)
        return {};
    const uint32_t word = data[position];
    // Only this one word is tried; a mismatch yields no stamp rather than a search of its
    // neighbours.
    if (!util::matches(filter_, word))
        return {};
    return util::extract(cache_, word);
}

TimestampFilterExtractor::TimestampFilterExtractor(const util::DataFilter &filter, char matchChar)
    : filter_(filter)
    , cache_(util::make_cache_entry(filter, matchChar))
{
}

// The first matching word wins and later matches are ignored; empty data gives no stamp.
std::optional<uint32_t> TimestampFilterExtractor::operator()(const uint32_t *data, size_t size) const
{
    for (size_t i = 0; i < size; ++i)
    {
        if (util::matches(filter_, data[i]))
            return util::extract(cache_, data[i]);
    }
    return {};
}

std::optional<uint32_t> EmptyTimestampExtractor::operator()(const uint32_t *, size_t) const { return {}; }

uint32_t add_offset_to_timestamp(uint32_t ts, int offset)
{
    // The unsigned cast makes a negative offset wrap modulo 2^32 before masking: ts 0 with offset
    // -1 gives TimestampMask.
    return (ts + static_cast<uint32_t>(offset)) & TimestampMask;
}

WindowMatchResult timestamp_match(int64_t tsMain, int64_t tsModule, uint32_t window)
{
    return window_match(tsMain, tsModule, window);
}

} // namespace tarvolk::vexl::event_builder2
