// EventBuilder: regroups the parser's per-crate module data into events spanning several crates, matching
// every module's timestamp against a main module's inside a window per module.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvolk/vexl/data_filter.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/readout_parser.h"

namespace tarvolk::vexl
{

// Reads a module's timestamp out of its data words; 0xffffffff when the data carries none. Stamps are
// counts of a free-running 30-bit counter and are returned unmasked.
using TimestampExtractor = std::function<uint32_t(const uint32_t *data, size_t size)>;

// For modules whose data carries no timestamp.
struct TARVOLK_VEXL_EXPORT InvalidTimestampExtractor
{
    uint32_t operator()(const uint32_t *data, size_t size) const;
};

// Takes the stamp from the first word that matches the filter; `cache` marks the stamp's bits.
struct TARVOLK_VEXL_EXPORT TimestampFilterExtractor
{
    TimestampFilterExtractor(const util::DataFilter &filter, char letter);
    uint32_t operator()(const uint32_t *data, size_t size) const;

    util::DataFilter filter;
    util::CacheEntry cache;
};

// Takes the stamp from the word at wordIndex (negative: counted from the end, -1 is the last word),
// provided that word matches the filter.
struct TARVOLK_VEXL_EXPORT IndexedTimestampFilterExtractor
{
    IndexedTimestampFilterExtractor(const util::DataFilter &filter, int wordIndex, char letter);
    uint32_t operator()(const uint32_t *data, size_t size) const;

    util::DataFilter filter;
    util::CacheEntry cache;
    int wordIndex;
};

struct TARVOLK_VEXL_EXPORT EventSetup
{
    // The modules of one crate within this event, in the parser's module order.
    struct CrateSetup
    {
        std::vector<TimestampExtractor> moduleTimestampExtractors;
        // (first, second): lowest and highest allowed (module stamp - main stamp), in counter ticks,
        // first <= second; the main module's window holds 0. Needs at least one entry per extractor.
        std::vector<std::pair<int, int>> moduleMatchWindows;
    };

    // When false the event's data passes through unchanged.
    bool enabled = false;
    // Index: the crate index the parser reports.
    std::vector<CrateSetup> crateSetups;
    // (crate index, module index) of the module whose stamp defines each built event.
    std::pair<int, int> mainModule = {0, 0};
};

struct TARVOLK_VEXL_EXPORT EventBuilderConfig
{
    // Index: the event index the parser reports.
    std::vector<EventSetup> setups;
    // Bytes of queued module data at which recording discards everything queued.
    uint64_t memoryLimit = 0x40000000u;
};

enum class WindowMatch : uint32_t
{
    too_old = 0,   // the module's data lies before the window
    in_window = 1,
    too_new = 2,   // the module's data lies after the window
};

struct WindowMatchResult
{
    WindowMatch match;
    uint32_t invscore; // distance of the stamps in ticks after wrap correction; smaller matches better
};

// Compares a module's stamp with the main stamp: in the window when
// window.first <= (tsModule - tsMain) <= window.second, the difference corrected once for the wrap of
// the 30-bit counter when the stamps lie half a period (0x20000000) or more apart.
TARVOLK_VEXL_EXPORT WindowMatchResult timestamp_match(uint32_t tsMain, uint32_t tsModule,
    const std::pair<int, int> &window);

// Producers (the parser's callbacks) call recordEventData and recordSystemEvent; one consumer thread
// loops over waitForData and buildEvents. Every call serialises on one fair, non-recursive lock, which
// is held while extractors and the callbacks of buildEvents run: they must not call back into the
// builder. Data of disabled or unknown events passes through; it and the system events are queued
// outside the memory limit, and pass-through data does not wake waitForData.
//
// What recordEventData or recordSystemEvent throws inside a parser callback (a module the event lacks,
// an extractor's exception) leaves that callback and ends the parser, over USB and Ethernet alike: the
// readout's or the replay's parserException() then holds it, unchanged in type, and no later data
// reaches the builder. Catch it in the callback where the run is to go on.
class TARVOLK_VEXL_EXPORT EventBuilder
{
public:
    // The stamp of data without a timestamp: it joins every event.
    static constexpr uint32_t NoTimestamp = 0xffffffffu;

    // Per linear module of one event (empty vectors for a disabled event).
    struct EventCounters
    {
        std::vector<uint64_t> discardedEvents; // too old, discarded or dropped at the memory limit
        std::vector<uint64_t> emptyEvents;     // recordings without words
        std::vector<uint64_t> invScoreSums;    // invscores of the entries that joined events
        std::vector<uint64_t> inputHits;       // recordings containing the module
        std::vector<uint64_t> outputHits;      // entries that left as part of a built event
        std::vector<uint64_t> tooNew;          // attempts that found the oldest entry after the window
        std::vector<uint64_t> tooOld;          // entries dropped before the window
    };

    struct EventBuilderCounters
    {
        std::vector<EventCounters> eventCounters; // per event index
        uint64_t maxMemoryUsage = 0;              // bytes
        uint64_t currentMemoryUsage = 0;          // bytes
    };

    // Throws std::out_of_range when a crate setup of an enabled event has fewer windows than
    // extractors, a window in use whose first value is above its second, or a main module that is not
    // among the event's modules or whose window does not hold 0.
    EventBuilder(const EventBuilderConfig &config, void *userContext);
    ~EventBuilder();
    // A moved-from builder may only be destroyed or assigned to.
    EventBuilder(EventBuilder &&other) noexcept;
    EventBuilder &operator=(EventBuilder &&other) noexcept;

    bool isEnabledFor(int eventIndex) const;
    bool isEnabledForAnyEvent() const;
    // Modules of all crates of an event numbered consecutively, crate 0 first. Throws
    // std::out_of_range for an unknown event, or, after a warning, for a module the event lacks.
    size_t getLinearModuleIndex(int crateIndex, int eventIndex, unsigned moduleIndex) const;

    // Queues a copy of the module data. Throws std::out_of_range for a module the event lacks (the
    // modules before it stay recorded) and passes on what an extractor throws.
    void recordEventData(int crateIndex, int eventIndex, const readout_parser::ModuleData *moduleDataList,
        unsigned moduleCount);
    // Queues a copy of the size words starting at header (header word included).
    void recordSystemEvent(int crateIndex, const uint32_t *header, uint32_t size);

    // Waits at most maxWait for a queued system event or queued module data; returns whether there is.
    bool waitForData(const std::chrono::milliseconds &maxWait);

    // Hands out all queued system events and pass-through data, then builds what the module queues
    // allow; flush builds every main module entry and empties the queues afterwards. Returns the number
    // of events built. Callbacks run with the lock held; an entry leaves its queue only after its
    // callback returned.
    size_t buildEvents(readout_parser::ReadoutParserCallbacks callbacks, bool flush);

    // Empties the module queues and counts their entries as discarded.
    void discardAllEventData();
    // Empties the module queues and zeroes every counter and the memory figures.
    void reset();

    size_t getMemoryUsage() const;
    size_t getMaxMemoryUsage() const;

    // Throws std::out_of_range for an unknown event index.
    EventCounters getCounters(int eventIndex) const;
    EventBuilderCounters getCounters() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// One line per module and event, then the current and the maximum memory usage in MB.
TARVOLK_VEXL_EXPORT std::string to_string(const EventBuilder::EventBuilderCounters &counters);

} // namespace tarvolk::vexl
