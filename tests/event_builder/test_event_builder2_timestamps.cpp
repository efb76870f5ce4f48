// Tests of the EventBuilder2 timestamp extractors, stamp offsets and window matching.
#include <gtest/gtest.h>

#include "event_builder/test_event_builder2_support.h"

using namespace eb2_test;

namespace
{

// Checks the timestamp functions as a table: each row calls one of them, turns its result into
// text and holds the text expected. The text() overloads bring plain stamps, optional stamps and
// match results to the same form, so a single loop can compare them all. The calls run while the
// table is being built; the loop afterwards merely compares strings. indexed() and first_match()
// build an extractor for one call and by default share StampFilter, which the sample words in Five
// are made for. A second test covers copying and assigning extractors.
std::string text(uint32_t value) { return fmt::format("{:#x}", value); }

// "none" keeps a missing stamp apart from a stamp of zero, which reads "0x0". The row with a
// letter that is not in the filter relies on this difference.
std::string text(std::optional<uint32_t> value) { return value ? fmt::format("{:#x}", *value) : "none"; }

// The match value serves as index into the names, so their order has to follow the numeric values
// of the enum, and a new enumerator needs a name here. The second part is the distance between the
// stamps without its sign, e.g. "too_new 0x4" for 100 and 104.
std::string text(WindowMatchResult result)
{
    static const char *names[] = {"too_old", "in_window", "too_new"};
    return fmt::format("{} {:#x}", names[static_cast<uint32_t>(result.match)], result.invscore);
}

// Stamp words have bits 30 and 31 clear; the stamp is the low 30 bits.
const util::DataFilter StampFilter = util::make_filter("00" + std::string(30, 'd'), -1);
// The same pattern, bound to word 0 of the module data.
const util::DataFilter BoundFilter = util::make_filter("00" + std::string(30, 'd'), 0);
// All 32 bits are the stamp.
const util::DataFilter FullWordFilter = util::make_filter(std::string(32, 'd'), -1);
// Marks bits 4, 5 and 8 with the letter 'd'.
const util::DataFilter GatherFilter = util::make_filter(std::string(23, 'X') + "dXXddXXXX", -1);

// A negative index counts from the end: with the five words of Five, -1 is word 4 and -5 would be
// word 0. The chosen word must also match the filter; there is no search for another one, so index
// 0 yields nothing although word 1 would match.
std::optional<uint32_t> indexed(int wordIndex, const std::vector<uint32_t> &words,
    const util::DataFilter &filter = StampFilter, char letter = 'd')
{
    return IndexedTimestampFilterExtractor(filter, wordIndex, letter)(words.data(), words.size());
}

// Goes through the words in order and stops at the first match, so in Five word 1 wins over words
// 3 and 4.
std::optional<uint32_t> first_match(const std::vector<uint32_t> &words, const util::DataFilter &filter = StampFilter,
    char letter = 'd')
{
    return TimestampFilterExtractor(filter, letter)(words.data(), words.size());
}

// Words 1, 3 and 4 match StampFilter; words 0 and 2 have a top bit set.
const std::vector<uint32_t> Five = {0xC0000010, 0x00000011, 0x80000012, 0x00000013, 0x00000014};

// Both sides are finished strings, so a failure prints them readably, with `what` naming the row.
struct Row
{
    const char *what;
    std::string got;
    std::string expected;
};

TEST(EventBuilder2Timestamps, ExtractionOffsetsAndMatching)
{
    // Marked bits are packed together, lowest first: 0x120 has bits 5 and 8 set but not 4, giving
    // binary 110, so 6. Offsets work modulo 2^30: 5 - 10 = -5 becomes 0x3ffffffb. Matching takes
    // the first stamp minus the second and compares with half the window, rounded down, so window
    // 5 allows 2. Differences of at least 0x20000000 in size are corrected by 0x40000000:
    // 0x3ffffffe - 1 = 0x3ffffffd becomes -3, which is too new for window 4.
    const Row rows[] = {
        // the word at a fixed index
        {"index 1", text(indexed(1, Five)), "0x11"},
        {"index 0 does not match", text(indexed(0, Five)), "none"},
        {"index -1 is the last word", text(indexed(-1, Five)), "0x14"},
        {"index -2", text(indexed(-2, Five)), "0x13"},
        {"index -3 does not match", text(indexed(-3, Five)), "none"},
        {"index 5 is past the end", text(indexed(5, Five)), "none"},
        {"index -6 is before the start", text(indexed(-6, Five)), "none"},
        {"any index on no words", text(indexed(0, {})), "none"},
        {"index -1 on no words", text(indexed(-1, {})), "none"},
        // the first matching word
        {"words 1 and 3 match: word 1 wins", text(first_match(Five)), "0x11"},
        {"no matching word", text(first_match({0xC0000000, 0x80000000})), "none"},
        {"no words", text(first_match({})), "none"},
        // a filter bound to a word of its own never yields a stamp here
        {"filter with word index 0, indexed", text(indexed(1, Five, BoundFilter)), "none"},
        {"filter with word index 0, first match", text(first_match(Five, BoundFilter)), "none"},
        // the letter's bits
        {"bits 0-29 of a word", text(first_match({0x3fffffff})), "0x3fffffff"},
        {"bits 4, 5, 8 of 0x130 packed", text(first_match({0x130}, GatherFilter)), "0x7"},
        {"bits 4, 5, 8 of 0x120 packed", text(first_match({0x120}, GatherFilter)), "0x6"},
        {"letter compared case-insensitively", text(first_match({0x130}, GatherFilter, 'D')), "0x7"},
        {"letter not in the filter gives 0", text(first_match({0x130}, GatherFilter, 'z')), "0x0"},
        {"32 marked bits are not cut to 30", text(first_match({0xffffffff}, FullWordFilter)), "0xffffffff"},
        {"no stamp of its own", text(EmptyTimestampExtractor()(Five.data(), Five.size())), "none"},
        // offsets within the 30-bit range
        {"0x3fffffff + 1 wraps to 0", text(add_offset_to_timestamp(0x3fffffff, 1)), "0x0"},
        {"0 - 1 wraps to 0x3fffffff", text(add_offset_to_timestamp(0, -1)), "0x3fffffff"},
        {"5 - 10", text(add_offset_to_timestamp(5, -10)), "0x3ffffffb"},
        {"offset 0 cuts to 30 bits", text(add_offset_to_timestamp(0xffffffff, 0)), "0x3fffffff"},
        {"100 + 20", text(add_offset_to_timestamp(100, 20)), "0x78"},
        // window edges: half the width on either side
        {"dt -3, window 6", text(timestamp_match(100, 103, 6)), "in_window 0x3"},
        {"dt +3, window 6", text(timestamp_match(103, 100, 6)), "in_window 0x3"},
        {"dt -4, window 6", text(timestamp_match(100, 104, 6)), "too_new 0x4"},
        {"dt +4, window 6", text(timestamp_match(104, 100, 6)), "too_old 0x4"},
        {"dt -2, odd window 5", text(timestamp_match(100, 102, 5)), "in_window 0x2"},
        {"dt -3, odd window 5", text(timestamp_match(100, 103, 5)), "too_new 0x3"},
        {"equal stamps, window 0", text(timestamp_match(7, 7, 0)), "in_window 0x0"},
        {"dt -1, window 0", text(timestamp_match(7, 8, 0)), "too_new 0x1"},
        // differences across the wrap
        {"module one tick before the wrap", text(timestamp_match(0, 0x3fffffff, 4)), "in_window 0x1"},
        {"main one tick before the wrap", text(timestamp_match(0x3fffffff, 0, 4)), "in_window 0x1"},
        {"module 3 ticks after the wrap", text(timestamp_match(0x3ffffffe, 1, 4)), "too_new 0x3"},
        {"dt 0x1fffffff is not corrected", text(timestamp_match(0x1fffffff, 0, 4)), "too_old 0x1fffffff"},
        {"dt 0x20000000 is corrected", text(timestamp_match(0x20000000, 0, 4)), "too_new 0x20000000"},
        {"dt 0x20000000 corrected, window 0x3fffffff", text(timestamp_match(0x20000000, 0, 0x3fffffff)),
            "too_new 0x20000000"},
        {"dt 0x20000000 corrected, window 0x40000000", text(timestamp_match(0x20000000, 0, 0x40000000)),
            "in_window 0x20000000"},
        {"dt -0x20000000 is corrected", text(timestamp_match(0, 0x20000000, 4)), "too_old 0x20000000"},
    };

    // EXPECT, not ASSERT, so one run reports all rows that differ.
    for (const auto &row: rows)
        EXPECT_EQ(row.got, row.expected) << row.what;
}

TEST(EventBuilder2Timestamps, ExtractorsAreValuesThatFitTheConfiguration)
{
    IndexedTimestampFilterExtractor original(StampFilter, -1, 'd');
    IndexedTimestampFilterExtractor copy = original;
    // Assigning over the copy must leave `original` as it was; the two then pick different words,
    // the last one and word 1.
    copy = IndexedTimestampFilterExtractor(StampFilter, 1, 'd');
    TimestampExtractor fromOriginal = original;
    TimestampExtractor fromCopy = copy;

    // Each TimestampExtractor keeps the settings its source had when converted: index -1 finds
    // 0x14 and index 1 finds 0x11. A shared state would make both give the same stamp.
    EXPECT_EQ(text(fromOriginal(Five.data(), Five.size())), "0x14");
    EXPECT_EQ(text(fromCopy(Five.data(), Five.size())), "0x11");
}

} // namespace
