// EventBuilder2: regroups the module data of one crate's readout events into events by timestamp windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvolk/vexl/data_filter.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/readout_parser.h"

namespace tarvolk::vexl::event_builder2
{

// Stamps are 30-bit counter values; differences of half the period or more are taken as wrapped.
constexpr int64_t TimestampPeriod = 0x40000000;
constexpr int64_t TimestampHalfPeriod = 0x20000000;
constexpr uint32_t TimestampMask = 0x3fffffff;

// The widest window a module of an enabled event may have. A normal flush goes ahead only when the
// newest stamp of every module lies more than half a window, and less than half the period, ahead of
// the oldest unconsumed stamp (a stamp further ahead reads as an older one). What a flush leaves
// buffered lies at most half a window behind the newest stamps, so the next flush can go ahead only
// if the stamps advanced by less than TimestampHalfPeriod - window / 2 in between, less the spread of
// the modules' stamps within one recording. Where they advance further, flushes stall for good and
// everything stays buffered. This limit leaves room for an advance of MaxFlushAdvance ticks between
// two flushes, such as 1000 recordings with stamps 0x2000 apart, when the modules' stamps agree.
// Where the stamps advance faster, flush more often or narrow the window.
constexpr uint32_t MaxFlushAdvance = 0x7d0000;
constexpr uint32_t MaxWindow = static_cast<uint32_t>(2 * (TimestampHalfPeriod - MaxFlushAdvance) - 1); // 0x3f05ffff

// Takes the stamp out of the words of one module's data in one event, or gives nothing.
using TimestampExtractor = std::function<std::optional<uint32_t>(const uint32_t *data, size_t size)>;

// The stamp of the word at a fixed position: 0 and up count from the first word, -1 is the last word.
class TARVOLK_VEXL_EXPORT IndexedTimestampFilterExtractor
{
public:
    // The filter must not be bound to a word index of its own: such a filter never yields a stamp.
    IndexedTimestampFilterExtractor(const util::DataFilter &filter, int wordIndex, char matchChar);

    std::optional<uint32_t> operator()(const uint32_t *data, size_t size) const;

private:
    util::DataFilter filter_;
    util::CacheEntry cache_;
    int32_t wordIndex_;
};

// The stamp of the first word that matches the filter.
class TARVOLK_VEXL_EXPORT TimestampFilterExtractor
{
public:
    TimestampFilterExtractor(const util::DataFilter &filter, char matchChar);

    std::optional<uint32_t> operator()(const uint32_t *data, size_t size) const;

private:
    util::DataFilter filter_;
    util::CacheEntry cache_;
};

// For modules without a stamp of their own: never yields one.
struct TARVOLK_VEXL_EXPORT EmptyTimestampExtractor
{
    std::optional<uint32_t> operator()(const uint32_t *data, size_t size) const;
};

enum class WindowMatch: uint32_t
{
    too_old = 0,
    in_window = 1,
    too_new = 2,
};

struct WindowMatchResult
{
    WindowMatch match;
    uint32_t invscore; // |corrected difference|, low 32 bits
};

// (ts + offset) reduced to 30 bits; a negative offset subtracts, wrapping below 0.
TARVOLK_VEXL_EXPORT uint32_t add_offset_to_timestamp(uint32_t ts, int offset);

// Where tsModule lies relative to the window of the given width centred on tsMain. The difference
// tsMain - tsModule is corrected once for the 30-bit wrap when its magnitude is 0x20000000 or more.
TARVOLK_VEXL_EXPORT WindowMatchResult timestamp_match(int64_t tsMain, int64_t tsModule, uint32_t window);

// One module of one readout event.
struct TARVOLK_VEXL_EXPORT ModuleConfig
{
    // Needed in an enabled event; EmptyTimestampExtractor for a module without a stamp of its own.
    TimestampExtractor timestampExtractor;
    int32_t offset = 0; // added to every stamp of the module before it is compared
    // Width of the match window in stamp ticks, centred on the reference stamp; at most MaxWindow in an
    // enabled event.
    uint32_t window = 0;
    bool noTimestampExpected = false; // no stamp from non-empty data is not counted as a failure
    bool hasDynamic = false;
    uint32_t prefixSize = 0; // words of zeros emitted for the module when an output event lacks it
    std::string name;
};

// One readout event; its index is its position in the configuration.
struct TARVOLK_VEXL_EXPORT EventConfig
{
    std::vector<ModuleConfig> moduleConfigs;
    bool enabled = false; // a disabled event is passed on unchanged at once
    std::string name;
};

struct HistoBinning
{
    uint64_t binCount = 0;
    double minValue = 0.0;
    double maxValue = 0.0;
};

struct TARVOLK_VEXL_EXPORT EventBuilderConfig
{
    static constexpr unsigned DefaultHistoBins = 32;
    static constexpr int DefaultHistoMin = -16;
    static constexpr int DefaultHistoMax = 16;

    std::vector<EventConfig> eventConfigs;
    int32_t outputCrateIndex = 0; // the crate index passed to the output callbacks
    HistoBinning dtHistoBinning = {DefaultHistoBins, DefaultHistoMin, DefaultHistoMax};
};

struct TARVOLK_VEXL_EXPORT Histo
{
    HistoBinning binning;
    std::string title;
    std::vector<uint64_t> bins;
    uint64_t underflows = 0;
    uint64_t overflows = 0;
};

// The histogram of stamp(first) - stamp(second) for one pair of modules of one event.
struct TARVOLK_VEXL_EXPORT ModuleDeltaHisto
{
    std::pair<size_t, size_t> moduleIndexes;
    Histo histo;
};

// Statistics of one event; the vectors hold one element per configured module.
struct TARVOLK_VEXL_EXPORT EventCounters
{
    std::vector<uint64_t> inputHits;   // module data received (recorded or passed through)
    std::vector<uint64_t> outputHits;  // module data emitted in an output event (or passed through)
    std::vector<uint64_t> emptyInputs; // module data of size 0 received for an enabled event
    std::vector<uint64_t> discardsAge; // buffered entries dropped as too old for the reference stamp
    std::vector<uint64_t> stampFailed; // non-empty data without a stamp where one was expected
    std::vector<std::string> moduleNames;
    std::vector<uint64_t> currentEvents; // entries now buffered
    std::vector<uint64_t> currentMem;    // bytes now buffered
    std::vector<uint64_t> maxEvents;
    std::vector<uint64_t> maxMem;
    uint64_t recordingFailed = 0; // recordings whose module count did not match the configuration
    uint64_t discardsNoStamp = 0; // recorded events dropped because no module had a stamp
    std::deque<int64_t> allTimestamps; // the event's unconsumed stamps as of the last recording
    uint64_t allTimestampsMaxSize = 0;
    std::vector<ModuleDeltaHisto> inputDtHistograms;  // raw stamps as recorded
    std::vector<ModuleDeltaHisto> outputDtHistograms; // stamps (after offsets) of each emitted event
    std::string eventName;
};

struct TARVOLK_VEXL_EXPORT BuilderCounters
{
    std::vector<EventCounters> eventCounters;

    std::vector<std::vector<ModuleDeltaHisto>> getInputDtHistograms() const;
    std::vector<std::vector<ModuleDeltaHisto>> getOutputDtHistograms() const;
    // Empty for an event index out of range.
    std::vector<ModuleDeltaHisto> getInputDtHistograms(int eventIndex) const;
    std::vector<ModuleDeltaHisto> getOutputDtHistograms(int eventIndex) const;
};

// One histogram per unordered pair (i, j), i < j, of the modules, titled "dt(name i, name j)".
TARVOLK_VEXL_EXPORT std::vector<ModuleDeltaHisto> create_dt_histograms(
    const std::vector<ModuleConfig> &moduleConfigs, const HistoBinning &binning);

// The counters of one event as text, one line per counter.
TARVOLK_VEXL_EXPORT std::string dump_counters(const EventCounters &counters);

// Regroups the module data of one crate into events: recordModuleData queues each module's data with
// its stamp, flush emits events whose modules' stamps lie within their windows around the oldest
// unconsumed stamp. Data of disabled events and system events are passed on at once. The builder has
// no threads; recording, flushing and debugDump are served one at a time in arrival order and call
// the callbacks while holding the builder's lock, so a callback must not call back into the builder.
// getCounters may be called from any thread at any time.
//
// Fed from inside a parser callback (recordModuleData from eventData, handleSystemEvent from
// systemEvent, or a flush there), what the builder throws, its extractors' and its own callbacks'
// exceptions included, leaves that callback and ends the parser, over USB and Ethernet alike: the
// readout's or the replay's parserException() then holds it, unchanged in type, and no later data
// reaches the builder. Catch it in the callback where the run is to go on.
//
// Nothing is flushed on its own, and nothing bounds the buffered data: call flush regularly.
//
// A forced flush empties the module buffers but keeps the list of unconsumed stamps. When a builder
// is reused after a forced flush and the stamps start again lower (a counter reset at a new run), the
// stale oldest stamp makes every new entry look too old for it, so normal flushes emit nothing any
// more and the buffers grow. Use a new builder for a new run.
class TARVOLK_VEXL_EXPORT EventBuilder2
{
public:
    // Throws std::runtime_error when a module has neither a dynamic part nor a static prefix size, and
    // when a module of an enabled event has no timestamp extractor or a window above MaxWindow.
    EventBuilder2(const EventBuilderConfig &config, readout_parser::ReadoutParserCallbacks callbacks,
        void *userContext);
    EventBuilder2(const EventBuilderConfig &config, void *userContext);
    EventBuilder2();
    ~EventBuilder2();

    // A moved-from builder may only be destroyed or assigned to.
    EventBuilder2(EventBuilder2 &&other) noexcept;
    EventBuilder2 &operator=(EventBuilder2 &&other) noexcept;
    EventBuilder2(const EventBuilder2 &) = delete;
    EventBuilder2 &operator=(const EventBuilder2 &) = delete;

    // Not synchronised: must not run concurrently with any other use of the builder.
    void setCallbacks(const readout_parser::ReadoutParserCallbacks &callbacks);

    // False when eventIndex is out of range; true otherwise, whatever became of the data. What an
    // extractor or the callback throws reaches the caller, and the call then leaves nothing queued
    // or counted.
    bool recordModuleData(int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount);
    void handleSystemEvent(const uint32_t *header, uint32_t size);

    // Emits what can be built (force: everything buffered, regardless of stamps); returns the number
    // of flushes done over all events.
    size_t flush(bool force = false);

    // The counters as of the last recording of an enabled event or flush.
    BuilderCounters getCounters() const;

    std::string debugDump(const std::string &header = {}) const;
    bool isEnabledForAnyEvent() const;

    struct Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace tarvolk::vexl::event_builder2
