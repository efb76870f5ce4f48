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
// what remains of the copy is the start of the list.
void sync_stamps(std::deque<int64_t> &copy, const std::deque<int64_t> &list, size_t consumed)
{
    copy.erase(copy.begin(), copy.begin() + std::min(consumed, copy.size()));
    copy.insert(copy.end(), list.begin() + std::min(copy.size(), list.size()), list.end());
}

// The counts that change in place; names and histogram layouts are fixed at construction.
void copy_counts(EventCounters &to, const EventCounters &from)
{
    to.inputHits = from.inputHits;
    to.outputHits = from.outputHits;
    to.emptyInputs = from.emptyInputs;
    to.discardsAge = from.discardsAge;
    to.stampFailed = from.stampFailed;
    to.currentEvents = from.currentEvents;
    to.currentMem = from.currentMem;
    to.maxEvents = from.maxEvents;
    to.maxMem = from.maxMem;
    to.recordingFailed = from.recordingFailed;
    to.discardsNoStamp = from.discardsNoStamp;
    to.allTimestampsMaxSize = from.allTimestampsMaxSize;
}

} // namespace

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
    p->journals.resize(config.eventConfigs.size());
    p->countersSnapshot.access()->eventCounters = p->counters;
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

void EventBuilder2::Private::fillDtHisto(int eventIndex, bool output, size_t histoIndex, int64_t tsA, int64_t tsB)
{
    auto &counts = counters[eventIndex];
    auto &histo = (output ? counts.outputDtHistograms : counts.inputDtHistograms)[histoIndex].histo;
    const size_t slot = fill_histo(histo, static_cast<double>(timestamp_difference(tsA, tsB)));
    journals[eventIndex].fills.push_back({output, histoIndex, slot});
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
// as a full copy of the live counters, at a cost that does not grow with the histograms and the stamp
// lists.
void EventBuilder2::Private::refreshSnapshot()
{
    auto snapshot = countersSnapshot.access();
    for (size_t ei = 0; ei < counters.size(); ++ei)
    {
        const auto &live = counters[ei];
        auto &copy = snapshot->eventCounters[ei];
        auto &journal = journals[ei];
        copy_counts(copy, live);
        for (const auto &fill: journal.fills)
        {
            auto &histos = fill.output ? copy.outputDtHistograms : copy.inputDtHistograms;
            bump_histo_slot(histos[fill.histoIndex].histo, fill.slot);
        }
        sync_stamps(copy.allTimestamps, live.allTimestamps, journal.stampsConsumed);
        journal.fills.clear();
        journal.stampsConsumed = 0;
    }
}

} // namespace tarvolk::vexl::event_builder2
