// Tests of the readout loop plugins: run duration, time ticks (on a test clock) and stack error
// sections (packing, saturation, and sections only when the controller's counters changed).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "controller/log_capture.h"
#include "core/bounded_wait.h"
#include "readout/readout_worker_test_support.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/readout_loop_plugin.h"
#include "tarvolk/vexl/readout_worker.h"

using namespace tarvolk::vexl;
using namespace vexl_test;
using namespace worker_test;
using namespace std::chrono_literals;
using Result = ReadoutLoopPlugin::Result;

namespace
{

// Drives each loop plugin by hand through readoutStart, repeated passes and readoutStop, with no
// running readout loop. The plugins write into an in-memory handle, whose bytes are cut back into
// header and payload words and compared with expected values. Time comes from a clock that the
// tests advance themselves, so interval limits are hit to the millisecond without sleeping. A
// plugin needs that clock before readoutStart, since its start time or last tick is taken there.
// The stack error tests add a connected emulated controller, whose counters the plugin compares
// with the ones it kept from its previous look.
struct Section
{
    uint32_t header;
    Words payload;
    // The subtype takes bits 13-19 of the header, between the 13-bit payload length and the crate
    // number.
    uint8_t subtype() const { return (header >> 13) & 0x7F; }
};

// Splits recorded bytes into system event frames.
std::vector<Section> sections_in(const std::vector<uint8_t> &bytes)
{
    const auto words = words_of(bytes);
    std::vector<Section> sections;
    // The length counts payload words without the header, so each step moves on by 1 + length; a
    // header ending in 0x0002 takes three words. An empty recording gives no sections, which the
    // tests rely on to show that nothing was written.
    for (size_t i = 0; i < words.size();)
    {
        const uint32_t length = words[i] & 0x1FFF;
        EXPECT_EQ(words[i] >> 24, 0xFAu);
        EXPECT_LE(i + 1 + length, words.size());
        sections.push_back({words[i], Words(words.begin() + i + 1, words.begin() + i + 1 + length)});
        i += 1 + length;
    }
    return sections;
}

// A steady clock that moves only when the test says so.
struct TestClock
{
    // Starts well away from the epoch, so that a time a plugin has taken from this clock differs
    // from the default time_point{} that means it was never set.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000h);
    ReadoutLoopPlugin::Clock fn()
    {
        // The lambda reads now through this on every call, so later changes to the clock reach a
        // plugin that already holds the function. The TestClock must therefore outlive the plugin
        // and stay in place.
        return [this] { return now; };
    }
};

struct PluginTest: public ::testing::Test
{
    TestClock clock;
    listfile::BufferedWriteHandle out;
    // No worker here; the stack error fixture fills it in. The 5 is the crate number expected in
    // the section headers.
    ReadoutLoopPlugin::Arguments args{nullptr, &out, 5};
    ReadoutLoopPlugin::Arguments noHandle{nullptr, nullptr, 5};
};

TEST_F(PluginTest, DurationStopsOnTheFirstPassAtOrAfterTheTimeToRunAndNeverWhenItIsZero)
{
    struct Case
    {
        std::chrono::seconds timeToRun;
        std::chrono::milliseconds elapsed;
        Result result;
    };
    // Zero means no limit, however long the run. With 2s, 1999ms still continues and exactly
    // 2000ms stops, so the limit is inclusive.
    const Case cases[] = {
        {0s, 0ms, Result::Continue},     {0s, 100000h, Result::Continue}, {2s, 0ms, Result::Continue},
        {2s, 1999ms, Result::Continue},  {2s, 2000ms, Result::Stop},      {2s, 3600s, Result::Stop},
    };
    for (const auto &c: cases)
    {
        test::LogCapture logs({"readout_worker"});
        ReadoutDurationPlugin plugin;
        plugin.clock = clock.fn();
        plugin.setTimeToRun(c.timeToRun);
        // The clock is not set back between cases, so each one depends on this call taking a new
        // start time.
        plugin.readoutStart(args);
        clock.now += c.elapsed;
        EXPECT_EQ(plugin(args), c.result) << c.timeToRun.count() << "s after " << c.elapsed.count() << "ms";
        // Asked again on every later pass.
        EXPECT_EQ(plugin(args), c.result);
        // The message is logged on every pass that asks for a stop, hence 2 for the two passes
        // above. The capture is made anew per case, so counts do not add up.
        EXPECT_EQ(logs.count("ReadoutDurationPlugin: timeToRun reached, requesting readout to stop"),
                  c.result == Result::Stop ? 2u : 0u);
        plugin.readoutStop(args);
    }
    EXPECT_TRUE(out.getBuffer().empty());
}

TEST_F(PluginTest, DurationDefaultsAndRestartsItsClockAtEveryRun)
{
    ReadoutDurationPlugin plugin;
    EXPECT_EQ(plugin.timeToRun, 0s);
    EXPECT_EQ(plugin.tStart, std::chrono::steady_clock::time_point{});
    plugin.clock = clock.fn();
    plugin.setTimeToRun(2s);
    plugin.readoutStart(args);
    clock.now += 5s;
    ASSERT_EQ(plugin(args), Result::Stop);
    // Without a new start time the run would already be 5s old here and stop at once.
    plugin.readoutStart(args);
    EXPECT_EQ(plugin(args), Result::Continue);
}

TEST_F(PluginTest, TimetickWritesBeginRunOneTickPerElapsedSecondAndEndRun)
{
    TimetickPlugin plugin;
    EXPECT_EQ(plugin.interval, 1s);
    plugin.clock = clock.fn();
    // Ticks are scheduled by the test clock but stamped with real wall-clock time, so the stamps
    // can only be bracketed between two readings of std::time.
    const auto wallBefore = static_cast<uint64_t>(std::time(nullptr));
    plugin.readoutStart(args);
    // A busy loop over ten seconds, a pass every 10 ms.
    for (int pass = 0; pass < 1000; ++pass)
    {
        clock.now += 10ms;
        EXPECT_EQ(plugin(args), Result::Continue);
    }
    plugin.readoutStop(args);
    const auto wallAfter = static_cast<uint64_t>(std::time(nullptr));

    const auto sections = sections_in(out.getBuffer());
    // 1000 passes of 10ms make 10s: ticks fall on passes 100, 200 up to 1000, and with BeginRun
    // and EndRun that gives 12.
    ASSERT_EQ(sections.size(), 12u);
    EXPECT_EQ(sections.front().subtype(), system_event::subtype::BeginRun);
    EXPECT_EQ(sections.back().subtype(), system_event::subtype::EndRun);
    for (size_t i = 1; i + 1 < sections.size(); ++i)
        EXPECT_EQ(sections[i].subtype(), system_event::subtype::UnixTimetick) << i;
    for (const auto &s: sections)
    {
        // Crate 5 in bits 20-22, two payload words: wall-clock seconds, low word first.
        EXPECT_EQ(s.header & 0xFF701FFF, 0xFA500002u);
        ASSERT_EQ(s.payload.size(), 2u);
        const uint64_t seconds = s.payload[0] | (uint64_t(s.payload[1]) << 32);
        EXPECT_GE(seconds, wallBefore);
        EXPECT_LE(seconds, wallAfter);
    }
}

TEST_F(PluginTest, TimetickDoesNotCatchUpAfterAStall)
{
    TimetickPlugin plugin;
    plugin.clock = clock.fn();
    plugin.readoutStart(args);
    // Three whole seconds go by, but the next pass writes a single tick, and the next interval
    // counts from that pass. BeginRun and this tick are the 2 sections; 999ms later nothing is
    // added, and one more millisecond brings the third.
    clock.now += 3500ms;
    plugin(args);
    clock.now += 999ms;
    plugin(args);
    EXPECT_EQ(sections_in(out.getBuffer()).size(), 2u);
    clock.now += 1ms;
    plugin(args);
    EXPECT_EQ(sections_in(out.getBuffer()).size(), 3u);
    EXPECT_EQ(plugin.tLastTick, clock.now);
}

TEST_F(PluginTest, NoPluginWritesWithoutAHandle)
{
    TimetickPlugin tick;
    tick.clock = clock.fn();
    StackErrorsPlugin errors;
    errors.clock = clock.fn();
    // A planted entry: it must survive start, pass and stop, which shows that none of them took
    // new counters. These arguments have no worker to read from either.
    errors.prevCounters.stackErrors[1][{1, 1}] = 1;
    tick.readoutStart(noHandle);
    errors.readoutStart(noHandle);
    clock.now += 10s;
    EXPECT_EQ(tick(noHandle), Result::Continue);
    EXPECT_EQ(errors(noHandle), Result::Continue);
    tick.readoutStop(noHandle);
    errors.readoutStop(noHandle);
    EXPECT_EQ(tick.tLastTick, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(errors.prevCounters.stackErrors[1].size(), 1u);
}

TEST(StackErrorsSection, PacksOneWordPerNonZeroCountInStackOrder)
{
    struct Entry
    {
        uint8_t stack;
        uint16_t line;
        uint8_t flags;
        size_t count;
    };
    struct Case
    {
        const char *name;
        std::vector<Entry> entries;
        Words payload;
    };
    const Case cases[] = {
        {"bus error of stack 3", {{3, 0x123, 0x2, 5}}, {0x32230005}},
        {"count saturates", {{1, 7, 0x1, 70000}}, {0x1107FFFF}},
        {"exactly 0xFFFF", {{1, 7, 0x1, 0xFFFF}}, {0x1107FFFF}},
        {"high bits of flags and line dropped", {{15, 0xABCD, 0x3C, 2}}, {0xFCCD0002}},
        {"stacks in ascending order", {{9, 1, 0, 1}, {0, 2, 4, 3}}, {0x04020003, 0x90010001}},
        {"zero counts are left out", {{2, 1, 1, 0}, {4, 2, 1, 1}}, {0x41020001}},
        {"only zero counts", {{2, 1, 1, 0}}, {}},
        {"no entries", {}, {}},
    };
    for (const auto &c: cases)
    {
        StackErrorCounters counters;
        for (const auto &e: c.entries)
            counters.stackErrors[e.stack][{e.line, e.flags}] = e.count;
        listfile::BufferedWriteHandle out;
        StackErrorsPlugin::writeStackErrorsEvent(out, 2, counters);
        const auto sections = sections_in(out.getBuffer());
        // With nothing to pack, the section is left out altogether instead of being written with
        // length 0.
        if (c.payload.empty())
        {
            EXPECT_TRUE(sections.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(sections.size(), 1u) << c.name;
        // For crate 2 and one payload word this is 0xFA22A001.
        EXPECT_EQ(sections[0].header, 0xFA000000u | (2u << 20) | (0x15u << 13) | c.payload.size()) << c.name;
        EXPECT_EQ(sections[0].payload, c.payload) << c.name;
    }
}

// A connected emulated controller whose stack error notifications the plugin reads through a worker.
struct StackErrorsPluginTest: public PluginTest
{
    void SetUp() override
    {
        ASSERT_FALSE(controller.vexl.connect());
        plugin.clock = clock.fn();
        args.worker = &worker;
    }
    void TearDown() override { controller.vexl.disconnect(); }

    // Makes the controller send a notification and waits until the handle has counted it.
    void notify(uint8_t stack, uint16_t line, uint8_t flags)
    {
        const auto before = controller.vexl.getStackErrorCounters().stackErrors[stack][{line, flags}];
        controller.model->injectStackError(stack, line, flags);
        ASSERT_TRUE(eventually([&] {
            return controller.vexl.getStackErrorCounters().stackErrors[stack][{line, flags}] == before + 1;
        }));
    }

    // The next check, one interval after the last.
    void check()
    {
        clock.now += plugin.interval;
        EXPECT_EQ(plugin(args), Result::Continue);
    }

    test::LogCapture logs{{"readout_worker"}};
    test::EmuController controller{test::TransportKind::Usb};
    // Declared after the controller it refers to, so it is destroyed first. It has no write handle
    // of its own: the plugin writes to out through args.
    ReadoutWorker worker{controller.vexl, nullptr, 5};
    StackErrorsPlugin plugin;
};

TEST_F(StackErrorsPluginTest, WritesASectionOnlyWhenTheCountersChanged)
{
    // Sent before readoutStart, so it belongs to the counters the run starts from and the first
    // check finds no change.
    notify(1, 0x40, 0x1);
    plugin.readoutStart(args);
    EXPECT_EQ(plugin.prevCounters.stackErrors[1].size(), 1u);
    check();
    EXPECT_TRUE(out.getBuffer().empty());
    EXPECT_EQ(logs.count("StackErrorsPlugin: error counters unchanged since last check"), 1u);

    notify(3, 0x123, 0x2);
    // Within the interval nothing is looked at.
    clock.now += plugin.interval - 1ms;
    plugin(args);
    EXPECT_TRUE(out.getBuffer().empty());
    clock.now += 1ms;
    plugin(args);
    auto sections = sections_in(out.getBuffer());
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].header, 0xFA000000u | (5u << 20) | (0x15u << 13) | 2u);
    // The section carries all counters, not just the changed ones: the error from before the run
    // is in it too.
    EXPECT_EQ(sections[0].payload, (Words{0x11400001, 0x32230001}));
    EXPECT_EQ(logs.count("StackErrorsPlugin: error counters changed, writing system_event::StackErrors listfile section"),
              1u);

    // The counters just written have become the ones to compare with, so an unchanged check adds
    // nothing.
    check();
    EXPECT_EQ(sections_in(out.getBuffer()).size(), 1u);
    notify(3, 0x123, 0x2);
    check();
    sections = sections_in(out.getBuffer());
    ASSERT_EQ(sections.size(), 2u);
    // Counts are running totals, so the repeated error shows as 2 and not as a difference of 1.
    EXPECT_EQ(sections[1].payload, (Words{0x11400001, 0x32230002}));
    plugin.readoutStop(args);
    EXPECT_EQ(sections_in(out.getBuffer()).size(), 2u);
}

TEST_F(StackErrorsPluginTest, CountsOfNonErrorFramesTakeNoPart)
{
    plugin.readoutStart(args);
    // Planted after readoutStart, which would overwrite them. They differ from the controller's
    // own values, so a comparison that included them would report a change.
    plugin.prevCounters.nonErrorFrames = 17;
    plugin.prevCounters.nonErrorHeaderCounts[0xF3000001] = 17;
    check();
    EXPECT_TRUE(out.getBuffer().empty());
    // Unchanged: the old counters are kept.
    EXPECT_EQ(plugin.prevCounters.nonErrorFrames, 17u);
}

// Counters that differ only by entries of count 0 write nothing, yet they replace the old ones.
TEST_F(StackErrorsPluginTest, ChangedCountersWithOnlyZeroCountsWriteNothingButAreKept)
{
    plugin.readoutStart(args);
    // The kept counters now have an entry that the controller's lack, so they compare as changed,
    // while the new ones hold nothing to pack.
    plugin.prevCounters.stackErrors[4][{9, 1}] = 3;
    check();
    EXPECT_TRUE(out.getBuffer().empty());
    EXPECT_TRUE(plugin.prevCounters.stackErrors[4].empty());
}

} // namespace
