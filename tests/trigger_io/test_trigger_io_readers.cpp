// Tests of the trigger I/O script readers: number tokens, the line rules of each form, and each writer read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "setup_fields.h"
#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/trigger_io_readers.h"
#include "tarvolk/vexl/trigger_io_scripts.h"
#include "trigger_io/script_readers.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::trigger_io;

namespace tarvolk::vexl::trigger_io
{
// Stands in the library namespace, not in the unnamed one below, so that gtest finds it by
// argument-dependent lookup when a comparison of write lists fails.
void PrintTo(const WriteCommand &w, std::ostream *os) { *os << std::hex << "{0x" << w.address << ", 0x" << w.value << "}"; }
} // namespace tarvolk::vexl::trigger_io

namespace
{

using Writes = std::vector<WriteCommand>;

// VME script number tokens.

struct TokenCase
{
    const char *token;
    // Results are 16 bits wide and higher bits are dropped: 0x1abcd becomes 0xabcd and 65537
    // becomes 1.
    uint16_t value;
};

void PrintTo(const TokenCase &c, std::ostream *os) { *os << '"' << c.token << '"'; }

class VmeScriptTokens: public testing::TestWithParam<TokenCase>
{
};

TEST_P(VmeScriptTokens, Value)
{
    EXPECT_EQ(parse_vme_script_number(GetParam().token), GetParam().value);
}

// Tokens without a 0b prefix behave as with strtoul in base 0, cut to 16 bits. A leading zero
// means octal, so "012" is 10 and "09" stops before the 9 and gives 0. Reading ends at the first
// character that does not fit, so "12abc" is 12 and "abc" is 0. A number too large saturates and
// leaves 0xffff. In binary literals the quotes are skipped wherever they stand, so "0b'1'''0" is
// 2.
INSTANTIATE_TEST_SUITE_P(Table, VmeScriptTokens, testing::Values(
    TokenCase{"0x0302", 0x0302}, TokenCase{"0X1f", 0x1f}, TokenCase{"0x1abcd", 0xabcd}, TokenCase{"65537", 1},
    TokenCase{"012", 10}, TokenCase{"09", 0}, TokenCase{"abc", 0}, TokenCase{"#", 0}, TokenCase{"12abc", 12},
    TokenCase{"-1", 0xffff}, TokenCase{"99999999999999999999999", 0xffff}, TokenCase{"0b", 0}, TokenCase{"0B11", 3},
    TokenCase{"0b0000'0000'0000'0101", 5}, TokenCase{"0b'1'''0", 2}, TokenCase{"0b1111111111111111", 0xffff},
    TokenCase{"0b0101", 5}, TokenCase{"0", 0}, TokenCase{"b101", 0}));

TEST(VmeScriptTokens, BadBinaryLiterals)
{
    // Binary literals are strict where the other forms are lenient: a wrong character throws, even
    // a trailing blank, instead of ending the number.
    EXPECT_THROW(parse_vme_script_number("0b12"), std::invalid_argument);
    EXPECT_THROW(parse_vme_script_number("0b1x1"), std::invalid_argument);
    EXPECT_THROW(parse_vme_script_number("0b1 "), std::invalid_argument);
    EXPECT_THROW(parse_vme_script_number("0b11111111111111111"), std::out_of_range);
    // The limit of 16 counts digits and not the size of the value, so leading zeros use it up as
    // well.
    EXPECT_THROW(parse_vme_script_number("0b0'0000'0000'0000'0000"), std::out_of_range); // 17 zeros
}

std::string lines(int count, const std::string &fill)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += fill + "\n";
    return text;
}

// Returns the message so that a test can compare its full text. The number parser throws
// std::invalid_argument and std::out_of_range, which are not runtime errors, so this also requires
// the script reader to turn them into one that names the line.
std::string error_of(const std::string &script)
{
    try
    {
        parse_trigger_io_vmescript(script);
    }
    catch (const std::runtime_error &e)
    {
        return e.what();
    }
    // A text that differs from every expected message, so a script that is wrongly accepted fails
    // the comparison.
    return "no error";
}

TEST(VmeScriptReader, BinaryLiteralErrorsNameTheLine)
{
    // Every line counts: comments, empty lines and the lines of a meta block.
    const auto head = "# comment\n\n  0x0200 0x0001\nmeta_block_begin vexl_trigger_io\n" + lines(20, "names: {}") +
                      "meta_block_end\n" + lines(4, "");
    EXPECT_EQ(error_of(head + "  0x0302 0b12    # range\n"),
              "Error parsing value on line 30: invalid character in binary literal");
    EXPECT_EQ(error_of(head + "0b00000000000000001 0\n"),
              "Error parsing address on line 30: binary numeric input value too large");
    // Both tokens are bad. The address is parsed first, so its error is the one reported.
    EXPECT_EQ(error_of("0b2 0b3"), "Error parsing address on line 1: invalid character in binary literal");
}

struct ScriptCase
{
    const char *name;
    const char *text;
    // The expected register writes in script order, before they are applied to a setup.
    Writes writes;
    const char *meta;
};

void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

// Parameterised by the cases of one script form, read with its collecting step.
template <CollectedScript (*Collect)(const std::string &)>
class ScriptLines: public testing::TestWithParam<ScriptCase>
{
protected:
    // Checks the collecting step by itself, so a wrong line rule shows up as a wrong write or meta
    // text and not as some changed field of a setup. Each Collect function makes its own fixture
    // class, which keeps the tables of the two script forms apart.
    void expect_collected() const
    {
        const auto script = Collect(GetParam().text);
        EXPECT_EQ(script.writes, GetParam().writes);
        EXPECT_EQ(script.meta, GetParam().meta);
    }
};

using VmeScriptLines = ScriptLines<collect_vme_script>;

TEST_P(VmeScriptLines, WritesAndMeta) { expect_collected(); }

// A line outside a meta block with two tokens counts as a write, whatever the words are:
// "zarn_require_version 1.9.1" gives {0, 1}, and the setbase line {0, 0} as 0xffff0000 is cut to
// 16 bits. A comment is skipped when # is in the first column; the indented one in Block is read
// as the tokens "#" and "L2.LUT0" and gives {0, 0}. Lines with one token write nothing. A meta
// block ends at a line starting with meta_block_end or at the end of the text, and several blocks
// are joined.
INSTANTIATE_TEST_SUITE_P(Table, VmeScriptLines, testing::Values(
    ScriptCase{"Header", "# banner\nzarn_require_version 1.9.1\n\nsetbase 0xffff0000\n", {{0, 1}, {0, 0}}, ""},
    ScriptCase{"Block",
               "# timer0\nvexl_stack_begin\n  0x0200 0x0000    # select L0.Unit0\n"
               "  0x0302      3    # range\n  # L2.LUT0 strobe gate generator\nvexl_stack_end\n",
               {{0x0200, 0}, {0x0302, 3}, {0, 0}}, ""},
    ScriptCase{"OneTokenLines", "  0x0300\nvexl_stack_end\n \n", {}, ""},
    ScriptCase{"CarriageReturns", "  0x0302 5\r\n# c\r\n", {{0x0302, 5}}, ""},
    ScriptCase{"LastLineWithoutLineFeed", "0x0304 0b0110", {{0x0304, 6}}, ""},
    ScriptCase{"MetaBlock",
               "  0x0302 1\nmeta_block_begin vexl_trigger_io extra\nnames:\n\n# kept\n  0x0304 2\n"
               "meta_block_end here\n  0x0306 3\n",
               {{0x0302, 1}, {0x0306, 3}}, "names:\n\n# kept\n  0x0304 2\n"},
    ScriptCase{"MetaBlockToTheEnd", "meta_block_begin vexl_trigger_io\na: 1\nmeta_block_endless", {}, "a: 1\n"},
    ScriptCase{"MetaBlockWithoutEnd", "meta_block_begin vexl_trigger_io\na: 1\n  0x0302 1\n", {},
               "a: 1\n  0x0302 1\n"},
    ScriptCase{"TwoMetaBlocks",
               "meta_block_begin vexl_trigger_io\na: 1\nmeta_block_end\nmeta_block_begin vexl_trigger_io\nb: 2\n"
               "meta_block_end\n",
               {}, "a: 1\nb: 2\n"},
    ScriptCase{"OtherMetaTag", "meta_block_begin foo\n  0x0302 7\nmeta_block_end\n", {{0, 0}, {0x0302, 7}}, ""},
    ScriptCase{"IndentedBeginIsNoMetaBlock", " meta_block_begin vexl_trigger_io\n  0x0302 7\n",
               {{0, 0}, {0x0302, 7}}, ""}));

// Stack command text.

using VexlScriptLines = ScriptLines<collect_vexlscript>;

TEST_P(VexlScriptLines, WritesAndMeta) { expect_collected(); }

// Addresses keep their low 16 bits, so 0xffff0200 becomes 0x0200, but values stay whole:
// 0x00010005 is not cut as it would be in a VME script. After the marker line, # and one following
// blank are removed and deeper indentation is kept, since YAML needs it. Commands after the marker
// are neither writes nor meta text, which is why 0x0304 is absent from MetaLines.
INSTANTIATE_TEST_SUITE_P(Table, VexlScriptLines, testing::Values(
    ScriptCase{"Writes",
               "# L0\nvme_write 0x0d d16 0xffff0200 0x00000102 # select\n\n"
               "vme_write 0x09 d32 0x00001234 0x00010005 \n",
               {{0x0200, 0x0102}, {0x1234, 0x10005}}, ""},
    ScriptCase{"OtherCommandsAreIgnored", "vme_read 0x09 d16 0x1000\nwait 10\nvme_write 0x0d d16 0xffff0302 3\n",
               {{0x0302, 3}}, ""},
    ScriptCase{"MetaLines",
               "vme_write 0x0d d16 0xffff0302 1\n# TriggerIO Meta Info: and more\n# names:\n#   level0:\n#x\n#\n# \n"
               "vme_write 0x0d d16 0xffff0304 2\n#  two\n",
               {{0x0302, 1}}, "names:\n  level0:\nx\n\n two\n"},
    ScriptCase{"MarkerNeedsItsColon", "# TriggerIO Meta Info\n# names: {}\nvme_write 0x0d d16 0xffff0302 1\n",
               {{0x0302, 1}}, ""}));

TEST(VexlScriptReader, LinesThatAreNoCommandsFail)
{
    EXPECT_ANY_THROW(parse_trigger_io_vexlscript("vme_write 0x0d d16 0xffff0200 0x0\nbogus 1 2\n"));
    EXPECT_ANY_THROW(parse_trigger_io_vexlscript("vme_write 0x0d d16 0xffff0200\n"));
    // Behind the marker the text is no longer parsed as commands, so the same bogus line does no
    // harm there.
    EXPECT_NO_THROW(parse_trigger_io_vexlscript("# TriggerIO Meta Info:\nbogus 1 2\n"));
}

// Command builders.

TEST(CommandBuilderReader, TakesTheVMEWritesAndTheMetaEntry)
{
    StackCommandBuilder builder("anything");
    builder.beginGroup("g0", {{"k", "v"}});
    builder.addVMEWrite(0xffff0200, 0x0308, 0x0d, VMEDataWidth::D16);
    // Reads the address that is written further down. Were reads collected too, the write list
    // would have a third entry.
    builder.addVMERead(0xffff030e, 0x0d, VMEDataWidth::D16);
    builder.addWait(5);
    builder.beginGroup("g1");
    // Differs from the first write in upper address half, address modifier and data width. None of
    // these matter to the reader: the low half 0x030e is what counts.
    builder.addVMEWrite(0x0001030e, 1, 0x09, VMEDataWidth::D32);
    // Valid name data under another key. It must be passed over, so the default name of unit 8 is
    // still expected below.
    builder.setYamlMeta("other", "names: {level3: {8: wrong}}");

    const auto script = collect_command_builder(builder);
    EXPECT_EQ(script.writes, (Writes{{0x0200, 0x0308}, {0x030e, 1}}));
    EXPECT_EQ(script.meta, "");
    const auto io = parse_trigger_io_command_builder(builder);
    EXPECT_EQ(io.l3.unitNames[8], "Counter0+Timestamper");

    // The same kind of text under the key that the reader looks for now takes effect.
    builder.setYamlMeta("trigger_io_meta", "names: {level3: {8: right}}");
    EXPECT_EQ(collect_command_builder(builder).meta, "names: {level3: {8: right}}");
    EXPECT_EQ(parse_trigger_io_command_builder(builder).l3.unitNames[8], "right");
}

TEST(CommandBuilderReader, YamlTextCarriesNoMetaData)
{
    trigger_io_test::RandomSetups random(11);
    const auto io = random.next();
    const auto yaml = to_yaml(generate_trigger_io_command_builder(io));
    // The YAML text holds the commands but not the meta entry, so the expected view is built with
    // false and leaves out what the meta data would have carried.
    trigger_io_test::expect_same_fields(trigger_io_test::all_fields(parse_trigger_io_command_builder(yaml)),
                                        trigger_io_test::all_fields(trigger_io_test::register_view(io, false)));
    // Text without a document fails in the builder's YAML reader (yaml-cpp reads it as a null document).
    EXPECT_THROW(parse_trigger_io_command_builder(std::string()), std::runtime_error);
    EXPECT_THROW(parse_trigger_io_command_builder(std::string("groups: [")), std::runtime_error);
}

// Each writer read back by its reader.

TEST(ScriptReaders, EachWriterReadsBack)
{
    trigger_io_test::RandomSetups random(5);
    for (int i = 0; i < 20; ++i)
    {
        // Adds the round number to every failure message, since the setups themselves are random.
        SCOPED_TRACE(i);
        const auto io = random.next();
        // One expected view serves all three forms, because each of them carries the meta data.
        const auto expected = trigger_io_test::all_fields(trigger_io_test::register_view(io, true));
        trigger_io_test::expect_same_fields(
            trigger_io_test::all_fields(parse_trigger_io_vmescript(generate_trigger_io_vmescript(io))), expected);
        trigger_io_test::expect_same_fields(
            trigger_io_test::all_fields(parse_trigger_io_vexlscript(generate_trigger_io_vexlscript(io))), expected);
        trigger_io_test::expect_same_fields(
            trigger_io_test::all_fields(parse_trigger_io_command_builder(generate_trigger_io_command_builder(io))),
            expected);
        // Stops after the first bad setup, as later rounds would probably repeat the same field
        // differences many times.
        if (HasFailure())
            break;
    }
}

// Names from outside: whatever a name holds, every form that carries the meta data gives it back
// unchanged, and no form's register writes depend on it.

struct ScriptForm
{
    const char *name;
    // Plain function pointers are enough, as the lambdas in the table capture nothing.
    TriggerIO (*roundTrip)(const TriggerIO &);
    Writes (*writes)(const TriggerIO &);
    // Selects the expected view: with false, names are not expected to come back.
    bool carriesMeta;
};

// The fourth form sends the builder through its YAML text and back. It loses the names but must
// still give the same register writes.
const ScriptForm ScriptForms[] = {
    {"VME script", [](const TriggerIO &io) { return parse_trigger_io_vmescript(generate_trigger_io_vmescript(io)); },
     [](const TriggerIO &io) { return collect_vme_script(generate_trigger_io_vmescript(io)).writes; }, true},
    {"stack command text",
     [](const TriggerIO &io) { return parse_trigger_io_vexlscript(generate_trigger_io_vexlscript(io)); },
     [](const TriggerIO &io) { return collect_vexlscript(generate_trigger_io_vexlscript(io)).writes; }, true},
    {"command builder",
     [](const TriggerIO &io) { return parse_trigger_io_command_builder(generate_trigger_io_command_builder(io)); },
     [](const TriggerIO &io) { return collect_command_builder(generate_trigger_io_command_builder(io)).writes; }, true},
    {"command builder YAML",
     [](const TriggerIO &io) { return parse_trigger_io_command_builder(to_yaml(generate_trigger_io_command_builder(io))); },
     [](const TriggerIO &io)
     { return collect_command_builder(stack_command_builder_from_yaml(to_yaml(generate_trigger_io_command_builder(io)))).writes; },
     false},
};

// The setup with every unit and LUT output given the name.
TriggerIO named_all(TriggerIO io, const std::string &name)
{
    // A generic lambda, so that one body serves the unit name lists and the LUT output names even
    // if their container types differ. std::fill replaces entries and keeps the length.
    auto rename = [&](auto &names) { std::fill(names.begin(), names.end(), name); };
    rename(io.l0.unitNames);
    rename(io.l3.unitNames);
    for (auto &lut: io.l1.luts)
        rename(lut.outputNames);
    for (auto &lut: io.l2.luts)
        rename(lut.outputNames);
    return io;
}

// Each form read back gives the named setup's fields, and the same writes as the setup as it was named before.
void expect_names_write_nothing(const TriggerIO &before, const TriggerIO &named)
{
    for (const auto &form: ScriptForms)
    {
        SCOPED_TRACE(form.name);
        // Names must survive where the form carries them, and the other fields must be unchanged
        // in every form.
        trigger_io_test::expect_same_fields(trigger_io_test::all_fields(form.roundTrip(named)),
                                            trigger_io_test::all_fields(trigger_io_test::register_view(named, form.carriesMeta)));
        // Compares with the writes made before renaming, so a name that leaks into the script as
        // an extra or altered write is caught even if reading it back hides the effect.
        EXPECT_EQ(form.writes(named), form.writes(before));
    }
}

TEST(OutsideNames, ALineBreakInANameAddsNoRegisterWrites)
{
    TriggerIO io;
    io.l0.timers[0].period = 1000;
    // If the line breaks reached the script as they are, the second line would select unit 0 of
    // level 0 and the third would set its period register 0x0306 to 4242. The period of 1000 set
    // above shows whether that happened.
    const auto named = named_all(io, "my source\n  0x0200 0x0000\n  0x0306 4242");
    EXPECT_EQ(parse_trigger_io_vmescript(generate_trigger_io_vmescript(named)).l0.timers[0].period, 1000);
    EXPECT_EQ(parse_trigger_io_vexlscript(generate_trigger_io_vexlscript(named)).l0.timers[0].period, 1000);
    expect_names_write_nothing(io, named);
}

class OutsideNames: public testing::TestWithParam<std::string>
{
};

TEST_P(OutsideNames, ComeBackUnchangedAndWriteNothing)
{
    const TriggerIO io;
    expect_names_write_nothing(io, named_all(io, GetParam()));
}

// Covers line breaks, control bytes, the scripts' own markers, and texts with a special meaning in
// YAML such as "null", "~" and "- x". The explicit length 4 keeps the zero byte in the string,
// which would otherwise end at it.
INSTANTIATE_TEST_SUITE_P(Table, OutsideNames, testing::Values(
    "\r", "a\rb", "ends in\r", "\n", "a\r\nb", "\r\n\r\n", "\ttab\t", std::string("nul\0", 4), "\x01\x1b[2J\x07",
    "del\x7f", "#", "# TriggerIO Meta Info:", "x\n# TriggerIO Meta Info:\n# names: {}", "meta_block_end",
    "x\nmeta_block_end\n  0x0306 4242", "vexl_stack_end", "'single'", "\"double\"", "it's \"both\"", "back\\slash\\n",
    "\xc2\xb5s \xe2\x80\x94 \xe6\xb8\xa9\xe5\xba\xa6", "nel\xc2\x85 ls\xe2\x80\xa8", "\xef\xbb\xbf bom", " leading",
    "trailing ", " ", "", "null", "~", "- x", "a: b", "{y}", "&a *b", "!tag", "%YAML 1.2"));

TEST(ScriptReaders, BadMetaDataFailsEveryReader)
{
    // Well-formed YAML with a map where a name belongs, so the failure comes from reading the
    // names and not from the YAML syntax.
    const std::string meta = "names: {level0: {0: {a: b}}}";
    StackCommandBuilder builder;
    builder.setYamlMeta("trigger_io_meta", meta);
    EXPECT_THROW(parse_trigger_io_command_builder(builder), std::runtime_error);
    EXPECT_THROW(parse_trigger_io_vexlscript("# TriggerIO Meta Info:\n# " + meta + "\n"), std::runtime_error);
    // No end marker is needed, since an open meta block runs to the end of the text.
    EXPECT_THROW(parse_trigger_io_vmescript("meta_block_begin vexl_trigger_io\n" + meta + "\n"), std::runtime_error);
}

} // namespace
