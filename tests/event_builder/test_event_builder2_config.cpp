// Tests of the EventBuilder2 configuration check, time-difference histograms, counters and their dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "event_builder/event_builder2_private.h"
#include "event_builder/test_event_builder2_support.h"

using namespace eb2_test;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{

// The prefix-size rule also covers disabled events: the error expected below comes from event 2,
// which is built with enabled set to false.
TEST(EventBuilder2Config, ModuleWithoutDynamicPartNeedsPrefixSize)
{
    // With hasDynamic cleared, the prefix is the size the check insists on, so 0 is the value it
    // refuses and 1 or 2 pass.
    auto fixed = [](uint32_t prefixSize)
    {
        auto module = module_config("m", 4);
        module.hasDynamic = false;
        module.prefixSize = prefixSize;
        return module;
    };
    // A prefix size of 0 is accepted as long as hasDynamic stays set, so this module must never be
    // the one reported.
    auto dynamicOnly = module_config("d", 4);
    dynamicOnly.prefixSize = 0;

    EventBuilderConfig config;
    // Two events hold a faulty module: event 2 at module 1 and event 3 at module 0. The message
    // names event 2, so the check goes through the events in index order and stops at the first
    // fault. The valid fixed(1) ahead of the faulty module makes the reported module index differ
    // from 0.
    config.eventConfigs = {event_config({fixed(2), dynamicOnly}), event_config({dynamicOnly}),
        event_config({fixed(1), fixed(0)}, false), event_config({fixed(0)})};

    try
    {
        EventBuilder2 builder(config, nullptr);
        FAIL() << "no error";
    }
    catch (const std::runtime_error &error)
    {
        EXPECT_STREQ(error.what(), "EventBuilder2: config error: eventIndex=2, moduleIndex=1 -> static prefix size "
                                   "must be set if hasDynamic==false");
    }

    // Keeps events 0 and 1 and so drops both faulty ones. Acceptance now shows that neither
    // fixed(2) nor the dynamic module without a prefix was at fault.
    config.eventConfigs.resize(2);
    EXPECT_NO_THROW(EventBuilder2(config, nullptr));
}

// Module 1 of event 1, in an event enabled or not, changed by `change`: an enabled event needs an
// extractor for every module and windows that normal flushes can keep going ahead with (MaxWindow);
// a disabled event never uses either.
TEST(EventBuilder2Config, ExtractorsAndWindowsOfEnabledEvents)
{
    struct Case
    {
        const char *what;
        bool enabled;
        std::function<void(ModuleConfig &)> change;
        const char *error; // nullptr: accepted
    };
    const auto noExtractor = [](ModuleConfig &m) { m.timestampExtractor = nullptr; };
    // The inner lambda captures w by value because it runs in the loop below, long after this call
    // and its parameter have ended.
    const auto window = [](uint32_t w) { return [w](ModuleConfig &m) { m.window = w; }; };
    // The limit follows from the 30-bit stamp period. Half of MaxWindow is 0x1f82ffff, and adding
    // the 0x7d0000 that stamps may advance between flushes gives 0x1fffffff, one less than half
    // the period, 0x20000000. One tick more is refused with 1057357824, which is 0x3f060000; the
    // message prints the window in decimal and the limit in hex.
    const std::vector<Case> cases = {
        {"no extractor", true, noExtractor,
            "EventBuilder2: config error: eventIndex=1, moduleIndex=1 -> a timestamp extractor must be set in an "
            "enabled event"},
        {"no extractor, disabled event", false, noExtractor, nullptr},
        {"extractor without stamps", true, [](ModuleConfig &m) { m.timestampExtractor = EmptyTimestampExtractor(); },
            nullptr},
        {"largest window", true, window(MaxWindow), nullptr},
        {"one above the largest window", true, window(MaxWindow + 1),
            "EventBuilder2: config error: eventIndex=1, moduleIndex=1 -> window=1057357824 must not be above "
            "0x3f05ffff"},
        {"the widest window a stamp difference can leave", true, window(0x3fffffff),
            "EventBuilder2: config error: eventIndex=1, moduleIndex=1 -> window=1073741823 must not be above "
            "0x3f05ffff"},
        {"UINT32_MAX as take everything", true, window(UINT32_MAX),
            "EventBuilder2: config error: eventIndex=1, moduleIndex=1 -> window=4294967295 must not be above "
            "0x3f05ffff"},
        {"UINT32_MAX, disabled event", false, window(UINT32_MAX), nullptr},
        {"missing prefix size is reported first", true,
            [](ModuleConfig &m)
            {
                // This module breaks two rules at once, no extractor and no prefix size. Only the
                // prefix message may appear, which fixes the order of the two checks.
                m.timestampExtractor = nullptr;
                m.hasDynamic = false;
                m.prefixSize = 0;
            },
            "EventBuilder2: config error: eventIndex=1, moduleIndex=1 -> static prefix size must be set if "
            "hasDynamic==false"},
    };

    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.what);
        EventBuilderConfig config;
        // Event 0 and module 0 of event 1 stay valid, so the indexes 1 and 1 in a message can only
        // come from the changed module.
        config.eventConfigs = {event_config({module_config("a", 4)}),
            event_config({module_config("b", 4), module_config("c", 4)}, c.enabled)};
        c.change(config.eventConfigs[1].moduleConfigs[1]);
        if (!c.error)
        {
            // An accepted configuration is also put to use, so that a builder which constructs but
            // then fails on a missing extractor or a huge window would show up here.
            Recorder recorder;
            EventBuilder2 builder(config, recorder.callbacks(), nullptr);
            record(builder, 1, {stamped(10), stamped(10)});
            // A disabled event is passed to the callback during recording, hence 1 without a
            // flush. An enabled event is only buffered until a flush, hence 0.
            EXPECT_EQ(recorder.events.size(), c.enabled ? 0u : 1u);
            continue;
        }
        try
        {
            EventBuilder2 builder(config, nullptr);
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test at the first one.
            ADD_FAILURE() << "no error";
        }
        catch (const std::runtime_error &error)
        {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

TEST(EventBuilder2Config, OneHistogramPerPairOfModules)
{
    const std::vector<ModuleConfig> modules = {module_config("a", 1), module_config("b", 1), module_config("c", 1)};
    const HistoBinning binning{8, -2.0, 6.0};
    const auto histos = create_dt_histograms(modules, binning);

    std::vector<std::string> seen;
    for (const auto &delta: histos)
    {
        const auto &[i, j] = delta.moduleIndexes;
        // Collecting the index pair and title as text lets one ElementsAre check the pairs, their
        // order and the names together. The lower index comes first in both the pair and the
        // title.
        seen.push_back(fmt::format("{},{} {}", i, j, delta.histo.title));
        EXPECT_EQ(delta.histo.bins, std::vector<uint64_t>(8, 0));
        EXPECT_EQ(delta.histo.binning.binCount, 8u);
        EXPECT_EQ(delta.histo.binning.minValue, -2.0);
        EXPECT_EQ(delta.histo.binning.maxValue, 6.0);
        EXPECT_EQ(delta.histo.underflows + delta.histo.overflows, 0u);
    }
    EXPECT_THAT(seen, ElementsAre("0,1 dt(a, b)", "0,2 dt(a, c)", "1,2 dt(b, c)"));
    // A pair needs two different modules, so one module or none gives an empty list, not an error.
    EXPECT_THAT(create_dt_histograms({modules[0]}, binning), IsEmpty());
    EXPECT_THAT(create_dt_histograms({}, binning), IsEmpty());
    // 24 modules give 24 * 23 / 2 = 276 pairs. All of them share one name, so pairs are formed by
    // index and equal names are not merged.
    EXPECT_EQ(create_dt_histograms(std::vector<ModuleConfig>(24, modules[0]), binning).size(), 276u);
}

TEST(EventBuilder2Config, HistogramBinEdges)
{
    struct Case
    {
        HistoBinning binning;
        double x;
        // Text from histo_text: "u" is the underflow count, "o" the overflow count and "b" with a
        // number a bin. Slots with a zero count are left out, so a single entry also proves that
        // nothing else was counted.
        const char *expected;
    };
    const HistoBinning standard = EventBuilderConfig().dtHistoBinning;
    // Bins include their lower edge and exclude their upper one. The standard bins are (16 - -16)
    // / 32 = 1 wide, so -16 falls in bin 0, -1 in bin 15, and 16 is already an overflow. With four
    // bins over 0 to 10 the width is 2.5: the edge 2.5 opens bin 1, and 9.99 / 2.5 = 3.996 lands
    // in bin 3.
    const Case cases[] = {
        {standard, -17, "u=1"},
        {standard, -16, "b0=1"},
        {standard, -1, "b15=1"},
        {standard, 0, "b16=1"},
        {standard, 15, "b31=1"},
        {standard, 16, "o=1"},
        {standard, 1e9, "o=1"},
        {{4, 0.0, 10.0}, 2.5, "b1=1"},
        {{4, 0.0, 10.0}, 9.99, "b3=1"},
        {{4, 0.0, 10.0}, -0.01, "u=1"},
    };

    // The expected bins above rest on these default values, so a changed default is reported here
    // directly and not only as misplaced counts.
    EXPECT_EQ(standard.binCount, 32u);
    EXPECT_EQ(standard.minValue, -16.0);
    EXPECT_EQ(standard.maxValue, 16.0);
    for (const auto &c: cases)
    {
        // New histograms for each case keep an earlier count out of the text compared below.
        auto histos = create_dt_histograms({module_config("a", 1), module_config("b", 1)}, c.binning);
        bump_histo_slot(histos[0].histo, histo_slot(histos[0].histo, c.x));
        EXPECT_EQ(histo_text(histos[0].histo), c.expected) << c.x;
    }
}

TEST(EventBuilder2Config, CountersOfANewBuilder)
{
    EventBuilderConfig config;
    config.eventConfigs = {event_config({module_config("a", 1), module_config("b", 1)}, true, "first"),
        event_config({module_config("c", 1)}, false, "second")};
    const EventBuilder2 builder(config, nullptr);
    const auto counters = builder.getCounters();

    ASSERT_EQ(counters.eventCounters.size(), 2u);
    const auto &first = counters.eventCounters[0];
    EXPECT_EQ(first.eventName, "first");
    EXPECT_THAT(first.moduleNames, ElementsAre("a", "b"));
    // The per-module lists must have one zero per module before anything is recorded; a list that
    // only grew on first use would be empty here and fail.
    for (const auto *counts: {&first.inputHits, &first.outputHits, &first.emptyInputs, &first.discardsAge,
             &first.stampFailed, &first.currentEvents, &first.currentMem, &first.maxEvents, &first.maxMem})
        EXPECT_THAT(*counts, ElementsAre(0, 0));
    // A disabled event gets its counters too, so event indexes in the counters match those in the
    // configuration.
    EXPECT_EQ(counters.eventCounters[1].inputHits.size(), 1u);

    // The outer list has one entry per event and the inner one an entry per module pair. The
    // second event has a single module and therefore keeps an empty inner list instead of being
    // skipped.
    const auto inputs = counters.getInputDtHistograms();
    ASSERT_EQ(inputs.size(), 2u);
    ASSERT_EQ(inputs[0].size(), 1u);
    EXPECT_EQ(inputs[0][0].histo.title, "dt(a, b)");
    EXPECT_THAT(inputs[1], IsEmpty());
    EXPECT_EQ(counters.getOutputDtHistograms(0).size(), 1u);
    // An index outside the events, negative or equal to their count of 2, yields an empty list and
    // does not throw.
    EXPECT_THAT(counters.getInputDtHistograms(-1), IsEmpty());
    EXPECT_THAT(counters.getInputDtHistograms(2), IsEmpty());
    EXPECT_THAT(counters.getOutputDtHistograms(2), IsEmpty());
}

TEST(EventBuilder2Config, BuilderWithoutEvents)
{
    Recorder recorder;
    EventBuilder2 builder(EventBuilderConfig{}, recorder.callbacks(), nullptr);
    const readout_parser::ModuleData module;

    // Event index 0 is already out of range without events; recording reports this by returning
    // false and calls no callback.
    EXPECT_FALSE(builder.recordModuleData(0, &module, 1));
    EXPECT_EQ(builder.flush(false), 0u);
    EXPECT_EQ(builder.flush(true), 0u);
    EXPECT_THAT(builder.getCounters().eventCounters, IsEmpty());
    EXPECT_FALSE(builder.isEnabledForAnyEvent());
    EXPECT_EQ(builder.debugDump("x"), "EB2 debug dump: x\n");
    EXPECT_THAT(recorder.events, IsEmpty());

    // A default-constructed builder must be usable as it is, with counters and flush working, and
    // not merely serve as a target for a later move.
    EventBuilder2 byDefault;
    EXPECT_THAT(byDefault.getCounters().eventCounters, IsEmpty());
    EXPECT_EQ(byDefault.flush(true), 0u);
}

TEST(EventBuilder2Config, EnabledForAnyEvent)
{
    EventBuilderConfig config;
    config.eventConfigs = {event_config({}, false), event_config({}, false)};
    EXPECT_FALSE(EventBuilder2(config, nullptr).isEnabledForAnyEvent());
    // One enabled event after two disabled ones is enough, and it needs no modules for that.
    config.eventConfigs.push_back(event_config({}, true));
    EXPECT_TRUE(EventBuilder2(config, nullptr).isEnabledForAnyEvent());
}

TEST(EventBuilder2Config, MovedBuilderKeepsItsState)
{
    Recorder recorder;
    EventBuilderConfig config;
    config.eventConfigs = {event_config({module_config("a", 4), module_config("b", 4)})};
    EventBuilder2 first(config, recorder.callbacks(), nullptr);
    // Recorded before the moves so that there is buffered data to carry over. The stamps 10 and 11
    // lie within the window of 4 and must come out as one event.
    record(first, 0, {stamped(10), stamped(11)});

    EventBuilder2 second(std::move(first));
    EventBuilder2 third;
    // Covers move assignment onto a builder that already exists, after move construction above.
    // Both the buffered entries and the callbacks have to arrive for the recorder to see the
    // event.
    third = std::move(second);
    // The flush is forced because no later stamp exists that would make this event ready for a
    // normal one.
    EXPECT_EQ(third.flush(true), 1u);
    EXPECT_THAT(recorder.stamps(), ElementsAre("10 11"));
}

TEST(EventBuilder2Config, DumpOfDefaultCounters)
{
    // Empty lists still print their label with its padding, so those lines end in spaces, while
    // the plain counters print 0.
    EXPECT_EQ(dump_counters(EventCounters{}),
        "module names:                  \n"
        "incoming module data frames:   \n"
        "outgoing module data frames:   \n"
        "discards due to age:           \n"
        "sum of outputs and discards:   \n"
        "emptyInputs:                   \n"
        "timestamp extraction failures: \n"
        "\n===== internal stats =====\n\n"
        "currentEvents:                 \n"
        "maxEvents:                     \n"
        "currentMem:                    \n"
        "maxMem:                        \n"
        "recordingFailed:               0\n"
        "discardsNoStamp:               0\n"
        "allTimestamps.size:            0\n"
        "allTimestampsMaxSize:          0\n"
        "first 10 stamps: \n"
        "last 10 stamps:  \n");
}

TEST(EventBuilder2Config, DumpOfFilledCounters)
{
    // The sum line is computed from other lists, module by module: 3 + 2 = 5 and 4 + 0 = 4. It is
    // not compared with the incoming 5 and 6, so the second module may differ.
    EventCounters counters;
    counters.moduleNames = {"adc", "tdc"};
    counters.inputHits = {5, 6};
    counters.outputHits = {3, 4};
    counters.discardsAge = {2, 0};
    counters.emptyInputs = {1, 0};
    counters.stampFailed = {0, 7};
    counters.currentEvents = {1, 2};
    counters.maxEvents = {3, 4};
    counters.currentMem = {8, 16};
    counters.maxMem = {24, 32};
    counters.recordingFailed = 9;
    counters.discardsNoStamp = 10;
    // Twelve stamps are more than the ten shown but fewer than twenty, so the two excerpts
    // overlap: the first ends at 1000, the last starts at 300.
    for (int64_t ts = 1; ts <= 12; ++ts)
        counters.allTimestamps.push_back(ts * 100);
    // Set apart from the list itself, whose size is 12, to show that the dump prints this stored
    // value and does not derive it from the list.
    counters.allTimestampsMaxSize = 20;

    EXPECT_EQ(dump_counters(counters),
        "module names:                  adc, tdc\n"
        "incoming module data frames:   5, 6\n"
        "outgoing module data frames:   3, 4\n"
        "discards due to age:           2, 0\n"
        "sum of outputs and discards:   5, 4\n"
        "emptyInputs:                   1, 0\n"
        "timestamp extraction failures: 0, 7\n"
        "\n===== internal stats =====\n\n"
        "currentEvents:                 1, 2\n"
        "maxEvents:                     3, 4\n"
        "currentMem:                    8, 16\n"
        "maxMem:                        24, 32\n"
        "recordingFailed:               9\n"
        "discardsNoStamp:               10\n"
        "allTimestamps.size:            12\n"
        "allTimestampsMaxSize:          20\n"
        "first 10 stamps: 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000\n"
        "last 10 stamps:  300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200\n");
}

} // namespace

namespace
{

TEST(EventBuilder2Config, SlotTableAgreesWithTheBinningArithmetic)
{
    // Besides the default, these cover a fractional bin width (12.75 / 7), bins 20 wide, a range
    // of zero width and a histogram with no bins. For the last two the test asks only that table
    // and arithmetic agree, not which slot they choose.
    const HistoBinning binnings[] = {
        EventBuilderConfig().dtHistoBinning, {7, -3.5, 9.25}, {100, -1000, 1000}, {3, 0, 0}, {0, -4, 4}};
    for (const auto &binning: binnings)
    {
        const DtSlotTable table(binning);
        // Takes a copy of the histogram, since the list it comes from is a temporary that ends
        // with this statement.
        auto histo = create_dt_histograms({module_config("a", 1), module_config("b", 1)}, binning)[0].histo;
        // The range passes the widest binning, -1000 to 1000, by 100 on both sides, so lookups
        // below and above the bins are compared as well. ASSERT_EQ stops at the first difference
        // rather than reporting up to 2201 of them.
        for (int64_t dt = -1100; dt <= 1100; ++dt)
            ASSERT_EQ(table.slot(dt), histo_slot(histo, static_cast<double>(dt)))
                << dt << " in " << binning.binCount << " bins " << binning.minValue << ".." << binning.maxValue;
    }
}

} // namespace
