// Tests of the trigger I/O queries: names, connection values and sources, choice lists, timer ranges, the unit walk.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>

#include "tarvolk/vexl/trigger_io_queries.h"

using namespace tarvolk::vexl::trigger_io;

namespace
{

// A setup with a few connections and names changed from the defaults.
TriggerIO edited_setup()
{
    TriggerIO io;
    // The default name at this place is NIM9. lookup_name must show the edit while
    // lookup_default_name still gives NIM9, which separates the two queries in the {0, 25, 0} row.
    io.l0.unitNames[25] = "veto";
    // Each number is an index into the choice list of its own input, so equal values can mean
    // different sources: value 1 gives {0, 33, 0} on input 0 but {0, 35, 0} on input 2.
    io.l1.lut2Connections = {1, 0, 1};
    // Picks three places in a list of 19 choices: 3 is the level-0 unit {0, 3, 0}, 14 is {1, 4,
    // 1}, and 18, the last valid index, is {1, 6, 2}.
    io.l2.lutConnections[0] = {3, 14, 18};
    // Lies past the 30 strobe choices. Level 2 answers such a value with the address None, while
    // level 3 throws for the same value 40 on unit 4.
    io.l2.strobeConnections[1] = 40;
    io.l2.luts[1].outputNames[1] = "coinc";
    io.l3.connections[4] = {40, 0};
    // Clears both inputs, so the latch of unit 9 reads 0 and resolves to {0, 0, 0}. Unit 8 is left
    // alone and shows the default latch value 21 for comparison.
    io.l3.connections[9] = {};
    // 8 is the last valid index of the nine choices for this unit and selects {2, 2, 2}.
    io.l3.connections[16] = {8, 0};
    return io;
}

struct QueryCase
{
    // Level, unit and a third number that the name queries take as an output and the connection
    // queries as an input. {2, 0, 3} therefore has no name, as these LUTs have three named
    // outputs, yet it has the source {1, 3, 0}.
    UnitAddress address;
    const char *name;        // lookup_name
    const char *defaultName; // lookup_default_name
    unsigned value;          // get_connection_value
    std::optional<UnitAddress> source; // get_connection_unit_address; empty: throws std::out_of_range
    // Zero both for addresses without inputs and for fixed inputs, which have a source but nothing
    // to choose from, such as {2, 0, 3}.
    size_t choices;          // size of get_connection_possibilities
};

void PrintTo(const QueryCase &c, std::ostream *os)
{
    *os << "(" << c.address[0] << ", " << c.address[1] << ", " << c.address[2] << ")";
}

// This is also the address of timer0, so a comparison cannot tell "no source" from "timer0". The
// table writes None for the first meaning and spells out UnitAddress{0, 0, 0} where a list entry
// with that address is selected.
constexpr UnitAddress None = {0, 0, 0};

// The instantiation below runs as the suite Table/Queries, so the plain TEST(Queries, ...) cases
// can share the name without mixing two fixture classes in one suite.
class Queries: public testing::TestWithParam<QueryCase>
{
};

TEST_P(Queries, AnswerForAddress)
{
    const auto &c = GetParam();
    const auto io = edited_setup();
    EXPECT_EQ(lookup_name(io, c.address), c.name);
    EXPECT_EQ(lookup_default_name(io, c.address), c.defaultName);
    EXPECT_EQ(get_connection_value(io, c.address), c.value);
    if (c.source)
    {
        EXPECT_EQ(get_connection_unit_address(io, c.address), *c.source);
    }
    else
    {
        // A try block is used instead of EXPECT_THROW because the message is compared too. Callers
        // see exactly this text, so an exception from a container's own range check passes only if
        // its library words it the same way.
        try
        {
            get_connection_unit_address(io, c.address);
            // Records the failure without leaving the test, so the choice list below is still
            // checked.
            ADD_FAILURE() << "no exception";
        }
        catch (const std::out_of_range &e)
        {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
    // Takes no setup: the choices depend on the address alone, not on the value that is currently
    // selected.
    EXPECT_EQ(get_connection_possibilities(c.address).size(), c.choices);
}

// Rows pair a normal address with its neighbours just outside the valid range. {0, 2, 0} gives the
// value and source of {1, 2, 0}, but its own name and no choices. An unknown address gives an
// empty name and value 0 on every level, while its source is None on levels 0 to 2 and an
// exception on level 3.
INSTANTIATE_TEST_SUITE_P(Table, Queries, testing::Values(
    // Level 0: names only; unit 2 is answered like the level-1 LUT2 inputs.
    QueryCase{{0, 0, 0}, "timer0", "timer0", 0, None, 0},
    QueryCase{{0, 2, 0}, "timer2", "timer2", 1, UnitAddress{0, 33, 0}, 0},
    QueryCase{{0, 25, 0}, "veto", "NIM9", 0, None, 0},
    QueryCase{{0, 31, 0}, "<unused>", "<unused>", 0, None, 0},
    QueryCase{{0, 38, 0}, "IRQ6", "IRQ6", 0, None, 0},
    QueryCase{{0, 39, 0}, "", "", 0, None, 0},
    // Level 1: only the three inputs of LUT2 are chosen.
    QueryCase{{1, 0, 0}, "L1.LUT0.OUT0", "L1.LUT0.OUT0", 0, None, 0},
    QueryCase{{1, 2, 0}, "L1.LUT2.OUT0", "L1.LUT2.OUT0", 1, UnitAddress{0, 33, 0}, 2},
    QueryCase{{1, 2, 1}, "L1.LUT2.OUT1", "L1.LUT2.OUT1", 0, UnitAddress{0, 25, 0}, 2},
    QueryCase{{1, 2, 2}, "L1.LUT2.OUT2", "L1.LUT2.OUT2", 1, UnitAddress{0, 35, 0}, 2},
    QueryCase{{1, 2, 3}, "", "", 0, None, 0},
    QueryCase{{1, 3, 2}, "L1.LUT3.OUT2", "L1.LUT3.OUT2", 0, None, 0},
    QueryCase{{1, 7, 0}, "", "", 0, None, 0},
    // Level 2: dynamic inputs 0-2, fixed inputs 3-5, strobe input 6.
    QueryCase{{2, 0, 0}, "L2.LUT0.OUT0", "L2.LUT0.OUT0", 3, UnitAddress{0, 3, 0}, 19},
    QueryCase{{2, 0, 1}, "L2.LUT0.OUT1", "L2.LUT0.OUT1", 14, UnitAddress{1, 4, 1}, 19},
    QueryCase{{2, 0, 2}, "L2.LUT0.OUT2", "L2.LUT0.OUT2", 18, UnitAddress{1, 6, 2}, 19},
    QueryCase{{2, 0, 3}, "", "", 0, UnitAddress{1, 3, 0}, 0},
    QueryCase{{2, 1, 1}, "coinc", "L2.LUT1.OUT1", 0, UnitAddress{0, 0, 0}, 19},
    QueryCase{{2, 1, 4}, "", "", 0, UnitAddress{1, 4, 1}, 0},
    QueryCase{{2, 1, 6}, "", "", 40, None, 30},
    QueryCase{{2, 2, 5}, "", "", 0, UnitAddress{1, 6, 2}, 0},
    QueryCase{{2, 2, 6}, "", "", 0, UnitAddress{0, 0, 0}, 30},
    QueryCase{{2, 0, 7}, "", "", 0, None, 0},
    QueryCase{{2, 3, 0}, "", "", 0, None, 0},
    // Level 3: a value beyond its list, or an input or unit that does not exist, throws.
    QueryCase{{3, 0, 0}, "StackStart0", "StackStart0", 0, UnitAddress{0, 0, 0}, 24},
    QueryCase{{3, 0, 1}, "StackStart0", "StackStart0", 0, std::nullopt, 0},
    QueryCase{{3, 4, 0}, "MasterTrigger0", "MasterTrigger0", 40, std::nullopt, 24},
    QueryCase{{3, 8, 0}, "Counter0+Timestamper", "Counter0+Timestamper", 0, UnitAddress{0, 0, 0}, 25},
    QueryCase{{3, 8, 1}, "Counter0+Timestamper", "Counter0+Timestamper", 21, UnitAddress{3, 33, 0}, 25},
    QueryCase{{3, 9, 1}, "Counter1", "Counter1", 0, UnitAddress{0, 0, 0}, 25},
    QueryCase{{3, 16, 0}, "NIM0", "NIM0", 8, UnitAddress{2, 2, 2}, 9},
    QueryCase{{3, 32, 0}, "LVDS2", "LVDS2", 0, UnitAddress{2, 0, 0}, 9},
    QueryCase{{3, 33, 0}, "<not connected>", "<not connected>", 0, std::nullopt, 0},
    QueryCase{{3, 34, 0}, "", "", 0, std::nullopt, 0},
    QueryCase{{4, 0, 0}, "", "", 0, None, 0}));

TEST(Queries, ChoiceListsAreCopiesOfTheTables)
{
    EXPECT_EQ(get_connection_possibilities({1, 2, 1}), Level1::LUT2DynamicInputChoices[1]);
    EXPECT_EQ(get_connection_possibilities({2, 1, 2}), Level2::DynamicInputChoices[1].lutChoices[2]);
    EXPECT_EQ(get_connection_possibilities({2, 2, 6}), Level2::DynamicInputChoices[2].strobeChoices);
    EXPECT_EQ(get_connection_possibilities({3, 12, 1}), Level3::DynamicInputChoiceLists[12][1]);
}

// The source selected by a default setup's counter latch is the not-connected pseudo unit.
TEST(Queries, DefaultCounterLatchIsNotConnected)
{
    const TriggerIO io;
    const UnitAddress latch = {3, 8, 1};
    // The table shows this value as 21. It lies inside the list of 25 choices, so the pseudo unit
    // is an ordinary entry there and resolves to {3, 33, 0} without throwing.
    EXPECT_EQ(get_connection_value(io, latch), Level3::CounterInputNotConnected);
    const auto source = get_connection_unit_address(io, latch);
    EXPECT_EQ(lookup_name(io, source), "<not connected>");
}

TEST(ResetNames, RestoresEveryNameAndListLength)
{
    TriggerIO io;
    io.l0.unitNames[0] = "my_timer";
    io.l2.luts[1].outputNames[1] = "coinc";
    io.l3.unitNames[33] = "nothing";
    // Shortening one list and emptying the other shows that a reset must replace the whole list.
    // Overwriting the entries that are still present would leave 5 and 0 names.
    io.l0.unitNames.resize(5);
    io.l3.unitNames.clear();
    // Changes the default, not the name in use. Finding this text in outputNames after the reset
    // shows that it was copied from this LUT and not from a freshly built setup.
    io.l1.luts[4].defaultOutputNames[0] = "own default";

    reset_names(io);
    const TriggerIO defaults;
    EXPECT_EQ(lookup_name(io, {0, 0, 0}), "timer0");
    EXPECT_EQ(lookup_name(io, {2, 1, 1}), "L2.LUT1.OUT1");
    EXPECT_EQ(io.l0.unitNames, defaults.l0.unitNames);
    EXPECT_EQ(io.l3.unitNames, defaults.l3.unitNames);
    EXPECT_EQ(io.l1.luts[4].outputNames[0], "own default") << "each LUT's own default names are used";
}

TEST(TimerRange, FromText)
{
    // ASCII case does not matter, but the whole text must match, so "sec" and " s" fall back to ns
    // like the empty text. The micro sign is known in its two-byte UTF-8 form C2 B5; the single
    // byte B5 is not and gives ns.
    const std::vector<std::pair<std::string, Timer::Range>> cases = {
        {"ns", Timer::Range::ns}, {"NS", Timer::Range::ns},   {"us", Timer::Range::us},
        {"US", Timer::Range::us}, {"Us", Timer::Range::us},   {"\xC2\xB5s", Timer::Range::us},
        {"ms", Timer::Range::ms}, {"mS", Timer::Range::ms},   {"s", Timer::Range::s},
        {"S", Timer::Range::s},   {"sec", Timer::Range::ns},  {"", Timer::Range::ns},
        {" s", Timer::Range::ns}, {"\xC2\xB5S", Timer::Range::us}, {"\xB5s", Timer::Range::ns},
    };
    for (const auto &[text, range]: cases)
        EXPECT_EQ(timer_range_from_string(text), range) << '"' << text << '"';
}

// Records every call with the slot it arrived on (the order of the visitor's operations).
class RecordingVisitor: public IUnitVisitor
{
public:
    struct Call
    {
        int slot;
        // Held by value. The walk changes and reuses one address object, so a stored reference
        // would show the last unit in every record.
        UnitAddress address;
        bool operator==(const Call &o) const { return slot == o.slot && address == o.address; }
    };
    std::vector<Call> calls;
    // Pointers are kept for counting distinct objects and are not dereferenced, so they may
    // outlive the walk.
    std::set<const UnitAddress *> addressObjects;

    void visit(const SyncInTrigger &, const UnitAddress &a) override { record(0, a); }
    void visit(const TriggerResource &, const UnitAddress &a) override { record(1, a); }
    void visit(const Counter &, const UnitAddress &a) override { record(2, a); }
    void visit(const MasterTrigger &, const UnitAddress &a) override { record(3, a); }
    void visit(const StackStart &, const UnitAddress &a) override { record(4, a); }
    void visit(const LUT &, const UnitAddress &a) override { record(5, a); }
    void visit(const StackBusy &, const UnitAddress &a) override { record(6, a); }
    void visit(const IO &, const UnitAddress &a) override { record(7, a); }
    void visit(const Timer &, const UnitAddress &a) override { record(8, a); }

private:
    void record(int slot, const UnitAddress &a)
    {
        calls.push_back({slot, a});
        addressObjects.insert(&a);
    }
};

void PrintTo(const RecordingVisitor::Call &c, std::ostream *os)
{
    *os << "slot " << c.slot << " (" << c.address[0] << ", " << c.address[1] << ", " << c.address[2] << ")";
}

TEST(Visit, SeventySevenCallsInUnitOrder)
{
    struct Step
    {
        unsigned level, first, count;
        int slot;
    };
    // Each step is a run of consecutive units that share one overload. The counts add up to 34 + 7
    // + 3 + 33 = 77 for levels 0 to 3. Units 14, 15 and 30 to 32 of level 0 are skipped by the
    // walk.
    const Step steps[] = {
        {0, 0, 4, 8},   {0, 4, 8, 1},  {0, 12, 2, 6}, {0, 16, 14, 7}, {0, 33, 6, 7},  {1, 0, 7, 5},
        {2, 0, 3, 5},   {3, 0, 4, 4},  {3, 4, 4, 3},  {3, 8, 8, 2},   {3, 16, 14, 7}, {3, 30, 3, 7},
    };
    std::vector<RecordingVisitor::Call> expected;
    for (const auto &s: steps)
        for (unsigned unit = s.first; unit < s.first + s.count; ++unit)
            expected.push_back({s.slot, {s.level, unit, 0}});

    RecordingVisitor visitor;
    visit(TriggerIO(), visitor);
    // Must be an ASSERT, since front() and back() below are undefined on an empty list.
    ASSERT_EQ(visitor.calls.size(), 77u);
    EXPECT_EQ(visitor.calls, expected);
    EXPECT_EQ(visitor.calls.front(), (RecordingVisitor::Call{8, {0, 0, 0}}));
    EXPECT_EQ(visitor.calls.back(), (RecordingVisitor::Call{7, {3, 32, 0}}));
    EXPECT_EQ(visitor.addressObjects.size(), 1u) << "one address object is reused for every call";
}

// The walk hands out the setup's own units, so a visitor sees their settings.
class TimerPeriods: public IUnitVisitor
{
public:
    std::vector<uint16_t> periods;
    // Points into the visited setup, so it is valid only as long as that setup lives.
    const LUT *firstLut = nullptr;

    void visit(const SyncInTrigger &, const UnitAddress &) override {}
    void visit(const TriggerResource &, const UnitAddress &) override {}
    void visit(const Counter &, const UnitAddress &) override {}
    void visit(const MasterTrigger &, const UnitAddress &) override {}
    void visit(const StackStart &, const UnitAddress &) override {}
    void visit(const LUT &lut, const UnitAddress &) override
    {
        // Later LUTs are ignored, which leaves the first one of level 1, the level that is walked
        // before level 2.
        if (!firstLut)
            firstLut = &lut;
    }
    void visit(const StackBusy &, const UnitAddress &) override {}
    void visit(const IO &, const UnitAddress &) override {}
    void visit(const Timer &timer, const UnitAddress &) override { periods.push_back(timer.period); }
};

TEST(Visit, PassesTheSetupsUnits)
{
    TriggerIO io;
    // Four different periods show the order of the timers as well as their values.
    for (uint16_t i = 0; i < 4; ++i)
        io.l0.timers[i].period = static_cast<uint16_t>(100 + i);
    TimerPeriods visitor;
    visit(io, visitor);
    EXPECT_EQ(visitor.periods, (std::vector<uint16_t>{100, 101, 102, 103}));
    // Comparing addresses and not contents proves that the walk passes references to the caller's
    // units; a copy with equal settings would fail.
    EXPECT_EQ(visitor.firstLut, &io.l1.luts[0]);
}

} // namespace
