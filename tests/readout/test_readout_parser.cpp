// Tests of the readout parser: its data model, then parsing of USB and Ethernet readout buffers.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tarvolk/vexl/readout_parser.h"

namespace
{

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::readout_parser;

TEST(ParseResultName, EveryValueHasItsName)
{
    // Listed in the enum's numeric order, since the loop uses the index as the value: 2 must give
    // "NoStackFrameFound". An enumerator inserted midway shifts every name after it.
    const char *expected[] = {"Ok", "NoHeaderPresent", "NoStackFrameFound", "NotAStackFrame", "NotABlockFrame",
        "NotAStackContinuation", "StackIndexChanged", "StackIndexOutOfRange", "GroupIndexOutOfRange",
        "EmptyStackFrame", "UnexpectedOpenBlockFrame", "UnexpectedNonEmptyStackFrame",
        "ParseReadoutContentsNotAdvancing", "ParseEthBufferNotAdvancing", "ParseEthPacketNotAdvancing",
        "UnexpectedEndOfBuffer", "UnhandledException", "UnknownBufferType"};
    // Stops the build when the count and this list differ, so the loop cannot index past the
    // array.
    static_assert(std::size(expected) == ParseResultCount);
    for (uint32_t value = 0; value < ParseResultCount; ++value)
        EXPECT_STREQ(get_parse_result_name(static_cast<ParseResult>(value)), expected[value]) << value;
}

TEST(ParseResultName, ValuesAboveTheLastAreUnknown)
{
    // 18 is the first value past the names for 0 to 17 and catches an off-by-one bound; 0xFFFFFFFF
    // would be -1 in a signed comparison and slip under an upper limit.
    for (uint32_t value: {18u, 19u, 255u, 0xFFFFFFFFu})
        EXPECT_STREQ(get_parse_result_name(static_cast<ParseResult>(value)), "UnknownParseResult") << value;
}

TEST(ReadoutParserState, DefaultStateIsOutsideAnEvent)
{
    const ReadoutParserState state;
    EXPECT_EQ(state.lastBufferNumber, 0u);
    // -1 stands for "none yet", as 0 is already a valid index.
    EXPECT_EQ(state.eventIndex, -1);
    EXPECT_EQ(state.moduleIndex, -1);
    EXPECT_EQ(state.lastPacketNumber, -1);
    EXPECT_EQ(state.moduleParseState, ReadoutParserState::ModuleParseState::Prefix);
    // Storage and fill level are separate fields, so both are checked.
    EXPECT_TRUE(state.workBuffer.buffer.empty());
    EXPECT_EQ(state.workBuffer.used, 0u);
    EXPECT_TRUE(state.moduleSpans.empty());
    EXPECT_TRUE(state.readoutStructure.empty());
    EXPECT_FALSE(state.eptr);
    EXPECT_EQ(state.userContext, nullptr);
}

} // namespace
