// Tests of trigger I/O register writes: the recurring writes, unit blocks and the writes of every unit kind.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "tarvolk/vexl/trigger_io_registers.h"
#include "write_helpers.h"

using namespace tarvolk::vexl::trigger_io;
using trigger_io_test::Write;
using trigger_io_test::writes_of;

namespace
{

struct HelperCase
{
    const char *name;
    // A block part is either a register write or a plain comment string; the helpers in this table
    // must all return the former.
    BlockPart part;
    // Address, value, comment and number format options, in this order.
    Write expected;
};

void PrintTo(const HelperCase &c, std::ostream *os) { *os << c.name; }

class RecurringWrites: public testing::TestWithParam<HelperCase>
{
};

TEST_P(RecurringWrites, AddressValueOptionsComment)
{
    const auto &c = GetParam();
    // Stops the test before std::get, which would throw on a part that holds a string.
    ASSERT_TRUE(std::holds_alternative<RegisterWrite>(c.part));
    EXPECT_EQ(trigger_io_test::to_write(std::get<RegisterWrite>(c.part)), c.expected);
}

// A selection writes level and unit to 0x0200 as level * 256 | unit: level 3 and unit 32 give
// 0x0320. The parts are ORed, not added, so unit 300 (0x012C) on level 3 gives 0x032C and not
// 0x042C. Unit registers start at 0x0300 and the sum wraps at 16 bits, so offset 0xFD00 ends at 0.
// Connections start at 0x0380 with two bytes per input, so offset 4 belongs to input2. Without a
// source name the comment is generic, or empty for the strobe.
INSTANTIATE_TEST_SUITE_P(Table, RecurringWrites, testing::Values(
    HelperCase{"select", select_unit(3, 32, ""), {0x0200, 0x0320, "select L3.Unit32", 1}},
    HelperCase{"select_named", select_unit(0, 5, "timer"), {0x0200, 0x0005, "select L0.Unit5timer", 1}},
    HelperCase{"select_default_name", select_unit(2, 1), {0x0200, 0x0201, "select L2.Unit1", 1}},
    // A unit above 255 runs into the level byte.
    HelperCase{"select_unit_overflow", select_unit(3, 300, ""), {0x0200, 0x032C, "select L3.Unit300", 1}},
    HelperCase{"unit_reg", write_unit_reg(0x0E, 1, "clear on latch", 0), {0x030E, 1, "clear on latch", 0}},
    HelperCase{"unit_reg_options", write_unit_reg(0x20, 5, "mask", RegisterWrite::Opt_BinValue), {0x0320, 5, "mask", 2}},
    HelperCase{"unit_reg_wraps", write_unit_reg(0xFD00, 7, "", 0), {0x0000, 7, "", 0}},
    HelperCase{"connection_unnamed", write_connection(2, 21, ""), {0x0382, 21, "input1 connection choice", 0}},
    HelperCase{"connection_named", write_connection(4, 9, "X"), {0x0384, 9, "connect input2 to 'X'", 0}},
    HelperCase{"connection_input0", write_connection(0, 3, "NIM0"), {0x0380, 3, "connect input0 to 'NIM0'", 0}},
    HelperCase{"strobe_unnamed", write_strobe_connection(6, 9, ""), {0x0386, 9, "", 0}},
    HelperCase{"strobe_named", write_strobe_connection(6, 21, "L2.LUT0.OUT0"),
               {0x0386, 21, "connect strobe_input to 'L2.LUT0.OUT0'", 0}}));

TEST(RegisterWrite, Constructors)
{
    const RegisterWrite plain;
    EXPECT_TRUE(plain.comment.empty());
    EXPECT_EQ(plain.options, 0u);
    // The third argument is the options value here, and the comment stays empty. With four
    // arguments the comment comes before the options.
    const RegisterWrite noComment(0x0302, 4, RegisterWrite::Opt_HexValue);
    EXPECT_EQ(trigger_io_test::to_write(noComment), (Write{0x0302, 4, "", 1}));
    const RegisterWrite full(0x0304, 5, "delay", 0);
    EXPECT_EQ(trigger_io_test::to_write(full), (Write{0x0304, 5, "delay", 0}));
    EXPECT_EQ(RegisterWrite::Opt_HexValue, 1u);
    EXPECT_EQ(RegisterWrite::Opt_BinValue, 2u);
}

TEST(UnitBlock, AppendKeepsOrder)
{
    UnitBlock block;
    block.name = "timer0";
    // Appending an empty list must be harmless both on an empty block and, further down, on a
    // filled one.
    block += std::vector<BlockPart>{};
    EXPECT_TRUE(block.parts.empty());
    block += select_unit(0, 0);
    block += std::vector<BlockPart>{std::string("note"), write_unit_reg(2, 1, "range", 0)};
    // The length is asserted first because the checks below index the parts directly.
    ASSERT_EQ(block.parts.size(), 3u);
    EXPECT_EQ(std::get<RegisterWrite>(block.parts[0]).address, 0x0200);
    EXPECT_EQ(std::get<std::string>(block.parts[1]), "note");
    EXPECT_EQ(std::get<RegisterWrite>(block.parts[2]).address, 0x0302);
    block += std::vector<BlockPart>{};
    EXPECT_EQ(block.parts.size(), 3u);
}

// The prefix of each record tells which overload was called, and the rest tells which part it was
// called with.
class Recorder: public IScriptPartVisitor
{
public:
    std::vector<std::string> calls;
    void visit(const UnitBlock &block) override { calls.push_back("block " + block.name); }
    void visit(const std::string &comment) override { calls.push_back("comment " + comment); }
    void visit(const RegisterWrite &write) override { calls.push_back("write " + write.comment); }
};

TEST(VisitParts, CallsTheMatchingOperationInOrder)
{
    UnitBlock block;
    block.name = "L1.LUT0";
    // One part of each kind, in an order that differs from the order of the overloads, so the
    // result must follow the list.
    const std::vector<ScriptPart> parts = {std::string("Level1"), block, RegisterWrite(0x0300, 1, "loose", 0)};
    Recorder recorder;
    visit_parts(parts, recorder);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"comment Level1", "block L1.LUT0", "write loose"}));
}

// Conversion that fails, leaving a variant without a value.
struct FailingWrite
{
    // Throws in the middle of emplace, when the variant has already given up its old value. This
    // is a way to get a variant that holds nothing.
    operator RegisterWrite() const { throw std::runtime_error("no write"); }
};

TEST(VisitParts, ValuelessPartThrows)
{
    std::vector<ScriptPart> parts(1, std::string("comment"));
    EXPECT_THROW(parts[0].emplace<RegisterWrite>(FailingWrite{}), std::runtime_error);
    // A standard library may build the new value aside and keep the old one when that throws. The
    // state under test cannot be reached there, so the test is skipped instead of failed.
    if (!parts[0].valueless_by_exception())
        GTEST_SKIP() << "this standard library never leaves the variant valueless";
    Recorder recorder;
    EXPECT_THROW(visit_parts(parts, recorder), std::bad_variant_access);
}

// LUT RAM packing.

LUT lut_with(std::initializer_list<std::pair<unsigned, unsigned>> outputAndCombination)
{
    LUT lut;
    // The first number picks the output's bit set, the second the input combination in it that
    // gives a 1. Combinations not listed stay 0.
    for (const auto &[output, combination]: outputAndCombination)
        lut.lutContents[output].set(combination);
    return lut;
}

// A 16-bit word holds four combinations with four bits each, and the output number is the bit
// within the group. So word = combination / 4 and bit = 4 * (combination % 4) + output. Output 2
// at 63 goes to word 15, bit 4 * 3 + 2 = 14, which is 0x4000.
TEST(LutRam, CellPacking)
{
    const struct
    {
        const char *name;
        LUT lut;
        std::vector<std::pair<size_t, uint16_t>> words; // nonzero words
    } cases[] = {
        {"out0 at 0", lut_with({{0, 0}}), {{0, 0x0001}}},
        {"out2 at 63", lut_with({{2, 63}}), {{15, 0x4000}}},
        {"out1 at 5", lut_with({{1, 5}}), {{1, 0x0020}}},
        {"out0 and out1 at 3", lut_with({{0, 3}, {1, 3}}), {{0, 0x3000}}},
        {"out2 at 6, out0 at 40", lut_with({{2, 6}, {0, 40}}), {{1, 0x0400}, {10, 0x0001}}},
        {"empty", LUT(), {}},
    };
    for (const auto &c: cases)
    {
        // Starts with all words zero, so the comparison also proves that no bit was set outside
        // the listed words.
        LUTRam expected = {};
        for (const auto &[index, word]: c.words)
            expected[index] = word;
        EXPECT_EQ(make_lut_ram(c.lut), expected) << c.name;
    }

    LUT full;
    for (auto &contents: full.lutContents)
        contents.set();
    LUTRam sevens;
    // There are three outputs, so the top bit of each group of four stays clear even in a full
    // table: 0111 four times is 0x7777.
    sevens.fill(0x7777);
    EXPECT_EQ(make_lut_ram(full), sevens);
}

TEST(LutRam, SixteenHexWritesWithCellComments)
{
    LUTRam ram;
    // A different value in each word, so swapped or repeated words would be noticed.
    for (uint16_t i = 0; i < 16; ++i)
        ram[i] = static_cast<uint16_t>(0x1000 + i);
    std::vector<Write> expected;
    for (unsigned i = 0; i < 16; ++i)
    {
        // Word i goes to address 0x0300 + 2 * i and covers combinations 4 * i to 4 * i + 3. For i
        // = 15 that is 0x031E and "cells 60-63".
        expected.push_back({static_cast<uint16_t>(0x0300 + 2 * i), static_cast<uint16_t>(0x1000 + i),
                            "cells " + std::to_string(4 * i) + "-" + std::to_string(4 * i + 3), 1});
    }
    EXPECT_EQ(writes_of(write_lut_ram(ram)), expected);
    // These three lines check the expectation itself against literal values, so an error in the
    // formulas above cannot go unnoticed.
    EXPECT_EQ(expected.front().comment, "cells 0-3");
    EXPECT_EQ(expected.back().comment, "cells 60-63");
    EXPECT_EQ(expected.back().address, 0x031E);

    const auto lut = lut_with({{1, 5}});
    // Ties the two layers together: writing a LUT is the same as packing it and then writing the
    // packed words.
    EXPECT_EQ(writes_of(write_lut(lut)), writes_of(write_lut_ram(make_lut_ram(lut))));
}

// The writes of each unit kind.

IO sample_io()
{
    // Three different times and all flags set, so a mixed-up register or a flag that is not passed
    // on changes the expected writes.
    IO io;
    io.delay = 10;
    io.width = 20;
    io.holdoff = 30;
    io.invert = true;
    io.direction = IO::Direction::out;
    io.activate = true;
    return io;
}

const Write IODelay = {0x0300, 10, "delay [ns]"};
const Write IOWidth = {0x0302, 20, "width [ns]"};
const Write IOHoldoff = {0x0304, 30, "holdoff [ns]"};
const Write IOInvert = {0x0306, 1, "invert (start on trailing edge of input)"};
// Written only when bit 0 of the flags argument is set; the output activate write depends on bit
// 1. With flags 0 just the first four registers are written.
const Write IODirection = {0x030A, 1, "direction (0:in, 1:out)"};
const Write IOActivate = {0x0310, 1, "output activate"};

struct UnitCase
{
    const char *name;
    // Wrapping the call in a function lets units of different types share one table and delays the
    // generation until the test body runs.
    std::function<std::vector<BlockPart>()> generate;
    std::vector<Write> expected;
};

void PrintTo(const UnitCase &c, std::ostream *os) { *os << c.name; }

class UnitWrites: public testing::TestWithParam<UnitCase>
{
};

TEST_P(UnitWrites, InOrder)
{
    EXPECT_EQ(writes_of(GetParam().generate()), GetParam().expected);
}

Timer sample_timer()
{
    Timer t;
    t.range = Timer::Range::us;
    t.delay = 0;
    t.period = 1000;
    // Set although the expected timer writes have no entry for it, which shows that this flag
    // produces no register write.
    t.softActivate = true;
    return t;
}

TriggerResource sync_resource()
{
    TriggerResource r;
    r.type = TriggerResource::Type::SyncTrigger;
    // Set in addition to the sync trigger fields, to show that the IRQ index is written even when
    // the type is SyncTrigger.
    r.irqUtil.irqIndex = 3;
    r.syncTrigger.io = sample_io();
    r.syncTrigger.number = 2;
    return r;
}

// An IO offset is added to each register address: with 50 (0x32) the delay moves from 0x0300 to
// 0x0332. In a trigger resource the IO registers are moved by 6, so the delay is at 0x0306, and
// direction and activate are left out. All seven resource registers are written for either type
// shown, with the type first.
INSTANTIATE_TEST_SUITE_P(Table, UnitWrites, testing::Values(
    UnitCase{"timer", [] { return generate(sample_timer(), 0); },
             {{0x0302, 1, "range (0:ns, 1:us, 2:ms, 3:s)"}, {0x0304, 0, "delay [ns]"},
              {0x0306, 1000, "period [in range units]"}}},
    UnitCase{"io_flags0", [] { return generate(sample_io(), 0, 0); }, {IODelay, IOWidth, IOHoldoff, IOInvert}},
    UnitCase{"io_flags1", [] { return generate(sample_io(), 1, 0); },
             {IODelay, IOWidth, IOHoldoff, IOInvert, IODirection}},
    UnitCase{"io_flags2", [] { return generate(sample_io(), 2, 0); },
             {IODelay, IOWidth, IOHoldoff, IOInvert, IOActivate}},
    UnitCase{"io_flags3", [] { return generate(sample_io(), 3, 0); },
             {IODelay, IOWidth, IOHoldoff, IOInvert, IODirection, IOActivate}},
    UnitCase{"io_offset50", [] { return generate(sample_io(), 0, LUT::StrobeGGIOOffset); },
             {{0x0332, 10, "delay [ns]"}, {0x0334, 20, "width [ns]"}, {0x0336, 30, "holdoff [ns]"},
              {0x0338, 1, "invert (start on trailing edge of input)"}}},
    UnitCase{"trigger_resource_sync", [] { return generate(sync_resource(), 0); },
             {{0x0380, 2, "type: 0=IRQ, 1=SoftTrigger, 2=SyncTrigger"},
              {0x0300, 3, "IRQ: zero-based index: 0=IRQ1, .., 6=IRQ7"},
              {0x0306, 10, "SyncTrigger: delay [ns]"},
              {0x0308, 20, "SyncTrigger: width [ns]"},
              {0x030A, 30, "SyncTrigger: holdoff [ns]"},
              {0x030C, 1, "SyncTrigger: invert (start on trailing edge of input)"},
              {0x0382, 2, "SyncTrigger number (0..3)"}}},
    UnitCase{"trigger_resource_irq", [] { return generate(TriggerResource(), 0); },
             {{0x0380, 0, "type: 0=IRQ, 1=SoftTrigger, 2=SyncTrigger"},
              {0x0300, 0, "IRQ: zero-based index: 0=IRQ1, .., 6=IRQ7"},
              {0x0306, 0, "SyncTrigger: delay [ns]"},
              {0x0308, 0, "SyncTrigger: width [ns]"},
              {0x030A, 0, "SyncTrigger: holdoff [ns]"},
              {0x030C, 0, "SyncTrigger: invert (start on trailing edge of input)"},
              {0x0382, 0, "SyncTrigger number (0..3)"}}},
    UnitCase{"stack_busy", [] { return generate(StackBusy{5}, 0); }, {{0x0300, 5, "stack_index"}}},
    UnitCase{"stack_start", [] { return generate(StackStart{true, 3, 100}, 0); },
             {{0x0300, 1, "activate"}, {0x0302, 3, "stack index"}, {0x0304, 100, "delay [ns]"}}},
    UnitCase{"master_trigger", [] { return generate(MasterTrigger{true}, 0); }, {{0x0300, 1, "activate"}}},
    UnitCase{"counter", [] { return generate(Counter{true, true}, 0); }, {{0x030E, 1, "clear on latch"}}}));

TEST(UnitWrites, IntArgumentIsIgnored)
{
    EXPECT_EQ(writes_of(generate(sample_timer(), 7)), writes_of(generate(sample_timer(), 0)));
    // A negative number is included, as the argument must have no effect at all for these kinds,
    // unlike the flags and offset of an IO.
    EXPECT_EQ(writes_of(generate(sync_resource(), -1)), writes_of(generate(sync_resource(), 0)));
    EXPECT_EQ(writes_of(generate(Counter{true, false}, 3)), writes_of(generate(Counter{true, true}, 0)))
        << "the soft-activate flag has no register";
}

} // namespace
