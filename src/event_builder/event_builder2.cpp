// EventBuilder2 construction, configuration check, callbacks and the counter snapshot.
#include "tarvolk/vexl/event_builder2.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "event_builder/event_builder2_private.h"

namespace tarvolk::vexl::event_builder2
{

namespace
{

// What is wrong with a module's configuration, or nothing. A module without a dynamic part must say
// how many words to emit for it when it is missing. A module of an enabled event needs an extractor,
// and a window that normal flushes can keep going ahead with (MaxWindow).
std::string module_config_error(const ModuleConfig &module, bool enabled)
{
    if (!module.hasDynamic && module.prefixSize == 0)
        return "static prefix size must be set if hasDynamic==false";
    if (!enabled)
        return {};
    if (!module.timestampExtractor)
        return "a timestamp extractor must be set in an enabled event";
    if (module.window > MaxWindow)
        return fmt::format("window={} must not be above {:#x}", module.window, MaxWindow);
    return {};
}

void check_config(const EventBuilderConfig &config)
{
    for (size_t ei = 0; ei < config.eventConfigs.size(); ++ei)
    {
        const auto &event = config.eventConfigs[ei];
        for (size_t mi = 0; mi < event.moduleConfigs.size(); ++mi)
        {
            const auto error = module_config_error(event.moduleConfigs[mi], event.enabled);
            if (!error.empty())
                throw std::runtime_error(
                    fmt::format("EventBuilder2: config error: eventIndex={}, moduleIndex={} -> {}", ei, mi, error));
        }
    }
}

EventCounters make_event_counters(const EventConfig &event, const HistoBinning &binning)
{
    const size_t modules = event.moduleConfigs.size();
    EventCounters counters;
    for (auto *counts: {&counters.inputHits, &counters.outputHits, &counters.emptyInputs, &counters.discardsAge,
             &counters.stampFailed, &counters.currentEvents, &counters.currentMem, &counters.maxEvents,
             &counters.maxMem})
        counts->assign(modules, 0);
    for (const auto &module: event.moduleConfigs)
        counters.moduleNames.push_back(module.name);
    counters.inputDtHistograms = create_dt_histograms(event.moduleConfigs, binning);
    counters.outputDtHistograms = counters.inputDtHistograms;
    counters.eventName = event.name;
    return counters;
}

// Brings a copy of a stamp list up to date with the list, given how many stamps were taken from its
// front since the copy was made. Stamps are only ever taken from the front and added at the back, so
// what remains of the copy is the start of the list. The changes are a few stamps per call, so they
// are made one by one.
void sync_stamps(std::deque<int64_t> &copy, const std::deque<int64_t> &list, size_t consumed)
{
    for (; consumed && !copy.empty(); --consumed)
        copy.pop_front();
    for (auto it = list.begin() + std::min(copy.size(), list.size()); it != list.end(); ++it)
        copy.push_back(*it);
}

// The counts that change in place; names and histogram layouts are fixed at construction, and so
// are the sizes of the per-module vectors. One pass over the modules: the vectors are short, and a
// library copy per vector costs more than the copying.
void copy_counts(EventCounters &to, const EventCounters &from)
{
    for (size_t i = 0; i < from.inputHits.size(); ++i)
    {
        to.inputHits[i] = from.inputHits[i];
        to.outputHits[i] = from.outputHits[i];
        to.emptyInputs[i] = from.emptyInputs[i];
        to.discardsAge[i] = from.discardsAge[i];
        to.stampFailed[i] = from.stampFailed[i];
        to.currentEvents[i] = from.currentEvents[i];
        to.currentMem[i] = from.currentMem[i];
        to.maxEvents[i] = from.maxEvents[i];
        to.maxMem[i] = from.maxMem[i];
    }
    to.recordingFailed = from.recordingFailed;
    to.discardsNoStamp = from.discardsNoStamp;
    to.allTimestampsMaxSize = from.allTimestampsMaxSize;
}

// Writes an event's dt counts into the bins and out-of-range counts of its histograms, whose number
// and bin count give the layout of the counts.
void copy_dt_counts(const DtCounts &counts, EventCounters &event)
{
    const size_t histos = event.inputDtHistograms.size();
    for (size_t i = 0; i < counts.size(); ++i)
    {
        const size_t slotsPerHisto = counts.size() / (2 * histos);
        const size_t slot = (i / histos) % slotsPerHisto;
        auto &histo = (i < counts.size() / 2 ? event.inputDtHistograms : event.outputDtHistograms)[i % histos].histo;
        if (slot < histo.bins.size())
            histo.bins[slot] = counts[i];
        else if (slot == histo.bins.size())
            histo.underflows = counts[i];
        else
            histo.overflows = counts[i];
    }
}

} // namespace

SnapshotJournal::SnapshotJournal(
    std::vector<std::pair<size_t, size_t>> pairs, size_t modules, const DtSlotTable &slots, size_t binsPerHisto)
    : pairs_(std::move(pairs))
    , modules_(modules)
    , slotsPerHisto_(binsPerHisto + 2)
{
    for (size_t i = 0; i < slots.size(); ++i)
        offsets_.push_back(slotOffset(slots.slot(slots.first() + static_cast<int64_t>(i))));
}

void SnapshotJournal::count(bool output, const Stamps &stamps, const DtSlotTable &slots)
{
    if (pairs_.empty())
        return;
    if (!summed_.empty())
    {
        addSet(summed_, output, stamps.data(), slots);
        return;
    }
    stamps_.insert(stamps_.end(), stamps.begin(), stamps.begin() + modules_);
    outputs_.push_back(output);
    if (outputs_.size() * pairs_.size() < countsSize())
        return;
    summed_.assign(countsSize(), 0);
    applyTo(summed_, slots);
}

void SnapshotJournal::applyTo(DtCounts &counts, const DtSlotTable &slots)
{
    for (size_t set = 0; set < outputs_.size(); ++set)
        addSet(counts, outputs_[set], stamps_.data() + set * modules_, slots);
    stamps_.clear();
    outputs_.clear();
    if (&counts == &summed_)
        return;
    for (size_t i = 0; i < summed_.size(); ++i)
        counts[i] += summed_[i];
    summed_.clear();
}

EventBuilder2::EventBuilder2(
    const EventBuilderConfig &config, readout_parser::ReadoutParserCallbacks callbacks, void *userContext)
{
    check_config(config);
    auto p = std::make_unique<Private>();
    p->config = config;
    p->callbacks = std::move(callbacks);
    p->userContext = userContext;
    for (const auto &event: config.eventConfigs)
    {
        EventBuffers buffers;
        buffers.moduleBuffers.resize(event.moduleConfigs.size());
        p->eventBuffers.push_back(std::move(buffers));
        p->counters.push_back(make_event_counters(event, config.dtHistoBinning));
    }
    p->dtSlots = DtSlotTable(config.dtHistoBinning);
    p->countersSnapshot.access()->counters.eventCounters = p->counters;
    for (auto &counts: p->counters)
    {
        std::vector<std::pair<size_t, size_t>> pairs;
        for (const auto &delta: counts.inputDtHistograms)
            pairs.push_back(delta.moduleIndexes);
        p->journals.emplace_back(
            std::move(pairs), counts.inputHits.size(), p->dtSlots, config.dtHistoBinning.binCount);
        p->countersSnapshot.access()->dtCounts.emplace_back(p->journals.back().countsSize(), 0);
        counts.inputDtHistograms.clear();
        counts.outputDtHistograms.clear();
    }
    d = std::move(p);
}

EventBuilder2::EventBuilder2(const EventBuilderConfig &config, void *userContext)
    : EventBuilder2(config, {}, userContext)
{
}

EventBuilder2::EventBuilder2()
    : EventBuilder2(EventBuilderConfig{}, {}, nullptr)
{
}

EventBuilder2::~EventBuilder2() = default;
EventBuilder2::EventBuilder2(EventBuilder2 &&other) noexcept = default;
EventBuilder2 &EventBuilder2::operator=(EventBuilder2 &&other) noexcept = default;

void EventBuilder2::setCallbacks(const readout_parser::ReadoutParserCallbacks &callbacks)
{
    d->callbacks = callbacks;
}

BuilderCounters EventBuilder2::getCounters() const
{
    auto snapshot = d->countersSnapshot.access();
    BuilderCounters counters = snapshot->counters;
    for (size_t ei = 0; ei < counters.eventCounters.size(); ++ei)
        copy_dt_counts(snapshot->dtCounts[ei], counters.eventCounters[ei]);
    return counters;
}

bool EventBuilder2::isEnabledForAnyEvent() const
{
    const auto &events = d->config.eventConfigs;
    return std::any_of(events.begin(), events.end(), [](const EventConfig &event) { return event.enabled; });
}

void EventBuilder2::Private::copyStampsToCounters(int eventIndex)
{
    auto &buffers = eventBuffers[eventIndex];
    auto &journal = journals[eventIndex];
    journal.stampsConsumed += buffers.stampsConsumedSinceCopy;
    journal.stampsRecorded = true;
    buffers.stampsConsumedSinceCopy = 0;
    auto &counts = counters[eventIndex];
    counts.allTimestampsMaxSize = std::max<uint64_t>(counts.allTimestampsMaxSize, buffers.allTimestamps.size());
}

// Applies what changed since the last refresh instead of copying everything: the result is the same
// as a full copy of the live counters with their histograms, at a cost that does not grow with the
// number of bins and the length of the stamp lists.
void EventBuilder2::Private::refreshSnapshot()
{
    auto snapshot = countersSnapshot.access();
    for (size_t ei = 0; ei < counters.size(); ++ei)
    {
        const auto &live = counters[ei];
        auto &copy = snapshot->counters.eventCounters[ei];
        auto &journal = journals[ei];
        copy_counts(copy, live);
        journal.applyTo(snapshot->dtCounts[ei], dtSlots);
        if (!journal.stampsRecorded)
            continue;
        sync_stamps(copy.allTimestamps, eventBuffers[ei].allTimestamps, journal.stampsConsumed);
        journal.stampsConsumed = 0;
        journal.stampsRecorded = false;
    }
}

} // namespace tarvolk::vexl::event_builder2
