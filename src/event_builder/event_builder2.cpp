// EventBuilder2 construction, configuration check, callbacks and the counter snapshot.
#include "tarvolk/vexl/event_builder2.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "event_builder/event_builder2_private.h"

namespace tarvolk::vexl::event_builder2
{

namespace
{

// A module without a dynamic part must say how many words to emit for it when it is missing.
void check_config(const EventBuilderConfig &config)
{
    for (size_t ei = 0; ei < config.eventConfigs.size(); ++ei)
    {
        const auto &modules = config.eventConfigs[ei].moduleConfigs;
        for (size_t mi = 0; mi < modules.size(); ++mi)
        {
            if (!modules[mi].hasDynamic && modules[mi].prefixSize == 0)
                throw std::runtime_error(fmt::format("EventBuilder2: config error: eventIndex={}, moduleIndex={} -> "
                                                     "static prefix size must be set if hasDynamic==false",
                    ei, mi));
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

} // namespace

SnapshotJournal::SnapshotJournal(size_t histograms, size_t binsPerHisto)
    : histograms_(histograms)
    , slotsPerHisto_(binsPerHisto + 2)
{
}

size_t SnapshotJournal::denseIndex(const Fill &fill) const
{
    const size_t bins = slotsPerHisto_ - 2;
    const size_t slot = fill.slot < bins ? fill.slot : fill.slot == HistoSlot::Underflow ? bins : bins + 1;
    return ((fill.output ? histograms_ : 0) + fill.histoIndex) * slotsPerHisto_ + slot;
}

void SnapshotJournal::count(bool output, uint32_t histoIndex, size_t slot)
{
    if (slot == HistoSlot::Ignored)
        return;
    if (!summed_.empty())
    {
        ++summed_[denseIndex({output, histoIndex, slot})];
        return;
    }
    // Filled in place: a whole Fill built on the stack and copied in stalls on its narrow stores.
    auto &fill = fills_.emplace_back();
    fill.output = output;
    fill.histoIndex = histoIndex;
    fill.slot = slot;
    const size_t slots = 2 * histograms_ * slotsPerHisto_;
    if (fills_.size() < slots)
        return;
    summed_.assign(slots, 0);
    for (const auto &listed: fills_)
        ++summed_[denseIndex(listed)];
    fills_.clear();
}

void SnapshotJournal::applyTo(EventCounters &snapshot)
{
    for (const auto &fill: fills_)
    {
        auto &histos = fill.output ? snapshot.outputDtHistograms : snapshot.inputDtHistograms;
        bump_histo_slot(histos[fill.histoIndex].histo, fill.slot);
    }
    fills_.clear();

    const size_t bins = slotsPerHisto_ - 2;
    for (size_t i = 0; i < summed_.size(); ++i)
    {
        if (!summed_[i])
            continue;
        const size_t histo = i / slotsPerHisto_;
        const size_t slot = i % slotsPerHisto_;
        auto &histos = histo < histograms_ ? snapshot.inputDtHistograms : snapshot.outputDtHistograms;
        const size_t mapped = slot < bins ? slot : slot == bins ? HistoSlot::Underflow : HistoSlot::Overflow;
        bump_histo_slot(histos[histo % histograms_].histo, mapped, summed_[i]);
    }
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
    p->countersSnapshot.access()->eventCounters = p->counters;
    for (auto &counts: p->counters)
    {
        std::vector<std::pair<size_t, size_t>> pairs;
        for (const auto &delta: counts.inputDtHistograms)
            pairs.push_back(delta.moduleIndexes);
        p->journals.emplace_back(pairs.size(), config.dtHistoBinning.binCount);
        p->dtPairs.push_back(std::move(pairs));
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

BuilderCounters EventBuilder2::getCounters() const { return d->countersSnapshot.copy(); }

bool EventBuilder2::isEnabledForAnyEvent() const
{
    const auto &events = d->config.eventConfigs;
    return std::any_of(events.begin(), events.end(), [](const EventConfig &event) { return event.enabled; });
}

void EventBuilder2::Private::fillDtHistos(int eventIndex, bool output)
{
    const auto &pairs = dtPairs[eventIndex];
    auto &journal = journals[eventIndex];
    for (size_t h = 0; h < pairs.size(); ++h)
    {
        const auto &tsA = pairStamps[pairs[h].first];
        const auto &tsB = pairStamps[pairs[h].second];
        if (tsA && tsB)
            journal.count(output, static_cast<uint32_t>(h), dtSlots.slot(timestamp_difference(*tsA, *tsB)));
    }
}

void EventBuilder2::Private::copyStampsToCounters(int eventIndex)
{
    auto &buffers = eventBuffers[eventIndex];
    auto &counts = counters[eventIndex];
    sync_stamps(counts.allTimestamps, buffers.allTimestamps, buffers.stampsConsumedSinceCopy);
    journals[eventIndex].stampsConsumed += buffers.stampsConsumedSinceCopy;
    buffers.stampsConsumedSinceCopy = 0;
    counts.allTimestampsMaxSize = std::max<uint64_t>(counts.allTimestampsMaxSize, counts.allTimestamps.size());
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
        auto &copy = snapshot->eventCounters[ei];
        auto &journal = journals[ei];
        copy_counts(copy, live);
        journal.applyTo(copy);
        sync_stamps(copy.allTimestamps, live.allTimestamps, journal.stampsConsumed);
        journal.stampsConsumed = 0;
    }
}

} // namespace tarvolk::vexl::event_builder2
