// Tests of the trigger I/O script writers: line formats, the three writers' handling of parts, and the default setup's scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tarvolk/vexl/trigger_io_scripts.h"
#include "tarvolk/vexl/trigger_io_setup.h"
#include "tarvolk/vexl/version.h"
#include "trigger_io/script_writers.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::trigger_io;

namespace
{

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct LineCase
{
    RegisterWrite write;
    const char *vmeScript;
    const char *vexlScript;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << '"' << c.vmeScript << '"'; }

class WriteLines: public testing::TestWithParam<LineCase>
{
};

TEST_P(WriteLines, VmeScriptAndStackCommandText)
{
    EXPECT_EQ(vme_script_line(GetParam().write), GetParam().vmeScript);
    EXPECT_EQ(vexlscript_line(GetParam().write), GetParam().vexlScript);
}

constexpr uint32_t Hex = RegisterWrite::Opt_HexValue;
constexpr uint32_t Bin = RegisterWrite::Opt_BinValue;

INSTANTIATE_TEST_SUITE_P(Table, WriteLines, testing::Values(
    LineCase{{0x0200, 0x0102, "C", Hex}, "  0x0200 0x0102    # C", "vme_write 0x0d d16 0xffff0200 0x00000102 # C"},
    LineCase{{0x0300, 0, "cells 0-3", Hex}, "  0x0300 0x0000    # cells 0-3",
             "vme_write 0x0d d16 0xffff0300 0x00000000 # cells 0-3"},
    LineCase{{0x0302, 0, "range", 0}, "  0x0302      0    # range", "vme_write 0x0d d16 0xffff0302 0x00000000 # range"},
    LineCase{{0x0306, 9999, "period", 0}, "  0x0306   9999    # period",
             "vme_write 0x0d d16 0xffff0306 0x0000270f # period"},
    LineCase{{0x0306, 65535, "period", 0}, "  0x0306   65535    # period",
             "vme_write 0x0d d16 0xffff0306 0x0000ffff # period"},
    LineCase{{0x0320, 5, "mask", Bin}, "  0x0320 0b0101    # mask", "vme_write 0x0d d16 0xffff0320 0x00000005 # mask"},
    LineCase{{0x0320, 31, "mask", Bin}, "  0x0320 0b11111    # mask", "vme_write 0x0d d16 0xffff0320 0x0000001f # mask"},
    LineCase{{0x0320, 0xabcd, "both", Hex | Bin}, "  0x0320 0xabcd    # both",
             "vme_write 0x0d d16 0xffff0320 0x0000abcd # both"},
    LineCase{{0x0386, 40, "", 0}, "  0x0386     40", "vme_write 0x0d d16 0xffff0386 0x00000028 "},
    LineCase{{0x0200, 0x0320, "", Hex}, "  0x0200 0x0320", "vme_write 0x0d d16 0xffff0200 0x00000320 "},
    LineCase{{0x0320, 0, "", Bin}, "  0x0320 0b0000", "vme_write 0x0d d16 0xffff0320 0x00000000 "},
    LineCase{{0x0380, 2, "to 'a\n  0x0306 4242'", 0}, "  0x0380      2    # to 'a\\n  0x0306 4242'",
             "vme_write 0x0d d16 0xffff0380 0x00000002 # to 'a\\n  0x0306 4242'"}));

// Texts in comments: what could end the line or act on a terminal is escaped, the rest is kept.
struct CommentCase
{
    std::string text;
    std::string shown;
};

void PrintTo(const CommentCase &c, std::ostream *os) { *os << '"' << c.shown << '"'; }

class CommentTexts: public testing::TestWithParam<CommentCase>
{
};

TEST_P(CommentTexts, Shown) { EXPECT_EQ(comment_text(GetParam().text), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(Table, CommentTexts, testing::Values(
    CommentCase{"", ""}, CommentCase{"connect input0 to 'timer0'", "connect input0 to 'timer0'"},
    CommentCase{"a\nb", "a\\nb"}, CommentCase{"a\r\nb", "a\\r\\nb"}, CommentCase{"\r", "\\r"},
    CommentCase{"tab\there", "tab\\there"}, CommentCase{"\x01\x1f", "\\x01\\x1f"},
    CommentCase{"\x1b]0;title\x07", "\\x1b]0;title\\x07"}, CommentCase{"del\x7f", "del\\x7f"},
    CommentCase{"# '\"q\"' \\n", "# '\"q\"' \\n"}, CommentCase{" lead trail ", " lead trail "},
    CommentCase{"\xc2\xb5s \xe2\x80\xa6 \xc2\xa0", "\xc2\xb5s \xe2\x80\xa6 \xc2\xa0"},
    CommentCase{"nel\xc2\x85 c1\xc2\x9f", "nel\\u0085 c1\\u009f"},
    CommentCase{"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
    CommentCase{"not utf-8 \xff\xfe", "not utf-8 \xff\xfe"}, CommentCase{"cut \xc2", "cut \xc2"},
    CommentCase{"cut \xe2\x80", "cut \xe2\x80"}, CommentCase{std::string("nul\0x", 5), "nul\\x00x"}));

// How each writer takes comments, blocks and loose writes.
struct WrittenForms
{
    std::string vmeScript;
    std::string vexlScript;
    StackCommandBuilder builder;
};

WrittenForms write_all(const std::vector<ScriptPart> &parts)
{
    VMEScriptGenerator vme;
    VexlScriptGenerator vexl;
    StackCommandBuilderGenerator builder;
    visit_parts(parts, vme);
    visit_parts(parts, vexl);
    visit_parts(parts, builder);
    return {vme.out().str(), vexl.out().str(), builder.builder()};
}

UnitBlock block(const std::string &name, std::vector<BlockPart> parts)
{
    UnitBlock b;
    b.name = name;
    b.parts = std::move(parts);
    return b;
}

TEST(ScriptWriters, EmptyCommentAndEmptyBlock)
{
    const auto forms = write_all({std::string(), block("empty", {})});
    EXPECT_EQ(forms.vmeScript, "\n# empty\nvexl_stack_begin\nvexl_stack_end\n");
    EXPECT_EQ(forms.vexlScript, "# \n# empty\n\n");
    ASSERT_EQ(forms.builder.getGroupCount(), 1u);
    EXPECT_EQ(forms.builder.getGroup(0).name, "empty");
    EXPECT_TRUE(forms.builder.getGroup(0).commands.empty());
    EXPECT_EQ(forms.builder.getName(), "init_trigger_io");
}

TEST(ScriptWriters, CommentsInsideBlocksOnlyInTheVmeScript)
{
    const auto forms = write_all({std::string("Heading"),
                                  block("unit", {select_unit(2, 1), std::string("note"), std::string(),
                                                 write_unit_reg(0x32, 8, "width [ns]", 0)})});
    EXPECT_EQ(forms.vmeScript, "\n# Heading\n"
                               "\n# unit\nvexl_stack_begin\n"
                               "  0x0200 0x0201    # select L2.Unit1\n"
                               "  # note\n"
                               "  # \n"
                               "  0x0332      8    # width [ns]\n"
                               "vexl_stack_end\n");
    EXPECT_EQ(forms.vexlScript, "# Heading\n"
                                "# unit\n"
                                "vme_write 0x0d d16 0xffff0200 0x00000201 # select L2.Unit1\n"
                                "vme_write 0x0d d16 0xffff0332 0x00000008 # width [ns]\n"
                                "\n");
    const auto commands = forms.builder.getCommands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].type, StackCommand::CommandType::VMEWrite);
    EXPECT_EQ(commands[0].address, 0xffff0200u);
    EXPECT_EQ(commands[0].value, 0x0201u);
    EXPECT_EQ(commands[0].amod, 0x0d);
    EXPECT_EQ(commands[0].dataWidth, VMEDataWidth::D16);
    EXPECT_EQ(commands[0].comment, "select L2.Unit1");
    EXPECT_EQ(commands[1].comment, "width [ns]");
    EXPECT_TRUE(forms.builder.getGroup(0).meta.empty());
}

TEST(ScriptWriters, EveryCommentIsEscaped)
{
    const auto forms = write_all({std::string("Head\ning"),
                                  block("unit\r\n", {select_unit(0, 1, "\n  0x0306 4242"), std::string("no\nte"),
                                                     write_unit_reg(0x06, 7, "to 'x\n  0x0200 0x0000'", 0)})});
    EXPECT_EQ(forms.vmeScript, "\n# Head\\ning\n"
                               "\n# unit\\r\\n\nvexl_stack_begin\n"
                               "  0x0200 0x0001    # select L0.Unit1\\n  0x0306 4242\n"
                               "  # no\\nte\n"
                               "  0x0306      7    # to 'x\\n  0x0200 0x0000'\n"
                               "vexl_stack_end\n");
    EXPECT_EQ(forms.vexlScript, "# Head\\ning\n"
                                "# unit\\r\\n\n"
                                "vme_write 0x0d d16 0xffff0200 0x00000001 # select L0.Unit1\\n  0x0306 4242\n"
                                "vme_write 0x0d d16 0xffff0306 0x00000007 # to 'x\\n  0x0200 0x0000'\n"
                                "\n");
    const auto commands = forms.builder.getCommands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].comment, "select L0.Unit1\\n  0x0306 4242");
    EXPECT_EQ(commands[1].comment, "to 'x\\n  0x0200 0x0000'");
}

TEST(ScriptWriters, LooseWritesAreWrittenLikeBlockWrites)
{
    const auto forms = write_all({RegisterWrite(0x0300, 3, "loose", 0)});
    EXPECT_EQ(forms.vmeScript, "  0x0300      3    # loose\n");
    EXPECT_EQ(forms.vexlScript, "vme_write 0x0d d16 0xffff0300 0x00000003 # loose\n");
    ASSERT_EQ(forms.builder.commandCount(), 1u);
    EXPECT_EQ(forms.builder.getCommands()[0].comment, "loose");
}

// The default setup.

struct PartCounts
{
    size_t comments = 0, blocks = 0, writes = 0, blockComments = 0;
};

PartCounts count_parts(const std::vector<ScriptPart> &parts)
{
    PartCounts counts;
    for (const auto &part: parts)
    {
        if (std::holds_alternative<std::string>(part))
            ++counts.comments;
        else if (const auto *b = std::get_if<UnitBlock>(&part))
        {
            ++counts.blocks;
            for (const auto &p: b->parts)
                (std::holds_alternative<RegisterWrite>(p) ? counts.writes : counts.blockComments)++;
        }
    }
    return counts;
}

class DefaultScripts: public testing::Test
{
protected:
    const TriggerIO io;
    const std::vector<ScriptPart> parts = generate_trigger_io_parts(io);
    const PartCounts counts = count_parts(parts);
    const std::string meta = generate_meta_info_yaml(io);
    const size_t metaLines = lines_of(meta).size();
    const std::string rule = std::string(62, '#');
};

TEST_F(DefaultScripts, CommandBuilder)
{
    const auto builder = generate_trigger_io_command_builder(io);
    EXPECT_EQ(builder.getName(), "init_trigger_io");
    ASSERT_EQ(builder.getGroupCount(), counts.blocks);
    EXPECT_EQ(counts.blocks, 77u);
    EXPECT_EQ(builder.commandCount(), counts.writes);
    EXPECT_EQ(counts.writes, 525u);

    size_t group = 0;
    for (const auto &part: parts)
    {
        const auto *b = std::get_if<UnitBlock>(&part);
        if (!b)
            continue;
        const auto &g = builder.getGroup(group++);
        EXPECT_EQ(g.name, b->name);
        EXPECT_TRUE(g.meta.empty());
        size_t command = 0;
        for (const auto &p: b->parts)
        {
            const auto *w = std::get_if<RegisterWrite>(&p);
            if (!w)
                continue;
            ASSERT_LT(command, g.commands.size());
            const auto &c = g.commands[command++];
            EXPECT_EQ(c.type, StackCommand::CommandType::VMEWrite);
            EXPECT_EQ(c.address, 0xffff0000u | w->address);
            EXPECT_EQ(c.value, w->value);
            EXPECT_EQ(c.amod, 0x0d);
            EXPECT_EQ(c.dataWidth, VMEDataWidth::D16);
            EXPECT_EQ(c.comment, w->comment);
        }
        EXPECT_EQ(command, g.commands.size());
    }
    ASSERT_EQ(builder.getYamlMeta().size(), 1u);
    EXPECT_EQ(builder.getYamlMeta("trigger_io_meta"), meta);
}

TEST_F(DefaultScripts, StackCommandText)
{
    const auto text = generate_trigger_io_vexlscript(io);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    ASSERT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    // Banner, top-level comments, per block its name, writes and an empty line, the marker, the meta data.
    const size_t expectedLines = 14 + counts.comments + 2 * counts.blocks + counts.writes + 1 + metaLines;
    ASSERT_EQ(lines.size(), expectedLines);
    EXPECT_EQ(lines.size(), 830u);

    const std::vector<std::string> banner = {
        rule,
        "# VEXL Trigger I/O init using vexlscript commands.           #",
        rule,
        "",
        std::string("# Generated by tarvolk-vexl driver version ") + GIT_VERSION,
        "",
        "# Note: the write commands needed to select and initialize",
        "# each unit are not atomic! If another process is touching",
        "# the Trigger I/O system (e.g. a DSO readout) at the same",
        "# time this script is run things will break!",
        "",
        "# The commented out Meta Info block after the init commands",
        "# is YAML formatted. The same structure is used in zarn.",
        "",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 14), banner);
    EXPECT_EQ(banner[1].size(), 62u);
    EXPECT_EQ(lines[14], "# Level0 " + std::string(53, '#'));
    EXPECT_EQ(lines[15], "# timer0");
    EXPECT_EQ(lines[16], "vme_write 0x0d d16 0xffff0200 0x00000000 # select L0.Unit0");

    // Every top-level comment follows the empty line that ends the block (or banner) before it.
    for (size_t i = 14; i < lines.size(); ++i)
    {
        const bool heading = lines[i].rfind("# Level", 0) == 0 || lines[i].rfind("# NIM unit connections", 0) == 0;
        EXPECT_TRUE(!heading || lines[i - 1].empty()) << "line " << i + 1;
    }
    EXPECT_EQ(text.find("strobe gate generator"), std::string::npos);

    const size_t marker = lines.size() - metaLines - 1;
    EXPECT_EQ(lines[marker - 1], "");
    EXPECT_EQ(lines[marker], "# TriggerIO Meta Info:");
    std::string restored;
    for (size_t i = marker + 1; i < lines.size(); ++i)
    {
        ASSERT_EQ(lines[i].rfind("# ", 0), 0u) << lines[i];
        restored += lines[i].substr(2) + (i + 1 < lines.size() ? "\n" : "");
    }
    EXPECT_EQ(restored, meta);
    EXPECT_EQ(lines.back(), "#       soft_activate: false");
}

// Read back line by line as stack commands, the text gives the builder's commands.
TEST_F(DefaultScripts, StackCommandTextReadsBackAsTheBuildersCommands)
{
    const auto builderCommands = generate_trigger_io_command_builder(io).getCommands();
    std::vector<StackCommand> parsed;
    for (const auto &line: lines_of(generate_trigger_io_vexlscript(io)))
    {
        if (line.rfind("vme_write", 0) == 0)
            parsed.push_back(stack_command_from_string(line));
    }
    ASSERT_EQ(parsed.size(), builderCommands.size());
    for (size_t i = 0; i < parsed.size(); ++i)
    {
        EXPECT_EQ(parsed[i].address, builderCommands[i].address) << i;
        EXPECT_EQ(parsed[i].value, builderCommands[i].value) << i;
        EXPECT_EQ(parsed[i].amod, 0x0d);
        EXPECT_EQ(parsed[i].dataWidth, VMEDataWidth::D16);
    }
}

TEST_F(DefaultScripts, VmeScript)
{
    const auto text = generate_trigger_io_vmescript(io);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    ASSERT_GE(text.size(), 16u);
    EXPECT_EQ(text.substr(text.size() - 16), "\nmeta_block_end\n");
    const auto lines = lines_of(text);
    // Banner; an empty line before each comment; per block an empty line, its name, begin, parts and
    // end; the meta block.
    const size_t blockLines = 4 * counts.blocks + counts.writes + counts.blockComments;
    const size_t expectedLines = 22 + 2 * counts.comments + blockLines + 6 + metaLines;
    ASSERT_EQ(lines.size(), expectedLines);
    EXPECT_EQ(lines.size(), 1005u);

    EXPECT_EQ(lines[0], rule);
    EXPECT_EQ(lines[1], "# VEXL Trigger I/O  setup via internal VME interface         #");
    EXPECT_EQ(lines[1].size(), 62u);
    EXPECT_EQ(lines[2], rule);
    EXPECT_EQ(lines[4], "# Note: This file was generated by zarn. Editing existing");
    EXPECT_EQ(lines[15], "# system, e.g. the routine for readout of the builtin DSO.");
    EXPECT_EQ(lines[17], "# Check for minimum required zarn version");
    EXPECT_EQ(lines[18], "zarn_require_version 1.9.1");
    EXPECT_EQ(lines[20], "# Internal VEXL VME interface address");
    EXPECT_EQ(lines[21], "setbase 0xffff0000");
    const std::vector<std::string> firstBlock = {
        "", "# Level0 " + std::string(53, '#'), "", "# timer0", "vexl_stack_begin",
        "  0x0200 0x0000    # select L0.Unit0",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 22, lines.begin() + 28), firstBlock);

    EXPECT_EQ(std::count(lines.begin(), lines.end(), "vexl_stack_begin"), 77);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "vexl_stack_end"), 77);

    const auto comment = std::find(lines.begin(), lines.end(), "  # L2.LUT0 strobe gate generator");
    ASSERT_NE(comment, lines.end());
    EXPECT_EQ(*(comment - 1), "  0x0384      0    # connect input2 to 'timer0'");
    EXPECT_EQ(*(comment + 1), "  0x0332      0    # delay [ns]");

    const size_t metaStart = lines.size() - metaLines - 6;
    const std::vector<std::string> metaHead = {
        "", rule, "# VEXL Trigger I/O specific meta information                 #", rule,
        "meta_block_begin vexl_trigger_io",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + metaStart, lines.begin() + metaStart + 5), metaHead);
    EXPECT_EQ(metaHead[2].size(), 62u);
    EXPECT_EQ(lines.back(), "meta_block_end");
    const auto metaBegin = text.find("meta_block_begin vexl_trigger_io\n") + 33;
    EXPECT_EQ(text.substr(metaBegin, meta.size() + 1), meta + "\n");
}

// With values of at most four digits, the comment's '#' is the 20th character of a register line.
TEST_F(DefaultScripts, VmeScriptCommentColumn)
{
    size_t registerLines = 0;
    for (const auto &line: lines_of(generate_trigger_io_vmescript(io)))
    {
        if (line.rfind("  0x", 0) != 0)
            continue;
        ++registerLines;
        EXPECT_EQ(line.find('#'), 19u) << line;
    }
    EXPECT_EQ(registerLines, counts.writes);
}

} // namespace
