// Tests of stack commands, their equality, the command builder and the output test.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tarvolk/vexl/stack_commands.h"

#include "core/stack_command_helpers.h"

using namespace tarvolk::vexl;
using vexl_test::command;
using CommandType = StackCommand::CommandType;

namespace
{

TEST(StackCommand, DefaultsAndBoolConversion)
{
    StackCommand cmd;
    EXPECT_EQ(cmd.type, CommandType::Invalid);
    EXPECT_EQ(cmd.dataWidth, VMEDataWidth::D16);
    // A command converts to false while its type is Invalid, even if other fields are set to valid
    // defaults.
    EXPECT_FALSE(cmd);
    cmd.type = CommandType::SignalAccu;
    EXPECT_TRUE(cmd);
}

TEST(StackCommand, EqualityIgnoresOnlyTheComment)
{
    StackCommand base = command(CommandType::Custom, 1, 2);
    // Three custom values leave room to change one in place and to remove one, so that both
    // content and length are compared.
    base.customValues = {1, 2, 3};

    auto commented = base;
    commented.comment = "a comment";
    EXPECT_EQ(base, commented);

    // Each field except the comment makes a difference.
    const std::vector<void (*)(StackCommand &)> changes = {
        [](StackCommand &c) { c.type = CommandType::WriteMarker; },
        [](StackCommand &c) { c.address = 7; },
        [](StackCommand &c) { c.value = 7; },
        [](StackCommand &c) { c.amod = 0x09; },
        [](StackCommand &c) { c.dataWidth = VMEDataWidth::D32; },
        [](StackCommand &c) { c.transfers = 1; },
        [](StackCommand &c) { c.rate = Blk2eSSTRate::Rate1; },
        [](StackCommand &c) { c.customValues[2] = 4; },
        [](StackCommand &c) { c.customValues.pop_back(); },
        [](StackCommand &c) { c.lateRead = true; },
    };
    for (size_t i = 0; i < changes.size(); ++i)
    {
        // Starts from a fresh copy each time, so exactly one field differs. Otherwise one field
        // that is compared could hide another that is not.
        auto changed = base;
        changes[i](changed);
        EXPECT_NE(base, changed) << "change " << i;
    }
}

TEST(StackCommandBuilder, NewBuilderIsEmpty)
{
    StackCommandBuilder b;
    EXPECT_FALSE(b.hasOpenGroup());
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.commandCount(), 0u);
    EXPECT_FALSE(b.getLastCommand().has_value());
    EXPECT_EQ(b.getName(), "");
}

TEST(StackCommandBuilder, FirstCommandOpensUnnamedGroup)
{
    StackCommandBuilder b;
    // No group was begun, so the builder has to open one with an empty name to hold the command.
    b.addWriteMarker(0x12345678);
    ASSERT_TRUE(b.hasOpenGroup());
    ASSERT_EQ(b.getGroupCount(), 1u);
    EXPECT_EQ(b.getGroup(0).name, "");
    EXPECT_EQ(b.getGroup(0).commands, (std::vector<StackCommand>{command(CommandType::WriteMarker, 0, 0x12345678)}));
}

TEST(StackCommandBuilder, LastCommandIsTakenFromTheLastGroupOnly)
{
    StackCommandBuilder b;
    // The open group "b" is still empty. The last command is not looked up in "a" then, although
    // the builder as a whole holds one command.
    b.beginGroup("a", {}).addSignalAccu().beginGroup("b", {});
    EXPECT_FALSE(b.getLastCommand().has_value());
    EXPECT_EQ(b.commandCount(), 1u);
    EXPECT_FALSE(b.empty());

    b.addWait(5);
    auto last = b.getLastCommand();
    ASSERT_TRUE(last.has_value());
    // The optional carries a reference wrapper, so get() reaches the stored command itself, and
    // the Wait of 5 reads as 6 below.
    last->get().value = 6; // a reference into the builder
    EXPECT_EQ(b.getCommands("b"), (std::vector<StackCommand>{command(CommandType::Wait, 0, 6)}));
}

TEST(StackCommandBuilder, GroupsAndCommandsInOrder)
{
    StackCommandBuilder b("stack");
    // Groups can be added complete, opened and filled step by step, or passed as a Group object.
    // All three forms append at the end.
    b.addGroup("first", {command(CommandType::SignalAccu)}, {{"k", "v"}});
    b.beginGroup("second", {}).addWait(1).addWait(2);
    // A name that is already in use is accepted and makes a third group. It is not merged into the
    // first one.
    b.addGroup(StackCommandBuilder::Group{"first", {command(CommandType::SetAccu, 0, 3)}, {}});

    EXPECT_EQ(b.getGroupCount(), 3u);
    EXPECT_EQ(b.commandCount(), 4u);
    EXPECT_EQ(b.getGroup("first").meta.at("k"), "v"); // the first group of that name
    // The size_t selects the overload that takes an index and not a name.
    EXPECT_EQ(b.getCommands(size_t{1}), (std::vector<StackCommand>{command(CommandType::Wait, 0, 1),
                                                                    command(CommandType::Wait, 0, 2)}));
    // The index runs across all groups: 0 is SignalAccu, 1 and 2 are the two waits, and 3 is the
    // SetAccu in the third group.
    EXPECT_EQ(b[3], command(CommandType::SetAccu, 0, 3));
    EXPECT_EQ(b.getCommands(), (std::vector<StackCommand>{command(CommandType::SignalAccu), command(CommandType::Wait, 0, 1),
                                                          command(CommandType::Wait, 0, 2),
                                                          command(CommandType::SetAccu, 0, 3)}));
}

TEST(StackCommandBuilder, MissingGroups)
{
    StackCommandBuilder b;
    b.beginGroup("a", {}).beginGroup("b", {});

    // Looking up an unknown name yields an empty group, which cannot be told apart from an
    // existing unnamed empty one. An index out of range throws.
    const auto missing = b.getGroup("missing");
    EXPECT_EQ(missing.name, "");
    EXPECT_TRUE(missing.commands.empty());
    EXPECT_TRUE(missing.meta.empty());
    EXPECT_TRUE(b.getCommands("missing").empty());
    EXPECT_THROW(b.getGroup(5), std::out_of_range);
}

TEST(StackCommandBuilder, ConstructorsFromCommandsFillOneUnnamedGroup)
{
    const std::vector<StackCommand> commands = {command(CommandType::SignalAccu), command(CommandType::Wait, 0, 9)};
    const StackCommandBuilder named("n", commands);
    EXPECT_EQ(named.getName(), "n");
    ASSERT_EQ(named.getGroupCount(), 1u);
    EXPECT_EQ(named.getGroup(0).name, "");
    EXPECT_EQ(named.getCommands(), commands);
    // Leaving out the name is the same as giving an empty one.
    EXPECT_EQ(StackCommandBuilder(commands), StackCommandBuilder("", commands));
}

TEST(StackCommandBuilder, EqualityIgnoresMetaButNotThePipeFlag)
{
    StackCommandBuilder a("s");
    a.beginGroup("g", {{"x", "1"}}).addSignalAccu();

    StackCommandBuilder b("s");
    b.beginGroup("g", {{"x", "2"}}).addSignalAccu();
    // Differs from a in both the group meta and the builder meta by now, and still has to compare
    // equal.
    b.setYamlMeta("key", "value");
    EXPECT_EQ(a, b);

    b.setSuppressPipeOutput(true);
    EXPECT_NE(a, b);

    // The remaining checks start from copies of a, because b already differs by its pipe flag and
    // would prove nothing more.
    StackCommandBuilder renamed = a;
    renamed.setName("t");
    EXPECT_NE(a, renamed);

    StackCommandBuilder extraGroup = a;
    extraGroup.beginGroup("h", {});
    EXPECT_NE(a, extraGroup);
}

TEST(StackCommandBuilder, ClearKeepsNameMetaAndFlag)
{
    StackCommandBuilder b("named");
    b.setYamlMeta("k", "v");
    b.setSuppressPipeOutput(true);
    b.addSignalAccu().beginGroup("g", {}).addWait(1);
    // Clearing removes the groups with their commands. The settings of the builder itself stay, so
    // it can be filled again under the same name.
    b.clear();
    EXPECT_EQ(b.getGroupCount(), 0u);
    EXPECT_EQ(b.getName(), "named");
    EXPECT_EQ(b.getYamlMeta("k"), "v");
    // An absent key gives an empty string and does not throw, so it looks the same as a key stored
    // with an empty value.
    EXPECT_EQ(b.getYamlMeta("absent"), "");
    EXPECT_TRUE(b.suppressPipeOutput());
}

TEST(StackCommandBuilder, MovedFromBuilderIsEmpty)
{
    StackCommandBuilder b("x");
    b.addSignalAccu();
    StackCommandBuilder moved(std::move(b));
    // The commands have to leave the source, so that they are not held by both builders.
    EXPECT_TRUE(b.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.commandCount(), 1u);
}

// Common part of the expected read commands. Fields that are not set here keep their defaults, so
// a builder method that touches an unrelated field fails the comparison.
StackCommand read(CommandType type, uint32_t address, uint8_t amod)
{
    auto cmd = command(type, address);
    cmd.amod = amod;
    return cmd;
}

// Expected form of a single read, which has a data width and a late flag but keeps the default
// transfer count.
StackCommand single_read(CommandType type, uint32_t address, uint8_t amod, VMEDataWidth width, bool late)
{
    auto cmd = read(type, address, amod);
    cmd.dataWidth = width;
    cmd.lateRead = late;
    return cmd;
}

// Expected form of a block read, which has a transfer count and keeps the default data width. The
// rate matters only for the calls that pass one, and the others must leave Rate0 in place.
StackCommand block_read(CommandType type, uint32_t address, uint8_t amod, uint16_t transfers,
                        Blk2eSSTRate rate = Blk2eSSTRate::Rate0)
{
    auto cmd = read(type, address, amod);
    cmd.transfers = transfers;
    cmd.rate = rate;
    return cmd;
}

TEST(StackCommandBuilder, TypedOperationsAppendTheirCommands)
{
    using R = Blk2eSSTRate;
    auto write = command(CommandType::VMEWrite, 0x6070, 3);
    write.amod = 0x09;
    write.dataWidth = VMEDataWidth::D32;

    // For block reads the last flag chooses the type: true gives VMERead or VMEReadSwapped, false
    // the matching Mem type. The overloads that take a rate set the address modifier to 0x20
    // themselves. Commands without an address reuse that field: addMaskShiftAccu stores 0xFF in
    // address and 8 in value, while addCompareLoopAccu stores 5 in address and the comparator LT,
    // as 1, in value.
    const std::vector<std::pair<StackCommandBuilder, StackCommand>> cases = {
        {StackCommandBuilder().addVMERead(0x1000, 0x09, VMEDataWidth::D32, true, true),
         single_read(CommandType::VMERead, 0x1000, 0x09, VMEDataWidth::D32, true)},
        {StackCommandBuilder().addVMERead(0x1000, 0x0D, VMEDataWidth::D16, false, false),
         single_read(CommandType::VMEReadMem, 0x1000, 0x0D, VMEDataWidth::D16, false)},
        {StackCommandBuilder().addVMEBlockRead(0x1000, 0x0B, 100, true), block_read(CommandType::VMERead, 0x1000, 0x0B, 100)},
        {StackCommandBuilder().addVMEBlockRead(0x1000, 0x0B, 100, false),
         block_read(CommandType::VMEReadMem, 0x1000, 0x0B, 100)},
        {StackCommandBuilder().addVMEBlockRead(0x1000, R::Rate2, 100, true),
         block_read(CommandType::VMERead, 0x1000, 0x20, 100, R::Rate2)},
        {StackCommandBuilder().addVMEBlockRead(0x1000, R::Rate2, 100, false),
         block_read(CommandType::VMEReadMem, 0x1000, 0x20, 100, R::Rate2)},
        {StackCommandBuilder().addVMEBlockReadSwapped(0x1000, 0x08, 65535, true),
         block_read(CommandType::VMEReadSwapped, 0x1000, 0x08, 65535)},
        {StackCommandBuilder().addVMEBlockReadSwapped(0x1000, 0x08, 5, false),
         block_read(CommandType::VMEReadMemSwapped, 0x1000, 0x08, 5)},
        {StackCommandBuilder().addVMEBlockReadSwapped(0x1000, R::Rate3, 7, true),
         block_read(CommandType::VMEReadSwapped, 0x1000, 0x20, 7, R::Rate3)},
        {StackCommandBuilder().addVMEBlockReadSwapped(0x1000, R::Rate1, 7, false),
         block_read(CommandType::VMEReadMemSwapped, 0x1000, 0x20, 7, R::Rate1)},
        {StackCommandBuilder().addVMEWrite(0x6070, 3, 0x09, VMEDataWidth::D32), write},
        {StackCommandBuilder().addWriteMarker(0x87654321), command(CommandType::WriteMarker, 0, 0x87654321)},
        {StackCommandBuilder().addWriteSpecial(0x1234567), command(CommandType::WriteSpecial, 0, 0x1234567)},
        {StackCommandBuilder().addWait(1000), command(CommandType::Wait, 0, 1000)},
        {StackCommandBuilder().addSignalAccu(), command(CommandType::SignalAccu)},
        {StackCommandBuilder().addMaskShiftAccu(0xFF, 8), command(CommandType::MaskShiftAccu, 0xFF, 8)},
        {StackCommandBuilder().addSetAccu(42), command(CommandType::SetAccu, 0, 42)},
        {StackCommandBuilder().addReadToAccu(0x2000, 0x09, VMEDataWidth::D32, true),
         single_read(CommandType::VMEReadToAccu, 0x2000, 0x09, VMEDataWidth::D32, true)},
        {StackCommandBuilder().addCompareLoopAccu(AccuComparator::LT, 5), command(CommandType::CompareLoopAccu, 5, 1)},
        {StackCommandBuilder().addSoftwareDelay(std::chrono::milliseconds(250)),
         command(CommandType::SoftwareDelay, 0, 250)},
        // the millisecond count is cut to 32 bits
        {StackCommandBuilder().addSoftwareDelay(std::chrono::milliseconds((1ll << 32) + 5)),
         command(CommandType::SoftwareDelay, 0, 5)},
    };

    // Comparing the complete list also shows that each call adds one command and no extra ones.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].first.getCommands(), std::vector<StackCommand>{cases[i].second}) << "case " << i;
}

TEST(ProducesOutput, ByCommandType)
{
    // Reads and the two write-marker and write-special types produce output. VMEReadToAccu does
    // not, although it reads. Custom depends on its transfer count, which is at its default here.
    const std::vector<std::pair<CommandType, bool>> cases = {
        {CommandType::Invalid, false},      {CommandType::VMERead, true},       {CommandType::VMEReadSwapped, true},
        {CommandType::VMEReadToAccu, false}, {CommandType::VMEWrite, false},    {CommandType::VMEReadMem, true},
        {CommandType::VMEReadMemSwapped, true}, {CommandType::WriteSpecial, true}, {CommandType::WriteMarker, true},
        {CommandType::Wait, false},         {CommandType::MaskShiftAccu, false}, {CommandType::SignalAccu, false},
        {CommandType::CompareLoopAccu, false}, {CommandType::SetAccu, false},   {CommandType::SoftwareDelay, false},
        {CommandType::Custom, false},       {CommandType::StackStart, false},   {CommandType::StackEnd, false},
    };
    for (const auto &[type, output]: cases)
        EXPECT_EQ(produces_output(command(type)), output) << "type " << static_cast<unsigned>(type);

    auto custom = command(CommandType::Custom);
    // A non-zero transfer count is what turns a custom command into one with output.
    custom.transfers = 1;
    EXPECT_TRUE(produces_output(custom));
}

TEST(ProducesOutput, GroupsAndBuilders)
{
    StackCommandBuilder quiet;
    // A write, a wait and a read into the accu, all in one unnamed group at index 0, none of which
    // yields output.
    quiet.addVMEWrite(0x6070, 1, 0x09, VMEDataWidth::D16).addWait(100).addReadToAccu(0, 0x09, VMEDataWidth::D16);
    EXPECT_FALSE(produces_output(quiet));
    EXPECT_FALSE(produces_output(quiet.getGroup(0)));

    auto loud = quiet;
    // The marker goes into a second group. One group with output is enough for the whole builder,
    // while the first group is still judged by itself.
    loud.beginGroup("module", {}).addWriteMarker(1);
    EXPECT_TRUE(produces_output(loud));
    EXPECT_FALSE(produces_output(loud.getGroup(0)));
    EXPECT_TRUE(produces_output(loud.getGroup(1)));
}

TEST(VmeAmods, BlockClassesUseTheLowSixBits)
{
    struct Case
    {
        // The two upper bits are to be ignored: 0xCB masked with 0x3F is 0x0B, 0x48 becomes 0x08
        // and 0xE0 becomes 0x20.
        uint8_t amod;
        bool blt, mblt, esst;
    };
    // At most one class applies to each modifier. The last four entries belong to none, so they
    // must not count as block modes either.
    const std::vector<Case> cases = {
        {0x0B, true, false, false}, {0x0F, true, false, false}, {0x3B, true, false, false},
        {0x3F, true, false, false}, {0xCB, true, false, false}, {0x08, false, true, false},
        {0x0C, false, true, false}, {0x48, false, true, false}, {0x20, false, false, true},
        {0xE0, false, false, true}, {0x09, false, false, false}, {0x0D, false, false, false},
        {0x39, false, false, false}, {0x00, false, false, false},
    };
    for (const auto &c: cases)
    {
        // The cast makes a failure print a number, since a uint8_t would be printed as a
        // character.
        EXPECT_EQ(vme_amods::is_blt_mode(c.amod), c.blt) << unsigned(c.amod);
        EXPECT_EQ(vme_amods::is_mblt_mode(c.amod), c.mblt) << unsigned(c.amod);
        EXPECT_EQ(vme_amods::is_esst64_mode(c.amod), c.esst) << unsigned(c.amod);
        // The general test has to agree with the three specific ones, so a new block class needs
        // to be added to both.
        EXPECT_EQ(vme_amods::is_block_mode(c.amod), c.blt || c.mblt || c.esst) << unsigned(c.amod);
    }
}

} // namespace
