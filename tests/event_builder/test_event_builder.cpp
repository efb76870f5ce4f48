// Tests of EventBuilder: timestamp extraction and matching, recording under the memory limit, assembly.
#include "tarvolk/vexl/event_builder.h"

#include <climits>
#include <functional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "event_builder/test_event_builder_support.h"
#include "tarvolk/vexl/logging.h"

using namespace tarvolk::vexl;
using namespace eb_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{

// Checks how EventBuilder pairs module data by timestamp, queues it under a memory limit and hands
// it out as events. The matching tests run timestamp_match and the extractors on tables of cases
// and need no builder. Tests that deliver events follow one path: a config from enabled_event,
// entries put in through record or recordSystemEvent, then buildEvents with the callbacks of a
// Delivered, which collects the output for the checks. Counters and memory usage are read between
// these steps to show what was queued, dropped or kept. CapturedLogs hooks into loggers shared by
// the whole process, so it has to be alive while the checked call runs and must undo its changes
// afterwards.
constexpr uint32_t None = EventBuilder::NoTimestamp;

// ---- timestamp matching ----

struct MatchCase
{
    const char *name;
    uint32_t tsMain;
    uint32_t tsModule;
    // Inclusive limits for module stamp minus main stamp: with {-5, 5} and main 1000, the stamps
    // 995 to 1005 match.
    std::pair<int, int> window;
    WindowMatch match;
    // Distance between the two stamps after wrap correction, without its sign. It is expected for
    // entries outside the window too: 1006 against 1000 gives too_new with 6.
    uint32_t invscore;
};

TEST(EventBuilderMatch, WindowEdgesWrapAndScores)
{
    // Stamps wrap at 0x40000000 (30 bits), and a distance of 0x20000000 or more is taken the other
    // way round. Main 0x3FFFFFF0 and module 16 differ by 0x3FFFFFE0, so the module counts as
    // 0x40000000 - 0x3FFFFFE0 = 32 ticks later. At exactly half the range the distance keeps its
    // size but changes sign: main 0x20000000 with module 0 turns from -0x20000000 into
    // +0x20000000, which is too_new.
    const MatchCase cases[] = {
        {"equal stamps", 1000, 1000, {-5, 5}, WindowMatch::in_window, 0},
        {"equal stamps, window after main", 1000, 1000, {1, 5}, WindowMatch::too_old, 0},
        {"equal stamps, zero window", 1000, 1000, {0, 0}, WindowMatch::in_window, 0},
        {"upper edge", 1000, 1005, {-5, 5}, WindowMatch::in_window, 5},
        {"past upper edge", 1000, 1006, {-5, 5}, WindowMatch::too_new, 6},
        {"lower edge", 1000, 995, {-5, 5}, WindowMatch::in_window, 5},
        {"past lower edge", 1000, 994, {-5, 5}, WindowMatch::too_old, 6},
        {"module after wrap", 0x3FFFFFF0, 16, {-5, 5}, WindowMatch::too_new, 32},
        {"module after wrap, wide window", 0x3FFFFFF0, 16, {-5, 32}, WindowMatch::in_window, 32},
        {"main after wrap", 16, 0x3FFFFFF0, {-5, 5}, WindowMatch::too_old, 32},
        {"main after wrap, wide window", 16, 0x3FFFFFF0, {-32, 5}, WindowMatch::in_window, 32},
        {"one tick before main across the wrap", 0, 0x3fffffff, {-5, 5}, WindowMatch::in_window, 1},
        {"distance 0x1fffffff not corrected", 0x1fffffff, 0, {-0x1fffffff, 0}, WindowMatch::in_window, 0x1fffffff},
        {"distance 0x20000000 corrected", 0x20000000, 0, {-5, 0x1fffffff}, WindowMatch::too_new, 0x20000000},
        {"distance 0x20000000 corrected, swapped", 0, 0x20000000, {-0x1fffffff, 5}, WindowMatch::too_old,
            0x20000000},
        {"INT_MIN window start", 0x1fffffff, 0, {INT_MIN, INT_MAX}, WindowMatch::in_window, 0x1fffffff},
        {"INT_MAX window end", 0, 0x1fffffff, {INT_MIN, INT_MAX}, WindowMatch::in_window, 0x1fffffff},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        const auto result = timestamp_match(c.tsMain, c.tsModule, c.window);
        EXPECT_EQ(result.match, c.match);
        EXPECT_EQ(result.invscore, c.invscore);
    }
}

// ---- timestamp extraction ----

struct ExtractCase
{
    const char *name;
    TimestampExtractor extractor;
    Words data;
    // Expected result; None stands for "no stamp found", which differs from a found stamp of 0.
    uint32_t stamp;
};

TEST(EventBuilderMatch, ExtractorsAndMissingStamps)
{
    // Bits 3..0: '0', '1' fixed, the stamp in bits 1 and 0; all higher bits free.
    const auto low = util::make_filter("01DD", -1);
    // The letter bits need not be adjacent: here they are bits 4, 1 and 0, and the extractor packs
    // them together. 0x13 has all three set and gives 0b111 = 7; 0x11 has bits 4 and 0 set and
    // gives 0b101 = 5.
    const auto gapped = util::make_filter("D XX DD", -1);
    // With `low`, 0x5, 0x6 and 0x7 give the stamps 1, 2 and 3, while 0xA and 0xB fail because bit
    // 3 is set. A negative index counts from the end, so -1 on three words picks 0x7, and -4 falls
    // before the first word and gives None. The indexed extractor looks at its one word only:
    // index 0 on {0xA, 0x6} gives None although the next word would match. A matching word whose
    // filter lacks the letter gives 0, not None.
    const ExtractCase cases[] = {
        {"invalid extractor", InvalidTimestampExtractor{}, {0x5}, None},
        {"index -1 on empty data", IndexedTimestampFilterExtractor(low, -1, 'D'), {}, None},
        {"index 3 on three words", IndexedTimestampFilterExtractor(low, 3, 'd'), {0x5, 0x6, 0x7}, None},
        {"index -4 on three words", IndexedTimestampFilterExtractor(low, -4, 'd'), {0x5, 0x6, 0x7}, None},
        {"index -1 is the last word", IndexedTimestampFilterExtractor(low, -1, 'd'), {0x5, 0x6, 0x7}, 3},
        {"index 1", IndexedTimestampFilterExtractor(low, 1, 'd'), {0x5, 0x6, 0x7}, 2},
        {"indexed word does not match", IndexedTimestampFilterExtractor(low, 0, 'd'), {0xA, 0x6}, None},
        {"first matching word", TimestampFilterExtractor(low, 'd'), {0xA, 0x5, 0x6}, 1},
        {"no matching word", TimestampFilterExtractor(low, 'd'), {0xA, 0xB}, None},
        {"no words", TimestampFilterExtractor(low, 'd'), {}, None},
        {"letter bits 0, 1 and 4", TimestampFilterExtractor(gapped, 'd'), {0x13}, 7},
        {"letter bits 0 and 4 of 0, 1 and 4", TimestampFilterExtractor(gapped, 'd'), {0x11}, 5},
        {"letter the filter lacks", TimestampFilterExtractor(low, 'q'), {0x7}, 0},
        {"filter bound to a word index", TimestampFilterExtractor(util::make_filter("01DD", 0), 'd'), {0x5}, None},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.extractor(c.data.data(), c.data.size()), c.stamp);
    }
}

// ---- log capture ----

// Collects what the "event_builder" logger and the default logger write while it lives.
class CapturedLogs
{
public:
    // Both loggers get the same sink, so their lines end up in one list in the order they were
    // written. The ring holds 64 messages; after that the oldest ones are overwritten.
    CapturedLogs()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64))
        , loggers_{get_logger("event_builder"), spdlog::default_logger()}
    {
        for (auto &logger: loggers_)
        {
            // The level is saved before it is changed, at the same index as its logger, because
            // the destructor pairs the two vectors by position. Without the debug level the flush
            // message would be filtered out before it reached the sink.
            levels_.push_back(logger->level());
            logger->sinks().push_back(sink_);
            logger->set_level(spdlog::level::debug);
        }
    }

    ~CapturedLogs()
    {
        for (size_t i = 0; i < loggers_.size(); ++i)
        {
            auto &sinks = loggers_[i]->sinks();
            // Removes this object's own sink by pointer and leaves the other sinks in place. The
            // loggers outlive the test, so a sink left behind would keep collecting the lines of
            // later tests.
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
            loggers_[i]->set_level(levels_[i]);
        }
    }

    // "<logger>|<level>|<text>" per line.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        // last_raw() copies the messages without taking them out, so lines() can be called
        // repeatedly and returns everything since construction, not just what is new since the
        // last call.
        for (const auto &msg: sink_->last_raw())
            result.push_back(fmt::format("{}|{}|{}", std::string(msg.logger_name.begin(), msg.logger_name.end()),
                spdlog::level::to_string_view(msg.level), std::string(msg.payload.begin(), msg.payload.end())));
        return result;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
    std::vector<spdlog::level::level_enum> levels_;
};

// Looked up at run time because the expected lines must carry whatever name the default logger has
// in the process.
std::string default_logger_name() { return spdlog::default_logger()->name(); }

// ---- construction and queries ----

TEST(EventBuilderRecord, ConstructionErrors)
{
    auto tooFewWindows = enabled_event({2});
    // Leaves one match window for two timestamp extractors, which an enabled event must not have.
    // The disabled copy below keeps the same mismatch and is accepted, so the check covers enabled
    // events only.
    tooFewWindows.setups[0].crateSetups[0].moduleMatchWindows.pop_back();
    EXPECT_THROW(EventBuilder(tooFewWindows, nullptr), std::out_of_range);

    auto disabled = tooFewWindows;
    disabled.setups[0].enabled = false;
    EXPECT_NO_THROW(EventBuilder(disabled, nullptr));

    auto noMain = enabled_event({2});
    noMain.setups[0].mainModule = {0, 2};
    // Created after the earlier constructions so that the list holds only the warning about the
    // main module. Modules 0 and 1 exist in crate 0, so module 2 is the first index out of range.
    CapturedLogs logs;
    EXPECT_THROW(EventBuilder(noMain, nullptr), std::out_of_range);
    EXPECT_THAT(logs.lines(), ElementsAre(default_logger_name()
        + "|warning|getLinearModuleIndex(): no linear module index found for crateIndex=0, moduleIndex=2"));
}

// Crate 0 with modules 0 and 1, crate 1 with module 0, main module (0, 0), all windows {-2, 2},
// changed by `change`. Refused: windows in use that no stamp can meet, and a main module window that
// does not hold 0. Every event built from an accepted configuration holds the main module's data.
TEST(EventBuilderRecord, WindowsThatCanNeverMatch)
{
    struct Case
    {
        const char *what;
        std::function<void(EventSetup &)> change;
        // The whole exception text, compared character by character.
        const char *error; // nullptr: accepted
    };
    // Returns a change that sets one module's window. The inner lambda must capture by value:
    // crate, module and w are parameters of the outer call and are gone by the time the test loop
    // runs the change.
    const auto window = [](size_t crate, size_t module, std::pair<int, int> w)
    { return [=](EventSetup &setup) { setup.crateSetups[crate].moduleMatchWindows[module] = w; }; };
    // The order of the two checks shows in the main window {5, -5}: it also misses 0, yet the
    // reported error is the one about first above second. Only windows that have an extractor are
    // checked, so a reversed extra window at the end of the list is accepted.
    const std::vector<Case> cases = {
        {"first above second", window(0, 1, {5, -5}),
            "EventBuilder: eventIndex=0, crateIndex=0, moduleIndex=1: match window (5, -5) has its first value "
            "above its second"},
        {"first above second in the second crate", window(1, 0, {3, 2}),
            "EventBuilder: eventIndex=0, crateIndex=1, moduleIndex=0: match window (3, 2) has its first value "
            "above its second"},
        {"main window after its own stamp", window(0, 0, {1, 10}),
            "EventBuilder: eventIndex=0, crateIndex=0, moduleIndex=0: match window (1, 10) of the main module does "
            "not hold 0"},
        {"main window before its own stamp", window(0, 0, {-10, -1}),
            "EventBuilder: eventIndex=0, crateIndex=0, moduleIndex=0: match window (-10, -1) of the main module "
            "does not hold 0"},
        {"main module in the second crate",
            [](EventSetup &setup)
            {
                setup.mainModule = {1, 0};
                setup.crateSetups[1].moduleMatchWindows[0] = {1, 10};
            },
            "EventBuilder: eventIndex=0, crateIndex=1, moduleIndex=0: match window (1, 10) of the main module does "
            "not hold 0"},
        {"main window first above second", window(0, 0, {5, -5}),
            "EventBuilder: eventIndex=0, crateIndex=0, moduleIndex=0: match window (5, -5) has its first value "
            "above its second"},
        {"other module's window away from 0", window(0, 1, {1, 10}), nullptr},
        {"main window {0, 0}", window(0, 0, {0, 0}), nullptr},
        {"main window {-5, 0}", window(0, 0, {-5, 0}), nullptr},
        {"main window {0, 5}", window(0, 0, {0, 5}), nullptr},
        {"extra window beyond the extractors",
            [](EventSetup &setup) { setup.crateSetups[0].moduleMatchWindows.push_back({5, -5}); }, nullptr},
        {"disabled event",
            [](EventSetup &setup)
            {
                setup.enabled = false;
                setup.crateSetups[0].moduleMatchWindows = {{1, 10}, {5, -5}};
            },
            nullptr},
    };

    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh config, so a change made by one case cannot leak into the
        // next.
        auto config = enabled_event({2, 1});
        c.change(config.setups[0]);
        if (c.error)
        {
            // A try block instead of EXPECT_THROW, because the message is checked as well as the
            // type. An exception of another type is not caught here and fails the test.
            try
            {
                EventBuilder builder(config, nullptr);
                ADD_FAILURE() << "no error";
            }
            catch (const std::out_of_range &error)
            {
                EXPECT_STREQ(error.what(), c.error);
            }
            continue;
        }

        EventBuilder builder(config, nullptr);
        // All three modules get stamp 100, so each one lies 0 ticks from the main module. With the
        // window {1, 10} on module 1 its entry is too old and is dropped, and the flush still lets
        // the event out with the main module's data.
        record(builder, 0, 0, {{100}, {100}});
        record(builder, 1, 0, {{100}});
        Delivered delivered;
        builder.buildEvents(delivered.callbacks(), true);
        // Data of a disabled event is passed on as recorded instead of being assembled, so the
        // checks for one built event do not apply. The calls above still show that such a config
        // records and builds without throwing.
        if (!config.setups[0].enabled)
            continue;
        ASSERT_EQ(delivered.events.size(), 1u);
        const auto main = builder.getLinearModuleIndex(config.setups[0].mainModule.first, 0,
            static_cast<unsigned>(config.setups[0].mainModule.second));
        EXPECT_TRUE(delivered.events[0].modules.at(main).words.has_value());
    }
}

TEST(EventBuilderRecord, LinearModuleIndexesAndEnabledEvents)
{
    auto config = enabled_event({2, 3});
    // A default EventSetup is disabled. Putting it in front moves the enabled event to index 1, so
    // a mix-up of event index and position among the enabled events would show.
    config.setups.insert(config.setups.begin(), EventSetup{});
    config.setups[1].mainModule = {1, 2};
    EventBuilder builder(config, nullptr);

    // Arguments are crate, event, module. The linear index counts through the crates in order:
    // crate 0 holds 0 and 1, so crate 1 starts at 2 and its module 2 is 2 + 2 = 4.
    EXPECT_EQ(builder.getLinearModuleIndex(0, 1, 1), 1u);
    EXPECT_EQ(builder.getLinearModuleIndex(1, 1, 0), 2u);
    EXPECT_EQ(builder.getLinearModuleIndex(1, 1, 2), 4u);
    EXPECT_THROW(builder.getLinearModuleIndex(0, 0, 0), std::out_of_range); // disabled: no modules
    EXPECT_THROW(builder.getLinearModuleIndex(0, -1, 0), std::out_of_range);
    EXPECT_THROW(builder.getLinearModuleIndex(0, 2, 0), std::out_of_range);
    EXPECT_THROW(builder.getLinearModuleIndex(2, 1, 0), std::out_of_range);

    // isEnabledFor answers false for an index out of range, whereas getCounters throws for the
    // same index.
    EXPECT_FALSE(builder.isEnabledFor(-1));
    EXPECT_FALSE(builder.isEnabledFor(0));
    EXPECT_TRUE(builder.isEnabledFor(1));
    EXPECT_FALSE(builder.isEnabledFor(2));
    EXPECT_TRUE(builder.isEnabledForAnyEvent());
    EXPECT_FALSE(EventBuilder(EventBuilderConfig{}, nullptr).isEnabledForAnyEvent());
    EXPECT_THROW(builder.getCounters(2), std::out_of_range);
    EXPECT_THROW(builder.getCounters(-1), std::out_of_range);
}

// ---- recording ----

TEST(EventBuilderRecord, MemoryLimitDiscardsBeforeRecording)
{
    // The limit is compared with the usage before the new data is added, so usage can go past it.
    // Each record adds 20 words, or 80 bytes: the second call finds 80, under 100, and brings it
    // to 160. The third finds 160, drops both queued entries and then stores its own 80 bytes.
    // Hits stay at 3 because discarding does not take back the input count.
    auto config = enabled_event({1});
    config.memoryLimit = 100;
    EventBuilder builder(config, nullptr);
    const Words twentyWords(20, 7);

    CapturedLogs logs;
    record(builder, 0, 0, {twentyWords});
    EXPECT_EQ(builder.getMemoryUsage(), 80u);
    record(builder, 0, 0, {twentyWords});
    EXPECT_EQ(builder.getMemoryUsage(), 160u);
    EXPECT_TRUE(logs.lines().empty());

    record(builder, 0, 0, {twentyWords});
    EXPECT_EQ(builder.getMemoryUsage(), 80u);
    EXPECT_EQ(builder.getMaxMemoryUsage(), 160u);
    EXPECT_THAT(logs.lines(),
        ElementsAre("event_builder|warning|recordEventData(): memory limit exceeded, discarding all data"));
    const auto counters = builder.getCounters(0);
    EXPECT_THAT(counters.discardedEvents, ElementsAre(2));
    EXPECT_THAT(counters.inputHits, ElementsAre(3));
}

TEST(EventBuilderRecord, EmptyModuleIsCountedNotQueued)
{
    // An empty module still counts as an input hit and also as an empty event, but takes no
    // memory. The 8 bytes are the two words of module 1.
    EventBuilder builder(enabled_event({2}), nullptr);
    record(builder, 0, 0, {{}, {5, 6}});

    const auto counters = builder.getCounters(0);
    EXPECT_THAT(counters.inputHits, ElementsAre(1, 1));
    EXPECT_THAT(counters.emptyEvents, ElementsAre(1, 0));
    EXPECT_EQ(builder.getMemoryUsage(), 8u);
}

struct UnknownModuleCase
{
    const char *name;
    int crateIndex;
    std::vector<Words> modules;
    // First module index that has no linear index; it appears in both log lines.
    unsigned badModule;
    // Bytes left queued after the throw. Modules are stored one at a time and nothing is rolled
    // back: with three modules for two known ones, the first two words stay and make 8 bytes.
    uint64_t memoryAfter;
};

TEST(EventBuilderRecord, UnknownCrateOrModuleThrowsAfterTwoLogLines)
{
    const UnknownModuleCase cases[] = {
        {"module beyond the crate's", 0, {{1}, {2}, {3}}, 2, 8},
        {"crate the event lacks", 1, {{1}}, 0, 0},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        EventBuilder builder(enabled_event({2}), nullptr);
        CapturedLogs logs;
        EXPECT_THROW(record(builder, c.crateIndex, 0, c.modules), std::out_of_range);

        const auto text = fmt::format("getLinearModuleIndex(): no linear module index found for crateIndex={}, "
                                      "moduleIndex={}",
            c.crateIndex, c.badModule);
        // The order matters: the index lookup warns through the default logger first, then
        // recordEventData logs the same text as an error on its own logger, and the exception
        // still reaches the caller.
        EXPECT_THAT(logs.lines(),
            ElementsAre(default_logger_name() + "|warning|" + text, "event_builder|error|recordEventData(): " + text));
        EXPECT_EQ(builder.getMemoryUsage(), c.memoryAfter);
        // The lock was released: the builder still answers.
        EXPECT_EQ(builder.waitForData(std::chrono::milliseconds(0)), c.memoryAfter > 0);
    }
}

TEST(EventBuilderRecord, EmptyExtractorThrowsAndReleasesTheLock)
{
    auto config = enabled_event({1});
    // The constructor accepts an empty std::function; the failure comes only when recording calls
    // it. Nothing has been queued by then, so memory usage stays 0.
    config.setups[0].crateSetups[0].moduleTimestampExtractors[0] = nullptr;
    EventBuilder builder(config, nullptr);
    CapturedLogs logs;
    EXPECT_THROW(record(builder, 0, 0, {{1}}), std::bad_function_call);
    // Only the prefix is compared, since the what() text of std::bad_function_call differs between
    // standard libraries.
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("event_builder|error|recordEventData(): ")));
    EXPECT_EQ(builder.getMemoryUsage(), 0u);
}

TEST(EventBuilderRecord, WaitForDataIgnoresPassThroughButSeesSystemEvents)
{
    auto config = enabled_event({1});
    config.setups.push_back(EventSetup{});
    EventBuilder builder(config, nullptr);
    const std::chrono::milliseconds now(0);

    // None of these three calls makes data to assemble: event 1 is disabled, and 7 and -1 name no
    // event in the config. They are kept for delivery, yet waitForData does not report them.
    record(builder, 0, 1, {{1, 2}}); // disabled event
    record(builder, 3, 7, {{1, 2}}); // unknown event
    record(builder, 0, -1, {{1, 2}});
    EXPECT_FALSE(builder.waitForData(now));
    EXPECT_FALSE(builder.waitForData(std::chrono::milliseconds(-5)));

    const Words header{0xFA000000};
    builder.recordSystemEvent(0, header.data(), 1);
    EXPECT_TRUE(builder.waitForData(now));
    // The largest timeout, which would overflow if added to a nanosecond clock reading. With data
    // already there the call has to return true.
    EXPECT_TRUE(builder.waitForData(std::chrono::milliseconds::max()));
}

TEST(EventBuilderRecord, DiscardKeepsSystemAndPassThroughAndMaxMemoryResetClearsAll)
{
    auto config = enabled_event({2});
    config.setups.push_back(EventSetup{});
    EventBuilder builder(config, nullptr);
    const Words header{0xFA000001, 42};

    // Memory usage counts only the data of enabled events: 3 words from the first record of event
    // 0 and 2 from the second make 20 bytes. The system event and the entry of disabled event 1
    // add nothing.
    const auto fill = [&] {
        builder.recordSystemEvent(2, header.data(), 2);
        record(builder, 0, 1, {{9}});
        record(builder, 0, 0, {{100, 1}, {100}});
        record(builder, 0, 0, {{200, 1}, {}});
    };

    fill();
    builder.discardAllEventData();
    EXPECT_EQ(builder.getMemoryUsage(), 0u);
    EXPECT_EQ(builder.getMaxMemoryUsage(), 20u);
    auto counters = builder.getCounters(0);
    // Module 0 had two entries queued and module 1 only one, because its second list was empty.
    // That empty list still counts in inputHits, hence 2 and 2.
    EXPECT_THAT(counters.discardedEvents, ElementsAre(2, 1));
    EXPECT_THAT(counters.inputHits, ElementsAre(2, 2));

    Delivered delivered;
    // The return value counts assembled events only, so it is 0 although a system event and a
    // passed-through event are delivered.
    EXPECT_EQ(builder.buildEvents(delivered.callbacks(), true), 0u);
    EXPECT_THAT(delivered.order, ElementsAre('s', 'e'));
    EXPECT_EQ(delivered.events.at(0).eventIndex, 1);

    fill();
    // reset() clears the queued event data, the counters and the maximum usage, which
    // discardAllEventData() leaves in place. System events and passed-through entries survive both
    // calls, as the delivery after the reset shows.
    builder.reset();
    EXPECT_EQ(builder.getMemoryUsage(), 0u);
    EXPECT_EQ(builder.getMaxMemoryUsage(), 0u);
    counters = builder.getCounters(0);
    for (const auto *v: {&counters.discardedEvents, &counters.emptyEvents, &counters.inputHits})
        EXPECT_THAT(*v, ElementsAre(0, 0));

    Delivered afterReset;
    EXPECT_EQ(builder.buildEvents(afterReset.callbacks(), true), 0u);
    EXPECT_THAT(afterReset.order, ElementsAre('s', 'e'));
    EXPECT_FALSE(builder.waitForData(std::chrono::milliseconds(0)));
}

TEST(EventBuilderRecord, MovedBuilderKeepsItsState)
{
    EventBuilder first(enabled_event({1}), nullptr);
    record(first, 0, 0, {{1, 2, 3}});
    EventBuilder second(std::move(first));
    EXPECT_EQ(second.getMemoryUsage(), 12u);

    // Starts with an empty config, so isEnabledFor(0) is true afterwards only if move assignment
    // replaces the config along with the queues.
    EventBuilder third(EventBuilderConfig{}, nullptr);
    third = std::move(second);
    EXPECT_EQ(third.getMemoryUsage(), 12u);
    EXPECT_TRUE(third.isEnabledFor(0));
}

// ---- assembly ----

// One crate with two modules, both windows {-2, 2}, main module 0; `pairs` recorded in order (an
// empty word list records nothing for that module).
struct TwoModules
{
    int context = 0;
    // Gets the address of this object's own context, which the callbacks hand back as userContext.
    // The fixture therefore has to stay where it is while the builder is in use.
    EventBuilder builder{enabled_event({2}), &context};

    void queue(const std::vector<std::pair<Words, Words>> &pairs)
    {
        for (const auto &[a, b]: pairs)
            record(builder, 0, 0, {a, b});
    }
};

TEST(EventBuilderAssembly, TooOldEntryIsDroppedBetweenTwoEvents)
{
    TwoModules t;
    // Module 1 queues 99, 150 and 201. Main 100 takes 99 at distance 1. For main 200 the entry 150
    // is 50 ticks too old, so it is dropped and counted under both tooOld and discardedEvents, and
    // the search goes on to 201 at distance 1. The score sum is 1 + 1 = 2.
    t.queue({{{100, 0xA}, {99}}, {{200, 0xB}, {150}}, {{}, {201}}});

    Delivered delivered;
    EXPECT_EQ(t.builder.buildEvents(delivered.callbacks(), false), 2u);
    ASSERT_EQ(delivered.events.size(), 2u);
    EXPECT_THAT(delivered.stamps(0), ElementsAre(100, 99));
    EXPECT_THAT(delivered.stamps(1), ElementsAre(200, 201));

    const auto &event = delivered.events[0];
    EXPECT_EQ(event.userContext, &t.context);
    EXPECT_EQ(event.crateIndex, 0);
    EXPECT_EQ(event.eventIndex, 0);
    const auto &main = event.modules[0];
    EXPECT_EQ(*main.words, (Words{100, 0xA}));
    EXPECT_EQ(main.prefixSize, 0u);
    EXPECT_EQ(main.dynamicSize, 2u);
    EXPECT_EQ(main.suffixSize, 0u);
    EXPECT_TRUE(main.hasDynamic);

    const auto counters = t.builder.getCounters(0);
    EXPECT_THAT(counters.discardedEvents, ElementsAre(0, 1));
    EXPECT_THAT(counters.tooOld, ElementsAre(0, 1));
    EXPECT_THAT(counters.invScoreSums, ElementsAre(0, 2));
    EXPECT_THAT(counters.outputHits, ElementsAre(2, 2));
    EXPECT_EQ(t.builder.getMemoryUsage(), 0u);
}

TEST(EventBuilderAssembly, TooNewEntryStaysQueued)
{
    TwoModules t;
    // For main 200 the entry 300 is too new, which shows that module 1 has nothing for this event.
    // The event goes out without the module even though no flush was asked for, and 300 keeps its
    // 4 bytes in the queue.
    t.queue({{{100}, {99}}, {{200}, {300}}});

    Delivered delivered;
    EXPECT_EQ(t.builder.buildEvents(delivered.callbacks(), false), 2u);
    ASSERT_EQ(delivered.events.size(), 2u);
    EXPECT_THAT(delivered.stamps(1), ElementsAre(200, std::nullopt));
    const auto &absent = delivered.events[1].modules[1];
    EXPECT_EQ(absent.dynamicSize + absent.prefixSize + absent.suffixSize, 0u);
    EXPECT_FALSE(absent.hasDynamic);

    auto counters = t.builder.getCounters(0);
    EXPECT_THAT(counters.tooNew, ElementsAre(0, 1));
    EXPECT_THAT(counters.outputHits, ElementsAre(2, 1));
    EXPECT_EQ(t.builder.getMemoryUsage(), 4u);

    // 300 is still there: the next main entry at 300 takes it.
    t.queue({{{300}, {}}});
    Delivered later;
    EXPECT_EQ(t.builder.buildEvents(later.callbacks(), false), 1u);
    EXPECT_THAT(later.stamps(0), ElementsAre(300, 300));
}

TEST(EventBuilderAssembly, WithoutFlushMissingDataEndsTheAssembly)
{
    {
        SCOPED_TRACE("only too-old entries");
        TwoModules t;
        // Dropping 90 empties module 1's queue, and an empty queue does not show whether matching
        // data is still to come. The main entry therefore waits, unlike with a too-new entry,
        // which lets the event out.
        t.queue({{{100}, {90}}});
        Delivered delivered;
        EXPECT_EQ(t.builder.buildEvents(delivered.callbacks(), false), 0u);
        EXPECT_THAT(t.builder.getCounters(0).discardedEvents, ElementsAre(0, 1));
        EXPECT_EQ(t.builder.getMemoryUsage(), 4u); // the main entry waits
    }
    {
        SCOPED_TRACE("a queue empty from the start");
        TwoModules t;
        t.queue({{{100}, {}}, {{200}, {}}});
        Delivered delivered;
        EXPECT_EQ(t.builder.buildEvents(delivered.callbacks(), false), 0u);
        EXPECT_EQ(t.builder.getMemoryUsage(), 8u);
    }
}

TEST(EventBuilderAssembly, FlushBuildsEveryMainEntryAndEmptiesTheQueues)
{
    TwoModules t;
    t.queue({{{100}, {}}, {{200}, {}}});
    // The flush tries 900 against both main entries, so tooNew becomes 2 although there is just
    // one entry.
    record(t.builder, 0, 0, {{}, {900}}); // too new for both, dropped by the flush uncounted

    CapturedLogs logs;
    Delivered delivered;
    EXPECT_EQ(t.builder.buildEvents(delivered.callbacks(), true), 2u);
    EXPECT_THAT(delivered.stamps(0), ElementsAre(100, std::nullopt));
    EXPECT_THAT(delivered.stamps(1), ElementsAre(200, std::nullopt));
    EXPECT_THAT(logs.lines(), ElementsAre("event_builder|debug|Private::buildEvents(): flush requested!"));

    EXPECT_EQ(t.builder.getMemoryUsage(), 0u);
    EXPECT_FALSE(t.builder.waitForData(std::chrono::milliseconds(0)));
    const auto counters = t.builder.getCounters(0);
    EXPECT_THAT(counters.discardedEvents, ElementsAre(0, 0));
    EXPECT_THAT(counters.tooNew, ElementsAre(0, 2));
}

TEST(EventBuilderAssembly, EntryWithoutStampAlwaysJoins)
{
    auto config = enabled_event({2});
    config.setups[0].crateSetups[0].moduleTimestampExtractors[1] = InvalidTimestampExtractor{};
    EventBuilder builder(config, nullptr);
    // 5000 is far outside the window {-2, 2} around 100, so it joins only because its extractor
    // finds no stamp. Such a match adds the largest 32-bit value to the score sum.
    record(builder, 0, 0, {{100}, {5000}});

    Delivered delivered;
    EXPECT_EQ(builder.buildEvents(delivered.callbacks(), false), 1u);
    EXPECT_THAT(delivered.stamps(0), ElementsAre(100, 5000));
    EXPECT_THAT(builder.getCounters(0).invScoreSums, ElementsAre(0, 0xffffffffu));
}

TEST(EventBuilderAssembly, MainEntryWithoutStampLeavesTheOthersQueued)
{
    TwoModules t;
    // The first main entry carries the value None as its stamp word. With no stamp to compare
    // against, it goes out alone, and module 1's entry is neither dropped nor counted as
    // discarded. The next main entry at 100 then takes it.
    t.queue({{{None, 1}, {100}}, {{100}, {}}});

    Delivered delivered;
    EXPECT_EQ(t.builder.buildEvents(delivered.callbacks(), false), 2u);
    EXPECT_THAT(delivered.stamps(0), ElementsAre(None, std::nullopt));
    EXPECT_THAT(delivered.stamps(1), ElementsAre(100, 100));
    const auto counters = t.builder.getCounters(0);
    EXPECT_THAT(counters.discardedEvents, ElementsAre(0, 0));
    EXPECT_THAT(counters.outputHits, ElementsAre(2, 1));
}

TEST(EventBuilderAssembly, SystemEventsThenPassThroughThenBuiltEvents)
{
    auto config = enabled_event({1, 1});
    config.setups.push_back(EventSetup{});
    // The main module sits in the second crate, so the window is centred on 101 and crate 0's
    // stamp 100 is at -1. The built event still reports crateIndex 0.
    config.setups[0].mainModule = {1, 0};
    int context = 0;
    EventBuilder builder(config, &context);
    const Words first{0xFA000001, 1}, second{0xFA200000};

    record(builder, 0, 0, {{100}});
    builder.recordSystemEvent(0, first.data(), 2);
    record(builder, 5, 1, {{7, 8}, {}}); // disabled: passes through with its own indexes
    record(builder, 1, 0, {{101}});
    builder.recordSystemEvent(1, second.data(), 1);

    Delivered delivered;
    // Delivery goes by kind, not by recording order: system events first, then passed-through
    // entries, then assembled events. Within the system events the recording order is kept.
    EXPECT_EQ(builder.buildEvents(delivered.callbacks(), false), 1u);
    EXPECT_THAT(delivered.order, ElementsAre('s', 's', 'e', 'e'));
    ASSERT_EQ(delivered.systemEvents.size(), 2u);
    EXPECT_EQ(delivered.systemEvents[0].words, first);
    EXPECT_EQ(delivered.systemEvents[0].crateIndex, 0);
    EXPECT_EQ(delivered.systemEvents[0].userContext, &context);
    EXPECT_EQ(delivered.systemEvents[1].words, second);
    EXPECT_EQ(delivered.systemEvents[1].crateIndex, 1);

    const auto &passed = delivered.events[0];
    EXPECT_EQ(passed.crateIndex, 5);
    EXPECT_EQ(passed.eventIndex, 1);
    ASSERT_EQ(passed.modules.size(), 2u);
    EXPECT_EQ(passed.modules[0].dynamicSize, 2u);
    // A passed-through entry keeps an empty module as present with size 0, whereas a module
    // missing from an assembled event has hasDynamic false.
    EXPECT_TRUE(passed.modules[1].hasDynamic);
    EXPECT_EQ(passed.modules[1].dynamicSize, 0u);

    EXPECT_EQ(delivered.events[1].crateIndex, 0);
    EXPECT_THAT(delivered.stamps(1), ElementsAre(100, 101));
}

TEST(EventBuilderAssembly, SystemEventsWithoutEnabledSetups)
{
    EventBuilder builder(EventBuilderConfig{}, nullptr);
    const Words header{0xFA000000};
    builder.recordSystemEvent(3, header.data(), 1);
    // With no setups at all, event 0 is unknown and is passed through like the data of a disabled
    // event.
    record(builder, 0, 0, {{1}});

    Delivered delivered;
    EXPECT_EQ(builder.buildEvents(delivered.callbacks(), false), 0u);
    EXPECT_THAT(delivered.order, ElementsAre('s', 'e'));
}

TEST(EventBuilderAssembly, EmptyCallbackThrowsAndTheEntryStaysQueued)
{
    TwoModules t;
    const Words header{0xFA000000};
    t.builder.recordSystemEvent(0, header.data(), 1);
    t.queue({{{100}, {100}}});

    Delivered delivered;
    // Each failing call works on its own copy of the callbacks, while all of them write into the
    // same Delivered, so its order list shows what got out over all attempts.
    auto noSystem = delivered.callbacks();
    noSystem.systemEvent = nullptr;
    EXPECT_THROW(t.builder.buildEvents(noSystem, false), std::bad_function_call);
    EXPECT_TRUE(delivered.order.empty());

    auto noEvent = delivered.callbacks();
    noEvent.eventData = nullptr;
    EXPECT_THROW(t.builder.buildEvents(noEvent, false), std::bad_function_call);
    // The system event that failed in the first call is delivered now, so the throw had not
    // removed it. The event data then throws in turn and stays queued: 2 words, 8 bytes.
    EXPECT_THAT(delivered.order, ElementsAre('s'));
    EXPECT_EQ(t.builder.getMemoryUsage(), 8u);

    EXPECT_EQ(t.builder.buildEvents(delivered.callbacks(), false), 1u);
    EXPECT_THAT(delivered.stamps(0), ElementsAre(100, 100));
}

// ---- counters text ----

TEST(EventBuilderAssembly, CountersText)
{
    EventBuilder::EventBuilderCounters counters;
    counters.eventCounters.resize(1);
    auto &c = counters.eventCounters[0];
    // Every counter value differs, so two swapped fields would change the text.
    c.discardedEvents = {1, 2};
    c.emptyEvents = {3, 4};
    c.invScoreSums = {5, 6};
    c.inputHits = {7, 8};
    c.outputHits = {9, 10};
    c.tooNew = {11, 12};
    c.tooOld = {13, 14};
    // Bytes are printed as MB of 2^20 with two decimals: 1572864 / 1048576 = 1.50.
    counters.currentMemoryUsage = 1572864;
    counters.maxMemoryUsage = 3 << 20;

    EXPECT_EQ(to_string(counters),
        "event0, module0, discarded events: 1, empty events: 3, invscore sum: 5, too_old=13, too_new=11, total hits: "
        "input=7, output=9\n"
        "event0, module1, discarded events: 2, empty events: 4, invscore sum: 6, too_old=14, too_new=12, total hits: "
        "input=8, output=10\n"
        "current memory usage: 1.50 MB\n"
        "max memory usage: 3.00 MB\n");

    // tooNew now has one element for two modules. to_string must throw on such uneven vectors
    // instead of reading past the end.
    c.tooNew.pop_back();
    EXPECT_THROW(to_string(counters), std::out_of_range);
}

TEST(EventBuilderAssembly, CountersOfTheBuilder)
{
    auto config = enabled_event({1});
    config.setups.insert(config.setups.begin(), EventSetup{});
    EventBuilder builder(config, nullptr);
    // 256 words are 1024 bytes, about 0.001 MB, which the text rounds to 0.00 while the counter
    // keeps the exact value.
    record(builder, 0, 1, {Words(256, 1)});

    const auto counters = builder.getCounters();
    ASSERT_EQ(counters.eventCounters.size(), 2u);
    // A disabled event keeps its place in the list with empty vectors. It gets no line in the
    // text, and the enabled event is still printed with its config index 1.
    EXPECT_TRUE(counters.eventCounters[0].inputHits.empty());
    EXPECT_THAT(counters.eventCounters[1].inputHits, ElementsAre(1));
    EXPECT_EQ(counters.currentMemoryUsage, 1024u);
    EXPECT_EQ(counters.maxMemoryUsage, 1024u);
    EXPECT_EQ(to_string(counters),
        "event1, module0, discarded events: 0, empty events: 0, invscore sum: 0, too_old=0, too_new=0, total hits: "
        "input=1, output=0\n"
        "current memory usage: 0.00 MB\n"
        "max memory usage: 0.00 MB\n");
}

} // namespace
