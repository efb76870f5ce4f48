// Internal state of EventBuilder2 and the helpers its recording and flushing share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tarvolk/vexl/event_builder2.h"
#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/readout_parser.h"
#include "tarvolk/vexl/ticket_lock.h"

namespace tarvolk::vexl::event_builder2
{

// The first or the last min(n, size) elements of a list, in list order, joined with ", ".
template <typename List>
std::string join_first(const List &list, size_t n)
{
    return fmt::format("{}", fmt::join(list.begin(), list.begin() + std::min(n, list.size()), ", "));
}

template <typename List>
std::string join_last(const List &list, size_t n)
{
    return fmt::format("{}", fmt::join(list.end() - std::min(n, list.size()), list.end(), ", "));
}

// tsMain - tsModule, corrected once for the 30-bit wrap.
int64_t timestamp_difference(int64_t tsMain, int64_t tsModule);

// Where a filled value went in a histogram: a bin index, or one of the two out-of-range slots.
// Ignored marks a value that fell on no slot at all.
struct HistoSlot
{
    static constexpr size_t Underflow = SIZE_MAX - 2;
    static constexpr size_t Overflow = SIZE_MAX - 1;
    static constexpr size_t Ignored = SIZE_MAX;
};

// Counts x in the histogram and returns the slot it went to.
size_t fill_histo(Histo &histo, double x);
// Counts one more entry in a slot returned by fill_histo.
void bump_histo_slot(Histo &histo, size_t slot);

// An owned copy of one module's data in one recorded event, with its stamp after the module's offset.
struct ModuleStorage
{
    std::vector<uint32_t> data;
    uint32_t prefixSize = 0;
    uint32_t dynamicSize = 0;
    uint32_t suffixSize = 0;
    bool hasDynamic = false;
    std::optional<int64_t> timestamp;
};

// The words add up to the three sizes, and only a module with a dynamic part has dynamic words.
inline bool size_consistency_check(size_t wordCount, uint32_t prefixSize, uint32_t dynamicSize, uint32_t suffixSize,
    bool hasDynamic)
{
    return wordCount == uint64_t{prefixSize} + dynamicSize + suffixSize && (dynamicSize == 0 || hasDynamic);
}

inline bool size_consistency_check(const ModuleStorage &entry)
{
    return size_consistency_check(
        entry.data.size(), entry.prefixSize, entry.dynamicSize, entry.suffixSize, entry.hasDynamic);
}

inline uint64_t byte_size(const ModuleStorage &entry) { return entry.data.size() * sizeof(uint32_t); }

struct EventBuffers
{
    std::deque<int64_t> allTimestamps; // own stamps not yet consumed by a flush, in arrival order
    std::vector<std::deque<ModuleStorage>> moduleBuffers; // one FIFO per module, oldest first

    // Buffered entries without a stamp. Entries are consistent in size by the time they are queued,
    // so this count alone decides whether the buffers are fit for a normal flush.
    size_t entriesWithoutStamp = 0;
    // Stamps consumed since allTimestamps was last copied into the counters.
    size_t stampsConsumedSinceCopy = 0;
};

// What changed in one event's live counters since the snapshot was last refreshed, beyond the plain
// counts that are copied every time.
struct SnapshotJournal
{
    struct Fill
    {
        bool output;
        size_t histoIndex;
        size_t slot;
    };

    std::vector<Fill> fills;
    size_t stampsConsumed = 0;
};

struct EventBuilder2::Private
{
    EventBuilderConfig config;
    readout_parser::ReadoutParserCallbacks callbacks;
    void *userContext = nullptr;
    std::vector<EventBuffers> eventBuffers;
    std::vector<readout_parser::ModuleData> outputModuleData;
    std::vector<ModuleStorage> outputStorage;
    mutable FairTicketLock lock;
    std::vector<EventCounters> counters;
    mutable Protected<BuilderCounters> countersSnapshot;
    std::vector<SnapshotJournal> journals; // one per event

    // Steps of recording; the caller holds lock.
    void recordEvent(int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount);
    bool modulesConsistent(int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount) const;
    void passThrough(int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount);
    // Queues a copy of every module's data with its raw stamp; false when the module count is wrong.
    bool queueModuleData(int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount);
    bool newestHaveAnyStamp(int eventIndex) const;
    void dropNewest(int eventIndex);
    // Fills the input histograms, applies the offsets, lists the stamps and gives the modules without
    // a stamp the first one.
    void stampNewest(int eventIndex);

    // Steps of flushing; the caller holds lock.
    size_t forceFlush(int eventIndex);
    bool tryFlush(int eventIndex);
    bool checkModuleBuffers(int eventIndex) const;
    // Every module with buffered data has its newest entry beyond the window around refTs.
    bool readyToFlush(int eventIndex, int64_t refTs) const;
    void discardTooOld(int eventIndex, int64_t refTs);
    // Moves the oldest entry of each module into outputStorage when it lies in the window.
    void selectInWindow(int eventIndex, int64_t refTs);
    void emitOutput(int eventIndex);

    // Counts a stamp difference in the histogram of pair `histoIndex`, remembering it for the snapshot.
    void fillDtHisto(int eventIndex, bool output, size_t histoIndex, int64_t tsA, int64_t tsB);
    // Copies the current event stamp list into the counters (on each recording).
    void copyStampsToCounters(int eventIndex);
    // Brings countersSnapshot up to the live counters; takes the snapshot lock.
    void refreshSnapshot();
};

} // namespace tarvolk::vexl::event_builder2
