// Tests of the trigger I/O model: unit layouts, defaults, deep copies and the fixed network tables.
#include <gtest/gtest.h>

#include <set>
#include <type_traits>

#include "tarvolk/vexl/trigger_io.h"
#include "tarvolk/vexl/trigger_io_queries.h"

using namespace tarvolk::vexl::trigger_io;

namespace
{

// The reference is stripped before const, because a const behind a reference can only be removed
// once the reference is gone. A field declared `const uint16_t` therefore still matches
// `uint16_t`, while a change of width or signedness does not.
template <typename Field, typename Expected>
constexpr bool is_field = std::is_same_v<std::remove_cv_t<std::remove_reference_t<Field>>, Expected>;

// Types are checked at compile time, so a changed field width stops the build instead of failing a
// test run. Only the enum values further down are checked at run time.
TEST(TriggerIOUnits, FieldWidthsAndEnumValues)
{
    static_assert(is_field<decltype(IO::delay), uint16_t> && is_field<decltype(IO::width), uint16_t> &&
                  is_field<decltype(IO::holdoff), uint16_t> && is_field<decltype(IO::invert), bool> &&
                  is_field<decltype(IO::activate), bool>);
    static_assert(std::is_same_v<std::underlying_type_t<IO::Direction>, uint32_t>);
    static_assert(std::is_same_v<std::underlying_type_t<Timer::Range>, uint16_t>);
    static_assert(is_field<decltype(Timer::delay), uint16_t> && is_field<decltype(Timer::period), uint16_t>);
    static_assert(std::is_same_v<std::underlying_type_t<TriggerResource::Type>, uint8_t>);
    static_assert(is_field<decltype(IRQ_Util::irqIndex), uint8_t> && is_field<decltype(SyncInTrigger::number), uint8_t>);
    static_assert(is_field<decltype(StackBusy::stackIndex), uint16_t>);
    static_assert(is_field<decltype(StackStart::stackIndex), uint8_t> && is_field<decltype(StackStart::delay), uint16_t>);
    // One bitset per output, with one bit for each of the 2^6 = 64 combinations of the six inputs.
    // The strobed flags are likewise one bit per output.
    static_assert(is_field<decltype(LUT::lutContents), std::array<std::bitset<64>, 3>> &&
                  is_field<decltype(LUT::strobedOutputs), std::bitset<3>>);
    // As a std::array the address brings its own equality and lexicographic order, which the
    // comparisons and the std::set of addresses in the tests below depend on.
    static_assert(std::is_same_v<UnitAddress, std::array<unsigned, 3>>);

    EXPECT_EQ(static_cast<int>(IO::Direction::in), 0);
    EXPECT_EQ(static_cast<int>(IO::Direction::out), 1);
    EXPECT_EQ(static_cast<int>(Timer::Range::ns), 0);
    EXPECT_EQ(static_cast<int>(Timer::Range::us), 1);
    EXPECT_EQ(static_cast<int>(Timer::Range::ms), 2);
    EXPECT_EQ(static_cast<int>(Timer::Range::s), 3);
    EXPECT_EQ(static_cast<int>(TriggerResource::Type::IRQ), 0);
    EXPECT_EQ(static_cast<int>(TriggerResource::Type::SoftTrigger), 1);
    EXPECT_EQ(static_cast<int>(TriggerResource::Type::SyncTrigger), 2);
}

// The offsets chain together, so changing one count moves its neighbours. On level 0, 4 + 8
// trigger resources gives 12, two stack busy units lead to 14, and 33 + 6 IRQ inputs gives the 39
// outputs. On level 3, 4 stack starts, 4 master triggers and 8 counters fill the 16 utility units.
TEST(TriggerIOUnits, NamedConstants)
{
    // Several values lie one past a valid range: 64 follows the input combinations 0-63, strobe
    // input 6 follows inputs 0-5, and strobe output 3 follows outputs 0-2.
    const std::vector<std::pair<long, long>> constants = {
        {Timer::MinPeriod, 8},
        {Timer::MaxPeriod, 65535},
        {LUT::InputBits, 6},
        {LUT::OutputBits, 3},
        {LUT::InputCombinations, 64},
        {LUT::InvalidInputCombination, 64},
        {LUT::StrobeGGDefaultWidth, 8},
        {LUT::StrobeGGInput, 6},
        {LUT::StrobeGGOutput, 3},
        {LUT::StrobeGGIOOffset, 50},
        {Counter::InputCount, 2},
        {Level0::TriggerResourceCount, 8},
        {Level0::TriggerResourceOffset, 4},
        {Level0::StackBusyCount, 2},
        {Level0::StackBusyOffset, 12},
        {Level0::SysClockOffset, 14},
        {Level0::DAQStartOffset, 15},
        {static_cast<long>(Level0::UtilityUnitCount), 16},
        {Level0::NIM_IO_Offset, 16},
        {Level0::NIM_to_IRQ_Gap, 3},
        {Level0::IRQ_Inputs_Count, 6},
        {Level0::IRQ_Inputs_Offset, 33},
        {Level0::OutputCount, 39},
        {static_cast<long>(Level1::LUTCount), 7},
        {static_cast<long>(Level2::LUTCount), 3},
        {static_cast<long>(Level3::StackStartCount), 4},
        {static_cast<long>(Level3::MasterTriggersCount), 4},
        {static_cast<long>(Level3::MasterTriggersOffset), 4},
        {static_cast<long>(Level3::CountersCount), 8},
        {static_cast<long>(Level3::CountersOffset), 8},
        {static_cast<long>(Level3::UtilityUnitCount), 16},
        {static_cast<long>(Level3::UnitCount), 33},
        {Level3::NIM_IO_Unit_Offset, 16},
        {Level3::ECL_Unit_Offset, 30},
        {Level3::CounterInputNotConnected, 21},
        {Level3::ExcludedSysclock, 20},
    };
    // The pairs carry no names, so a failure is reported by its position counted from zero:
    // constant #3 is LUT::OutputBits. New entries are best appended, or the later numbers shift.
    for (size_t i = 0; i < constants.size(); ++i)
        EXPECT_EQ(constants[i].first, constants[i].second) << "constant #" << i;
    EXPECT_EQ(UnitNameNotAvailable, "N/A");
}

// A LUT built on its own has empty output names. Names appear only in LUTs that belong to a level,
// which DefaultLutNamesFollowLevelAndIndex checks.
TEST(TriggerIOUnits, DefaultLutHasStrobeWidth8AndNothingElse)
{
    const LUT lut;
    for (const auto &contents: lut.lutContents)
        EXPECT_TRUE(contents.none());
    EXPECT_TRUE(lut.strobedOutputs.none());
    // The strobe width is the one nonzero setting here, and the reason why DefaultSettingsAreZero
    // leaves the strobe units out of its zero check.
    EXPECT_EQ(lut.strobeGG.width, LUT::StrobeGGDefaultWidth);
    EXPECT_EQ(lut.strobeGG.delay, 0);
    EXPECT_EQ(lut.strobeGG.holdoff, 0);
    EXPECT_FALSE(lut.strobeGG.invert);
    EXPECT_EQ(lut.strobeGG.direction, IO::Direction::in);
    EXPECT_FALSE(lut.strobeGG.activate);
    for (size_t k = 0; k < 3; ++k)
    {
        EXPECT_TRUE(lut.defaultOutputNames[k].empty());
        EXPECT_TRUE(lut.outputNames[k].empty());
    }
}

// An address reads as level, unit, subunit. The three blocks cover a fixed source, an input whose
// source is chosen elsewhere, and editing an address in place.
TEST(TriggerIOUnits, UnitConnectionForms)
{
    const UnitConnection fixed(0, 16, 0);
    EXPECT_FALSE(fixed.isDynamic);
    EXPECT_TRUE(fixed.available);
    EXPECT_EQ(fixed.level(), 0u);
    EXPECT_EQ(fixed.unit(), 16u);
    EXPECT_EQ(fixed.subunit(), 0u);

    // A dynamic connection still holds the address {0, 0, 0}, which is also the address of timer0.
    // Code must therefore look at isDynamic before it uses the address.
    const auto dynamic = UnitConnection::makeDynamic();
    EXPECT_TRUE(dynamic.isDynamic);
    EXPECT_TRUE(dynamic.available);
    EXPECT_EQ(dynamic.address, (UnitAddress{0, 0, 0}));

    UnitConnection edited(1, 2, 3);
    // The index operator has to return a reference into the address, otherwise the write would be
    // lost and subunit() would still give 3.
    edited[2] = 1;
    EXPECT_EQ(edited[0], 1u);
    EXPECT_EQ(edited[1], 2u);
    EXPECT_EQ(edited.subunit(), 1u);
}

// Both the default name and the current name start with the same text. They are separate strings,
// so renaming an output leaves its default available.
TEST(TriggerIOLevels, DefaultLutNamesFollowLevelAndIndex)
{
    const TriggerIO io;
    for (size_t i = 0; i < Level1::LUTCount; ++i)
    {
        for (size_t k = 0; k < 3; ++k)
        {
            const auto name = "L1.LUT" + std::to_string(i) + ".OUT" + std::to_string(k);
            EXPECT_EQ(io.l1.luts[i].defaultOutputNames[k], name);
            EXPECT_EQ(io.l1.luts[i].outputNames[k], name);
        }
    }
    for (size_t i = 0; i < Level2::LUTCount; ++i)
    {
        for (size_t k = 0; k < 3; ++k)
        {
            const auto name = "L2.LUT" + std::to_string(i) + ".OUT" + std::to_string(k);
            EXPECT_EQ(io.l2.luts[i].defaultOutputNames[k], name);
            EXPECT_EQ(io.l2.luts[i].outputNames[k], name);
        }
    }
    // A literal for the last LUT and output backs up the loops, which build their expected names
    // by concatenation.
    EXPECT_EQ(io.l1.luts[6].outputNames[2], "L1.LUT6.OUT2");
}

// The connection values are indices into the choice lists of the network tables, not addresses, so
// 0 selects the first entry of a list.
TEST(TriggerIOLevels, DefaultNamesAndConnections)
{
    const TriggerIO io;
    // The expected vector is built from the whole table, so length and order must agree as well as
    // the individual names.
    EXPECT_EQ(io.l0.unitNames, std::vector<std::string>(Level0::DefaultUnitNames.begin(), Level0::DefaultUnitNames.end()));
    EXPECT_EQ(io.l3.unitNames, std::vector<std::string>(Level3::DefaultUnitNames.begin(), Level3::DefaultUnitNames.end()));
    EXPECT_EQ(io.l1.lut2Connections, (std::array<unsigned, 3>{0, 0, 0}));
    for (size_t lut = 0; lut < Level2::LUTCount; ++lut)
    {
        EXPECT_EQ(io.l2.lutConnections[lut], (std::array<unsigned, 3>{0, 0, 0}));
        EXPECT_EQ(io.l2.strobeConnections[lut], 0u);
    }

    // There are 33 connection entries but 34 level-3 names, because name 33 is the text "<not
    // connected>" and belongs to no unit.
    ASSERT_EQ(io.l3.connections.size(), 33u);
    for (size_t unit = 0; unit < io.l3.connections.size(); ++unit)
    {
        // Units 8 to 15 are the counters. Their second input starts at choice 21,
        // CounterInputNotConnected, since 0 would select a real source. The other units have a
        // single choice list, and their second value is 0.
        const bool counter = unit >= 8 && unit < 16;
        EXPECT_EQ(io.l3.connections[unit], (std::vector<unsigned>{0, counter ? 21u : 0u})) << "unit " << unit;
    }
}

// Every unit setting of a default setup is zero or false (the strobe width of level-2 LUTs aside).
TEST(TriggerIOLevels, DefaultSettingsAreZero)
{
    const TriggerIO io;
    // Shared by every plain IO unit in this test. Direction `in` counts as zero because its enum
    // value is 0.
    auto isZero = [](const IO &u)
    {
        return u.delay == 0 && u.width == 0 && u.holdoff == 0 && !u.invert &&
               u.direction == IO::Direction::in && !u.activate;
    };
    for (const auto &t: io.l0.timers)
        EXPECT_TRUE(t.range == Timer::Range::ns && t.delay == 0 && t.period == 0 && !t.softActivate);
    for (const auto &t: io.l0.triggerResources)
        EXPECT_TRUE(t.type == TriggerResource::Type::IRQ && t.irqUtil.irqIndex == 0 && isZero(t.syncTrigger.io) &&
                    t.syncTrigger.number == 0);
    for (const auto &b: io.l0.stackBusy)
        EXPECT_EQ(b.stackIndex, 0);
    // Both NIM arrays fit into one loop because the braced list needs a single element type. The
    // IRQ and ECL units get loops of their own.
    for (const auto *ios: {&io.l0.ioNIM, &io.l3.ioNIM})
        for (const auto &u: *ios)
            EXPECT_TRUE(isZero(u));
    for (const auto &u: io.l0.ioIRQ)
        EXPECT_TRUE(isZero(u));
    for (const auto &u: io.l3.ioECL)
        EXPECT_TRUE(isZero(u));
    for (const auto &s: io.l3.stackStart)
        EXPECT_TRUE(!s.activate && s.stackIndex == 0 && s.delay == 0);
    for (const auto &m: io.l3.masterTriggers)
        EXPECT_FALSE(m.activate);
    for (const auto &c: io.l3.counters)
        EXPECT_TRUE(!c.clearOnLatch && !c.softActivate);
    // This is the exception to the zero rule: level-2 LUTs start with the default strobe width of
    // 8.
    for (const auto &lut: io.l2.luts)
        EXPECT_EQ(lut.strobeGG.width, 8);
}

// The edits go to strings and nested vectors on several levels, the members where shared storage
// would show up as a change in the source.
TEST(TriggerIOLevels, CopiesAreDeep)
{
    const TriggerIO source;
    TriggerIO copy = source;
    copy.l0.unitNames[0] = "my_timer";
    copy.l3.unitNames[33] = "nothing";
    copy.l1.luts[3].outputNames[1] = "coincidence";
    copy.l2.luts[0].defaultOutputNames[0] = "changed";
    // Growing the inner vector from two to three entries tests the nested container itself, not
    // just a value in it. The source must still report two.
    copy.l3.connections[8].push_back(4);

    EXPECT_EQ(source.l0.unitNames[0], "timer0");
    EXPECT_EQ(source.l3.unitNames[33], "<not connected>");
    EXPECT_EQ(source.l1.luts[3].outputNames[1], "L1.LUT3.OUT1");
    EXPECT_EQ(source.l2.luts[0].defaultOutputNames[0], "L2.LUT0.OUT0");
    EXPECT_EQ(source.l3.connections[8].size(), 2u);

    // Assignment is tested apart from copy construction. The copy is changed again afterwards, so
    // "my_timer" can survive only if `assigned` owns its own string.
    TriggerIO assigned;
    assigned = copy;
    copy.l0.unitNames[0] = "again";
    EXPECT_EQ(assigned.l0.unitNames[0], "my_timer");
    // Only the target is read after the move, as the content of the moved-from object is not
    // specified.
    TriggerIO moved = std::move(assigned);
    EXPECT_EQ(moved.l1.luts[3].outputNames[1], "coincidence");
}

// The fixed network.

TEST(TriggerIOTables, Sizes)
{
    EXPECT_EQ(Level0::DefaultUnitNames.size(), 39u);
    EXPECT_EQ(Level3::DefaultUnitNames.size(), 34u);
    EXPECT_EQ(Level1::StaticConnections.size(), 7u);
    // The outer sizes are asserted rather than expected wherever indexing or a detailed check
    // follows, so a wrong table ends the test before it is read out of range.
    ASSERT_EQ(Level1::LUT2DynamicInputChoices.size(), 3u);
    for (const auto &choices: Level1::LUT2DynamicInputChoices)
        EXPECT_EQ(choices.size(), 2u);
    EXPECT_EQ(Level2::StaticConnections.size(), 3u);
    for (const auto &choices: Level2::DynamicInputChoices)
    {
        ASSERT_EQ(choices.lutChoices.size(), 3u);
        for (const auto &list: choices.lutChoices)
            EXPECT_EQ(list.size(), 19u);
        EXPECT_EQ(choices.strobeChoices.size(), 30u);
    }
    ASSERT_EQ(Level3::DynamicInputChoiceLists.size(), 33u);
    for (size_t unit = 0; unit < 33; ++unit)
    {
        // Lists are indexed by unit and then by input. Only the counters have two inputs and so
        // two lists.
        const auto &lists = Level3::DynamicInputChoiceLists[unit];
        const size_t inputs = (unit >= 8 && unit < 16) ? 2 : 1;
        // Units 0-7 have 24 choices, counters 25 and the NIM and ECL outputs 9, which is three
        // level-2 LUTs with three outputs each. For example, unit 30 must have one list of nine.
        const size_t entries = unit < 8 ? 24 : unit < 16 ? 25 : 9;
        ASSERT_EQ(lists.size(), inputs) << "unit " << unit;
        for (const auto &list: lists)
            EXPECT_EQ(list.size(), entries) << "unit " << unit;
    }
}

// Single entries are checked near the places where a list changes from one group of sources to the
// next, since a missing or extra entry shifts everything behind it.
TEST(TriggerIOTables, SpotEntries)
{
    EXPECT_EQ(Level0::DefaultUnitNames[0], "timer0");
    EXPECT_EQ(Level0::DefaultUnitNames[14], "sysclk");
    EXPECT_EQ(Level0::DefaultUnitNames[16], "NIM0");
    // These three names fill the gap between the NIM units, which end at 29, and the IRQ inputs,
    // which begin at 33.
    for (size_t unit = 30; unit <= 32; ++unit)
        EXPECT_EQ(Level0::DefaultUnitNames[unit], "<unused>");
    EXPECT_EQ(Level0::DefaultUnitNames[38], "IRQ6");
    EXPECT_EQ(Level3::DefaultUnitNames[8], "Counter0+Timestamper");
    EXPECT_EQ(Level3::DefaultUnitNames[32], "LVDS2");
    EXPECT_EQ(Level3::DefaultUnitNames[33], "<not connected>");

    EXPECT_EQ(Level1::StaticConnections[0][0].address, (UnitAddress{0, 16, 0}));
    EXPECT_EQ(Level1::StaticConnections[1][5].address, (UnitAddress{0, 25, 0}));
    EXPECT_EQ(Level1::StaticConnections[2][3].address, (UnitAddress{0, 27, 0}));
    EXPECT_EQ(Level1::StaticConnections[4][3].address, (UnitAddress{1, 2, 0}));
    EXPECT_EQ(Level1::StaticConnections[5][0].address, (UnitAddress{0, 33, 0}));
    EXPECT_EQ(Level1::StaticConnections[6][5].address, (UnitAddress{1, 5, 2}));
    EXPECT_EQ(Level1::LUT2DynamicInputChoices[1][1], (UnitAddress{0, 34, 0}));
    EXPECT_EQ(Level1::LUT2DynamicInputChoices[2][0], (UnitAddress{0, 26, 0}));

    EXPECT_EQ(Level2::StaticConnections[2][3].address, (UnitAddress{1, 6, 0}));
    // The subunit follows the input number, so the same choice value means a different LUT output
    // on each input. Entry 14 also depends on the LUT: L2.LUT1 gets L1.LUT3 there, while the other
    // two get L1.LUT4.
    for (unsigned i = 0; i < 3; ++i)
    {
        EXPECT_EQ(Level2::DynamicInputChoices[0].lutChoices[i][14], (UnitAddress{1, 4, i}));
        EXPECT_EQ(Level2::DynamicInputChoices[1].lutChoices[i][14], (UnitAddress{1, 3, i}));
        EXPECT_EQ(Level2::DynamicInputChoices[2].lutChoices[i][14], (UnitAddress{1, 4, i}));
        EXPECT_EQ(Level2::DynamicInputChoices[1].lutChoices[i][15], (UnitAddress{0, 15, 0}));
        EXPECT_EQ(Level2::DynamicInputChoices[2].lutChoices[i][18], (UnitAddress{1, 6, 2}));
    }
    // The strobe list also offers level-2 outputs, three per LUT from index 21: L2.LUT1.OUT2 is at
    // 21 + 3 + 2 = 26. All three LUTs must have identical strobe lists.
    const auto &strobe = Level2::DynamicInputChoices[0].strobeChoices;
    EXPECT_EQ(strobe[14], (UnitAddress{0, 14, 0}));
    EXPECT_EQ(strobe[15], (UnitAddress{1, 3, 0}));
    EXPECT_EQ(strobe[21], (UnitAddress{2, 0, 0}));
    EXPECT_EQ(strobe[26], (UnitAddress{2, 1, 2}));
    EXPECT_EQ(strobe[29], (UnitAddress{1, 6, 2}));
    EXPECT_EQ(Level2::DynamicInputChoices[1].strobeChoices, strobe);
    EXPECT_EQ(Level2::DynamicInputChoices[2].strobeChoices, strobe);

    // The samples are a stack start, the second input of the first counter, and the first ECL
    // unit, one for each list length.
    const auto &listA = Level3::DynamicInputChoiceLists[0][0];
    const auto &listB = Level3::DynamicInputChoiceLists[8][1];
    const auto &listC = Level3::DynamicInputChoiceLists[30][0];
    EXPECT_EQ(listA[13], (UnitAddress{0, 13, 0}));
    EXPECT_EQ(listA[14], (UnitAddress{2, 0, 0}));
    // Index 20 is the system clock in the counter list, but here it holds a placeholder address.
    // The entry keeps its place, so {2, 2, 0} stays at index 21.
    EXPECT_EQ(listA[Level3::ExcludedSysclock], (UnitAddress{3, 34, 0}));
    EXPECT_EQ(listA[21], (UnitAddress{2, 2, 0}));
    EXPECT_EQ(listA[23], (UnitAddress{2, 2, 2}));
    EXPECT_EQ(listB[20], (UnitAddress{0, 14, 0}));
    EXPECT_EQ(listB[Level3::CounterInputNotConnected], (UnitAddress{3, 33, 0}));
    EXPECT_EQ(listB[24], (UnitAddress{2, 2, 2}));
    EXPECT_EQ(listC.front(), (UnitAddress{2, 0, 0}));
    EXPECT_EQ(listC.back(), (UnitAddress{2, 2, 2}));
}

// Exactly inputs 0-2 of L1.LUT2 and of every level-2 LUT are dynamic; a fixed level-1 input comes
// from level 0 or an earlier level-1 LUT, a fixed level-2 input from level 1.
TEST(TriggerIOTables, StaticConnectionsAreWiredForward)
{
    for (unsigned lut = 0; lut < Level1::LUTCount; ++lut)
    {
        for (unsigned input = 0; input < 6; ++input)
        {
            const auto &c = Level1::StaticConnections[lut][input];
            EXPECT_TRUE(c.available);
            EXPECT_EQ(c.isDynamic, lut == 2 && input < 3) << lut << "/" << input;
            // Requiring a lower unit number on the same level rules out feedback loops. L1.LUT4
            // may read {1, 2, 0} because 2 < 4, but no LUT may read itself.
            const bool fromEarlierUnit = c.level() == 0 || (c.level() == 1 && c.unit() < lut);
            EXPECT_TRUE(c.isDynamic || fromEarlierUnit) << lut << "/" << input;
        }
    }
    for (unsigned lut = 0; lut < Level2::LUTCount; ++lut)
    {
        for (unsigned input = 0; input < 6; ++input)
        {
            const auto &c = Level2::StaticConnections[lut][input];
            EXPECT_EQ(c.isDynamic, input < 3);
            // The 0 for inputs 0-2 is just the address that dynamic connections carry by default.
            // Only the 1 for inputs 3-5 describes real wiring.
            EXPECT_EQ(c.level(), input < 3 ? 0u : 1u);
        }
    }
}

// Collects every address that a table of the network refers to.
std::vector<UnitAddress> all_table_addresses()
{
    // Duplicates are kept on purpose of the count: the caller tallies how often the placeholder
    // occurs, which a set would reduce to one. Dynamic inputs are skipped because their {0, 0, 0}
    // is no source.
    std::vector<UnitAddress> result;
    auto add = [&](const std::vector<UnitAddress> &list) { result.insert(result.end(), list.begin(), list.end()); };
    for (const auto &lut: Level1::StaticConnections)
        for (const auto &c: lut)
            if (!c.isDynamic)
                result.push_back(c.address);
    for (const auto &lut: Level2::StaticConnections)
        for (const auto &c: lut)
            if (!c.isDynamic)
                result.push_back(c.address);
    for (const auto &list: Level1::LUT2DynamicInputChoices)
        add(list);
    for (const auto &choices: Level2::DynamicInputChoices)
    {
        for (const auto &list: choices.lutChoices)
            add(list);
        add(choices.strobeChoices);
    }
    for (const auto &unit: Level3::DynamicInputChoiceLists)
        for (const auto &list: unit)
            add(list);
    return result;
}

// Every source address names a unit or output that has a default name, except the one placeholder;
// no choice list holds a source twice.
TEST(TriggerIOTables, EverySourceNamesAnExistingUnit)
{
    const TriggerIO io;
    // Unit 34 is one past the last level-3 name, index 33, so a lookup finds nothing for it.
    const UnitAddress placeholder = {3, 34, 0};
    size_t placeholders = 0;
    for (const auto &address: all_table_addresses())
    {
        // The placeholder must be skipped before the name check, which would otherwise fail on its
        // empty name.
        if (address == placeholder)
        {
            ++placeholders;
            continue;
        }
        const auto name = lookup_default_name(io, address);
        EXPECT_FALSE(name.empty()) << address[0] << "," << address[1] << "," << address[2];
        EXPECT_NE(name, "<unused>") << address[0] << "," << address[1] << "," << address[2];
        EXPECT_NE(name, UnitNameNotAvailable);
    }
    // Units 0 to 7 have one list each with one placeholder, which makes eight. The count keeps the
    // exception from spreading unnoticed to other entries.
    EXPECT_EQ(placeholders, 8u) << "value 20 of the stack start and master trigger lists";
    EXPECT_TRUE(lookup_default_name(io, placeholder).empty());

    for (const auto &unit: Level3::DynamicInputChoiceLists)
    {
        // A set drops repeated addresses, so equal sizes mean that each source has exactly one
        // choice value in that list.
        for (const auto &list: unit)
            EXPECT_EQ(std::set<UnitAddress>(list.begin(), list.end()).size(), list.size());
    }
}

// UnitNameNotAvailable can serve as a marker only as long as no default name has the same text.
TEST(TriggerIOTables, NoDefaultNameIsNotAvailable)
{
    for (const auto &name: Level0::DefaultUnitNames)
        EXPECT_NE(name, UnitNameNotAvailable);
    for (const auto &name: Level3::DefaultUnitNames)
        EXPECT_NE(name, UnitNameNotAvailable);
}

} // namespace
