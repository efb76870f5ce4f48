// Tests of data filters: pattern compilation, text form, cache entries, matching and field extraction.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tarvolk/vexl/data_filter.h"

using namespace tarvolk::vexl::util;

namespace
{

// One row of the mask table. Pattern characters are right-aligned in a 32-bit word, so in "01XX"
// the '0' lands on bit 3 and the '1' on bit 2: both enter the mask (0xC), but only the '1' enters
// the value (0x4).
struct CompileCase
{
    const char *pattern;
    uint32_t matchMask, matchValue;
    const char *text; // to_string of the compiled filter
};

// GoogleTest finds this overload through argument-dependent lookup. Without it a failing case
// would be listed as the raw bytes of the struct.
void PrintTo(const CompileCase &c, std::ostream *os) { *os << '"' << c.pattern << '"'; }

class MakeFilter: public testing::TestWithParam<CompileCase> {};

TEST_P(MakeFilter, MaskValueAndText)
{
    const auto &c = GetParam();
    const auto filter = make_filter(c.pattern, -1);
    EXPECT_EQ(filter.matchMask, c.matchMask);
    EXPECT_EQ(filter.matchValue, c.matchValue);
    EXPECT_EQ(filter.matchWordIndex, -1);
    // The text is the pattern after blanks are dropped and the missing high positions are filled
    // with 'X', so its last character belongs to bit 0.
    EXPECT_EQ(to_string(filter), c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, MakeFilter, testing::Values(
    CompileCase{"01XX", 0xC, 0x4, "XXXXXXXXXXXXXXXXXXXXXXXXXXXX01XX"},
    CompileCase{"11AA AABB", 0xC0, 0xC0, "XXXXXXXXXXXXXXXXXXXXXXXX11AAAABB"},
    CompileCase{"0100 XXXX XXXX XXXX DDDD DDDD DDDD DDDD", 0xF0000000, 0x40000000,
                "0100XXXXXXXXXXXXDDDDDDDDDDDDDDDD"},
    CompileCase{"A0A0", 0x5, 0x0, "XXXXXXXXXXXXXXXXXXXXXXXXXXXXA0A0"},
    CompileCase{"", 0x0, 0x0, "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"},
    CompileCase{"1111 1111 1111 1111 0000 0000 0000 0000", 0xFFFFFFFF, 0xFFFF0000,
                "11111111111111110000000000000000"},
    // Tabs are not blanks and stay in the pattern as ignored bits.
    CompileCase{"1\t0", 0x5, 0x4, "XXXXXXXXXXXXXXXXXXXXXXXXXXXXX1\t0"}));

TEST(MakeFilter, ByteValuesZeroAndOneAreFixedBits)
{
    // Built from a character list because a plain C string would end at the zero byte. The three
    // bytes sit on bits 2, 1 and 0.
    const std::string pattern{'\x01', 'x', '\x00'};
    const auto filter = make_filter(pattern, -1);
    EXPECT_EQ(filter.matchMask, 0x5u);
    EXPECT_EQ(filter.matchValue, 0x4u);
}

TEST(MakeFilter, AtMost32CharactersBesideBlanks)
{
    const std::string bits32 = "1010 1010 1010 1010 1010 1010 1010 1010";
    EXPECT_NO_THROW(make_filter(bits32, -1));
    // The limit counts characters left after blanks are removed: this string is 44 characters long
    // but still holds only 32 pattern bits.
    EXPECT_NO_THROW(make_filter("  " + bits32 + "   ", -1));

    // EXPECT_THROW checks the exception type only, so comparing the message takes a try block.
    // FAIL() leaves the test when nothing is thrown.
    try
    {
        make_filter(bits32 + "1", -1);
        FAIL() << "33 characters were accepted";
    }
    catch (const std::length_error &e)
    {
        EXPECT_STREQ(e.what(), "maximum filter size of 32 exceeded");
    }
    EXPECT_THROW(make_filter_with_caches(bits32 + "X"), std::length_error);
}

TEST(MakeFilter, WordIndexIsKeptAndComparedButNeverMatches)
{
    const auto any = make_filter("01XX", -1);
    const auto third = make_filter("01XX", 3);
    EXPECT_EQ(third.matchWordIndex, 3);
    EXPECT_NE(any, third);
    EXPECT_EQ(any, make_filter("01 XX", -1));
    EXPECT_NE(any, make_filter("01xX", -1)) << "the characters take part in the comparison";

    EXPECT_TRUE(matches(any, 0x4));
    EXPECT_FALSE(matches(third, 0x4));
    // An empty pattern has mask 0 and would fit every word by its bits, so the index 0 alone
    // causes the mismatch.
    EXPECT_FALSE(matches(make_filter("", 0), 0x0));
}

TEST(DataFilter, DefaultFilterMatchesEverything)
{
    const DataFilter filter;
    EXPECT_EQ(to_string(filter), std::string(32, 'X'));
    EXPECT_EQ(filter, make_filter("", -1));
    EXPECT_TRUE(matches(filter, 0xDEADBEEF));
}

// Expected extraction data for one marker. For 'a' in "11AA AABB" the marked bits are 5 to 2: mask
// 0x3C, width 4, shift 2. Gathering is needed only when the marked bits have gaps, as in "A0A0"
// with mask 0xA. A marker that does not occur gives an all-zero entry.
struct CacheCase
{
    const char *pattern;
    char marker;
    uint32_t extractMask;
    unsigned extractBits;
    bool needGather;
    unsigned extractShift;
};

void PrintTo(const CacheCase &c, std::ostream *os) { *os << '"' << c.pattern << "\" '" << c.marker << "'"; }

class MakeCacheEntry: public testing::TestWithParam<CacheCase> {};

TEST_P(MakeCacheEntry, MaskWidthShiftAndGather)
{
    const auto &c = GetParam();
    // The entry is built straight from the filter, because the lookup used further down finds
    // letters only and could not reach markers such as '0' or '1'.
    const auto entry = make_cache_entry(make_filter(c.pattern, -1), c.marker);
    EXPECT_EQ(entry.extractMask, c.extractMask);
    EXPECT_EQ(entry.extractBits, c.extractBits);
    EXPECT_EQ(entry.needGather, c.needGather);
    EXPECT_EQ(entry.extractShift, c.extractShift);
}

INSTANTIATE_TEST_SUITE_P(Table, MakeCacheEntry, testing::Values(
    CacheCase{"11AA AABB", 'a', 0x3C, 4, false, 2},
    CacheCase{"11AA AABB", 'A', 0x3C, 4, false, 2},
    CacheCase{"11AA AABB", 'b', 0x3, 2, false, 0},
    CacheCase{"0100 XXXX XXXX XXXX DDDD DDDD DDDD DDDD", 'd', 0xFFFF, 16, false, 0},
    CacheCase{"A0A0", 'a', 0xA, 2, true, 1},
    CacheCase{"A0A0", 'z', 0x0, 0, false, 0},
    // Any character can serve as a marker, also the fixed bits and the filled-in 'X' of the high bits.
    CacheCase{"A0A0", '0', 0x5, 2, true, 0},
    CacheCase{"1XXX XXXX XXXX XXXX XXXX XXXX XXXX XXX1", '1', 0x80000001, 2, true, 0},
    CacheCase{"01", 'x', 0xFFFFFFFC, 30, false, 2},
    CacheCase{"TTTT TTTT TTTT TTTT TTTT TTTT TTTT TTTT", 't', 0xFFFFFFFF, 32, false, 0}));

// The match result and the extracted value are expected separately, since extraction does not
// depend on a match: 0x5000ABCD fails the "0100" prefix, yet its 'D' field still reads 0xABCD.
struct ExtractCase
{
    const char *pattern;
    char marker;
    uint32_t word;
    bool matches;
    uint32_t value;
};

void PrintTo(const ExtractCase &c, std::ostream *os)
{
    *os << '"' << c.pattern << "\" '" << c.marker << "' 0x" << std::hex << c.word;
}

class MatchAndExtract: public testing::TestWithParam<ExtractCase> {};

TEST_P(MatchAndExtract, MatchesAndExtractsTheField)
{
    const auto &c = GetParam();
    const auto filters = make_filter_with_caches(c.pattern);
    EXPECT_EQ(matches(filters.filter, c.word), c.matches);
    const auto entry = get_cache_entry(filters, c.marker);
    // This must be an ASSERT: the entry is dereferenced next, which is undefined for an empty
    // optional.
    ASSERT_TRUE(entry.has_value());
    // Two traces: 0xE8 & 0x3C is 0x28, shifted right by 2 gives 0xA. For "A0A0" the word 0x8 has
    // bit 3 set and bit 1 clear, which gathers to binary 10, or 2.
    EXPECT_EQ(extract(*entry, c.word), c.value);
}

INSTANTIATE_TEST_SUITE_P(Table, MatchAndExtract, testing::Values(
    ExtractCase{"0100 XXXX XXXX XXXX DDDD DDDD DDDD DDDD", 'd', 0x40001234, true, 0x1234},
    ExtractCase{"0100 XXXX XXXX XXXX DDDD DDDD DDDD DDDD", 'D', 0x5000ABCD, false, 0xABCD},
    ExtractCase{"A0A0", 'a', 0x8, true, 2},
    ExtractCase{"A0A0", 'a', 0xA, true, 3},
    ExtractCase{"A0A0", 'a', 0x2, true, 1},
    ExtractCase{"A0A0", 'a', 0xB, false, 3},
    ExtractCase{"11AA AABB", 'a', 0xE8, true, 0xA},
    ExtractCase{"11AA AABB", 'b', 0xE7, true, 0x3},
    ExtractCase{"11AA AABB", 'b', 0x27, false, 0x3},
    // Gathering keeps the order of the marked bits: bits 31, 16 and 0 give a 3-bit value.
    ExtractCase{"C000 0000 0000 000C 0000 0000 0000 000C", 'c', 0x80000001, true, 0x5},
    ExtractCase{"C000 0000 0000 000C 0000 0000 0000 000C", 'c', 0x00010000, true, 0x2},
    ExtractCase{"TTTT TTTT TTTT TTTT TTTT TTTT TTTT TTTT", 't', 0xFFFFFFFF, true, 0xFFFFFFFF}));

// The markers and caches run in parallel, so caches[i] belongs to markers[i]. Upper and lower case
// fold into one marker, and a lookup accepts either case.
TEST(MakeFilterWithCaches, MarkersAreTheDistinctLowerCaseLettersAscending)
{
    const auto filters = make_filter_with_caches("bbaa XXXX");
    EXPECT_EQ(filters.markers, (std::vector<char>{'a', 'b', 'x'}));
    ASSERT_EQ(filters.caches.size(), 3u);
    EXPECT_EQ(filters.caches[0].extractMask, 0x30u);
    EXPECT_EQ(filters.caches[1].extractMask, 0xC0u);
    EXPECT_EQ(filters.caches[2].extractMask, 0xFFFFFF0Fu) << "'X' also marks the filled-in high bits";
    EXPECT_EQ(filters.filter, make_filter("bbaa XXXX", -1));

    EXPECT_EQ(get_cache_entry(filters, 'B')->extractMask, 0xC0u);
    EXPECT_FALSE(get_cache_entry(filters, '0').has_value());
    EXPECT_FALSE(get_cache_entry(filters, 'z').has_value());
    EXPECT_FALSE(get_cache_entry(filters, ' ').has_value());
}

// The literal is split after \xA4 because the following "AA01" would otherwise be read as more hex
// digits of the escape. The six characters occupy bits 5 to 0, which puts 0xA4 on bit 4, hence the
// mask 0x10.
TEST(MakeFilterWithCaches, BytesAboveAsciiAreNeitherLettersNorCrashes)
{
    // UTF-8 'ä' (0xC3 0xA4): negative as plain chars, never letters for the classifiers.
    const auto filters = make_filter_with_caches("\xC3\xA4" "AA01");
    EXPECT_EQ(filters.markers, (std::vector<char>{'a'}));
    EXPECT_FALSE(get_cache_entry(filters, '\xC3').has_value());
    EXPECT_EQ(make_cache_entry(filters.filter, '\xA4').extractMask, 0x10u);
}

TEST(GetCacheEntry, MissingCachesGiveNoEntry)
{
    FilterWithCaches filters = make_filter_with_caches("AB");
    // Markers ascend, so the removed last cache is the one for 'b'. Its marker stays in the list,
    // and the lookup has to report no entry instead of reading past the end of the caches.
    filters.caches.pop_back();
    EXPECT_TRUE(get_cache_entry(filters, 'a').has_value());
    EXPECT_FALSE(get_cache_entry(filters, 'b').has_value());
}

} // namespace
