// Tests of the emulated controller's readout side: readout registers, the journal, triggers and the
// framing of triggered stack output.
#include <gtest/gtest.h>

#include "controller_model.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

using Words = std::vector<uint32_t>;

Words join(std::initializer_list<Words> parts)
{
    Words all;
    for (const auto &part: parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Words command_buffer(uint16_t ref, const Words &commands)
{
    return join({{0xF1000000, 0x01010000u | ref}, commands, {0xF2000000}});
}

Words write_local(uint16_t address, uint32_t value) { return {0x02040000u | address, value}; }

// Commands that put a stack (start word, words, end word) into stack memory at byte `offset`.
Words upload_commands(uint16_t offset, uint8_t pipe, const Words &stack)
{
    Words commands;
    const Words framed = join({{0xF3000000u | uint32_t(pipe) << 16}, stack, {0xF4000000}});
    for (size_t i = 0; i < framed.size(); ++i)
    {
        const auto part = write_local(static_cast<uint16_t>(0x2000 + offset + 4 * i), framed[i]);
        commands.insert(commands.end(), part.begin(), part.end());
    }
    return commands;
}

// The journal without stack memory writes, as text.
std::vector<std::string> journal_lines(const ControllerModel &model)
{
    std::vector<std::string> lines;
    for (const auto &entry: model.observations().journal)
    {
        const bool stackMemory = entry.kind == JournalKind::RegisterWrite && entry.address >= StackMemoryBegin
            && entry.address < StackMemoryEnd;
        if (!stackMemory)
            lines.push_back(to_string(entry));
    }
    return lines;
}

TEST(ModelReadoutRegisters, JournalHoldsRegisterWritesStackRunsAndVmeWritesInArrivalOrder)
{
    ControllerModel model;
    model.writeCommand(command_buffer(1, join({write_local(0x1300, 0), write_local(0x1304, 0x0D),
        write_local(0x1104, 0x21), upload_commands(0x400, 2, {0x230D0001, 0xFFFF0200, 0x00010005}),
        write_local(0x1204, 0x400)})));
    model.writeCommand(command_buffer(2, join({upload_commands(4, 0, {0x230D0001, 0xFFFF0202, 0x7}),
        write_local(0x1200, 4), write_local(0x1100, 0x100)})));

    EXPECT_EQ(journal_lines(model), (std::vector<std::string>{"reg 0x1300=0x00000000", "reg 0x1304=0x0000000d",
        "reg 0x1104=0x00000021", "reg 0x1204=0x00000400", "reg 0x1200=0x00000004", "reg 0x1100=0x00000100",
        "stack 0 immediate", "vme write 0xffff0202 amod=0x0d width=1 value=0x00000007 ok"}));
    const auto journal = model.observations().journal;
    EXPECT_TRUE(is_trigger_io_write(journal.back()));
    EXPECT_TRUE(std::is_sorted(journal.begin(), journal.end(),
        [](const JournalEntry &a, const JournalEntry &b) { return a.time < b.time; }));

    EXPECT_EQ(model.registerValue(0x1304), 0x0Du);
    EXPECT_EQ(model.registerValue(0x1104), 0x21u);
    EXPECT_EQ(model.registerValue(0x1204), 0x400u);
    EXPECT_EQ(model.ctrlId(), 5) << "the low 3 bits of the crate id";
}

TEST(ModelReadoutRegisters, CrateIdSetsTheControllerIdOfEveryFrame)
{
    ControllerModel model;
    model.writeCommand(command_buffer(1, write_local(0x1304, 6)));
    model.writeCommand(command_buffer(2, join({upload_commands(4, 0, {0xC2000000, 0xAB}), write_local(0x1200, 4),
        write_local(0x1100, 0x100)})));
    const auto frames = model.takeFrames(Pipe::Command);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0][0], 0xF100C003u) << "the write's own answer already carries the new id";
    EXPECT_EQ(frames[2], (Frame{0xF300C001, 0xAB}));
}

TEST(ModelReadoutRegisters, TriggerIoTakesD16WritesOnly)
{
    ControllerModel model;
    // A D16 write with modifier 0x0D is taken; the same address with modifier 0x09 finds no module.
    model.writeCommand(command_buffer(1, join({upload_commands(4, 0, {0xC2000000, 0x1, 0x230D0001, 0xFFFF0300,
        0x00012345, 0x120D0001, 0xFFFF0300, 0x23090001, 0xFFFF0300, 0x1}), write_local(0x1200, 4),
        write_local(0x1100, 0x100)})));
    const auto frames = model.takeFrames(Pipe::Command);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], (Frame{0xF3100002, 0x1, 0x2345}));
    const auto journal = model.observations().journal;
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(to_string(journal.back()), "vme write 0xffff0300 amod=0x09 width=1 value=0x00000001 timeout");
    EXPECT_TRUE(is_trigger_io_write(journal[journal.size() - 3]));
}

} // namespace
