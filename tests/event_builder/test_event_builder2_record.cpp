// Tests of EventBuilder2 recording: consistency checks, pass-through of disabled and system events,
// stamps, fillers, offsets, input histograms and counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include <spdlog/sinks/null_sink.h>

#include "event_builder/test_event_builder2_support.h"

using namespace eb2_test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace
{

// Feeds hand-built module data to an EventBuilder2 and checks what comes out through callbacks,
// counters, buffered stamps and log lines. The scenario test makes a fresh builder from
// table_config() for each row, calls record() once and compares the outcome as one line of text
// from summary(). The other tests keep a builder over several calls, because they check what
// depends on order: buffers after an exception, maxima after a flush, counters before and after a
// refresh. Counters can lag behind a call, so some tests flush or record again before reading
// them. The last test swaps the default logger in one thread while another records.
constexpr int OutputCrate = 7;

// Data that the throwing extractors of these tests cannot read.
constexpr uint32_t BadWord = 0xbad;

// Event 0: two stamped modules with offsets +1 and -10. Event 1: disabled, three modules.
// Event 2: a module without stamp, then one whose extractor throws on BadWord. Event 3: a stamped
// module and one that expects no stamp.
EventBuilderConfig table_config()
{
    // The special modules differ from the usual one in their extractor and flags, not in window or
    // layout, so a different outcome in a scenario comes from the stamp handling alone.
    auto noStamp = module_config("none", 8);
    noStamp.timestampExtractor = EmptyTimestampExtractor();
    auto throwing = module_config("broken", 8);
    throwing.timestampExtractor = throwing_extractor(BadWord);
    // Still has the empty extractor of noStamp; the flag decides how the missing stamp is counted.
    // In event 2 the module without a stamp gives failed=1,0, while in event 3 the same absence
    // gives failed=0,0.
    auto expectsNone = noStamp;
    expectsNone.noTimestampExpected = true;

    EventBuilderConfig config;
    config.outputCrateIndex = OutputCrate;
    // The position in this list is the event index the scenarios use. The scenario test clamps its
    // index to 0..3 before reading counters, so adding an event here means raising that bound too.
    config.eventConfigs = {
        event_config({module_config("m0", 8, 1), module_config("m1", 8, -10)}),
        event_config({module_config("a", 8), module_config("b", 8), module_config("c", 8)}, false),
        event_config({noStamp, throwing}),
        event_config({module_config("s", 8), expectsNone}),
    };
    return config;
}

// The stamps buffered per module, from the builder's dump, modules separated by '|'.
std::string buffered(const EventBuilder2 &builder, int eventIndex)
{
    // Depends on the dump's text layout: a header "Event N:" followed by lines that start with two
    // blanks and "Module ". A change of that layout shows up as wrong or empty buffered= texts in
    // the scenarios.
    std::istringstream dump(builder.debugDump());
    std::vector<std::string> modules;
    bool inEvent = false;
    for (std::string line; std::getline(dump, line);)
    {
        // Each event header sets the flag anew, true or false, so module lines of other events are
        // skipped. The whole line is compared, which keeps event 1 apart from event 10.
        if (line.rfind("Event ", 0) == 0)
            inEvent = line == fmt::format("Event {}:", eventIndex);
        else if (inEvent && line.rfind("  Module ", 0) == 0)
            modules.push_back(line.substr(line.rfind(": ") + 2));
    }
    return fmt::format("{}", fmt::join(modules, "|"));
}

// Puts everything a scenario may change into one string, so that an unexpected side effect in a
// field the scenario is not about fails the comparison as well. The field order and separators
// must match the expected texts exactly.
std::string summary(const EventBuilder2 &builder, const Recorder &recorder, int eventIndex)
{
    std::vector<std::string> calls;
    for (const auto &event: recorder.events)
        calls.push_back(fmt::format("crate={} ev={} n={}", event.crateIndex, event.eventIndex, event.modules.size()));

    // at() throws std::out_of_range for an index without counters, so callers have to pass the
    // index of a configured event, even after recording with an invalid one.
    const auto counters = builder.getCounters().eventCounters.at(eventIndex);
    std::vector<std::string> histos;
    for (const auto &delta: counters.inputDtHistograms)
    {
        // Histograms without entries are left out, so an empty inHist= means that no stamp
        // difference was counted. One entry for a difference of 1 reads "dt(m0, m1):b6=1".
        if (!histo_text(delta.histo).empty())
            histos.push_back(delta.histo.title + ":" + histo_text(delta.histo));
    }
    return fmt::format("calls=[{}] in={} out={} empty={} failed={} cur={} mem={} recFail={} noStamp={} stamps={} "
                       "buffered={} inHist={}",
        fmt::join(calls, "; "), join(counters.inputHits), join(counters.outputHits), join(counters.emptyInputs),
        join(counters.stampFailed), join(counters.currentEvents), join(counters.currentMem), counters.recordingFailed,
        counters.discardsNoStamp, fmt::join(counters.allTimestamps, ","), buffered(builder, eventIndex),
        fmt::join(histos, " "));
}

// Overwrites the reported sizes and leaves the words alone, so the two can be made to disagree.
// stamped(110) holds two words; sizes 0, 1, 0 account for one of them, and sizes 0, 2, 0 without
// hasDynamic claim dynamic words that the module says it does not have.
ModuleWords with_sizes(ModuleWords module, uint32_t prefix, uint32_t dynamic, uint32_t suffix, bool hasDynamic)
{
    module.layout.prefixSize = prefix;
    module.layout.dynamicSize = dynamic;
    module.layout.suffixSize = suffix;
    module.layout.hasDynamic = hasDynamic;
    return module;
}

// One call of record() on a fresh builder, with its outcome. The rows are filled by position, so
// the order of the fields matters, and a new field belongs at the end with a default, as
// withCallbacks has.
struct Scenario
{
    const char *what;
    int eventIndex;
    std::vector<ModuleWords> modules;
    const char *result; // "true", "false" or the exception's type
    const char *expected;
    const char *log; // a line the call logs; nullptr: the call logs nothing at all
    bool withCallbacks = true;
};

// The summary of a two-module event that nothing was recorded for. Events 0, 2 and 3 have two
// modules and can share it; event 1 has three and needs a text of its own.
const char *const Untouched2 = "calls=[] in=0,0 out=0,0 empty=0,0 failed=0,0 cur=0,0 mem=0,0 recFail=0 noStamp=0 "
                               "stamps= buffered=| inHist=";

TEST(EventBuilder2Record, Scenarios)
{
    // Expected stamps include the module offsets. Stamps 100 and 110 with offsets +1 and -10
    // become 101 and 100; their difference of 1 lands in bin 6, and a difference of 0 in bin 5.
    // Memory is in bytes: stamped(110, 3) is four words, so 16. Where module 0 has no stamp,
    // module 1's 100 - 10 = 90 fills in: both modules buffer 90, but stamps= lists it once and no
    // histogram entry is made. In the wrap row 0x3fffffff + 1 and 10 - 10 both give 0.
    const std::vector<Scenario> scenarios = {
        {"negative event index", -1, {stamped(100), stamped(110)}, "false", Untouched2, nullptr},
        {"event index past the last event", 4, {stamped(100), stamped(110)}, "false",
            "calls=[] in=0,0 out=0,0 empty=0,0 failed=0,0 cur=0,0 mem=0,0 recFail=0 noStamp=0 stamps= buffered=| "
            "inHist=",
            nullptr},
        {"sizes one word short", 0, {stamped(100), with_sizes(stamped(110), 0, 1, 0, true)}, "true", Untouched2,
            "warning recordModuleData: eventIndex=0, moduleCount=2 -> module data consistency check failed"},
        {"dynamic words without a dynamic part", 0, {stamped(100), with_sizes(stamped(110), 0, 2, 0, false)}, "true",
            Untouched2,
            "warning recordModuleData: eventIndex=0, moduleCount=2 -> module data consistency check failed"},
        {"disabled event", 1, {stamped(1), stamped(2), stamped(3)}, "true",
            "calls=[crate=7 ev=1 n=3] in=1,1,1 out=1,1,1 empty=0,0,0 failed=0,0,0 cur=0,0,0 mem=0,0,0 recFail=0 "
            "noStamp=0 stamps= buffered=|| inHist=",
            "trace entering recordModuleData: eventIndex=1, moduleCount=3"},
        {"disabled event, more modules than configured", 1, {stamped(1), stamped(2), stamped(3), stamped(4)}, "true",
            "calls=[crate=7 ev=1 n=4] in=1,1,1 out=1,1,1 empty=0,0,0 failed=0,0,0 cur=0,0,0 mem=0,0,0 recFail=0 "
            "noStamp=0 stamps= buffered=|| inHist=",
            "trace entering recordModuleData: eventIndex=1, moduleCount=4"},
        {"more modules than configured", 0, {stamped(100), stamped(110), stamped(120)}, "true",
            "calls=[] in=0,0 out=0,0 empty=0,0 failed=0,0 cur=0,0 mem=0,0 recFail=1 noStamp=0 stamps= buffered=| "
            "inHist=",
            "trace leaving recordModuleData: eventIndex=0, moduleCount=3 -> return false"},
        {"fewer modules than configured", 0, {stamped(100)}, "true",
            "calls=[] in=0,0 out=0,0 empty=0,0 failed=0,0 cur=0,0 mem=0,0 recFail=1 noStamp=0 stamps= buffered=| "
            "inHist=",
            "trace recordModuleData: eventIndex=0 -> no fillerTs available"},
        {"every module stamped, offsets applied", 0, {stamped(100), stamped(110, 3)}, "true",
            "calls=[] in=1,1 out=0,0 empty=0,0 failed=0,0 cur=1,1 mem=8,16 recFail=0 noStamp=0 stamps=101,100 "
            "buffered=101|100 inHist=dt(m0, m1):b6=1",
            "trace recordModuleData: eventIndex=0, moduleIndex=1 -> module has valid ts, ts=100, data.size=4"},
        {"missing stamp filled from the first stamped module", 0, {unstamped({0x12345678}), stamped(100)}, "true",
            "calls=[] in=1,1 out=0,0 empty=0,0 failed=1,0 cur=1,1 mem=4,8 recFail=0 noStamp=0 stamps=90 "
            "buffered=90|90 inHist=",
            "trace recordModuleData: eventIndex=0, moduleIndex=0 -> assign fillerTs=90, data.size=1"},
        {"the failed extraction is traced with the data", 0, {unstamped({0x12345678, 0xab}), stamped(100)}, "true",
            "calls=[] in=1,1 out=0,0 empty=0,0 failed=1,0 cur=1,1 mem=8,8 recFail=0 noStamp=0 stamps=90 "
            "buffered=90|90 inHist=",
            "trace record_module_data: failed timestamp extraction, module0, data.size=2, data=0x12345678, 0x000000ab"},
        {"no stamp in any module", 0, {unstamped({1}), unstamped({2, 3})}, "true",
            "calls=[] in=1,1 out=0,0 empty=0,0 failed=1,1 cur=0,0 mem=0,0 recFail=0 noStamp=1 stamps= buffered=| "
            "inHist=",
            "trace recordModuleData: eventIndex=0 -> no fillerTs available"},
        {"empty module data", 0, {unstamped({}), stamped(100)}, "true",
            "calls=[] in=1,1 out=0,0 empty=1,0 failed=0,0 cur=1,1 mem=0,8 recFail=0 noStamp=0 stamps=90 "
            "buffered=90|90 inHist=",
            "trace recordModuleData: eventIndex=0, moduleIndex=1 -> provides fillerTs=90"},
        {"stamps across the wrap", 0, {stamped(0x3fffffff), stamped(10)}, "true",
            "calls=[] in=1,1 out=0,0 empty=0,0 failed=0,0 cur=1,1 mem=8,8 recFail=0 noStamp=0 stamps=0,0 "
            "buffered=0|0 inHist=dt(m0, m1):b5=1",
            "trace leaving recordModuleData: eventIndex=0, moduleCount=2 -> return true"},
        {"stamp 0, and a module that expects none", 3, {stamped(0), unstamped({5})}, "true",
            "calls=[] in=1,1 out=0,0 empty=0,0 failed=0,0 cur=1,1 mem=8,4 recFail=0 noStamp=0 stamps=0 "
            "buffered=0|0 inHist=",
            "trace record_module_data: extracted timestamp is zero, module0, data.size=2, data=0xc0000000, 0x00001000"},
        // What an extractor throws reaches the caller, and the call leaves nothing queued or counted.
        {"throwing extractor after a module without stamp", 2, {unstamped({1}), unstamped({BadWord})},
            "std::runtime_error", Untouched2, "trace entering recordModuleData: eventIndex=2, moduleCount=2"},
        {"extractor that does not throw", 2, {unstamped({1}), stamped(100)}, "true",
            "calls=[] in=1,1 out=0,0 empty=0,0 failed=1,0 cur=1,1 mem=4,8 recFail=0 noStamp=0 stamps=100 "
            "buffered=100|100 inHist=",
            "trace recordModuleData: eventIndex=2, moduleIndex=0 -> assign fillerTs=100, data.size=1"},
        {"disabled event without callback", 1, {stamped(1), stamped(2), stamped(3)}, "std::bad_function_call",
            "calls=[] in=0,0,0 out=0,0,0 empty=0,0,0 failed=0,0,0 cur=0,0,0 mem=0,0,0 recFail=0 noStamp=0 stamps= "
            "buffered=|| inHist=",
            "trace entering recordModuleData: eventIndex=1, moduleCount=3", false},
    };

    // Recorder, builder and log capture are new in each round, so no row sees counts or buffers
    // left by an earlier one, and rows can be added or moved freely.
    for (const auto &s: scenarios)
    {
        SCOPED_TRACE(s.what);
        Recorder recorder;
        // Default-constructed callbacks hold empty functions, and calling one throws
        // std::bad_function_call. That is the outcome the row without callbacks expects.
        const auto callbacks = s.withCallbacks ? recorder.callbacks() : readout_parser::ReadoutParserCallbacks{};
        EventBuilder2 builder(table_config(), callbacks, nullptr);
        std::string result;
        // Created after the builder, so that the text holds what the recording logs and nothing
        // from construction. Rows without a log line compare with an empty string and would fail
        // on a single extra line.
        LogCapture log;
        // The two exception types become result texts. Another type is not caught here and fails
        // the whole test, so a row expecting one needs its own catch block.
        try
        {
            result = record(builder, s.eventIndex, s.modules) ? "true" : "false";
        }
        catch (const std::bad_function_call &)
        {
            result = "std::bad_function_call";
        }
        catch (const std::runtime_error &)
        {
            result = "std::runtime_error";
        }
        // Copied before the flush below, whose own trace lines would otherwise end up in the text
        // and break the rows that expect no logging.
        const std::string logged = log.text();

        // A normal flush refreshes the counters and, with a single recording, emits nothing; it also
        // shows that a throwing call released the lock.
        builder.flush(false);
        EXPECT_EQ(result, s.result);
        // The clamp maps index -1 to event 0 and 4 to event 3, since summary() needs an existing
        // event. For these rows it shows that a neighbouring event was left untouched.
        EXPECT_EQ(summary(builder, recorder, std::clamp(s.eventIndex, 0, 3)), s.expected);
        // The added line break ties the expected text to the end of a logged line, so
        // "moduleCount=3" cannot match a longer line that merely starts the same way.
        if (s.log)
            EXPECT_THAT(logged, HasSubstr(std::string(s.log) + "\n"));
        else
            EXPECT_EQ(logged, "");
    }
}

// Two modules with windows of 250, module 1's extractor throwing on bad data: the recording that
// throws goes in not at all, so the later ones still pair module data of the same trigger.
TEST(EventBuilder2Record, ThrowingRecordingLeavesLaterEventsPairedCorrectly)
{
    // With a width of 250, stamps up to 125 apart match. A 300 left behind in module a would
    // therefore accept module b's 400, 100 ticks away, and shift the pairs that follow.
    auto second = module_config("b", 250);
    second.timestampExtractor = throwing_extractor(BadWord);
    EventBuilderConfig config;
    config.eventConfigs = {event_config({module_config("a", 250), second})};
    Recorder recorder;
    EventBuilder2 builder(config, recorder.callbacks(), nullptr);

    record(builder, 0, {stamped(100), stamped(100)});
    // Taken while one complete recording is buffered, so the comparison after the exception covers
    // real contents and not just empty buffers and zeros.
    const std::string before = dump_counters(builder.getCounters().eventCounters[0]);
    const std::string buffersBefore = builder.debugDump();
    EXPECT_THROW(record(builder, 0, {stamped(300), unstamped({BadWord})}), std::runtime_error);
    EXPECT_EQ(builder.debugDump(), buffersBefore);
    EXPECT_EQ(builder.flush(false), 0u); // refreshes the counters; 100 is not ready yet
    EXPECT_EQ(dump_counters(builder.getCounters().eventCounters[0]), before);

    // Six more recordings, 400 to 900, make seven with the first one at 100; the rejected 300 must
    // not appear among them.
    for (uint32_t ts = 400; ts <= 900; ts += 100)
        record(builder, 0, {stamped(ts), stamped(ts)});
    // Five of the seven go out: 100 and 400 to 700. 800 lies within 125 ticks of the newest stamp
    // 900 and stays, as does 900 itself, until the forced flush emits both.
    EXPECT_EQ(builder.flush(false), 5u);
    EXPECT_EQ(builder.flush(true), 2u);
    EXPECT_THAT(recorder.stamps(),
        ElementsAre("100 100", "400 400", "500 500", "600 600", "700 700", "800 800", "900 900"));
    const auto counters = builder.getCounters().eventCounters[0];
    EXPECT_THAT(counters.inputHits, ElementsAre(7, 7));
    EXPECT_THAT(counters.outputHits, ElementsAre(7, 7));
    // No discards for age and seven hits on both sides: each module data recorded after the
    // exception found its partner.
    EXPECT_THAT(counters.discardsAge, ElementsAre(0, 0));
}

TEST(EventBuilder2Record, DisabledEventPassesTheCallersViewsAndCountsOnTheNextRefresh)
{
    Recorder recorder;
    int context = 0;
    EventBuilder2 builder(table_config(), recorder.callbacks(), &context);
    const std::vector<ModuleWords> modules = {stamped(1), stamped(2), stamped(3)};
    // The views point into the word vectors of `modules`, which must stay alive and unchanged for
    // as long as the addresses are compared below.
    const auto list = views(modules);

    EXPECT_TRUE(builder.recordModuleData(1, list.data(), 3));
    // Stops the test here if no event arrived, because the lines below index into the list.
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].userContext, &context);
    // Equal addresses, not just equal words: the callback was handed the caller's own memory. The
    // comparison works because the recorder keeps the pointer next to its copy of the words.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(recorder.events[0].modules[i].pointer, modules[i].words.data());
    // The event has already been passed on, yet the counters still read zero. Code that reads them
    // right after a disabled event must expect this lag.
    EXPECT_THAT(builder.getCounters().eventCounters[1].inputHits, ElementsAre(0, 0, 0));

    // A recording for event 0 is enough to bring the counters of event 1 up to date.
    record(builder, 0, {stamped(100), stamped(110)});
    EXPECT_THAT(builder.getCounters().eventCounters[1].inputHits, ElementsAre(1, 1, 1));
    EXPECT_THAT(builder.getCounters().eventCounters[1].outputHits, ElementsAre(1, 1, 1));
}

TEST(EventBuilder2Record, SystemEventsArePassedOnWithTheOutputCrate)
{
    Recorder recorder;
    EventBuilder2 builder(table_config(), recorder.callbacks(), nullptr);
    const uint32_t frame[] = {0xFA201002, 1, 2};

    builder.handleSystemEvent(frame, 3);
    ASSERT_EQ(recorder.systemEvents.size(), 1u);
    EXPECT_EQ(recorder.systemEvents[0].crateIndex, OutputCrate);
    // Compares the pointer, so the frame has to arrive in place and not as a copy.
    EXPECT_EQ(recorder.systemEvents[0].header, frame);
    EXPECT_EQ(recorder.systemEvents[0].size, 3u);

    EventBuilder2 withoutCallbacks(table_config(), nullptr);
    EXPECT_THROW(withoutCallbacks.handleSystemEvent(frame, 3), std::bad_function_call);
    // The second call shows that the first exception left the builder usable: it throws the same
    // way again, and the callbacks set afterwards work.
    EXPECT_THROW(withoutCallbacks.handleSystemEvent(frame, 3), std::bad_function_call);
    withoutCallbacks.setCallbacks(recorder.callbacks());
    withoutCallbacks.handleSystemEvent(frame, 3);
    // Both builders report to the same recorder, so this is one frame from each.
    EXPECT_EQ(recorder.systemEvents.size(), 2u);
}

TEST(EventBuilder2Record, BufferedAmountsAndTheirMaxima)
{
    Recorder recorder;
    EventBuilderConfig config;
    config.eventConfigs = {event_config({module_config("a", 4), module_config("b", 4)})};
    EventBuilder2 builder(config, recorder.callbacks(), nullptr);

    // The extra words vary per module and recording, so that a mix-up of modules or of words and
    // bytes changes the sums. stamped(10, 3) is four words: the stamp and three more.
    record(builder, 0, {stamped(10, 3), stamped(10)});
    record(builder, 0, {stamped(20), stamped(20, 5)});
    record(builder, 0, {stamped(30), stamped(30)});
    auto counters = builder.getCounters().eventCounters[0];
    EXPECT_THAT(counters.currentEvents, ElementsAre(3, 3));
    // Word counts times four bytes: 4 + 2 + 2 = 8 words give 32, and 2 + 6 + 2 = 10 words give 40.
    EXPECT_THAT(counters.currentMem, ElementsAre(4 * (4 + 2 + 2), 4 * (2 + 6 + 2)));
    EXPECT_THAT(counters.allTimestamps, ElementsAre(10, 10, 20, 20, 30, 30));
    EXPECT_EQ(counters.allTimestampsMaxSize, 6u);

    // Stamps 10 and 20 go out, while the newest, 30, remains. What is left is one recording of two
    // words per module, hence 1 event and 8 bytes.
    EXPECT_EQ(builder.flush(false), 2u);
    counters = builder.getCounters().eventCounters[0];
    EXPECT_THAT(counters.currentEvents, ElementsAre(1, 1));
    EXPECT_THAT(counters.currentMem, ElementsAre(8, 8));
    // The maxima keep the level from before the flush, 3 events with 32 and 40 bytes, although the
    // current values have dropped.
    EXPECT_THAT(counters.maxEvents, ElementsAre(3, 3));
    EXPECT_THAT(counters.maxMem, ElementsAre(32, 40));
    // A flush leaves the counters' copy of the stamp list as it was after the last recording.
    EXPECT_EQ(counters.allTimestamps.size(), 6u);

    record(builder, 0, {stamped(40), stamped(40)});
    counters = builder.getCounters().eventCounters[0];
    // This recording refreshes the list: the stamps of the emitted events are gone, and 30 and 40
    // remain, once per module. The maximum stays at 6 though the list now has 4 entries.
    EXPECT_THAT(counters.allTimestamps, ElementsAre(30, 30, 40, 40));
    EXPECT_EQ(counters.allTimestampsMaxSize, 6u);
}

// Makes spdlog's default logger a new one for each call of replace(), and puts the original back at
// the end. The loggers are all named alike, so that the registry lets each replaced one go. The
// replacer itself lets one go only at the next replacement: spdlog's library is not instrumented,
// so ThreadSanitizer would miss the order of its release and the builder's.
class DefaultLoggerReplacer
{
public:
    // original_ must be read before replace() runs, or the destructor would restore one of the
    // replacements. The sink is ready by then too, since members are initialized before the
    // constructor body.
    DefaultLoggerReplacer()
        : original_(spdlog::default_logger())
    {
        replace();
    }
    ~DefaultLoggerReplacer() { spdlog::set_default_logger(original_); }
    DefaultLoggerReplacer(const DefaultLoggerReplacer &) = delete;
    DefaultLoggerReplacer &operator=(const DefaultLoggerReplacer &) = delete;

    // A logger at trace level, so that a recording or flush logs all the way through.
    void replace()
    {
        auto logger = std::make_shared<spdlog::logger>("eb2-replaced", sink_);
        logger->set_level(spdlog::level::trace);
        // Installed before current_ is overwritten, so the previous logger is no longer the
        // default when this object drops its reference. A recording that still holds a reference
        // keeps it alive beyond that.
        spdlog::set_default_logger(logger);
        current_ = std::move(logger);
    }

private:
    std::shared_ptr<spdlog::logger> original_;
    // One sink serves all loggers. It is the locking (_mt) variant because a recording may still
    // write through an old logger while a new one is already in use.
    std::shared_ptr<spdlog::sinks::sink> sink_ = std::make_shared<spdlog::sinks::null_sink_mt>();
    std::shared_ptr<spdlog::logger> current_;
};

TEST(EventBuilder2Record, DefaultLoggerReplacedWhileRecordingAndFlushing)
{
    // Recording and flushing took a raw pointer to the default logger: when another thread replaced the
    // logger during the call, the old one was freed while still in use (a use after free under
    // AddressSanitizer, a race of its release with its use under ThreadSanitizer).
    constexpr uint32_t Recordings = 3000;
    // Declared first and so destroyed last: the original logger comes back after the builder is
    // gone.
    DefaultLoggerReplacer loggers;
    Recorder recorder;
    EventBuilderConfig config;
    config.eventConfigs = {event_config({module_config("a", 4), module_config("b", 4)})};
    EventBuilder2 builder(config, recorder.callbacks(), nullptr);

    std::atomic<bool> done{false};
    std::thread recording(
        [&]
        {
            for (uint32_t i = 0; i < Recordings; ++i)
            {
                // Stamps are 10 apart and the window of 4 reaches 2 ticks to either side, so
                // neighbouring recordings cannot match each other and each makes one event.
                record(builder, 0, {stamped(i * 10), stamped(i * 10)});
                if (i % 10 == 9)
                    builder.flush(false);
            }
            // The forced flush empties the buffers, without which the count of 3000 events could
            // not be reached. `done` is set after it, so loggers are still being replaced while it
            // runs.
            builder.flush(true);
            done = true;
        });
    size_t replaced = 0;
    for (; !done; ++replaced)
        loggers.replace();
    // The recorder's list is filled by the recording thread without a lock, so it may be read only
    // after the join.
    recording.join();

    // Guards against a run in which recording ended before the first replacement, which would have
    // tested nothing.
    EXPECT_GT(replaced, 0u);
    ASSERT_EQ(recorder.events.size(), Recordings);
    // The last event carries stamp 2999 * 10 = 29990 in both modules.
    EXPECT_EQ(recorder.events.back().stamps(), fmt::format("{0} {0}", (Recordings - 1) * 10));
}

} // namespace
