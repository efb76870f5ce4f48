// Tests of the module layouts derived from readout stacks and of the parser state made from them.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/readout_parser.h"

namespace
{

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::readout_parser;
using Type = StackCommand::CommandType;

// Fields other than these three keep the defaults of StackCommand. The default amod 0x09 is no
// block mode, so a read built without further arguments counts as one fixed word.
StackCommand cmd(Type type, uint8_t amod = 0x09, uint16_t transfers = 0)
{
    StackCommand c;
    c.type = type, c.amod = amod, c.transfers = transfers;
    return c;
}

// One fixed word, in the prefix or suffix depending on whether a dynamic part came before it.
// After an accumulator command it becomes the dynamic part itself.
StackCommand single(uint8_t amod = 0x09) { return cmd(Type::VMERead, amod); }
// The 100 transfers show up in no expected value, because a layout records only that a dynamic
// part exists, not how long it is.
StackCommand block(uint8_t amod = 0x0B) { return cmd(Type::VMERead, amod, 100); }
StackCommand marker() { return cmd(Type::WriteMarker); }

using Meta = std::map<std::string, std::string>;
// The vendor match is case-sensitive: a row below uses "Tarvolk" and expects no filler strip.
const Meta TarvolkVendor = {{"vme_module_vendor", "tarvolk"}};

// Lengths are in words. The dynamic part has only a flag, since its length isn't known until data
// arrives.
struct ExpectedLayout
{
    unsigned prefixLen;
    bool hasDynamic;
    unsigned suffixLen;
    bool strip2eSSTFillers;
};

struct LayoutCase
{
    // Also becomes the test name through layout_case_name, so two names must still differ once
    // their punctuation and spaces have turned into underscores.
    const char *name;
    std::vector<StackCommand> commands;
    Meta meta;
    std::optional<ExpectedLayout> layout; // empty: the error text below is thrown
    // Compared only when layout is empty, so rows that expect success can leave it out.
    const char *error = "";
};

std::vector<StackCommand> repeat(const StackCommand &c, size_t count) { return std::vector<StackCommand>(count, c); }

// Takes the first list by value, so it can be extended and returned without touching the caller's
// copy.
std::vector<StackCommand> concat(std::vector<StackCommand> a, const std::vector<StackCommand> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Must stay below TarvolkVendor, because objects in one source file are initialized in order of
// definition and the rows copy that map. Some numbers, worked out: amod 0x4B & 0x3F is 0x0B, hence
// a block mode; a custom command with transfers 0x1203 adds 0x03, so 3 words; one single read plus
// a custom command with 0xFF makes 1 + 255 = 256 words, one over the limit. A read that follows
// SetAccu counts as a dynamic part, so after a block read it gives the same error as a second
// block read.
const std::vector<LayoutCase> LayoutCases = {
    // Prefix, dynamic part, suffix
    {"empty group", {}, {}, ExpectedLayout{0, false, 0, false}},
    {"single reads only", {single(), single(0x0D), single(0x39)}, {}, ExpectedLayout{3, false, 0, false}},
    {"single, block 0x0B, marker", {single(), block(0x0B), marker()}, {}, ExpectedLayout{1, true, 1, false}},
    {"block then single", {block(), single()}, {}, ExpectedLayout{0, true, 1, false}},
    {"suffix words after dynamic", {block(), marker(), single(), marker()}, {}, ExpectedLayout{0, true, 3, false}},
    {"fifo, mem and swapped reads", {cmd(Type::VMEReadSwapped), cmd(Type::VMEReadMem), cmd(Type::VMEReadMemSwapped)},
        {}, ExpectedLayout{3, false, 0, false}},
    {"mem block read", {cmd(Type::VMEReadMem, 0x0F, 10)}, {}, ExpectedLayout{0, true, 0, false}},
    {"swapped block read", {cmd(Type::VMEReadMemSwapped, 0x08, 10)}, {}, ExpectedLayout{0, true, 0, false}},
    {"write_special and write_marker", {cmd(Type::WriteSpecial), marker()}, {}, ExpectedLayout{2, false, 0, false}},
    {"custom command adds its low 8 transfer bits", {cmd(Type::Custom, 0, 0x1203)}, {}, ExpectedLayout{3, false, 0, false}},
    {"commands without output", {cmd(Type::VMEWrite), cmd(Type::Wait), cmd(Type::SoftwareDelay),
        cmd(Type::MaskShiftAccu), cmd(Type::Invalid), cmd(static_cast<Type>(0x77))}, {}, ExpectedLayout{0, false, 0, false}},
    // Block modes by the low 6 bits of the address modifier
    {"amod 0x08 is a block mode", {block(0x08)}, {}, ExpectedLayout{0, true, 0, false}},
    {"amod 0x0C is a block mode", {block(0x0C)}, {}, ExpectedLayout{0, true, 0, false}},
    {"amod 0x0F is a block mode", {block(0x0F)}, {}, ExpectedLayout{0, true, 0, false}},
    {"amod 0x3B is a block mode", {block(0x3B)}, {}, ExpectedLayout{0, true, 0, false}},
    {"amod 0x3F is a block mode", {block(0x3F)}, {}, ExpectedLayout{0, true, 0, false}},
    {"amod 0x4B counts as 0x0B", {block(0x4B)}, {}, ExpectedLayout{0, true, 0, false}},
    {"amod 0x09, 0x38, 0x3C are single reads", {single(0x09), single(0x38), single(0x3C)}, {},
        ExpectedLayout{3, false, 0, false}},
    // The accumulator turns the next read into the dynamic part
    {"set_accu then single read", {cmd(Type::SetAccu), single()}, {}, ExpectedLayout{0, true, 0, false}},
    {"read_to_accu then single read", {cmd(Type::VMEReadToAccu), single()}, {}, ExpectedLayout{0, true, 0, false}},
    {"compare_loop_accu then single read", {single(), cmd(Type::CompareLoopAccu), single()}, {},
        ExpectedLayout{1, true, 0, false}},
    {"signal_accu clears the flag", {cmd(Type::VMEReadToAccu), cmd(Type::SignalAccu), single()}, {},
        ExpectedLayout{1, false, 0, false}},
    {"the dynamic part clears the flag", {cmd(Type::SetAccu), single(), single()}, {}, ExpectedLayout{0, true, 1, false}},
    // The 2eSST filler strip
    {"2eSST of a tarvolk module", {single(), block(0x20)}, TarvolkVendor, ExpectedLayout{1, true, 0, true}},
    {"2eSST without vendor meta", {block(0x20)}, {}, ExpectedLayout{0, true, 0, false}},
    {"2eSST of another vendor's module", {block(0x20)}, {{"vme_module_vendor", "Tarvolk"}},
        ExpectedLayout{0, true, 0, false}},
    {"BLT of a tarvolk module", {block(0x0B)}, TarvolkVendor, ExpectedLayout{0, true, 0, false}},
    // ExpectedLayout errors
    {"two block reads", {block(), block()}, {}, std::nullopt, "multiple block reads in module readout"},
    {"block read after suffix word", {block(), single(), block()}, {}, std::nullopt,
        "block read inside the suffix part in module readout"},
    {"accumulator read after block read", {block(), cmd(Type::SetAccu), single()}, {}, std::nullopt,
        "multiple block reads in module readout"},
    // The 8-bit limits of the fixed parts
    {"255 prefix words", repeat(single(), 255), {}, ExpectedLayout{255, false, 0, false}},
    {"256 prefix words", repeat(single(), 256), {}, std::nullopt,
        "more than 255 words before the dynamic part in module readout"},
    {"custom command past the prefix limit", {single(), cmd(Type::Custom, 0, 0xFF)}, {}, std::nullopt,
        "more than 255 words before the dynamic part in module readout"},
    {"255 suffix words", concat({block()}, repeat(marker(), 255)), {}, ExpectedLayout{0, true, 255, false}},
    {"256 suffix words", concat({block()}, repeat(marker(), 256)), {}, std::nullopt,
        "more than 255 words after the dynamic part in module readout"},
};

class ModuleLayout: public testing::TestWithParam<LayoutCase>
{
};

// Each row is put into a stack with a single group, so the result to compare is always
// structure[0][0].
TEST_P(ModuleLayout, FollowsTheCommands)
{
    const auto &c = GetParam();
    StackCommandBuilder stack;
    stack.addGroup("module", c.commands, c.meta);

    if (!c.layout)
    {
        try
        {
            build_readout_structure({stack});
            // Reached only if nothing was thrown. FAIL records the failure and leaves the test
            // body; an exception of a type not derived from std::runtime_error isn't caught here
            // and fails the test through GoogleTest.
            FAIL() << "no exception";
        }
        catch (const std::runtime_error &e)
        {
            // Compares the whole text, not the pointers, so a changed message in the parser needs
            // the same change in the table.
            EXPECT_STREQ(e.what(), c.error);
        }
        // Without this return the checks below would dereference an empty optional.
        return;
    }

    const auto structure = build_readout_structure({stack});
    // The size checks are ASSERTs because a failure has to stop the test before the indexing that
    // follows.
    ASSERT_EQ(structure.size(), 1u);
    ASSERT_EQ(structure[0].size(), 1u);
    const auto &m = structure[0][0];
    EXPECT_EQ(m.prefixLen, c.layout->prefixLen);
    EXPECT_EQ(m.hasDynamic, c.layout->hasDynamic);
    EXPECT_EQ(m.suffixLen, c.layout->suffixLen);
    EXPECT_EQ(m.strip2eSSTFillers, c.layout->strip2eSSTFillers);
    // The layout carries its source group along unchanged, including commands that add no words.
    EXPECT_EQ(m.group.name, "module");
    EXPECT_EQ(m.group.commands, c.commands);
    EXPECT_EQ(m.group.meta, c.meta);
}

// GoogleTest accepts only letters, digits and underscores here. For example, "single, block 0x0B,
// marker" becomes "single__block_0x0B__marker".
std::string layout_case_name(const testing::TestParamInfo<LayoutCase> &info)
{
    std::string name;
    for (const char ch: std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleLayout, testing::ValuesIn(LayoutCases), layout_case_name);

// Positions matter: the first index is the stack and the second the group, so stacks without
// groups and groups without commands must keep their slots.
TEST(ReadoutStructure, FollowsStacksAndGroupsInOrder)
{
    StackCommandBuilder a;
    a.addGroup("a0", {single()}).addGroup("a1", {}).addGroup("a2", {block(), marker()});
    StackCommandBuilder empty;
    StackCommandBuilder b;
    b.addGroup("b0", {single(), single()});

    const auto structure = build_readout_structure({a, empty, b});
    ASSERT_EQ(structure.size(), 3u);
    ASSERT_EQ(structure[0].size(), 3u);
    EXPECT_EQ(structure[0][0].group.name, "a0");
    // Neither length can be negative, so a zero sum means that both are zero.
    EXPECT_EQ(structure[0][1].prefixLen + structure[0][1].suffixLen, 0);
    EXPECT_FALSE(structure[0][1].hasDynamic);
    EXPECT_EQ(structure[0][2].suffixLen, 1);
    EXPECT_TRUE(structure[1].empty());
    ASSERT_EQ(structure[2].size(), 1u);
    EXPECT_EQ(structure[2][0].prefixLen, 2);
}

TEST(ReadoutStructure, IgnoredCommandsAreLoggedAtDebug)
{
    // Keeps the last 16 messages in memory, more than the one line expected.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto logger = get_logger("readout_parser");
    const auto oldLevel = logger->level();
    logger->sinks().push_back(sink);
    // At a higher level the logger would drop the debug message before it reached the sink.
    logger->set_level(spdlog::level::debug);

    StackCommandBuilder stack;
    stack.addGroup("m", {cmd(Type::Wait), cmd(Type::VMEWrite)});
    build_readout_structure({stack});

    // Sink and level are restored before the first ASSERT, since a failing one returns at once and
    // would leave the changed logger to later tests.
    logger->sinks().pop_back();
    logger->set_level(oldLevel);
    const auto lines = sink->last_formatted();
    // Two commands without output but one line: Wait is logged as unhandled, while VMEWrite is
    // skipped silently.
    ASSERT_EQ(lines.size(), 1u);
    // Searches for a substring because the formatted line also holds what the log pattern puts
    // around the message.
    EXPECT_NE(lines[0].find("parse_module_readout_commands: ignoring unhandled readout command " +
                            to_string(cmd(Type::Wait))),
              std::string::npos)
        << lines[0];
}

// The per-module arrays are sized by the stack with the most groups: with 3 and 5 groups that is
// max(3, 5) = 5, not the sum 8.
TEST(MakeReadoutParser, SizesSpansForTheLargestEvent)
{
    StackCommandBuilder a, b;
    for (int i = 0; i < 3; ++i)
        a.addGroup("a", {single()});
    for (int i = 0; i < 5; ++i)
        b.addGroup("b", {single()});
    int context = 0;

    const auto state = make_readout_parser({a, b}, &context);
    EXPECT_EQ(state.readoutStructure.size(), 2u);
    EXPECT_EQ(state.moduleSpans.size(), 5u);
    EXPECT_EQ(state.moduleDataBuffer.size(), 5u);
    EXPECT_EQ(state.workBuffer.buffer.size(), 0x40000u);
    EXPECT_EQ(state.workBuffer.used, 0u);
    EXPECT_EQ(state.userContext, &context);
    // Event indices start at 0, so -1 stands for no current event.
    EXPECT_EQ(state.eventIndex, -1);
    for (const auto &d: state.moduleDataBuffer)
        EXPECT_EQ(d.data.data, nullptr);
}

// The work buffer has its full size even without stacks; only the per-module arrays depend on
// them.
TEST(MakeReadoutParser, NoStacksGiveAnEmptyStructure)
{
    const auto state = make_readout_parser({}, nullptr);
    EXPECT_TRUE(state.readoutStructure.empty());
    EXPECT_TRUE(state.moduleSpans.empty());
    EXPECT_TRUE(state.moduleDataBuffer.empty());
    EXPECT_EQ(state.workBuffer.buffer.size(), 0x40000u);
}

// Checks only the exception type, as the table above already covers the text for two block reads.
TEST(MakeReadoutParser, LayoutErrorsPassThrough)
{
    StackCommandBuilder stack;
    stack.addGroup("m", {block(), block()});
    EXPECT_THROW(make_readout_parser({stack}, nullptr), std::runtime_error);
}

} // namespace
