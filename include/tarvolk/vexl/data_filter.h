// Data filters: bit patterns that recognise kinds of 32-bit data words and extract marked bit fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::util
{

// A compiled pattern of one character per bit. '0' and '1' are bits a word must have; every other
// character is ignored by the match, and letters also mark bit fields to extract.
struct TARVOLK_VEXL_EXPORT DataFilter
{
    // Pattern character of each bit: filter[0] describes bit 0, filter[31] bit 31. The default
    // filter holds 'X' everywhere and so matches every word.
    std::array<char, 32> filter;
    uint32_t matchMask = 0;   // bits fixed by the pattern
    uint32_t matchValue = 0;  // their required values
    int32_t matchWordIndex = -1; // word of the module data the filter applies to; -1 = any word

    DataFilter();

    bool operator==(const DataFilter &other) const;
    bool operator!=(const DataFilter &other) const { return !(*this == other); }
};

// Where the bits marked by one character lie, for extracting their field from a word.
struct CacheEntry
{
    uint32_t extractMask = 0; // the marked bits
    uint8_t extractBits = 0;  // their number
    bool needGather = false;  // the marked bits are not contiguous
    uint8_t extractShift = 0; // the lowest marked bit (0 when nothing is marked)
};

// A filter with the cache entries of all letters in its pattern.
struct TARVOLK_VEXL_EXPORT FilterWithCaches
{
    DataFilter filter;
    std::vector<char> markers;      // distinct letters of the pattern, lower case, ascending
    std::vector<CacheEntry> caches; // the entry of each marker, in the same order
};

// Compiles a pattern written most significant bit first; blanks are removed and a pattern shorter
// than 32 characters describes the low bits. Throws std::length_error when more than 32 remain.
TARVOLK_VEXL_EXPORT DataFilter make_filter(const std::string &filter, int wordIndex);

// The 32 pattern characters, most significant bit first.
TARVOLK_VEXL_EXPORT std::string to_string(const DataFilter &filter);

// The bits whose character equals marker, case-insensitively.
TARVOLK_VEXL_EXPORT CacheEntry make_cache_entry(const DataFilter &filter, char marker);

TARVOLK_VEXL_EXPORT FilterWithCaches make_filter_with_caches(const std::string &filter);

// The cache entry of a letter of the pattern, or nothing for a non-letter or a letter it lacks.
TARVOLK_VEXL_EXPORT std::optional<CacheEntry> get_cache_entry(const FilterWithCaches &filters, char marker);

// True when the word has the bits the filter fixes. A filter bound to a word index never matches here.
inline bool matches(const DataFilter &filter, uint32_t word)
{
    return filter.matchWordIndex < 0 && (word & filter.matchMask) == filter.matchValue;
}

// The marked field of the word, its bits packed together with the lowest marked bit as bit 0.
inline uint32_t extract(const CacheEntry &cache, uint32_t word)
{
    const uint32_t value = (word & cache.extractMask) >> cache.extractShift;
    if (!cache.needGather)
        return value;

    uint32_t result = 0;
    uint32_t weight = 1;
    for (uint32_t marked = cache.extractMask >> cache.extractShift; marked; marked &= marked - 1)
    {
        if (value & marked & (~marked + 1))
            result += weight;
        weight <<= 1;
    }
    return result;
}

} // namespace tarvolk::vexl::util
