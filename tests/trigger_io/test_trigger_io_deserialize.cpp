// Tests of trigger I/O deserialisation: grouping writes by unit, the level rebuild and its early end, and the meta data.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "setup_fields.h"
#include "tarvolk/vexl/trigger_io_deserialize.h"
#include "tarvolk/vexl/trigger_io_queries.h"
#include "tarvolk/vexl/trigger_io_setup.h"

using namespace tarvolk::vexl::trigger_io;
using trigger_io_test::Fields;

namespace
{

// The writes without the one to the register of the unit.
std::vector<WriteCommand> without(std::vector<WriteCommand> writes, uint16_t select, uint32_t address)
{
    // False until the wanted unit is selected, so writes before the first select never match.
    bool selected = false;
    for (auto it = writes.begin(); it != writes.end(); ++it)
    {
        // Evaluated at each select, so selecting another unit ends the match. The same address
        // occurs in many units and would otherwise hit the wrong one.
        if (it->address == UnitSelectRegister)
            selected = it->value == select;
        else if (selected && it->address == address)
        {
            // Erasing invalidates the iterator, so the function returns at once; just the first
            // match is removed.
            writes.erase(it);
            return writes;
        }
    }
    // A case that names a register the generator doesn't write fails here instead of testing an
    // unchanged list.
    throw std::logic_error("no such write");
}

// Grouping.

TEST(LevelWrites, SelectDecidesLevelAndUnit)
{
    const auto levels = level_writes_from_flat_writes({
        {0x0300, 7},                       // before any select: level 0, unit 0
        {0x0200, 0x0105}, {0x0302, 1},     // level 1, unit 5
        {0x0200, 0x030F}, {0x0380, 21},    // level 3, unit 15
        {0x0200, 0x1'0002}, {0x0304, 0x1'0009}, // high bits of select and value ignored: level 0, unit 2
        {0x01ff, 5}, {0x0201, 5}, {0x02ff, 5}, // neither select nor unit registers
        {0x1'0306, 4},                     // offset cut to 16 bits
    });
    // The keys are offsets from 0x0300, so address 0x0380 appears as 0x80.
    EXPECT_EQ(levels[0].at(0), (UnitRegisterValues{{0x00, 7}}));
    EXPECT_EQ(levels[1].at(5), (UnitRegisterValues{{0x02, 1}}));
    EXPECT_EQ(levels[3].at(15), (UnitRegisterValues{{0x80, 21}}));
    // The three stray addresses leave unit 2 selected, so the write to 0x1'0306 still lands there
    // as offset 0x06.
    EXPECT_EQ(levels[0].at(2), (UnitRegisterValues{{0x04, 9}, {0x06, 4}}));
    // Units 0 and 2; the counts show that the ignored writes made no further entries.
    EXPECT_EQ(levels[0].size(), 2u);
    EXPECT_EQ(levels[1].size(), 1u);
    EXPECT_TRUE(levels[2].empty());
    EXPECT_EQ(levels[3].size(), 1u);
}

TEST(LevelWrites, LaterWriteReplacesEarlierOne)
{
    // Unit 1 of level 2 is selected twice, and the second visit adds to the values of the first
    // instead of starting a new set.
    const auto levels = level_writes_from_flat_writes({{0x0200, 0x0201}, {0x0320, 1}, {0x0200, 0x0000},
                                                       {0x0302, 3}, {0x0200, 0x0201}, {0x0320, 5}});
    EXPECT_EQ(levels[2].at(1), (UnitRegisterValues{{0x20, 5}}));
    EXPECT_EQ(levels[0].at(0), (UnitRegisterValues{{0x02, 3}}));
}

TEST(LevelWrites, WritesSelectedIntoLevelsAboveThreeAreSkipped)
{
    // The selects name levels 4 and 255. Their writes must not fall back to the level selected
    // before, and the later select of level 3 takes effect normally.
    const auto levels = level_writes_from_flat_writes({{0x0200, 0x0405}, {0x0300, 1}, {0x0200, 0xff00},
                                                       {0x0302, 2}, {0x0200, 0x0305}, {0x0304, 3}});
    EXPECT_TRUE(levels[0].empty());
    EXPECT_TRUE(levels[1].empty());
    EXPECT_TRUE(levels[2].empty());
    EXPECT_EQ(levels[3].at(5), (UnitRegisterValues{{0x04, 3}}));
}

// Units.

TEST(ParseIO, EachRegisterOnItsOwnFromTheOffset)
{
    // Relative to offset 50 the registers are delay +0, width +2, holdoff +4, invert +6, direction
    // +10 and activate +16. The flags hold 9 and 2 to show that values other than 1 also count as
    // set.
    const UnitRegisterValues regs = {{50, 1}, {52, 2}, {54, 3}, {56, 9}, {60, 1}, {66, 2}};
    EXPECT_EQ(trigger_io_test::io_text(parse_io(regs, 50)),
              "delay=1 width=2 holdoff=3 invert=true direction=1 activate=true");
    // Missing registers leave only their own fields at zero.
    const UnitRegisterValues some = {{0x02, 40}, {0x10, 1}};
    EXPECT_EQ(trigger_io_test::io_text(parse_io(some, 0)),
              "delay=0 width=40 holdoff=0 invert=false direction=0 activate=true");
    EXPECT_EQ(trigger_io_test::io_text(parse_io({}, 0)),
              "delay=0 width=0 holdoff=0 invert=false direction=0 activate=false");
}

TEST(ParseLUT, CellsOfTheRamWords)
{
    // Word w is at offset 2 * w, so 0x1E is word 15 and 0x04 is word 2; words without a register
    // are 0.
    EXPECT_EQ(parse_lut_ram({{0x00, 0x1234}, {0x1E, 0x4000}, {0x04, 7}}),
              (LUTRam{0x1234, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x4000}));

    // Combination 0 on output 0, combination 1 on output 1.
    auto lut = parse_lut({{0x00, 0x0021}});
    // Each word holds four 4-bit cells, one per combination, and bit n of a cell belongs to output
    // n. 0x0021 has cell 0 = 1 and cell 1 = 2, which sets combination 0 of output 0 and
    // combination 1 of output 1.
    EXPECT_EQ(lut.lutContents[0], LUT::Contents(1));
    EXPECT_EQ(lut.lutContents[1], LUT::Contents(2));
    EXPECT_EQ(lut.lutContents[2], LUT::Contents(0));
    // Bit 3 of a cell means nothing.
    lut = parse_lut({{0x00, 0x0008}, {0x1E, 0x8000}});
    for (const auto &contents: lut.lutContents)
        EXPECT_TRUE(contents.none());
    // Output 2 at combination 63.
    lut = parse_lut({{0x1E, 0x4000}});
    // The top cell of word 15 is combination 15 * 4 + 3 = 63, and its value 4 is the bit of output
    // 2.
    EXPECT_EQ(lut.lutContents[2], LUT::Contents(1) << 63);
}

TEST(ParseLUT, RamRoundTrip)
{
    trigger_io_test::RandomSetups random(3);
    for (int i = 0; i < 20; ++i)
    {
        const auto lut = random.next().l2.luts[0];
        const auto ram = make_lut_ram(lut);
        UnitRegisterValues regs;
        // Turns the word index back into the register offset that the parser expects.
        for (unsigned w = 0; w < ram.size(); ++w)
            regs[static_cast<uint16_t>(2 * w)] = ram[w];
        // Comparing both the words and the contents keeps the packing and the unpacking in step
        // with each other.
        EXPECT_EQ(parse_lut_ram(regs), ram);
        EXPECT_EQ(parse_lut(regs).lutContents, lut.lutContents);
    }
}

TEST(ParseLUT, StrobeSettingsAndDefaults)
{
    // The strobed outputs are cut to three bits, 0xfffd to 0b101 = 5, and the width register holds
    // 0, which is replaced by the default of 8.
    auto lut = parse_lut({{0x20, 0xfffd}, {0x32, 4}, {0x34, 0}, {0x36, 6}, {0x38, 1}});
    EXPECT_EQ(lut.strobedOutputs.to_ulong(), 5u);
    EXPECT_EQ(trigger_io_test::io_text(lut.strobeGG),
              "delay=4 width=8 holdoff=6 invert=true direction=0 activate=false");
    // A level-1 LUT, without any strobe register: width 8, nothing strobed, no names.
    lut = parse_lut({});
    EXPECT_TRUE(lut.strobedOutputs.none());
    EXPECT_EQ(lut.strobeGG.width, LUT::StrobeGGDefaultWidth);
    EXPECT_EQ(lut.outputNames, (std::array<std::string, 3>{}));
    EXPECT_EQ(lut.defaultOutputNames, (std::array<std::string, 3>{}));
    // A width other than 0 is taken as it is.
    EXPECT_EQ(parse_lut({{0x34, 17}}).strobeGG.width, 17);
}

// The level rebuild.

TEST(Deserialize, RandomSetupsComeBackFromTheirWrites)
{
    // Fixed seed: the trace gives the iteration, which is enough to find a failing setup again.
    trigger_io_test::RandomSetups random(20261216);
    for (int i = 0; i < 100; ++i)
    {
        SCOPED_TRACE(i);
        const auto io = random.next();
        // The same writes are rebuilt twice, without and with meta data, so a difference between
        // the two results comes from the meta data.
        const auto writes = trigger_io_test::flat_writes(io);
        trigger_io_test::expect_same_fields(trigger_io_test::all_fields(deserialize_trigger_io(writes, "")),
                                            trigger_io_test::all_fields(trigger_io_test::register_view(io, false)));
        trigger_io_test::expect_same_fields(
            trigger_io_test::all_fields(deserialize_trigger_io(writes, generate_meta_info_yaml(io))),
            trigger_io_test::all_fields(trigger_io_test::register_view(io, true)));
        // Stops at the first bad setup, since each one compares a large number of fields and later
        // reports would bury the first.
        if (HasFailure())
            break;
    }
}

TEST(Deserialize, NoWritesGiveTheDefaultsWithTheMetaData)
{
    // The rebuild ends at once, at timer 0: even the LUTs keep their default names.
    EXPECT_EQ(trigger_io_test::all_fields(deserialize_trigger_io(std::vector<WriteCommand>{}, "")),
              trigger_io_test::all_fields(TriggerIO()));

    // Meta data is applied to the default setup even though the rebuild read no unit.
    const auto io = deserialize_trigger_io(std::vector<WriteCommand>{},
                                           "names: {level0: {3: start}, level2: {1: {2: veto}}}\n"
                                           "settings: {level0: {3: {soft_activate: true}}}");
    EXPECT_EQ(io.l0.unitNames[3], "start");
    EXPECT_EQ(io.l2.luts[1].outputNames[2], "veto");
    EXPECT_TRUE(io.l0.timers[3].softActivate);
    // The flag set on timer 3 must leave timer 0 alone.
    EXPECT_EQ(trigger_io_test::unit_settings(io).at("L0.0 settings"),
              trigger_io_test::unit_settings(TriggerIO()).at("L0.0 settings"));
}

TEST(Deserialize, SettingsOfTheRegisterMap)
{
    TriggerIO io;
    io.l3.ioECL[1].activate = true;
    io.l3.ioECL[1].direction = IO::Direction::out; // LVDS direction has no register
    io.l0.triggerResources[2].type = TriggerResource::Type::SyncTrigger;
    auto writes = trigger_io_test::flat_writes(io);
    // A type register holding more than 8 bits gives its low byte.
    for (auto &w: writes)
        if (w.address == 0x0380 && w.value == 2)
            w.value = 0x0102;
    const auto back = deserialize_trigger_io(writes, "");
    // The low byte of 0x0102 is 2, the value the writer gave for this type.
    EXPECT_EQ(back.l0.triggerResources[2].type, TriggerResource::Type::SyncTrigger);
    EXPECT_TRUE(back.l3.ioECL[1].activate);
    EXPECT_EQ(back.l3.ioECL[1].direction, IO::Direction::in);
}

// Each case removes one write that the rebuild reads directly, from the writes of a setup in which every
// unit differs from its default; the rebuild keeps what came before and leaves the rest at defaults.
struct StopCase
{
    // Shown in test output through PrintTo().
    const char *name;
    // Value of the unit select register: level in the high byte, unit in the low byte.
    uint16_t select;
    // Full register address, not the offset within the unit.
    uint32_t address;
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class RebuildStops: public testing::TestWithParam<StopCase>
{
};

TEST_P(RebuildStops, AtTheFirstMissingRegister)
{
    // Random values make a unit that was read distinguishable from one left at its defaults.
    trigger_io_test::RandomSetups random(99);
    const auto io = random.next();
    const auto writes = without(trigger_io_test::flat_writes(io), GetParam().select, GetParam().address);
    // The rebuild below gets no meta data, so the expected view is taken without it too.
    const auto full = trigger_io_test::all_fields(trigger_io_test::register_view(io, false));
    const auto defaults = trigger_io_test::all_fields(TriggerIO());
    const auto back = trigger_io_test::all_fields(deserialize_trigger_io(writes, ""));

    // Fields are named "L<level>.<unit> ..."; order them as the rebuild reads them.
    auto order = [](const std::string &key)
    {
        // The level is a single digit, and stoul() stops at the first character after the unit
        // number: "L3.20 connections" gives 3 and 20.
        const unsigned level = key[1] - '0';
        const unsigned unit = std::stoul(key.substr(3));
        // Units stay below 100, so the levels can't overlap: unit 20 of level 3 is 320, behind
        // everything in level 2.
        return level * 100 + unit;
    };
    // Same scale as order(): select 0x0308 becomes 308.
    const unsigned stop = (GetParam().select >> 8) * 100 + (GetParam().select & 0xff);
    for (const auto &[key, value]: back)
    {
        // The name test must come first: a key such as "L0 names" has no unit number, and stoul()
        // would throw on it. The unit at the stop is left out because it may have been read in
        // part.
        if (key.find("names") != std::string::npos || order(key) == stop)
            continue;
        // Units 16 to 29 of level 3 hold NIM settings that don't follow the read order, unlike
        // their connections.
        const bool nimSettings = key.rfind("L3.", 0) == 0 && key.find("settings") != std::string::npos &&
                                 order(key) >= 316 && order(key) < 330;
        if (nimSettings)
        {
            // The level-3 NIM settings are copied from level 0 only when everything up to level 3 was read.
            EXPECT_EQ(value, (stop >= 300 ? full : defaults).at(key)) << key;
            continue;
        }
        // With the stop at 7, unit 6 of level 0 must hold the written values and unit 8 the
        // defaults.
        EXPECT_EQ(value, (order(key) < stop ? full : defaults).at(key)) << key;
    }
}

// The stops are spread over the four levels, from the first timer to the LVDS outputs, and include
// settings as well as connections.
INSTANTIATE_TEST_SUITE_P(Table, RebuildStops, testing::Values(
    StopCase{"Timer0Range", 0x0000, 0x0302},
    StopCase{"Timer2Period", 0x0002, 0x0306},
    StopCase{"TriggerResourceNumber", 0x0007, 0x0382},
    StopCase{"StackBusy", 0x000d, 0x0300},
    StopCase{"L1LUT2Input2", 0x0102, 0x0384},
    StopCase{"L2LUT1Strobe", 0x0201, 0x0386},
    StopCase{"StackStartDelay", 0x0301, 0x0304},
    StopCase{"CounterLatchInput", 0x0308, 0x0382},
    StopCase{"NIMOutputSource", 0x0314, 0x0380},
    StopCase{"LVDSSource", 0x0320, 0x0380}));

TEST(RebuildStops, ACounterWithoutItsLatchInputKeepsWhatWasReadBeforeIt)
{
    // Counter 0 is unit 8 of level 3, counter 1 is unit 9.
    TriggerIO io;
    io.l3.counters[0].clearOnLatch = true;
    io.l3.connections[8] = {3, 4};
    io.l3.counters[1].clearOnLatch = true;
    const auto back = deserialize_trigger_io(without(trigger_io_test::flat_writes(io), 0x0308, 0x0382),
                                             "names: {level3: {9: latch}}");
    EXPECT_TRUE(back.l3.counters[0].clearOnLatch);
    // The first input was written as 3 but isn't kept: when one input is missing, the unit's whole
    // connection list stays at its default.
    EXPECT_EQ(back.l3.connections[8], (std::vector<unsigned>{0, Level3::CounterInputNotConnected}));
    // Counter 1 comes after the stop, so its written flag is never read.
    EXPECT_FALSE(back.l3.counters[1].clearOnLatch);
    EXPECT_EQ(back.l3.unitNames[9], "latch"); // the meta data is applied after an early end
}

TEST(RebuildStops, MissingRegistersOfIOAndLUTUnitsDoNotStopIt)
{
    TriggerIO io;
    io.l0.ioNIM[0].delay = 5;
    io.l0.ioNIM[0].invert = true;
    // Combination 4 is the lowest cell of RAM word 1, at offset 0x02, which is the word removed
    // below.
    io.l1.luts[1].lutContents[0].set(4);
    io.l3.counters[7].clearOnLatch = true;
    // Takes out the invert flag of NIM 0, a RAM word of level-1 LUT 1 and the strobe width of
    // level-2 LUT 2. Each is replaced by 0 or by its default width, and its neighbours keep their
    // values.
    auto writes = without(trigger_io_test::flat_writes(io), 0x0010, 0x0306);
    writes = without(writes, 0x0101, 0x0302);
    writes = without(writes, 0x0202, 0x0334);
    const auto back = deserialize_trigger_io(writes, "");
    EXPECT_EQ(back.l0.ioNIM[0].delay, 5);
    EXPECT_FALSE(back.l0.ioNIM[0].invert);
    EXPECT_TRUE(back.l1.luts[1].lutContents[0].none());
    EXPECT_EQ(back.l2.luts[2].strobeGG.width, LUT::StrobeGGDefaultWidth);
    // The last counter is read late in level 3, so its flag shows that the rebuild ran past the
    // three gaps.
    EXPECT_TRUE(back.l3.counters[7].clearOnLatch);
}

TEST(Deserialize, LUTNamesHaveNoDefaultsAfterARebuild)
{
    auto io = deserialize_trigger_io(trigger_io_test::flat_writes(TriggerIO()), generate_meta_info_yaml(TriggerIO()));
    // The current name comes from the meta data; the default name stays empty because the LUT was
    // built anew from the writes.
    EXPECT_EQ(lookup_name(io, {1, 3, 2}), "L1.LUT3.OUT2");
    EXPECT_EQ(lookup_default_name(io, {1, 3, 2}), "");
    EXPECT_EQ(lookup_default_name(io, {2, 0, 0}), "");
    EXPECT_EQ(lookup_default_name(io, {0, 16, 0}), "NIM0");
    io.l0.unitNames[0] = "renamed";
    // Copies the defaults over the current names, so unit 0 is "timer0" again and the LUT names
    // turn empty.
    reset_names(io);
    EXPECT_EQ(io.l0.unitNames[0], "timer0");
    EXPECT_EQ(lookup_name(io, {1, 3, 2}), "");
    EXPECT_EQ(lookup_name(io, {2, 1, 1}), "");
}

// Meta data.

TEST(MetaData, NamesOfAllLevels)
{
    TriggerIO io;
    apply_meta_info_yaml(io, "names:\n"
                             "  level0: {0: clock, 20: NIM_veto, 38: last, 39: beyond, x: y}\n"
                             "  level1: {2: {0: a, 2: c}, 7: {0: beyond}}\n"
                             "  level2: {0: {1: b}}\n"
                             "  level3: {8: counts, 20: ignored, 33: none, 34: beyond}\n");
    EXPECT_EQ(io.l0.unitNames[0], "clock");
    EXPECT_EQ(io.l0.unitNames[20], "NIM_veto");
    // NIM names are taken from level 0 for both levels, so the level-3 entry for unit 20 has no
    // effect.
    EXPECT_EQ(io.l3.unitNames[20], "NIM_veto");
    EXPECT_EQ(io.l0.unitNames[38], "last");
    // Units 0 to 38 exist; key 39 must not lengthen the list, and the key "x" is skipped.
    EXPECT_EQ(io.l0.unitNames.size(), 39u);
    // Output 1 isn't in the map and keeps the name it had.
    EXPECT_EQ(io.l1.luts[2].outputNames, (std::array<std::string, 3>{"a", "L1.LUT2.OUT1", "c"}));
    EXPECT_EQ(io.l2.luts[0].outputNames[1], "b");
    EXPECT_EQ(io.l3.unitNames[8], "counts");
    EXPECT_EQ(io.l3.unitNames[33], "none");
    EXPECT_EQ(io.l3.unitNames.size(), 34u);
}

TEST(MetaData, Level0CopiesEveryNIMNameToLevel3)
{
    TriggerIO io;
    io.l3.unitNames[17] = "stale";
    io.l0.unitNames[18] = "kept";
    apply_meta_info_yaml(io, "names: {level0: {16: in0}}");
    EXPECT_EQ(io.l3.unitNames[16], "in0");
    // The copy covers NIM units the text doesn't mention: unit 17 loses its own level-3 name to
    // the level-0 one, and unit 18 takes over the name set before the call.
    EXPECT_EQ(io.l3.unitNames[17], "NIM1");
    EXPECT_EQ(io.l3.unitNames[18], "kept");
}

TEST(MetaData, SoftActivateFlagsAreReadOneByOne)
{
    TriggerIO io;
    io.l0.timers[1].softActivate = true;
    // The empty names map is needed, since settings are ignored in a text without names.
    apply_meta_info_yaml(io, "names: {}\n"
                             "settings:\n"
                             "  level0: {0: {soft_activate: true}, 1: {soft_activate: maybe}, 2: {soft_activate: yes},"
                             " 3: {soft_activate: [true]}}\n"
                             "  level3: {8: {soft_activate: true}, 9: 5, 15: {soft_activate: true}, 16: {soft_activate: true}}\n");
    EXPECT_TRUE(io.l0.timers[0].softActivate);
    // "maybe" is not a boolean, so the flag keeps the value set above.
    EXPECT_TRUE(io.l0.timers[1].softActivate); // unchanged
    EXPECT_TRUE(io.l0.timers[2].softActivate);
    EXPECT_FALSE(io.l0.timers[3].softActivate);
    // Units 8 to 15 of level 3 are counters 0 to 7; unit 16 is no counter and its entry is
    // skipped.
    EXPECT_TRUE(io.l3.counters[0].softActivate);
    EXPECT_FALSE(io.l3.counters[1].softActivate);
    EXPECT_TRUE(io.l3.counters[7].softActivate);

    // Settings of any other shape change nothing and never fail.
    for (const char *settings: {"settings: 3", "settings: [1, 2]", "settings: {level0: x, level3: [a]}",
                                "settings: {level0: {0: x}}"})
    {
        // A new setup per text, so one shape can't hide the effect of another.
        TriggerIO other;
        EXPECT_NO_THROW(apply_meta_info_yaml(other, std::string("names: {}\n") + settings)) << settings;
        EXPECT_FALSE(other.l0.timers[0].softActivate) << settings;
    }
}

struct MetaCase
{
    const char *name;
    const char *yaml;
};

void PrintTo(const MetaCase &c, std::ostream *os) { *os << c.name; }

class MetaWithoutNames: public testing::TestWithParam<MetaCase>
{
};

TEST_P(MetaWithoutNames, ChangesNothing)
{
    TriggerIO io;
    apply_meta_info_yaml(io, GetParam().yaml);
    // The field texts include the soft-activate flags, so the settings-only case would show a flag
    // that was applied.
    EXPECT_EQ(trigger_io_test::all_fields(io), trigger_io_test::all_fields(TriggerIO()));
}

// A list as root is accepted without effect, while a plain scalar as root is an error and belongs
// to the failing cases below.
INSTANTIATE_TEST_SUITE_P(Table, MetaWithoutNames, testing::Values(
    MetaCase{"Empty", ""},
    MetaCase{"Comment", "# nothing"},
    MetaCase{"SettingsOnly", "settings: {level0: {0: {soft_activate: true}}}"},
    MetaCase{"Sequence", "- names"},
    MetaCase{"OtherKeys", "nomen: {level0: {0: x}}"}));

class MetaFails: public testing::TestWithParam<MetaCase>
{
};

TEST_P(MetaFails, WithTheYAMLLibrarysError)
{
    TriggerIO io;
    // The exceptions of yaml-cpp derive from std::runtime_error, so the test needs no type of that
    // library.
    EXPECT_THROW(apply_meta_info_yaml(io, GetParam().yaml), std::runtime_error);
}

// The first two texts can't be parsed at all; the other three parse, but have a scalar, a map or a
// list where something else is needed.
INSTANTIATE_TEST_SUITE_P(Table, MetaFails, testing::Values(
    MetaCase{"NotYAML", "names: {level0: [unclosed"},
    MetaCase{"UnclosedQuote", "names: {level0: {0: \"open}}"},
    MetaCase{"ScalarRoot", "just text"},
    MetaCase{"MapAsName", "names: {level0: {0: {a: b}}}"},
    MetaCase{"ListAsLUTName", "names: {level1: {0: {0: [a]}}}"}));

TEST(MetaData, NamesAppliedBeforeAFailureStay)
{
    TriggerIO io;
    // Entries are applied one at a time and not rolled back: unit 0 is already named when the map
    // given for unit 1 throws. A caller that wants all or nothing has to work on a copy.
    EXPECT_THROW(apply_meta_info_yaml(io, "names: {level0: {0: first, 1: {bad: entry}}}"), std::runtime_error);
    EXPECT_EQ(io.l0.unitNames[0], "first");
}

TEST(MetaData, ShortNameListsAreNotWrittenPastTheirEnd)
{
    TriggerIO io;
    // Shorter than the defaults of 39 and 34 names, so units 25 and 30 in the text have no place
    // to go.
    io.l0.unitNames.resize(20);
    io.l3.unitNames.resize(17);
    apply_meta_info_yaml(io, "names: {level0: {16: a, 19: b, 25: c}, level3: {0: s, 30: d}}");
    EXPECT_EQ(io.l0.unitNames.size(), 20u);
    EXPECT_EQ(io.l0.unitNames[19], "b");
    // Fatal on a mismatch, because the next line reads the last element of a list of this length.
    ASSERT_EQ(io.l3.unitNames.size(), 17u);
    // The copy of NIM names reaches unit 16, the last one in the level-3 list, and ends there
    // although level 0 goes on to 19.
    EXPECT_EQ(io.l3.unitNames[16], "a");
    EXPECT_EQ(io.l3.unitNames[0], "s");
}

} // namespace
