// EventBuilder2 time-difference histograms, counter queries and the text dump of an event's counters.
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "event_builder/event_builder2_private.h"

namespace tarvolk::vexl::event_builder2
{

// Makes one empty histogram per unordered module pair, so three modules give (0,1), (0,2), (1,2),
// and fewer than two give none. The order matters beyond this function: the EventBuilder2
// constructor hands these pairs to the journal, and copy_dt_counts finds a histogram again by its
// position in this list.
std::vector<ModuleDeltaHisto> create_dt_histograms(
    const std::vector<ModuleConfig> &moduleConfigs, const HistoBinning &binning)
{
    std::vector<ModuleDeltaHisto> result;
    for (size_t i = 0; i < moduleConfigs.size(); ++i)
    {
        for (size_t j = i + 1; j < moduleConfigs.size(); ++j)
        {
            ModuleDeltaHisto delta;
            delta.moduleIndexes = {i, j};
            delta.histo.binning = binning;
            delta.histo.title = fmt::format("dt({}, {})", moduleConfigs[i].name, moduleConfigs[j].name);
            // The size has to equal the binCount given to SnapshotJournal, because copy_dt_counts
            // uses bins.size() to tell bin slots from the two out-of-range slots behind them.
            delta.histo.bins.assign(binning.binCount, 0);
            result.push_back(std::move(delta));
        }
    }
    return result;
}

// The range is half-open: minValue falls in the first bin, maxValue is already overflow. With 16
// bins over -8 to 8, x=2 gives the fraction 10/16 and so bin 10.
size_t histo_slot(const Histo &histo, double x)
{
    if (x < histo.binning.minValue)
        return HistoSlot::Underflow;
    if (x >= histo.binning.maxValue)
        return HistoSlot::Overflow;
    const double range = histo.binning.maxValue - histo.binning.minValue;
    const double fraction = (x - histo.binning.minValue) / range;
    const auto bin = static_cast<size_t>(static_cast<double>(histo.bins.size()) * fraction);
    // Just below maxValue the fraction can round up to 1, which would index one past the last bin.
    // A histogram without bins also ends up here.
    return bin < histo.bins.size() ? bin : HistoSlot::Ignored;
}

// Precomputes histo_slot for each whole dt in the range, with entry i standing for first_ + i. The
// SnapshotJournal constructor walks the table in that order to build its offsets.
DtSlotTable::DtSlotTable(const HistoBinning &binning)
{
    layout_.binning = binning;
    // histo_slot takes the number of bins from the vector, not from binning.binCount, so the
    // layout needs real bins although nothing is counted in them.
    layout_.bins.resize(binning.binCount);
    // Wide ranges are left to the arithmetic: the table would cost more memory than it saves.
    constexpr double MaxTableSize = 1 << 16;
    // The conditions are negated so that a NaN limit also returns here, before the cast and the
    // loop.
    if (!(binning.maxValue - binning.minValue <= MaxTableSize) || !(binning.minValue > -TimestampPeriod))
        return;
    // Rounding up keeps the first entry inside the range: limits of -2.5 and 2.5 give entries for
    // -2 to 2, while -3 would be an underflow.
    first_ = static_cast<int64_t>(std::ceil(binning.minValue));
    for (int64_t dt = first_; static_cast<double>(dt) < binning.maxValue; ++dt)
        slots_.push_back(histo_slot(layout_, static_cast<double>(dt)));
}

namespace
{

// The member pointer selects input or output histograms. The outer index of the result is the
// event index, as events without module pairs still add an empty list.
std::vector<std::vector<ModuleDeltaHisto>> all_histograms(
    const BuilderCounters &counters, std::vector<ModuleDeltaHisto> EventCounters::*member)
{
    std::vector<std::vector<ModuleDeltaHisto>> result;
    for (const auto &event: counters.eventCounters)
        result.push_back(event.*member);
    return result;
}

std::vector<ModuleDeltaHisto> event_histograms(
    const BuilderCounters &counters, int eventIndex, std::vector<ModuleDeltaHisto> EventCounters::*member)
{
    // An unknown event index gives the same empty list as an event with fewer than two modules.
    if (eventIndex < 0 || static_cast<size_t>(eventIndex) >= counters.eventCounters.size())
        return {};
    return counters.eventCounters[eventIndex].*member;
}

} // namespace

std::vector<std::vector<ModuleDeltaHisto>> BuilderCounters::getInputDtHistograms() const
{
    return all_histograms(*this, &EventCounters::inputDtHistograms);
}

std::vector<std::vector<ModuleDeltaHisto>> BuilderCounters::getOutputDtHistograms() const
{
    return all_histograms(*this, &EventCounters::outputDtHistograms);
}

std::vector<ModuleDeltaHisto> BuilderCounters::getInputDtHistograms(int eventIndex) const
{
    return event_histograms(*this, eventIndex, &EventCounters::inputDtHistograms);
}

std::vector<ModuleDeltaHisto> BuilderCounters::getOutputDtHistograms(int eventIndex) const
{
    return event_histograms(*this, eventIndex, &EventCounters::outputDtHistograms);
}

// Within the per-module lines, position i belongs to module i.
std::string dump_counters(const EventCounters &counters)
{
    std::vector<uint64_t> outputsAndDiscards(counters.outputHits.size());
    for (size_t i = 0; i < outputsAndDiscards.size(); ++i)
    {
        // A module without a discardsAge entry counts as having no discards, so the sum is then
        // just its outputs.
        const uint64_t discards = i < counters.discardsAge.size() ? counters.discardsAge[i] : 0;
        outputsAndDiscards[i] = counters.outputHits[i] + discards;
    }

    const auto &stamps = counters.allTimestamps;
    std::string out;
    auto line = [&out](const char *label, const auto &values)
    { out += fmt::format("{}{}\n", label, fmt::join(values, ", ")); };

    line("module names:                  ", counters.moduleNames);
    line("incoming module data frames:   ", counters.inputHits);
    line("outgoing module data frames:   ", counters.outputHits);
    line("discards due to age:           ", counters.discardsAge);
    line("sum of outputs and discards:   ", outputsAndDiscards);
    line("emptyInputs:                   ", counters.emptyInputs);
    line("timestamp extraction failures: ", counters.stampFailed);
    out += "\n===== internal stats =====\n\n";
    line("currentEvents:                 ", counters.currentEvents);
    line("maxEvents:                     ", counters.maxEvents);
    line("currentMem:                    ", counters.currentMem);
    line("maxMem:                        ", counters.maxMem);
    out += fmt::format("recordingFailed:               {}\n", counters.recordingFailed);
    out += fmt::format("discardsNoStamp:               {}\n", counters.discardsNoStamp);
    out += fmt::format("allTimestamps.size:            {}\n", stamps.size());
    // Unlike the current size above, this is a running maximum kept by copyStampsToCounters, so it
    // does not fall when stamps are consumed.
    out += fmt::format("allTimestampsMaxSize:          {}\n", counters.allTimestampsMaxSize);
    out += fmt::format("first 10 stamps: {}\n", join_first(stamps, 10));
    out += fmt::format("last 10 stamps:  {}\n", join_last(stamps, 10));
    return out;
}

} // namespace tarvolk::vexl::event_builder2
