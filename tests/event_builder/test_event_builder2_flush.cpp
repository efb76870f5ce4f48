// Tests of EventBuilder2 flushing: window matching around the oldest stamp, age discards, stand-in
// prefixes for missing modules, forced flushes, the buffer dump and counter reads during flushes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "core/bounded_wait.h"
#include "event_builder/event_builder2_private.h"
#include "event_builder/test_event_builder2_support.h"

using namespace eb2_test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace
{

// One enabled event of two modules with window 4; module 1 emits two zero words when missing.
class EventBuilder2Flush: public testing::Test
{
protected:
    EventBuilderConfig config(bool enabled = true)
    {
        auto second = module_config("b", 4);
        second.prefixSize = 2;
        EventBuilderConfig result;
        result.outputCrateIndex = 3;
        result.eventConfigs = {event_config({module_config("a", 4), second}, enabled)};
        return result;
    }

    EventBuilder2 builder_ = EventBuilder2(config(), recorder_.callbacks(), nullptr);
    Recorder recorder_;
};

TEST_F(EventBuilder2Flush, TwoEventsThenForced)
{
    record(builder_, 0, {stamped(100), stamped(101)});
    record(builder_, 0, {stamped(200), stamped(201)});

    LogCapture log;
    EXPECT_EQ(builder_.flush(false), 2u);
    EXPECT_THAT(recorder_.stamps(), ElementsAre("100 101"));
    EXPECT_EQ(recorder_.events[0].crateIndex, 3);
    EXPECT_EQ(recorder_.events[0].eventIndex, 0);
    const std::string trace = log.text();
    EXPECT_THAT(trace,
        HasSubstr("trace tryFlush: refTs=100, all modules have a ts in the future -> flushing at least one event\n"
                  "trace   tryFlush: mi=0, refTs=100, modTs=100, dt=0, window=4, in_window -> add to out event\n"
                  "trace   tryFlush: mi=1, refTs=100, modTs=101, dt=-1, window=4, in_window -> add to out event\n"
                  "trace tryFlush: eventIndex=0, refTs=100, outputStamps=100, 101\n"));
    EXPECT_THAT(trace,
        HasSubstr("trace   tryFlush: mi=0, refTs=101, modTs=200, dt=-99, window=4, too_new -> leave in buffer\n"
                  "trace   tryFlush: mi=1, refTs=101, modTs=201, dt=-100, window=4, too_new -> leave in buffer\n"
                  "trace tryFlush: eventIndex=0, refTs=101, outputStamps=n/a, n/a\n"
                  "trace tryFlush: eventIndex=0 -> no output data in any module after flushing -> not calling "
                  "callback\n"));
    EXPECT_THAT(trace,
        HasSubstr("trace tryFlush: module0, refTs=200, modTs=200, window=4, match=1 -> newest stamp is not far "
                  "enough in the future, cannot flush yet -> return false\n"));

    EXPECT_EQ(builder_.flush(true), 1u);
    EXPECT_THAT(recorder_.stamps(), ElementsAre("100 101", "200 201"));
    EXPECT_THAT(builder_.debugDump(), HasSubstr("  First 2 timestamps of 2: 200, 201\n"));

    const auto counters = builder_.getCounters().eventCounters[0];
    EXPECT_THAT(counters.outputHits, ElementsAre(2, 2));
    EXPECT_THAT(counters.currentEvents, ElementsAre(0, 0));
    EXPECT_THAT(counters.currentMem, ElementsAre(0, 0));
    // Only the normal flush fills the output histogram: 100 - 101.
    EXPECT_EQ(histo_text(counters.outputDtHistograms[0].histo), "b15=1");
}

TEST_F(EventBuilder2Flush, TooOldEntriesAreDiscardedAndMissingModulesGetZeroPrefixes)
{
    record(builder_, 0, {stamped(100), stamped(90)});
    record(builder_, 0, {stamped(200), stamped(200)});
    record(builder_, 0, {stamped(300), stamped(300)});

    // Reference 100: module 1's 90 is too old, its 200 too new. Reference 90: nothing in the window.
    // Reference 200: both. Reference 300: not ready.
    EXPECT_EQ(builder_.flush(false), 3u);
    ASSERT_EQ(recorder_.events.size(), 2u);
    EXPECT_THAT(recorder_.stamps(), ElementsAre("100 -", "200 200"));

    const auto &standIn = recorder_.events[0].modules[1];
    EXPECT_THAT(standIn.words, ElementsAre(0, 0));
    EXPECT_EQ(standIn.prefixSize, 2u);
    EXPECT_EQ(standIn.dynamicSize, 0u);
    EXPECT_EQ(standIn.suffixSize, 0u);
    EXPECT_TRUE(standIn.hasDynamic);
    const auto &present = recorder_.events[0].modules[0];
    EXPECT_THAT(present.words, ElementsAre(stamp_word(100), 0x1000));
    EXPECT_EQ(present.dynamicSize, 2u);

    const auto counters = builder_.getCounters().eventCounters[0];
    EXPECT_THAT(counters.discardsAge, ElementsAre(0, 1));
    EXPECT_THAT(counters.outputHits, ElementsAre(2, 1));
    EXPECT_THAT(counters.currentEvents, ElementsAre(1, 1));
    EXPECT_THAT(counters.currentMem, ElementsAre(8, 8));
    EXPECT_THAT(dump_counters(counters), HasSubstr("sum of outputs and discards:   2, 2\n"));
    EXPECT_EQ(histo_text(counters.outputDtHistograms[0].histo), "b16=1");
}

TEST_F(EventBuilder2Flush, AgeDiscardAndMissingModuleAreTraced)
{
    record(builder_, 0, {stamped(100), stamped(90)});
    record(builder_, 0, {stamped(200), stamped(200)});
    LogCapture log;
    builder_.flush(false);
    EXPECT_THAT(
        log.text(), HasSubstr("trace   tryFlush: mi=1, refTs=100, modTs=90, window=4, too_old -> discard event\n"));
    EXPECT_THAT(log.text(), HasSubstr("trace tryFlush: eventIndex=0, refTs=100, outputStamps=100, n/a\n"));
}

TEST_F(EventBuilder2Flush, StampsAcrossTheWrap)
{
    record(builder_, 0, {stamped(0x3ffffffe), stamped(0x3fffffff)});
    record(builder_, 0, {stamped(0), stamped(1)});
    record(builder_, 0, {stamped(6), stamped(7)});

    // Reference 0x3ffffffe: with 0x3fffffff. Reference 0x3fffffff: 0 and 1 lie within 2 ticks of it.
    // References 0 and 1: their entries are gone, nothing is emitted. Reference 6: not ready.
    EXPECT_EQ(builder_.flush(false), 4u);
    EXPECT_THAT(recorder_.stamps(), ElementsAre("1073741822 1073741823", "0 1"));
}

TEST_F(EventBuilder2Flush, ForcedFlushOfUnequalBuffers)
{
    // Reference 10: both. Reference 20: module 1's 50 is too new and stays. Reference 50: module 0's
    // newest, 40, is not beyond the window: the buffers are left at 30, 40 and 50, 60, 70.
    record(builder_, 0, {stamped(10), stamped(10)});
    record(builder_, 0, {stamped(20), stamped(50)});
    record(builder_, 0, {stamped(30), stamped(60)});
    record(builder_, 0, {stamped(40), stamped(70)});
    EXPECT_EQ(builder_.flush(false), 2u);
    EXPECT_THAT(recorder_.stamps(), ElementsAre("10 10", "20 -"));
    recorder_.events.clear();

    EXPECT_EQ(builder_.flush(true), 3u);
    EXPECT_THAT(recorder_.stamps(), ElementsAre("30 50", "40 60", "- 70"));
    const auto &empty = recorder_.events[2].modules[0];
    EXPECT_EQ(empty.pointer, nullptr);
    EXPECT_EQ(empty.prefixSize + empty.dynamicSize + empty.suffixSize, 0u);
    EXPECT_FALSE(empty.hasDynamic);
    const auto counters = builder_.getCounters().eventCounters[0];
    EXPECT_THAT(counters.outputHits, ElementsAre(4, 4));
    EXPECT_THAT(counters.currentEvents, ElementsAre(0, 0));
    EXPECT_EQ(builder_.flush(true), 0u);
}

TEST_F(EventBuilder2Flush, ThrowingRecordingLeavesNoEntryWithoutStamp)
{
    // Module 0 yields no stamp and takes module 1's; module 1's extractor throws on 0xdead. The
    // throwing recording leaves no entry behind that lacks a stamp and would hold up normal flushes.
    auto cfg = config();
    cfg.eventConfigs[0].moduleConfigs[0].timestampExtractor = EmptyTimestampExtractor();
    cfg.eventConfigs[0].moduleConfigs[1].timestampExtractor = throwing_extractor(0xdead);
    EventBuilder2 builder(cfg, recorder_.callbacks(), nullptr);
    EXPECT_THROW(record(builder, 0, {unstamped({1}), unstamped({0xdead})}), std::runtime_error);
    record(builder, 0, {unstamped({2}), stamped(5)});
    record(builder, 0, {unstamped({3}), stamped(50)});

    LogCapture log;
    EXPECT_EQ(builder.flush(false), 1u);
    EXPECT_THAT(log.text(), Not(HasSubstr("checkModuleBuffers failed")));
    ASSERT_EQ(recorder_.events.size(), 1u);
    EXPECT_THAT(recorder_.events[0].modules[0].words, ElementsAre(2));
    EXPECT_EQ(recorder_.events[0].modules[1].stamp(), 5u);
}

TEST_F(EventBuilder2Flush, WidestAllowedWindowStillFlushes)
{
    // With the widest window a stamp half of it ahead still lies inside, one tick further lies beyond.
    auto cfg = config();
    for (auto &module: cfg.eventConfigs[0].moduleConfigs)
        module.window = MaxWindow;
    EventBuilder2 builder(cfg, recorder_.callbacks(), nullptr);
    const uint32_t ref = 0x30000000;
    const uint32_t halfWindow = MaxWindow / 2;
    record(builder, 0, {stamped(ref), stamped(ref)});
    record(builder, 0, {stamped((ref + halfWindow) & TimestampMask), stamped((ref + halfWindow) & TimestampMask)});
    EXPECT_EQ(builder.flush(false), 0u);
    record(builder, 0, {stamped((ref + halfWindow + 1) & TimestampMask), stamped((ref + halfWindow + 1) & TimestampMask)});
    EXPECT_EQ(builder.flush(false), 1u);
    EXPECT_THAT(recorder_.stamps(), ElementsAre("805306368 805306368"));
}

TEST_F(EventBuilder2Flush, DisabledEventIsNeverFlushed)
{
    EventBuilder2 builder(config(false), recorder_.callbacks(), nullptr);
    record(builder, 0, {stamped(10), stamped(10)});
    recorder_.events.clear();
    EXPECT_EQ(builder.flush(false), 0u);
    EXPECT_EQ(builder.flush(true), 0u);
    EXPECT_THAT(recorder_.events, IsEmpty());
}

TEST_F(EventBuilder2Flush, EmptyCallbackThrowsAndReleasesTheLock)
{
    EventBuilder2 builder(config(), nullptr);
    record(builder, 0, {stamped(10), stamped(10)});
    record(builder, 0, {stamped(20), stamped(20)});
    EXPECT_THROW(builder.flush(false), std::bad_function_call);
    // The entries moved out for the failed event are gone.
    builder.setCallbacks(recorder_.callbacks());
    EXPECT_EQ(builder.flush(true), 1u);
    EXPECT_THAT(recorder_.stamps(), ElementsAre("20 20"));
}

// The hazard of reusing a builder after a forced flush: the stamp list keeps the old stamps, and new
// stamps that start lower are all too old for the oldest of them, so normal flushes stall.
TEST_F(EventBuilder2Flush, StampsRestartingLowerAfterForcedFlushStall)
{
    record(builder_, 0, {stamped(100), stamped(100)});
    record(builder_, 0, {stamped(200), stamped(200)});
    EXPECT_EQ(builder_.flush(false), 1u);
    EXPECT_EQ(builder_.flush(true), 1u);

    for (uint32_t ts: {10, 20, 30, 40})
        record(builder_, 0, {stamped(ts), stamped(ts)});
    EXPECT_EQ(builder_.flush(false), 0u);
    EXPECT_EQ(builder_.flush(false), 0u);
    EXPECT_THAT(builder_.getCounters().eventCounters[0].currentEvents, ElementsAre(4, 4));
    EXPECT_THAT(
        builder_.debugDump(), HasSubstr("  First 10 timestamps of 10: 200, 200, 10, 10, 20, 20, 30, 30, 40, 40\n"));
    EXPECT_EQ(recorder_.events.size(), 2u);
}

// Two modules whose stamps rise by StampStep per recording, through the 30-bit wrap, and a normal flush
// after every FlushInterval recordings: together an advance of MaxFlushAdvance between flushes.
struct SteadyStampsRun
{
    static constexpr uint32_t Recordings = 200000;
    static constexpr uint32_t FlushInterval = 1000;
    static constexpr uint32_t StampStep = 0x2000;
    static constexpr uint32_t FirstStamp = 0x3ff00000;

    std::vector<size_t> emittedPerFlush;
    size_t mismatches = 0; // events whose modules disagree, or that are not the next recording

    explicit SteadyStampsRun(uint32_t window)
    {
        EventBuilderConfig config;
        config.eventConfigs = {event_config({module_config("a", window), module_config("b", window)})};
        uint32_t next = FirstStamp;
        readout_parser::ReadoutParserCallbacks callbacks;
        callbacks.eventData = [&](void *, int, int, const readout_parser::ModuleData *modules, unsigned count)
        {
            const bool expected = count == 2 && modules[0].data.data[0] == stamp_word(next) &&
                                  modules[1].data.data[0] == stamp_word(next);
            mismatches += expected ? 0 : 1;
            next = (next + StampStep) & TimestampMask;
            ++emittedPerFlush.back();
        };
        EventBuilder2 builder(config, callbacks, nullptr);

        uint32_t words[2] = {};
        readout_parser::ModuleData list[2];
        for (size_t i = 0; i < 2; ++i)
        {
            list[i].data = {&words[i], 1};
            list[i].dynamicSize = 1;
            list[i].hasDynamic = true;
        }
        for (uint32_t i = 0; i < Recordings; ++i)
        {
            words[0] = words[1] = stamp_word((FirstStamp + i * StampStep) & TimestampMask);
            builder.recordModuleData(0, list, 2);
            if (i % FlushInterval == FlushInterval - 1)
            {
                emittedPerFlush.push_back(0);
                builder.flush(false);
            }
        }
    }
};

TEST(EventBuilder2WindowLimit, WidestWindowKeepsFlushingAndWiderOnesAreRefused)
{
    // The window 0x3fffffff was accepted, and with these stamps no event ever came out: all 200000
    // recordings stayed buffered. A flush leaves the stamps up to half a window behind the newest; one
    // advance later they must still lie less than half the period behind it.
    static_assert(SteadyStampsRun::FlushInterval * SteadyStampsRun::StampStep == MaxFlushAdvance);
    struct Case
    {
        uint32_t window;
        bool accepted;
    };
    const Case cases[] = {{MaxWindow, true}, {MaxWindow + 1, false}, {0x3fffffff, false}};
    for (const auto &c: cases)
    {
        SCOPED_TRACE(fmt::format("window {:#x}", c.window));
        if (!c.accepted)
        {
            EXPECT_THROW(SteadyStampsRun{c.window}, std::runtime_error);
            continue;
        }
        const SteadyStampsRun run(c.window);
        EXPECT_EQ(run.mismatches, 0u);
        // Out comes every recording more than half the window behind the last one, at each flush
        // from the first that finds such a recording on.
        const size_t kept = c.window / 2 / SteadyStampsRun::StampStep + 1;
        const auto &emitted = run.emittedPerFlush;
        const auto first = std::find_if(emitted.begin(), emitted.end(), [](size_t n) { return n > 0; });
        ASSERT_NE(first, emitted.end());
        EXPECT_TRUE(std::all_of(first + 1, emitted.end(), [](size_t n) { return n == SteadyStampsRun::FlushInterval; }));
        EXPECT_EQ(std::accumulate(emitted.begin(), emitted.end(), size_t{0}), SteadyStampsRun::Recordings - kept);
    }
}

TEST(EventBuilder2Dump, Text)
{
    EventBuilderConfig config;
    auto noStamp = module_config("n", 9);
    config.eventConfigs = {event_config({module_config("a", 4), noStamp}), event_config({})};
    EventBuilder2 builder(config, nullptr);
    for (uint32_t ts = 1; ts <= 12; ++ts)
        record(builder, 0, {stamped(ts * 10), ts % 2 ? unstamped({7}) : stamped(ts * 10 + 1)});

    EXPECT_EQ(builder.debugDump("after 12"),
        "EB2 debug dump: after 12\n"
        "Event 0:\n"
        "  First 10 timestamps of 18: 10, 20, 21, 30, 40, 41, 50, 60, 61, 70\n"
        "  Last 10 timestamps of 18: 61, 70, 80, 81, 90, 100, 101, 110, 120, 121\n"
        "  Module 0, bufferedEvents=12, window=4, first 10 timestamps of 10: 10, 20, 30, 40, 50, 60, 70, 80, 90, 100\n"
        "  Module 1, bufferedEvents=12, window=9, first 10 timestamps of 10: 10, 21, 30, 41, 50, 61, 70, 81, 90, 101\n"
        "Event 1:\n"
        "  First 0 timestamps of 0: \n"
        "  Last 0 timestamps of 0: \n");
    EXPECT_EQ(builder.debugDump().rfind("Event 0:\n", 0), 0u);
}

TEST(EventBuilder2Concurrency, CountersCanBeReadDuringCallbacksAndFromOtherThreads)
{
    EventBuilderConfig config;
    config.eventConfigs = {event_config({module_config("a", 4), module_config("b", 4)})};
    EventBuilder2 builder(config, nullptr);
    std::vector<uint64_t> seenInCallback;
    readout_parser::ReadoutParserCallbacks callbacks;
    callbacks.eventData = [&](void *, int, int, const readout_parser::ModuleData *, unsigned)
    { seenInCallback.push_back(builder.getCounters().eventCounters[0].outputHits[0]); };
    builder.setCallbacks(callbacks);

    constexpr uint32_t Events = 2000;
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async,
        [&]
        {
            uint64_t last = 0;
            bool monotonic = true;
            while (!done)
            {
                const auto counters = builder.getCounters().eventCounters[0];
                monotonic = monotonic && counters.inputHits[0] >= last;
                last = counters.inputHits[0];
            }
            return monotonic;
        });
    for (uint32_t ts = 0; ts < Events; ++ts)
    {
        record(builder, 0, {stamped(ts * 10), stamped(ts * 10 + 1)});
        builder.flush(false);
    }
    done = true;
    EXPECT_TRUE(vexl_test::await(reader));

    const auto counters = builder.getCounters().eventCounters[0];
    EXPECT_THAT(counters.inputHits, ElementsAre(Events, Events));
    EXPECT_THAT(counters.outputHits, ElementsAre(Events - 1, Events - 1));
    ASSERT_EQ(seenInCallback.size(), Events - 1);
    // During a flush the snapshot still shows the state before it.
    EXPECT_EQ(seenInCallback.back(), Events - 2);
}

} // namespace

namespace
{

// A flush of a long backlog makes more histogram counts than the histograms have slots.
TEST(EventBuilder2Histograms, LongBacklogFlushCountsEveryOutputDifference)
{
    EventBuilderConfig config;
    config.eventConfigs = {event_config({module_config("a", 8), module_config("b", 8)})};
    EventBuilder2 builder(config, nullptr);
    Recorder recorder;
    builder.setCallbacks(recorder.callbacks());

    constexpr uint32_t Events = 500;
    Histo expected = create_dt_histograms(config.eventConfigs[0].moduleConfigs, config.dtHistoBinning)[0].histo;
    size_t flushes = 0;
    for (uint32_t k = 0; k < Events; ++k)
    {
        const int64_t dt = static_cast<int64_t>(k % 5) - 2;
        record(builder, 0, {stamped(100 * k + 10), stamped(static_cast<uint32_t>(100 * k + 10 - dt))});
        if (k + 1 == Events) // the last event is not ready for a normal flush
            continue;
        bump_histo_slot(expected, histo_slot(expected, static_cast<double>(dt)));
        // A second, different stamp of the event makes one more flush, which finds its entries gone.
        flushes += dt ? 2 : 1;
    }
    EXPECT_EQ(builder.flush(false), flushes);
    EXPECT_EQ(recorder.events.size(), Events - 1);

    const auto counters = builder.getCounters().eventCounters[0];
    EXPECT_EQ(counters.outputDtHistograms[0].histo.bins, expected.bins);
    EXPECT_EQ(histo_text(counters.outputDtHistograms[0].histo), "b14=100 b15=100 b16=100 b17=100 b18=99");
    EXPECT_EQ(histo_text(counters.inputDtHistograms[0].histo), "b14=100 b15=100 b16=100 b17=100 b18=100");

    // Counts made after the summed ones are listed one by one again.
    record(builder, 0, {stamped(100 * Events + 10), stamped(100 * Events + 10)});
    EXPECT_EQ(builder.flush(false), 2u);
    EXPECT_EQ(histo_text(builder.getCounters().eventCounters[0].outputDtHistograms[0].histo),
        "b14=100 b15=100 b16=100 b17=100 b18=100");
}

} // namespace
