// Tests of the emulated controller's readout side: readout registers, the journal, triggers and the
// framing of triggered stack output.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "controller_model.h"
#include "core/bounded_wait.h"
#include "model_test_words.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

using model_test::join;
using model_test::write_local;
using model_test::Words;

// Wraps commands in the buffer's start and end words. The reference number fills the low 16 bits
// of the second word.
Words command_buffer(uint16_t ref, const Words &commands)
{
    return join({{0xF1000000, 0x01010000u | ref}, commands, {0xF2000000}});
}

// Commands that put a stack (start word, words, end word) into stack memory at byte `offset`.
Words upload_commands(uint16_t offset, uint8_t pipe, const Words &stack)
{
    Words commands;
    // The pipe number goes into bits 16 and up of the start word, where it decides which pipe gets
    // the stack's output: these tests use 0 for command answers, 1 for data.
    const Words framed = join({{0xF3000000u | uint32_t(pipe) << 16}, stack, {0xF4000000}});
    for (size_t i = 0; i < framed.size(); ++i)
    {
        // Each stack word needs a register write of its own. Addresses count bytes from 0x2000, so
        // offset 0x400 puts the words at 0x2400, 0x2404 and so on.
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
        // Uploading a stack makes one journal entry per word. Leaving those out keeps the expected
        // lists short; the end of the range is exclusive.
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
    // Stack 0 is placed at offset 4 by register 0x1200 and run at once by writing 0x100 to 0x1100.
    // Stack 1, uploaded in the first buffer, is never run here, so its write to 0xFFFF0200 must
    // not show up in the journal.
    model.writeCommand(command_buffer(2, join({upload_commands(4, 0, {0x230D0001, 0xFFFF0202, 0x7}),
        write_local(0x1200, 4), write_local(0x1100, 0x100)})));

    EXPECT_EQ(journal_lines(model), (std::vector<std::string>{"reg 0x1300=0x00000000", "reg 0x1304=0x0000000d",
        "reg 0x1104=0x00000021", "reg 0x1204=0x00000400", "reg 0x1200=0x00000004", "reg 0x1100=0x00000100",
        "stack 0 immediate", "vme write 0xffff0202 amod=0x0d width=1 value=0x00000007 ok"}));
    const auto journal = model.observations().journal;
    EXPECT_TRUE(is_trigger_io_write(journal.back()));
    // The comparison is strict, so entries with equal times still count as sorted.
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
    // One answer for each of the two command buffers, then the output of the immediate stack. Id 6
    // at bit 13 adds 0xC000 to each header.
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
    // The write keeps only the low 16 bits of 0x00012345, and the D16 read returns them as 0x2345.
    // The last write times out, which sets flag 1 at bit 20 of the header but adds no word to the
    // body.
    EXPECT_EQ(frames[1], (Frame{0xF3100002, 0x1, 0x2345}));
    const auto journal = model.observations().journal;
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(to_string(journal.back()), "vme write 0xffff0300 amod=0x09 width=1 value=0x00000001 timeout");
    EXPECT_TRUE(is_trigger_io_write(journal[journal.size() - 3]));
}

// ---- a crate with two modules and one readout stack ----

constexpr uint32_t ModA = 0x01000000;
constexpr uint32_t ModB = 0x02000000;
constexpr uint32_t Mcst = 0xBB000000;
constexpr uint8_t Crate = 2;
// The type sits above five low bits: 2 << 5 | 2 is 0x42, where IRQ 3 is stored as 2. In the same
// way 3 << 5 | 21 gives 0x75 for the timer.
constexpr uint32_t IrqNoIack3 = 0x42;  // type 2, IRQ 3
constexpr uint32_t Timer1 = 0x75;      // type 3, subtype 21
// The flags of a frame header start at bit 20, so this can be or-ed straight into a header word.
constexpr uint32_t Berr = uint32_t(frame_flag::BusError) << 20;

// Module A raises the IRQ that triggers the stack. It shares the multicast base with module B, so
// one write starts or stops both.
ModuleEvents events_a()
{
    ModuleEvents events;
    events.words = 4;
    events.mcstBase = Mcst;
    events.irq = 3;
    return events;
}

// The fixed seed makes the random lengths repeatable, which lets expected_event() compute the same
// data as the model.
ModuleEvents events_b()
{
    ModuleEvents events;
    events.length = EventLength::Random;
    events.words = 10;
    events.seed = 7;
    events.sstFillers = true;
    events.mcstBase = Mcst;
    return events;
}

// Event counter of A (D16), A's FIFO by BLT, B's FIFO by 2eSST.
const Words ReadoutStack = {0x12090001, ModA + 0x6092, 0x120B00FF, ModA, 0x122000FF, ModB};

class ReadoutCrate: public testing::Test
{
protected:
    void SetUp() override
    {
        model.addModule(VmeModule(ModA).setEvents(events_a()));
        model.addModule(VmeModule(ModB).setEvents(events_b()));
        // Places the readout stack at offset 0x400, clear of stack 0 at offset 4, which mcst()
        // overwrites on each call. The trigger stays unset, so each test arms the stack itself.
        command(join({write_local(0x1304, Crate), upload_commands(0x400, 1, ReadoutStack),
            write_local(0x1204, 0x400)}));
    }

    void command(const Words &commands) { model.writeCommand(command_buffer(++ref, commands)); }
    void setTrigger(uint32_t value) { command(write_local(0x1104, value)); }
    void daqMode(uint32_t value) { command(write_local(0x1300, value)); }

    // Runs a one-command stack at once, as the library's VME writes do.
    void mcst(uint32_t value)
    {
        // Value 1 starts the modules and 0 stops them. The write runs through stack 0, so it also
        // leaves a stack run in the journal and answers on the command pipe.
        command(join({upload_commands(4, 0, {0x23090001, Mcst + 0x603A, value}), write_local(0x1200, 4),
            write_local(0x1100, 0x100)}));
    }

    void changeKnobs(const std::function<void(ModelKnobs &)> &change)
    {
        // Changes a copy of the current knobs and sets it back, so earlier changes to other knobs
        // stay in force.
        auto knobs = model.knobs();
        change(knobs);
        model.setKnobs(knobs);
    }

    // Armed on an IRQ, burst mode on: the stack runs while fewer than `queueWords` words are queued.
    void startBurst(size_t queueWords)
    {
        changeKnobs([=](ModelKnobs &k) { k.burstQueueWords = queueWords; });
        start();
        model.setBurst(true);
    }

    void start(uint32_t trigger = IrqNoIack3)
    {
        // The order is trigger, module start, then DAQ mode, so the modules already make events
        // when the first trigger is accepted. The answers are dropped at the end, so that command
        // pipe checks see only what comes later.
        setTrigger(trigger);
        mcst(1);
        daqMode(0xF);
        model.takeFrames(Pipe::Command);
    }

    // Takes the frames out of the pipe, so a second call returns only what has arrived since.
    Words data() { return flatten(model.takeFrames(Pipe::Data)); }

    ControllerModel model;
    uint16_t ref = 0;
};

// The test's own encoder of one event of the crate, without continuations.
Words expected_event(uint64_t n)
{
    // The body is the event counter cut to 16 bits, then one block for A and one for B. B's block
    // length includes its two fillers, so a running B sends a block of 2 words even for an event
    // of length 0.
    const Words a = event_data(ModA, events_a(), n);
    Words b = event_data(ModB, events_b(), n);
    b.insert(b.end(), 2, SstFiller);
    const Words body = join({{uint32_t(n & 0xFFFF), 0xF5000000 | Berr | uint32_t(a.size())}, a,
        {0xF5000000 | Berr | uint32_t(b.size())}, b});
    return join({{0xF3000000 | 1u << 16 | uint32_t(Crate) << 13 | uint32_t(body.size())}, body});
}

TEST_F(ReadoutCrate, TriggeredEventsCarryTheModulesDataWordForWord)
{
    start();
    EXPECT_EQ(model.fireStack(1, 3), 3u);
    EXPECT_EQ(data(), join({expected_event(0), expected_event(1), expected_event(2)}));
    EXPECT_EQ(model.takeFrames(Pipe::Command).size(), 0u) << "block ends with BERR are no stack errors";
}

TEST_F(ReadoutCrate, RandomEventLengthsIncludeEmptyAndLongEvents)
{
    std::set<uint16_t> lengths;
    // Lengths from 0 to 10 are all allowed, both ends included. The set is ordered, so its last
    // element is the longest one seen.
    for (uint64_t n = 0; n < 200; ++n)
        lengths.insert(event_length(events_b(), n));
    EXPECT_TRUE(lengths.count(0));
    EXPECT_TRUE(lengths.count(10));
    EXPECT_EQ(*lengths.rbegin(), 10);
    EXPECT_EQ(event_data(ModB, events_b(), 5), event_data(ModB, events_b(), 5)) << "the same for every reader";
}

TEST_F(ReadoutCrate, StacksRunOnlyWhileDaqModeIsOnAndTheirTriggerIsSet)
{
    struct Case
    {
        uint32_t trigger;
        uint32_t daq;
        size_t runs;
    };
    // Any non-zero DAQ mode value lets the stack run, as the rows with 0xF and 1 show. A missing
    // trigger or a DAQ mode of 0 each stops it alone. The modules are not started, which makes no
    // difference to the run count.
    for (const Case &c: {Case{IrqNoIack3, 0, 0}, Case{0, 0xF, 0}, Case{IrqNoIack3, 0xF, 2}, Case{Timer1, 1, 2}})
    {
        setTrigger(c.trigger);
        daqMode(c.daq);
        EXPECT_EQ(model.fireStack(1, 2), c.runs) << "trigger " << c.trigger << ", DAQ mode " << c.daq;
        daqMode(0);
    }
    setTrigger(IrqNoIack3);
    daqMode(0xF);
    EXPECT_EQ(model.fireStack(0, 1), 0u) << "stack 0 runs only immediately";
    // A stack number of 16 is refused with zero runs, not with an error.
    EXPECT_EQ(model.fireStack(16, 1), 0u);
}

TEST_F(ReadoutCrate, JournalShowsTheRunSequenceInOrder)
{
    // Removes the entries of the crate setup, so the list begins with the trigger write in
    // start().
    model.clearObservations();
    start();
    model.fireStack(1, 2);
    mcst(0);
    daqMode(0);
    std::vector<std::string> lines;
    for (const auto &entry: model.observations().journal)
    {
        // Runs of stack 0 are left out because they only carry the multicast writes, which are
        // listed as VME writes already.
        const bool run = entry.kind == JournalKind::StackRun && entry.stack != 0;
        const bool daqOrTrigger = entry.kind == JournalKind::RegisterWrite
            && (entry.address == 0x1300 || entry.address == 0x1104);
        const bool relevant = entry.kind == JournalKind::VmeWrite || run || daqOrTrigger;
        if (relevant)
            lines.push_back(to_string(entry));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"reg 0x1104=0x00000042",
        "vme write 0xbb00603a amod=0x09 width=1 value=0x00000001 ok", "reg 0x1300=0x0000000f", "stack 1 test",
        "stack 1 test", "vme write 0xbb00603a amod=0x09 width=1 value=0x00000000 ok", "reg 0x1300=0x00000000"}));
}

TEST_F(ReadoutCrate, ModulesMakeEventsOnlyBetweenStartAndStop)
{
    setTrigger(IrqNoIack3);
    daqMode(0xF);
    // The body length is 3: the counter word and two block headers. A module that is not running
    // sends a block of length 0, without fillers, but the block still ends with BERR.
    const uint32_t header = 0xF3000000 | 1u << 16 | uint32_t(Crate) << 13 | 3;
    const Words empty = {header, 0, 0xF5000000 | Berr, 0xF5000000 | Berr};
    model.fireStack(1);
    EXPECT_EQ(data(), empty) << "not started yet";
    mcst(1);
    model.fireStack(1);
    // The run before the start used up no event number, so the first real event is number 0.
    EXPECT_EQ(data(), expected_event(0));
    mcst(0);
    model.fireStack(1);
    // The counter keeps its value after the stop and reads 1 for the one event made, although the
    // blocks are empty.
    EXPECT_EQ(data(), (Words{header, 1, 0xF5000000 | Berr, 0xF5000000 | Berr})) << "stopped";
}

TEST_F(ReadoutCrate, TimerAndIrqTriggersFireAtTheirRates)
{
    start(Timer1);
    model.setTimerRate(1, 1000);
    model.setTimerRate(0, 5000); // no stack listens to timer 0
    // The time is passed in, so a second of triggers needs no waiting. 1000 per second gives at
    // least 1000 runs, and the upper limit leaves room for the real time between start and this
    // call.
    const auto runs = model.advanceTriggers(std::chrono::steady_clock::now() + 1s);
    EXPECT_GE(runs, 1000u);
    EXPECT_LT(runs, 1100u);
    EXPECT_EQ(model.triggerCounters().runs, runs);

    auto events = events_a();
    events.irqRate = 500;
    model.withCrate([&](VmeCrate &crate) { crate.module(ModA)->setEvents(events); });
    setTrigger(IrqNoIack3);
    const auto t0 = std::chrono::steady_clock::now();
    // Time that passes while the module is stopped must not build up IRQs. Otherwise the next
    // call, one second later, would deliver 1500 runs and not about 500.
    EXPECT_EQ(model.advanceTriggers(t0 + 2s), 0u) << "module A not started";
    mcst(1);
    const auto irqRuns = model.advanceTriggers(t0 + 3s);
    EXPECT_GE(irqRuns, 499u) << "a second of IRQs once the module runs";
    EXPECT_LE(irqRuns, 501u);
    daqMode(0);
    EXPECT_EQ(model.advanceTriggers(std::chrono::steady_clock::now() + 10s), 0u);
}

TEST_F(ReadoutCrate, BurstModeRefillsTheDataPipeAsItIsTaken)
{
    startBurst(1000);
    for (int round = 0; round < 3; ++round)
    {
        EXPECT_GT(model.advanceTriggers(std::chrono::steady_clock::now()), 0u);
        const auto words = data().size();
        // The model runs the stack until at least 1000 words are queued. The last event may go
        // over that, but by less than the 100 words allowed below.
        EXPECT_GE(words, 1000u);
        EXPECT_LT(words, 1100u);
    }
    model.setBurst(false);
    EXPECT_EQ(model.advanceTriggers(std::chrono::steady_clock::now()), 0u);
}

TEST_F(ReadoutCrate, FullDataPipeLosesTriggers)
{
    // Room for 30 words is used up after a few events. Of the roughly 100 triggers in the second
    // at least 90 must be counted as lost, because nothing takes data in between.
    changeKnobs([](ModelKnobs &k) { k.maxQueuedDataWords = 30; });
    start(Timer1);
    model.setTimerRate(1, 100);
    model.advanceTriggers(std::chrono::steady_clock::now() + 1s);
    const auto counters = model.triggerCounters();
    EXPECT_GE(counters.lost, 90u);
    EXPECT_GE(counters.runs, 1u);
    EXPECT_LE(counters.runs, 3u);
}

TEST_F(ReadoutCrate, TriggerClockFiresUntilDaqModeGoesOff)
{
    start(Timer1);
    model.setTimerRate(1, 2000);
    model.startTriggerClock();
    EXPECT_TRUE(model.waitFor([](const Observations &o) { return o.executions.size() >= 50; }, vexl_test::WaitLimit));
    // Once this write has returned, no further trigger may run the stack. The run count is
    // therefore read while the clock is still going and compared again after it has stopped.
    daqMode(0);
    const auto runs = model.triggerCounters().runs;
    model.stopTriggerClock();
    EXPECT_EQ(model.triggerCounters().runs, runs) << "nothing fires after DAQ mode went off";
    // The DAQ mode write has to be the very last entry; a late stack run would have been recorded
    // after it.
    EXPECT_EQ(model.observations().journal.back().kind, JournalKind::RegisterWrite);
}

TEST_F(ReadoutCrate, KnobKeepsTriggersFiringAfterDaqOff)
{
    changeKnobs([](ModelKnobs &k) { k.triggersAfterDaqOff = true; });
    start();
    daqMode(0);
    EXPECT_EQ(model.fireStack(1, 2), 2u);
}

TEST_F(ReadoutCrate, VmeErrorsOfReadoutStacksSetFlagsAndSendNotifications)
{
    // Line 0 reads A, line 1 reads where no module is, line 2 reads a bus error range of B.
    model.withCrate([](VmeCrate &crate) { crate.module(ModB)->addBusErrorRange(0x100, 0x1FF); });
    // This stack goes to number 2 at offset 0x800, with its own offset register 0x1208 and trigger
    // register 0x1108, so the fixture's stack 1 stays as it is.
    command(join({upload_commands(0x800, 1, {0x12090002, ModA + 0x6092, 0x12090002, 0x05000000, 0x12090002,
        ModB + 0x100}), write_local(0x1208, 0x800), write_local(0x1108, Timer1)}));
    start(Timer1);
    EXPECT_EQ(model.fireStack(2), 1u);
    const uint32_t flags = frame_flag::Timeout | frame_flag::BusError;
    // The two failed reads each leave 0xFFFFFFFF in their place, so the body still has 3 words.
    // The header collects the flags of both errors.
    EXPECT_EQ(data(), (Words{0xF3000000 | flags << 20 | 2u << 16 | uint32_t(Crate) << 13 | 3, 0, 0xFFFFFFFF,
        0xFFFFFFFF}));
    EXPECT_EQ(flatten(model.takeFrames(Pipe::Command)),
        (Words{0xF7000000 | flags << 20 | 2u << 16 | uint32_t(Crate) << 13 | 1, 1}))
        << "one notification with the first failing line";
}

TEST_F(ReadoutCrate, SmallFrameLimitForcesContinuations)
{
    changeKnobs([](ModelKnobs &k) { k.maxStackFrameWords = 4; });
    start();
    model.fireStack(1);
    const auto frames = model.takeFrames(Pipe::Data);
    ASSERT_GT(frames.size(), 1u);
    StackFraming framing{1, Crate, 0, 4};
    const Words event = expected_event(0);
    // The same words as without a limit, framed again with it.
    Words body(event.begin() + 1, event.end());
    std::vector<OutputPart> parts;
    for (size_t at = 0; at < body.size();)
    {
        // Only words outside a block are tested here, because each block is skipped as a whole by
        // the length in its low 13 bits. Data words that happen to start with 0xF5 are therefore
        // not taken for headers.
        if (body[at] >> 24 == 0xF5)
        {
            const size_t len = body[at] & 0x1FFF;
            parts.push_back({true, frame_flag::BusError, Words(body.begin() + at + 1, body.begin() + at + 1 + len)});
            at += len + 1;
        }
        else
            parts.push_back({false, 0, {body[at++]}});
    }
    EXPECT_EQ(flatten(frames), flatten(frame_stack_output(framing, parts)));
    for (const auto &frame: frames)
        EXPECT_LE(frame.size(), 5u);
}

TEST_F(ReadoutCrate, BurstOnTheTriggerClockStreamsEveryEventInOrder)
{
    startBurst(4096);
    model.startTriggerClock();
    // Read the data pipe as a byte stream in odd-sized pieces until 500 whole events have come.
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> piece(1000);
    Words stream;
    size_t events = 0;
    size_t at = 0;
    while (events < 500)
    {
        // Asks for up to 997 bytes. That is not a multiple of 4, so full reads end inside words
        // and frames.
        const size_t n = model.readBytes(Pipe::Data, piece.data(), piece.size() - 3, 5s);
        ASSERT_GT(n, 0u) << "burst mode stalled";
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + n);
        // Converts all bytes again from the beginning, so a word split between two reads comes out
        // right once its second part has arrived.
        stream = words_from_bytes(bytes.data(), bytes.size());
        // Goes on only when the header and its whole body are there: a header with length 20 needs
        // 21 words from `at`. A partial frame waits for the next read, and `at` keeps its place in
        // the stream.
        while (at < stream.size() && at + 1 + (stream[at] & 0x1FFF) <= stream.size())
        {
            const Words frame(stream.begin() + at, stream.begin() + at + 1 + (stream[at] & 0x1FFF));
            ASSERT_EQ(frame, expected_event(events)) << "event " << events;
            at += frame.size();
            ++events;
        }
    }
    model.setBurst(false);
    model.stopTriggerClock();
    // Burst mode waits for room in the queue instead of dropping triggers, so nothing may be
    // counted as lost.
    EXPECT_EQ(model.triggerCounters().lost, 0u);
}

} // namespace
