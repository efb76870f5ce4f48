// Compiling data filter patterns and the cache entries of their marked bit fields.
#include "tarvolk/vexl/data_filter.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <set>
#include <stdexcept>

namespace tarvolk::vexl::util
{

namespace
{

// Patterns of up to 32 characters become a match mask and a match value, with the last character
// on bit 0, and letters in a pattern mark fields of bits to extract. make_filter reverses the text
// into the filter's character array, and make_cache_entry scans that array for one letter, so both
// share the same bit numbering. make_filter_with_caches runs the two over a whole pattern and
// stores letters and entries in parallel vectors, which get_cache_entry searches by position.
// Letters are compared without regard to case.
constexpr size_t FilterBits = 32;

// The <cctype> classifiers take unsigned char values: plain chars above 0x7F would be negative.
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)); }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The array may hold digit characters or the raw values 0 and 1; both count as fixed bits.
bool is_fixed_bit(char c) { return c == '0' || c == '1' || c == 0 || c == 1; }
bool is_set_bit(char c) { return c == '1' || c == 1; }

} // namespace

DataFilter::DataFilter() { filter.fill('X'); }

bool DataFilter::operator==(const DataFilter &other) const
{
    return filter == other.filter && matchMask == other.matchMask && matchValue == other.matchValue &&
           matchWordIndex == other.matchWordIndex;
}

DataFilter make_filter(const std::string &filter, int wordIndex)
{
    std::string pattern = filter;
    // Blanks go before the length check, so they group digits without using up bits.
    pattern.erase(std::remove(pattern.begin(), pattern.end(), ' '), pattern.end());
    if (pattern.size() > FilterBits)
        throw std::length_error("maximum filter size of 32 exceeded");

    DataFilter result;
    result.matchWordIndex = wordIndex;
    // "10X" puts X on bit 0, 0 on bit 1 and 1 on bit 2, giving mask 0b110 and value 0b100. Bits
    // past the pattern keep the constructor's 'X' and stay out of the mask.
    std::copy(pattern.rbegin(), pattern.rend(), result.filter.begin());

    for (size_t bit = 0; bit < FilterBits; ++bit)
    {
        const char c = result.filter[bit];
        if (is_fixed_bit(c))
            result.matchMask |= 1u << bit;
        if (is_set_bit(c))
            result.matchValue |= 1u << bit;
    }
    return result;
}

std::string to_string(const DataFilter &filter) { return std::string(filter.filter.rbegin(), filter.filter.rend()); }

CacheEntry make_cache_entry(const DataFilter &filter, char marker)
{
    const char wanted = lower(marker);
    CacheEntry result;
    for (size_t bit = 0; bit < FilterBits; ++bit)
    {
        if (lower(filter.filter[bit]) == wanted)
            result.extractMask |= 1u << bit;
    }
    // An absent marker has to leave here: with a zero mask the shift loop below would find no set
    // bit to stop at.
    if (!result.extractMask)
        return result;

    result.extractBits = static_cast<uint8_t>(std::bitset<FilterBits>(result.extractMask).count());
    while (!(result.extractMask & (1u << result.extractShift)))
        ++result.extractShift;
    // Contiguous marked bits, shifted down, form 2^n - 1; anything else has a gap.
    const uint64_t field = result.extractMask >> result.extractShift;
    // Mask 0b0110 shifts to 3, and 4 & 3 is 0: no gather. Mask 0b1010 shifts to 5, and 6 & 5 is 4:
    // gather.
    result.needGather = ((field + 1) & field) != 0;
    return result;
}

FilterWithCaches make_filter_with_caches(const std::string &filter)
{
    // The set leaves one entry per letter, in ascending order, however often and in whichever case
    // it occurs.
    std::set<unsigned char> letters;
    for (char c: filter)
    {
        if (is_letter(c))
            letters.insert(static_cast<unsigned char>(lower(c)));
    }

    FilterWithCaches result;
    result.filter = make_filter(filter, -1);
    for (unsigned char letter: letters)
    {
        result.markers.push_back(static_cast<char>(letter));
        result.caches.push_back(make_cache_entry(result.filter, static_cast<char>(letter)));
    }
    return result;
}

std::optional<CacheEntry> get_cache_entry(const FilterWithCaches &filters, char marker)
{
    if (!is_letter(marker))
        return {};
    const auto it = std::find(filters.markers.begin(), filters.markers.end(), lower(marker));
    const auto index = static_cast<size_t>(it - filters.markers.begin());
    // The two vectors are separate members, so a marker without a matching cache also counts as
    // not found.
    if (it == filters.markers.end() || index >= filters.caches.size())
        return {};
    return filters.caches[index];
}

} // namespace tarvolk::vexl::util
