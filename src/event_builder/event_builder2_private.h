// Internal state of EventBuilder2 and the helpers its recording and flushing share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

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
inline int64_t timestamp_difference(int64_t tsMain, int64_t tsModule)
{
    const int64_t dt = tsMain - tsModule;
    if (dt > -TimestampHalfPeriod && dt < TimestampHalfPeriod)
        return dt;
    return dt < 0 ? dt + TimestampPeriod : dt - TimestampPeriod;
}

// timestamp_match, inline for the flush loops.
inline WindowMatchResult window_match(int64_t tsMain, int64_t tsModule, uint32_t window)
{
    const int64_t dt = timestamp_difference(tsMain, tsModule);
    const int64_t distance = dt < 0 ? -dt : dt;
    WindowMatch match = WindowMatch::in_window;
    if (static_cast<double>(distance) > window * 0.5)
        match = dt < 0 ? WindowMatch::too_new : WindowMatch::too_old;
    return {match, static_cast<uint32_t>(distance)};
}

// Where a value goes in a histogram: a bin index, or one of the two out-of-range slots. Ignored marks
// a value that falls on no slot at all.
struct HistoSlot
{
    static constexpr size_t Underflow = SIZE_MAX - 2;
    static constexpr size_t Overflow = SIZE_MAX - 1;
    static constexpr size_t Ignored = SIZE_MAX;
};

size_t histo_slot(const Histo &histo, double x);

inline void bump_histo_slot(Histo &histo, size_t slot, uint64_t count = 1)
{
    if (slot < histo.bins.size())
        histo.bins[slot] += count;
    else if (slot == HistoSlot::Underflow)
        histo.underflows += count;
    else if (slot == HistoSlot::Overflow)
        histo.overflows += count;
}

// The slots of all integer values inside one binning, worked out once with histo_slot: stamp
// differences are integers, so filling needs no arithmetic per value.
class DtSlotTable
{
public:
    DtSlotTable() = default;
    explicit DtSlotTable(const HistoBinning &binning);

    size_t slot(int64_t dt) const
    {
        const int64_t index = dt - first_;
        if (index >= 0 && index < static_cast<int64_t>(slots_.size()))
            return slots_[index];
        return histo_slot(layout_, static_cast<double>(dt));
    }
    // The values the table covers: first(), first() + 1, ... first() + size() - 1.
    int64_t first() const { return first_; }
    size_t size() const { return slots_.size(); }

private:
    Histo layout_; // binning and bin count of every histogram, no counts
    int64_t first_ = 0;
    std::vector<size_t> slots_;
};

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

// The dt histogram counts of one event in one block, slot-major: the counts of all histograms for
// one slot lie side by side, input slots first, then output slots. Stamp differences cluster, so a
// fill of every module pair touches a few cache lines, not one per histogram.
using DtCounts = std::vector<uint64_t>;

// What changed in one event's counters since the snapshot was last refreshed, beyond the plain
// counts that are copied every time: the histogram counts and the stamps consumed. The stamps each
// fill sees are listed, one set per event and direction, and turned into counts when applied. When
// the listed sets would make more counts than the histograms have slots (a flush of a long backlog),
// they are summed per slot instead, so that memory stays bounded by the histograms' size.
class SnapshotJournal
{
public:
    using Stamps = std::vector<std::optional<int64_t>>;

    SnapshotJournal(std::vector<std::pair<size_t, size_t>> pairs, size_t modules, const DtSlotTable &slots,
        size_t binsPerHisto);

    size_t countsSize() const { return 2 * slotsPerHisto_ * pairs_.size(); }
    // Lists one fill of the input or output histograms from the modules' stamps.
    void count(bool output, const Stamps &stamps, const DtSlotTable &slots);
    // Adds the listed counts to counts and forgets them.
    void applyTo(DtCounts &counts, const DtSlotTable &slots);

    // The stamp list as the counters show it is the event's list as of its last recording: the
    // counters carry no copy of their own, the snapshot's copy follows the list at the refresh after
    // a recording, by the stamps consumed since the previous one.
    size_t stampsConsumed = 0;
    bool stampsRecorded = false;

private:
    // Where the counts of a slot start in the input half of the counts; Ignored for no slot.
    size_t slotOffset(size_t slot) const
    {
        const size_t bins = slotsPerHisto_ - 2;
        if (slot == HistoSlot::Ignored)
            return slot;
        const size_t dense = slot < bins ? slot : slot == HistoSlot::Underflow ? bins : bins + 1;
        return dense * pairs_.size();
    }

    // Counts stamp(i) - stamp(j) for every histogram (i, j) whose two modules have a stamp.
    void addSet(DtCounts &counts, bool output, const std::optional<int64_t> *stamps, const DtSlotTable &slots) const
    {
        uint64_t *half = counts.data() + (output ? counts.size() / 2 : 0);
        for (size_t h = 0; h < pairs_.size(); ++h)
        {
            const auto &tsA = stamps[pairs_[h].first];
            const auto &tsB = stamps[pairs_[h].second];
            if (!tsA || !tsB)
                continue;
            const int64_t dt = timestamp_difference(*tsA, *tsB);
            const auto index = static_cast<uint64_t>(dt - slots.first());
            const size_t offset = index < offsets_.size() ? offsets_[index] : slotOffset(slots.slot(dt));
            if (offset != HistoSlot::Ignored)
                ++half[offset + h];
        }
    }

    std::vector<std::pair<size_t, size_t>> pairs_; // module indexes per histogram, input and output alike
    size_t modules_;
    size_t slotsPerHisto_; // the bins, then underflow and overflow
    std::vector<size_t> offsets_; // slotOffset of each value the slot table covers
    Stamps stamps_; // modules_ stamps per listed set
    std::vector<bool> outputs_; // per listed set
    DtCounts summed_; // empty while the sets are listed
};

// What readers get: the counters as of the last refresh, their dt histograms without counts, and the
// counts of those apart, per event.
struct CountersSnapshot
{
    BuilderCounters counters;
    std::vector<DtCounts> dtCounts;
};

// Holds spdlog's default logger in a slot for the lifetime of this object, and then lets it go, so that
// a logger the application has replaced lives on only until the call that uses it ends.
class DefaultLoggerHold
{
public:
    explicit DefaultLoggerHold(std::shared_ptr<spdlog::logger> &slot)
        : slot_(slot)
    {
        slot_ = spdlog::default_logger();
    }
    ~DefaultLoggerHold() { slot_.reset(); }
    DefaultLoggerHold(const DefaultLoggerHold &) = delete;
    DefaultLoggerHold &operator=(const DefaultLoggerHold &) = delete;

private:
    std::shared_ptr<spdlog::logger> &slot_;
};

struct EventBuilder2::Private
{
    EventBuilderConfig config;
    readout_parser::ReadoutParserCallbacks callbacks;
    void *userContext = nullptr;
    std::vector<EventBuffers> eventBuffers;
    std::vector<readout_parser::ModuleData> outputModuleData;
    std::vector<ModuleStorage> outputStorage;
    // Word buffers of flushed entries, kept for new entries so that recording allocates no memory in
    // the steady state; at most one per module of the last flushed event.
    std::vector<std::vector<uint32_t>> spareData;
    mutable FairTicketLock lock;
    std::vector<EventCounters> counters;
    mutable Protected<CountersSnapshot> countersSnapshot;
    // One per event. The dt histograms live only in countersSnapshot: their counts go to the journal
    // and reach the histograms on the next refresh. The live counters carry none.
    std::vector<SnapshotJournal> journals;
    DtSlotTable dtSlots;
    // spdlog's default logger, held for the duration of one recording or flush (DefaultLoggerHold): the
    // application may replace it meanwhile.
    std::shared_ptr<spdlog::logger> logger;
    std::vector<std::optional<int64_t>> pairStamps; // per module: the stamp its histograms see
    std::vector<std::optional<uint32_t>> extractedStamps; // per module: its raw stamp in the recording at hand

    // Steps of recording; the caller holds lock.
    void recordEvent(int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount);
    bool modulesConsistent(
        int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount) const;
    void passThrough(int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount);
    // Queues a copy of every module's data with its raw stamp and counts it, all modules or none;
    // false when the module count is wrong.
    bool queueModuleData(int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount);
    // Queues a copy of every module's data with its stamp from extractedStamps, all or none.
    void queueCopies(int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount);
    // Counts one module's newly queued entry.
    void countRecorded(int eventIndex, size_t moduleIndex, const readout_parser::ModuleData &module);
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

    // Counts stamp(i) - stamp(j) from pairStamps for every histogram (i, j) of the event whose two
    // modules have a stamp.
    void fillDtHistos(int eventIndex, bool output) { journals[eventIndex].count(output, pairStamps, dtSlots); }
    // Marks the current event stamp list for the counters (on each recording).
    void copyStampsToCounters(int eventIndex);
    // Brings countersSnapshot up to the live counters; takes the snapshot lock.
    void refreshSnapshot();
};

} // namespace tarvolk::vexl::event_builder2
