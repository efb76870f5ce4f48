// Tests of the text form of stack commands: writing, parsing, round trips and malformed lines.
#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

#include <yaml-cpp/yaml.h>

#include "tarvolk/vexl/stack_commands.h"

#include "core/stack_command_helpers.h"

using namespace tarvolk::vexl;
using vexl_test::command;
using CommandType = StackCommand::CommandType;

namespace
{

// Builds the expected custom command. The output word count is kept in transfers and is
// independent of how many words the command holds.
StackCommand custom(std::vector<uint32_t> words, uint16_t outputWords)
{
    auto cmd = command(CommandType::Custom);
    cmd.customValues = std::move(words);
    cmd.transfers = outputWords;
    return cmd;
}

// One command of every type and read form that the text form writes and reads back unchanged.
std::vector<StackCommand> round_trip_commands()
{
    using R = Blk2eSSTRate;
    using W = VMEDataWidth;
    // Picks values at the edges of their fields, such as 0xFFFFFFFF, 65535 transfers and a 24-bit
    // special, and covers late and normal reads, block and 2eSST amods and all three comparators.
    // SoftwareDelay is included because it has a text form, although it cannot be encoded into
    // stack words.
    auto cmds = StackCommandBuilder()
                    .addVMERead(0x12345678, 0x09, W::D32, false, true)
                    .addVMERead(0x1000, 0x3D, W::D16, true, true)
                    .addVMERead(0xFFFFFFFF, 0x09, W::D16, true, false)
                    .addVMEBlockRead(0x4000, 0x0B, 1000, true)
                    .addVMEBlockRead(0x4000, 0x08, 65535, true)
                    .addVMEBlockRead(0x4000, 0x0F, 16, false)
                    .addVMEBlockRead(0x4000, R::Rate2, 100, true)
                    .addVMEBlockRead(0x4000, R::Rate3, 100, false)
                    .addVMEBlockReadSwapped(0x4000, 0x08, 500, true)
                    .addVMEBlockReadSwapped(0x4000, 0x0C, 500, false)
                    .addVMEBlockReadSwapped(0x4000, R::Rate1, 5, true)
                    .addVMEBlockReadSwapped(0x4000, R::Rate0, 5, false)
                    .addReadToAccu(0x6000, 0x09, W::D16, true)
                    .addVMEWrite(0x6070, 0xFFFFFFFF, 0x09, W::D32)
                    .addVMEWrite(0x6070, 3, 0x39, W::D16)
                    .addWriteMarker(0x87654321)
                    .addWriteSpecial(0xFFFFFF)
                    .addWait(1000)
                    .addSignalAccu()
                    .addMaskShiftAccu(0xFF, 8)
                    .addSetAccu(0xFFFFFFFF)
                    .addCompareLoopAccu(AccuComparator::EQ, 0)
                    .addCompareLoopAccu(AccuComparator::LT, 5)
                    .addCompareLoopAccu(AccuComparator::GT, 0xFFFFFFFF)
                    .addSoftwareDelay(std::chrono::milliseconds(250))
                    .getCommands();
    // The three custom commands vary contents and output count separately: both set, contents with
    // a count of 0, and a count with no contents. Text that drops an empty list or a zero count
    // must still read back equal.
    cmds.push_back(custom({0xA, 0xB}, 2));
    cmds.push_back(custom({0xFFFFFFFF}, 0));
    cmds.push_back(custom({}, 3));
    cmds.push_back(command(CommandType::StackStart));
    cmds.push_back(command(CommandType::StackEnd));
    return cmds;
}

TEST(StackCommandText, EveryCommandTypeRoundTrips)
{
    for (const auto &cmd: round_trip_commands())
    {
        // The text is kept in a variable so that a failure shows what was written, which tells a
        // writer error from a parser error.
        const auto text = to_string(cmd);
        EXPECT_EQ(stack_command_from_string(text), cmd) << text;
    }
}

TEST(StackCommandText, SingleSwappedReadsReadBackAsPlainReads)
{
    // A swapped read with a single-transfer amod has no text form of its own. Both types are
    // written as vme_read, so the memory variant loses its memory part as well as the swap.
    for (auto type: {CommandType::VMEReadSwapped, CommandType::VMEReadMemSwapped})
    {
        auto cmd = command(type, 0x1000);
        cmd.amod = 0x09;
        const auto text = to_string(cmd);
        EXPECT_EQ(text, "vme_read 0x09 d16 0x00001000");
        // The expected command differs from the one written in its type alone; address, amod and
        // width must survive.
        cmd.type = CommandType::VMERead;
        EXPECT_EQ(stack_command_from_string(text), cmd);
    }
}

TEST(StackCommandText, InvalidAndUnknownTypesDoNotReadBack)
{
    // Writing an invalid command gives a word for display, but the parser does not know that word.
    // Being printable does not mean that a command can be read back.
    EXPECT_EQ(to_string(StackCommand{}), "invalid");
    EXPECT_THROW(stack_command_from_string("invalid"), std::runtime_error);
    // An undefined type gives an empty string instead of an exception. The parser rejects an empty
    // line, so this text cannot be read back either.
    EXPECT_EQ(to_string(command(static_cast<CommandType>(0x99))), "");
}

// Pairs a line as a user may type it with the one spelling that the writer gives for the same
// command.
struct TextCase
{
    const char *input;
    const char *written;
};

TEST(StackCommandText, ParsesAndWritesCanonicalText)
{
    // Numbers follow C prefixes: 0x is hex, a leading 0 is octal and the rest is decimal, so 011
    // is 9 and is written as 0x09. In a vme_read, slow and late both mean a late read, while fast
    // is the default and is not written. A plain vme_block_read with the 2eSST amod 0x20 may leave
    // out the rate and gets 0, which the writer then spells out. Narrow fields keep their low
    // bits: 0x10b becomes 0x0b and 0x10005 becomes 5.
    const std::vector<TextCase> cases = {
        {"vme_read 0x09 d32 0x1000", "vme_read 0x09 d32 0x00001000"},
        {"vme_read 9 D16 4096 slow", "vme_read 0x09 d16 0x00001000 late"},
        {"vme_read 0x09 32 0x1000 late", "vme_read 0x09 d32 0x00001000 late"},
        {"vme_read 0x09 d32 0x1000 fast", "vme_read 0x09 d32 0x00001000"},
        {"vme_read_mem 011 16 0x20", "vme_read_mem 0x09 d16 0x00000020"},
        {"read_to_accu 0x09 d32 0x10", "read_to_accu 0x09 d32 0x00000010"},
        {"vme_block_read 0x0b 1000 0x4000", "vme_block_read 0x0b 1000 0x00004000"},
        {"vme_block_read 0x20 100 0x4000", "vme_block_read 0x20 100 0x00004000 0"},
        {"vme_block_read 0x20 100 0x4000 3", "vme_block_read 0x20 100 0x00004000 3"},
        {"vme_block_read_mem 0x20 100 0x4000 2", "vme_block_read_mem 0x20 100 0x00004000 2"},
        {"vme_mblt_swapped 0x08 500 0x4000", "vme_block_read_swapped 0x08 500 0x00004000"},
        {"vme_block_read_mem_swapped 0x0c 5 0x4000", "vme_block_read_mem_swapped 0x0c 5 0x00004000"},
        {"vme_write 0x09 d16 0x6070 3", "vme_write 0x09 d16 0x00006070 0x00000003"},
        {"write_marker 0xabcd", "write_marker 0x0000abcd"},
        {"write_special 0x10", "write_special 16"},
        {"wait 0X10", "wait 16"},
        {"signal_accu", "signal_accu"},
        {"mask_shift_accu 0xff 8", "mask_shift_accu 0x000000ff 8"},
        {"set_accu 4294967295", "set_accu 4294967295"},
        {"compare_loop_accu lt 5", "compare_loop_accu lt 5"},
        {"software_delay 100", "software_delay 100"},
        {"stack_start", "stack_start"},
        {"  stack_end  ignored tokens", "stack_end"},
        // AMOD and RATE keep 8 bits, TRANSFERS 16
        {"vme_block_read 0x10b 0x10005 0x4000", "vme_block_read 0x0b 5 0x00004000"},
    };

    for (const auto &c: cases)
        EXPECT_EQ(to_string(stack_command_from_string(c.input)), c.written) << c.input;
}

TEST(StackCommandText, ArgumentsLandInTheirFields)
{
    // Checks the fields directly. The text comparison above would still pass if the parser and the
    // writer both swapped the same two fields.
    const auto read = stack_command_from_string("vme_read 0x09 d32 0x1000");
    EXPECT_EQ(read.type, CommandType::VMERead);
    EXPECT_EQ(read.amod, 0x09);
    EXPECT_EQ(read.dataWidth, VMEDataWidth::D32);
    EXPECT_EQ(read.address, 0x1000u);
    EXPECT_FALSE(read.lateRead);

    // vme_mblt_swapped is a second spelling of vme_block_read_swapped and must give the same
    // command type.
    const auto mblt = stack_command_from_string("vme_mblt_swapped 0x08 500 0x4000");
    EXPECT_EQ(mblt.type, CommandType::VMEReadSwapped);
    EXPECT_EQ(mblt.transfers, 500);

    // The rate is left out here, so this pins the default in the field itself and not just in the
    // written text.
    const auto esst = stack_command_from_string("vme_block_read 0x20 100 0x4000");
    EXPECT_EQ(esst.rate, Blk2eSSTRate::Rate0);
    EXPECT_EQ(esst.transfers, 100);

    const auto write = stack_command_from_string("vme_write 0x09 d16 0x6070 3");
    EXPECT_EQ(write.address, 0x6070u);
    EXPECT_EQ(write.value, 3u);

    // Two-argument accu commands share the general fields: the mask goes into the address and the
    // shift into the value. In compare_loop_accu the number to compare with goes into the address
    // and the comparator into the value, so lt 5 gives address 5 and value 1.
    EXPECT_EQ(stack_command_from_string("mask_shift_accu 0xff 8"), command(CommandType::MaskShiftAccu, 0xFF, 8));
    EXPECT_EQ(stack_command_from_string("compare_loop_accu lt 5"), command(CommandType::CompareLoopAccu, 5, 1));
}

TEST(StackCommandText, CustomCommandAsInlineYaml)
{
    // The parser accepts the one-line flow form, while the writer uses the indented block form
    // below. Both are YAML for the same map, so the text read from a user and the text written
    // back differ in layout.
    const auto cmd = stack_command_from_string("custom_cmd: {output_words: 2, custom_contents: [0xa, 0xb]}");
    EXPECT_EQ(cmd, custom({0xA, 0xB}, 2));

    const auto text = to_string(cmd);
    EXPECT_EQ(text, "custom_cmd:\n  output_words: 2\n  custom_contents:\n    - 0x0000000a\n    - 0x0000000b");
    // The written form spans several lines, so a caller that splits text into lines has to keep
    // these together before parsing.
    EXPECT_EQ(stack_command_from_string(text), cmd);

    // Both keys are optional: without output_words the count is 0, and without custom_contents
    // there are no words.
    EXPECT_EQ(stack_command_from_string("custom_cmd:"), custom({}, 0));
    EXPECT_EQ(stack_command_from_string("custom_cmd: {custom_contents: [1, 0xffffffff]}"),
              custom({1, 0xFFFFFFFF}, 0));
    // The count is cut to 16 bits and not rejected: 65537 & 0xFFFF = 1.
    EXPECT_EQ(stack_command_from_string("custom_cmd: {output_words: 65537}"), custom({}, 1));
}

// The failure a parse gave, as a name of its exception class and its message.
struct Failure
{
    // One of the fixed names that parse_failure returns, or the type's own name for an unexpected
    // exception derived from std::runtime_error.
    std::string kind;
    std::string message;
};

// Turns the exception into plain strings, so one table can hold the expected class next to the
// message. The YAML exceptions derive from std::runtime_error, so their handlers have to stand
// before that one; otherwise they would be reported as plain runtime errors.
Failure parse_failure(const std::string &line)
{
    try
    {
        stack_command_from_string(line);
    }
    catch (const YAML::ParserException &e)
    {
        return {"YAML::ParserException", e.what()};
    }
    catch (const YAML::BadConversion &e)
    {
        return {"YAML::BadConversion", e.what()};
    }
    catch (const std::invalid_argument &e)
    {
        return {"std::invalid_argument", e.what()};
    }
    catch (const std::out_of_range &e)
    {
        return {"std::out_of_range", e.what()};
    }
    catch (const std::runtime_error &e)
    {
        // typeid on the reference gives the dynamic type. A subclass of std::runtime_error
        // therefore reports its own name and does not pass for the plain class that the table
        // expects.
        return {typeid(e) == typeid(std::runtime_error) ? "std::runtime_error" : typeid(e).name(), e.what()};
    }
    // Reached when the line parsed without an error. The kind "none" matches no row of the table,
    // so the test fails and prints the line.
    return {"none", ""};
}

struct MalformedCase
{
    const char *line;
    // Must be spelled exactly like the names in parse_failure, because the two are compared as
    // strings.
    const char *kind;
    const char *message; // nullptr: the YAML library's own text
};

// Shared by the parser test and the builder test, so a line added here is also checked for leaving
// a builder unchanged.
const std::vector<MalformedCase> &malformed_lines()
{
    // Unknown commands and bad keywords give std::runtime_error, missing or unreadable numbers
    // std::invalid_argument, and numbers outside 32 bits std::out_of_range. 4294967296 is one
    // above the largest value. The negative number -18446744073709551615 matters because C library
    // conversion to unsigned 64 bits wraps it to 1, which would pass a plain range check. Unlike
    // vme_block_read, the memory and swapped block reads require a rate for amod 0x20.
    static const std::vector<MalformedCase> cases = {
        {"", "std::runtime_error", "empty line"},
        {"   ", "std::runtime_error", "unhandled command '' in line '   '"},
        {"foo 1 2", "std::runtime_error", "unhandled command 'foo' in line 'foo 1 2'"},
        {"custom_cmd 1", "std::runtime_error", "unhandled command 'custom_cmd' in line 'custom_cmd 1'"},
        {"VME_READ 0x09 d16 0x0", "std::runtime_error", "unhandled command 'VME_READ' in line 'VME_READ 0x09 d16 0x0'"},
        {"compare_loop_accu LT 5", "std::runtime_error", "invalid AccuComparator"},
        {"vme_read 0x09 d24 0x0", "std::runtime_error", "invalid VMEDataWidth"},
        {"vme_write 0x09 w16 0x0 0x0", "std::runtime_error", "invalid VMEDataWidth"},
        // missing arguments: never filled from the previous token
        {"vme_write 0x09 d16 0x6070", "std::invalid_argument",
         "missing argument VALUE in line 'vme_write 0x09 d16 0x6070'"},
        {"vme_read 0x09 d32", "std::invalid_argument", "missing argument ADDRESS in line 'vme_read 0x09 d32'"},
        {"vme_read 0x09", "std::invalid_argument", "missing argument WIDTH in line 'vme_read 0x09'"},
        {"vme_read", "std::invalid_argument", "missing argument AMOD in line 'vme_read'"},
        {"vme_block_read 0x0b 1000", "std::invalid_argument",
         "missing argument ADDRESS in line 'vme_block_read 0x0b 1000'"},
        {"vme_block_read_mem 0x20 100 0x4000", "std::invalid_argument",
         "missing argument RATE in line 'vme_block_read_mem 0x20 100 0x4000'"},
        {"vme_block_read_swapped 0x20 100 0x4000", "std::invalid_argument",
         "missing argument RATE in line 'vme_block_read_swapped 0x20 100 0x4000'"},
        {"mask_shift_accu 0xff", "std::invalid_argument", "missing argument SHIFT in line 'mask_shift_accu 0xff'"},
        {"compare_loop_accu", "std::invalid_argument", "missing argument COMPARATOR in line 'compare_loop_accu'"},
        {"compare_loop_accu eq", "std::invalid_argument", "missing argument VALUE in line 'compare_loop_accu eq'"},
        {"write_marker", "std::invalid_argument", "missing argument VALUE in line 'write_marker'"},
        // bad numbers
        {"wait xyz", "std::invalid_argument", "invalid number 'xyz' for VALUE in line 'wait xyz'"},
        {"vme_block_read 0x20 100 0x4000 fast", "std::invalid_argument",
         "invalid number 'fast' for RATE in line 'vme_block_read 0x20 100 0x4000 fast'"},
        {"set_accu 0x100000000", "std::out_of_range",
         "number '0x100000000' for VALUE out of range in line 'set_accu 0x100000000'"},
        {"set_accu 4294967296", "std::out_of_range",
         "number '4294967296' for VALUE out of range in line 'set_accu 4294967296'"},
        {"set_accu 99999999999999999999999", "std::out_of_range",
         "number '99999999999999999999999' for VALUE out of range in line 'set_accu 99999999999999999999999'"},
        {"set_accu -1", "std::out_of_range", "number '-1' for VALUE out of range in line 'set_accu -1'"},
        {"vme_read 0x09 d16 -18446744073709551615", "std::out_of_range",
         "number '-18446744073709551615' for ADDRESS out of range in line 'vme_read 0x09 d16 -18446744073709551615'"},
        // custom commands
        {"custom_cmd: [1, 2]", "std::runtime_error", "Could not parse inline YAML for 'custom_cmd'"},
        {"custom_cmd: 5", "std::runtime_error", "Could not parse inline YAML for 'custom_cmd'"},
        // a scalar gave a command without words
        {"custom_cmd: {custom_contents: 5}", "std::runtime_error",
         "Could not parse inline YAML for 'custom_cmd': 'custom_contents' is not a sequence"},
        {"custom_cmd: {output_words: 1, custom_contents: 0x10}", "std::runtime_error",
         "Could not parse inline YAML for 'custom_cmd': 'custom_contents' is not a sequence"},
        {"custom_cmd: {custom_contents: {a: 1}}", "std::runtime_error",
         "Could not parse inline YAML for 'custom_cmd': 'custom_contents' is not a sequence"},
        {"custom_cmd: {output_words: 2", "YAML::ParserException", nullptr},
        {"custom_cmd: {custom_contents: [xyz]}", "YAML::BadConversion", nullptr},
        {"custom_cmd: {custom_contents: [0x100000000]}", "YAML::BadConversion", nullptr},
    };
    // The rows hold pointers to string literals, which live for the whole program, so callers may
    // keep them.
    return cases;
}

TEST(StackCommandText, MalformedLinesThrowTheirErrors)
{
    for (const auto &c: malformed_lines())
    {
        const auto failure = parse_failure(c.line);
        // The line and the message are printed here as well, because a wrong class is easiest to
        // understand from the text that came with it.
        EXPECT_EQ(failure.kind, c.kind) << "line '" << c.line << "': " << failure.message;
        // Rows without a message check the class alone, so a change of wording in yaml-cpp does
        // not break the test.
        if (c.message)
        {
            EXPECT_EQ(failure.message, c.message) << "line '" << c.line << "'";
        }
    }
}

TEST(StackCommandText, BuilderIsUnchangedAfterALineFails)
{
    // Starts from a named group with metadata and one command, so that a lost group, a changed key
    // or an extra command would all show up in the comparison.
    StackCommandBuilder filled("stack");
    filled.beginGroup("module", {{"k", "v"}}).addCommand("write_marker 0x1");

    for (const auto &c: malformed_lines())
    {
        // An empty builder opens an unnamed group when it gets its first command. Parsing has to
        // come before that step, or a bad line would leave an empty group behind.
        StackCommandBuilder fresh;
        EXPECT_ANY_THROW(fresh.addCommand(std::string(c.line)));
        EXPECT_FALSE(fresh.hasOpenGroup()) << c.line;

        // Works on a fresh copy per line, so a change caused by one line cannot hide or trigger a
        // failure in the next.
        auto builder = filled;
        EXPECT_ANY_THROW(builder.addCommand(std::string(c.line)));
        EXPECT_EQ(builder, filled) << c.line;
        // The metadata is compared on its own, so the check does not depend on whether the
        // builder's equality looks at it.
        EXPECT_EQ(builder.getGroup(0).meta, filled.getGroup(0).meta) << c.line;
    }
}

TEST(StackCommandText, BuilderAddsParsedLinesToTheLastGroup)
{
    StackCommandBuilder b;
    // No group is open yet, so this line creates one with an empty name. The group opened next
    // becomes the last one and takes the wait command.
    b.addCommand(std::string("signal_accu"));
    b.beginGroup("g", {}).addCommand(std::string("wait 5"));
    // An ASSERT, because the lookups below need both groups.
    ASSERT_EQ(b.getGroupCount(), 2u);
    EXPECT_EQ(b.getGroup(0).name, "");
    // Spelled as size_t{0} to choose the lookup by index; a bare 0 is also a null pointer constant
    // and could match a lookup by name.
    EXPECT_EQ(b.getCommands(size_t{0}), std::vector<StackCommand>{command(CommandType::SignalAccu)});
    EXPECT_EQ(b.getCommands("g"), std::vector<StackCommand>{command(CommandType::Wait, 0, 5)});
}

TEST(StackCommandText, WritingInvalidWidthsAndComparatorsThrows)
{
    // Width 3 fits into the two width bits but names no width, so it has to be caught when the
    // text is written. The three copies cover the command types whose text contains a width.
    auto read = command(CommandType::VMERead, 0x1000);
    read.amod = 0x09;
    read.dataWidth = static_cast<VMEDataWidth>(3);
    auto accu = read;
    accu.type = CommandType::VMEReadToAccu;
    auto write = read;
    write.type = CommandType::VMEWrite;

    for (const auto &cmd: {read, accu, write})
    {
        try
        {
            to_string(cmd);
            // Fails the test when the writer accepts the width, which the catch block alone would
            // not notice.
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error &e)
        {
            EXPECT_STREQ(e.what(), "invalid VMEDataWidth '3'");
        }
    }

    // 3 is one above GT, the highest comparator. The writer throws instead of printing a word that
    // the parser would refuse.
    EXPECT_THROW(to_string(command(CommandType::CompareLoopAccu, 5, 3)), std::runtime_error);
    // only the low 8 bits of the value hold the comparator
    EXPECT_EQ(to_string(command(CommandType::CompareLoopAccu, 5, 0x101)), "compare_loop_accu lt 5");
}

TEST(VMEDataWidthText, BothDirections)
{
    EXPECT_EQ(to_string(VMEDataWidth::D16), "d16");
    EXPECT_EQ(to_string(VMEDataWidth::D32), "d32");
    // 0 is not a width either, so a zeroed field is reported and not written as one of the two
    // widths.
    EXPECT_THROW(to_string(static_cast<VMEDataWidth>(0)), std::runtime_error);

    // The prefix is optional and its case does not matter, but the writer gives the lower case
    // form with the d.
    for (const char *text: {"16", "d16", "D16"})
        EXPECT_EQ(vme_data_width_from_string(text), VMEDataWidth::D16) << text;
    for (const char *text: {"32", "d32", "D32"})
        EXPECT_EQ(vme_data_width_from_string(text), VMEDataWidth::D32) << text;

    // The whole text has to match, so extra characters before, inside or after the width are
    // refused. The literal "\xC4" "16" is split because a hex escape takes in all hex digits that
    // follow it. Its first byte and \xFF are negative where char is signed, which covers character
    // handling outside ASCII.
    for (const char *text: {"", "d24", "d 16", "dd16", "\xC4" "16", "d16\xFF"})
    {
        // There are two ways to ask: parse_vme_datawidth returns an empty optional for unknown
        // text, while vme_data_width_from_string throws for the same input.
        EXPECT_FALSE(parse_vme_datawidth(text).has_value()) << text;
        EXPECT_THROW(vme_data_width_from_string(text), std::runtime_error) << text;
    }
}

TEST(AccuComparatorText, BothDirectionsCaseSensitive)
{
    // Runs each pair in both directions, so the two functions cannot drift apart for one of the
    // comparators.
    const std::vector<std::pair<AccuComparator, const char *>> cases = {
        {AccuComparator::EQ, "eq"}, {AccuComparator::LT, "lt"}, {AccuComparator::GT, "gt"}};
    for (const auto &[comparator, text]: cases)
    {
        EXPECT_EQ(accu_comparator_to_string(comparator), text);
        EXPECT_EQ(accu_comparator_from_string(text), comparator);
    }
    // Upper case is refused here, in contrast to the widths, where D16 is accepted. This is also
    // why compare_loop_accu LT 5 is among the malformed lines.
    EXPECT_THROW(accu_comparator_from_string("EQ"), std::runtime_error);
    EXPECT_THROW(accu_comparator_to_string(static_cast<AccuComparator>(3)), std::runtime_error);
}

} // namespace
