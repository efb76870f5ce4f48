// Tests of the controller state records and the counting of stack error notifications.
#include <gtest/gtest.h>

#include "controller/reader_context.h"
#include "tarvolk/vexl/controller_state.h"

using namespace tarvolk::vexl;

namespace
{

TEST(StackErrorCounters, DefaultIsEmpty)
{
    const StackErrorCounters counters;
    for (const auto &stack: counters.stackErrors)
        EXPECT_TRUE(stack.empty());
    EXPECT_EQ(counters.nonErrorFrames, 0u);
    EXPECT_TRUE(counters.nonErrorHeaderCounts.empty());
}

TEST(CmdPipeCounters, DefaultIsZero)
{
    const CmdPipeCounters c;
    const uint64_t all[] = {c.reads, c.bytesRead, c.timeouts, c.invalidHeaders, c.wordsSkipped, c.errorBuffers,
                            c.superBuffers, c.stackBuffers, c.shortSuperBuffers, c.superFormatErrors,
                            c.superRefMismatches, c.stackRefMismatches, c.orphanedContinuations, c.badContinuations,
                            c.superTransactions, c.superTransactionRetries, c.stackTransactions,
                            c.stackTransactionRetries, c.stackExecRequestsLost, c.stackExecResponsesLost};
    // A counter added to the struct makes it larger than this list, and the test stops compiling
    // until the list has it too.
    static_assert(sizeof(all) == sizeof(CmdPipeCounters), "every counter is listed");
    for (auto value: all)
        EXPECT_EQ(value, 0u);
}

struct Expected
{
    size_t stack;
    ErrorInfo key;
    size_t count;
};

// The frames of a row are fed in order into one set of counters; errors and nonErrorHeaders list
// all the keys that may exist afterwards.
struct UpdateCase
{
    const char *name;
    std::vector<std::vector<uint32_t>> frames;
    std::vector<Expected> errors;
    uint64_t nonErrorFrames;
    std::vector<std::pair<uint32_t, size_t>> nonErrorHeaders;
};

const UpdateCase UpdateCases[] = {
    {"no words count nothing", {{}}, {}, 0, {}},
    {"notification from stack 3 with the bus error flag", {{0xF7230001, 0x00010005}}, {{3, {5, 2}, 1}}, 0, {}},
    {"notification with two data words is no error frame",
     {{0xF7230002, 0x00010005, 0x6}}, {}, 1, {{0xF7230002, 1}}},
    {"other frame types are no error frames", {{0xF3000001, 0x1}, {0xF3000001, 0x2}}, {}, 2, {{0xF3000001, 2}}},
    {"same line, different flags are separate keys",
     {{0xF7230001, 0x5}, {0xF7430001, 0x5}, {0xF7230001, 0xFFFF0005}},
     {{3, {5, 2}, 2}, {3, {5, 4}, 1}}, 0, {}},
    {"stack 15 and the continue flag", {{0xF7FF0001, 0x1234}}, {{15, {0x1234, 0xF}, 1}}, 0, {}},
};

class UpdateStackErrorCounters: public ::testing::TestWithParam<UpdateCase>
{
};

TEST_P(UpdateStackErrorCounters, CountsFrames)
{
    const auto &row = GetParam();
    StackErrorCounters counters;
    // The row without words passes a size of 0, so the update must look at the size before it
    // reads a header.
    for (const auto &frame: row.frames)
        update_stack_error_counters(counters, frame.data(), frame.size());

    // The keys of all stacks are totalled, so an error counted under a wrong stack or key is
    // noticed even if the expected ones are there.
    size_t keys = 0;
    for (const auto &stack: counters.stackErrors)
        keys += stack.size();
    EXPECT_EQ(keys, row.errors.size());
    for (const auto &e: row.errors)
    {
        // This check has to stop the test, since at() throws for a missing key.
        ASSERT_EQ(counters.stackErrors[e.stack].count(e.key), 1u) << "stack " << e.stack << " line " << e.key.line;
        EXPECT_EQ(counters.stackErrors[e.stack].at(e.key), e.count);
    }
    EXPECT_EQ(counters.nonErrorFrames, row.nonErrorFrames);
    EXPECT_EQ(counters.nonErrorHeaderCounts.size(), row.nonErrorHeaders.size());
    for (const auto &[header, count]: row.nonErrorHeaders)
        EXPECT_EQ(counters.nonErrorHeaderCounts.at(header), count);
}

// Tests are named by index because the row names contain spaces and commas, which GoogleTest does
// not accept in parameter names.
INSTANTIATE_TEST_SUITE_P(Frames, UpdateStackErrorCounters, ::testing::ValuesIn(UpdateCases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(ErrorInfo, HashCombinesLineAndShiftedFlags)
{
    const ErrorInfo info{0x1234, 0x3};
    // The expected value is built from std::hash itself, as its results may differ between
    // standard libraries.
    EXPECT_EQ(std::hash<ErrorInfo>()(info), std::hash<uint16_t>()(0x1234) ^ (std::hash<uint8_t>()(0x3) << 1));
    EXPECT_NE((ErrorInfo{5, 2}), (ErrorInfo{5, 4}));
}

TEST(ReaderContext, StartValuesAndSuperReferenceWrap)
{
    ReaderContext context(nullptr);
    EXPECT_FALSE(context.quit);
    EXPECT_EQ(context.nextSuperReference, 1);
    EXPECT_EQ(context.nextStackReference, 1u);
    EXPECT_FALSE(context.pendingSuper.access()->pending);
    EXPECT_FALSE(context.pendingStack.access()->pending);

    // The reference has 16 bits: the post-increment at 65535 still yields 65535 and leaves 0 as
    // the next reference.
    context.nextSuperReference = 65535;
    EXPECT_EQ(context.nextSuperReference++, 65535);
    EXPECT_EQ(context.nextSuperReference, 0);
}

} // namespace
