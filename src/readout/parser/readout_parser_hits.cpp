// Hit counts gathered during one parse call, also over runs of fixed events, and added to the counters at its end.
#include <algorithm>
#include <limits>

#include "readout/parser/readout_parser_internal.h"
#include "tarvolk/vexl/frame_headers.h"

namespace tarvolk::vexl::readout_parser
{

namespace
{

// Gathers the hit and size counts of one parse call and merges them into the counters' maps when
// the call finishes. Event slots are set up on first use, and addTo visits only those in use. A
// run of fixed events keeps two tallies of its own and hands them over in end, so end has to come
// before addTo, or the run's last counts miss the maps.
void add_module_words(GroupReadoutSizes &sizes, uint64_t min, uint64_t max, uint64_t sum)
{
    sizes.min = std::min(sizes.min, min);
    sizes.max = std::max(sizes.max, max);
    sizes.sum += sum;
}

} // namespace

// events_ has no initial values, so event() calls this on the first use of an index. The minimum
// starts at the largest value so that the first words added replace it.
void PendingHits::start(int eventIndex)
{
    auto &event = events_[eventIndex];
    event.hits = 0;
    event.module.fill({0, std::numeric_limits<uint64_t>::max(), 0, 0});
}

void PendingHits::addTo(ReadoutParserCounters &counters)
{
    // The shift leaves used_ at zero, which frees the slots: with used_ = 0b101 the loop handles e
    // = 0 and e = 2, then stops.
    for (size_t e = 0; used_ != 0; ++e, used_ >>= 1)
    {
        if (!(used_ & 1))
            continue;
        const auto &event = events_[e];
        const int eventIndex = static_cast<int>(e);
        // Module hits can exist without an event hit, as a callback may throw between the two
        // counts.
        if (event.hits != 0)
            counters.eventHits[eventIndex] += event.hits;
        for (size_t m = 0; m < MaxModules; ++m)
        {
            const auto &module = event.module[m];
            if (module.hits == 0)
                continue;
            const GroupKey key{eventIndex, static_cast<int>(m)};
            counters.groupHits[key] += module.hits;
            add_module_words(counters.groupSizes[key], module.min, module.max, module.sum);
        }
    }
}

static_assert(FixedEventRun::HeaderMask == ((frame_headers::TypeMask << frame_headers::TypeShift) |
                                           (frame_headers::StackNumMask << frame_headers::StackNumShift) |
                                           (frame_headers::LengthMask << frame_headers::LengthShift)));

void FixedEventRun::eventDelivered(PendingHits &hits, const ReadoutParserState &state,
                                   const std::vector<ModuleReadoutStructure> &modules, int eventIndex)
{
    // deliver_event has already counted this event in `hits`, so resuming leaves the run's tallies
    // alone.
    if (eventIndex == eventIndex_ && state.workBuffer.buffer.data() == workStart_)
    {
        paused_ = false;
        return;
    }
    end(hits);
    // The bounds keep moduleWords_ in range and the event pointer in end non-null.
    if (!openedInCall_ || static_cast<size_t>(eventIndex) >= PendingHits::MaxEvents ||
        modules.size() > PendingHits::MaxModules)
        return;
    size_t words = 0;
    for (size_t j = 0; j < modules.size(); ++j)
    {
        if (modules[j].hasDynamic)
            return;
        moduleWords_[j] = static_cast<uint16_t>(modules[j].prefixLen + modules[j].suffixLen);
        words += moduleWords_[j];
    }
    // Frames of length 0 are delivered as empty events instead, and a larger sum would not fit the
    // header's length field.
    if (words == 0 || words > frame_headers::LengthMask)
        return;

    eventIndex_ = eventIndex;
    paused_ = false;
    words_ = static_cast<uint16_t>(words);
    moduleCount_ = static_cast<unsigned>(modules.size());
    workStart_ = state.workBuffer.buffer.data();
    const uint32_t stackFrameType = static_cast<uint8_t>(FrameType::StackResultFrame);
    // Event index 2 with 5 words gives 0x030005 below the type byte, as stack numbers start at 1.
    headerBits_ = (stackFrameType << frame_headers::TypeShift) |
                  (static_cast<uint32_t>(eventIndex + 1) << frame_headers::StackNumShift) |
                  (static_cast<uint32_t>(words) << frame_headers::LengthShift);
}

void FixedEventRun::end(PendingHits &hits)
{
    if (eventIndex_ < 0)
        return;
    // If the fifth callback of a run throws, started is 5 and delivered 4: the modules get five
    // hits, the event four.
    auto *event = hits.event(eventIndex_);
    event->hits += delivered;
    for (size_t j = 0; j < moduleCount_; ++j)
        if (moduleWords_[j] != 0)
            event->module[j].addRepeated(moduleWords_[j], started);
    eventIndex_ = -1;
    started = 0;
    delivered = 0;
}

void count_event_in_maps(ReadoutParserCounters &counters, int eventIndex) { ++counters.eventHits[eventIndex]; }

void count_module_in_maps(ReadoutParserCounters &counters, int eventIndex, size_t moduleIndex, uint64_t words)
{
    const GroupKey key{eventIndex, static_cast<int>(moduleIndex)};
    ++counters.groupHits[key];
    add_module_words(counters.groupSizes[key], words, words, words);
}

} // namespace tarvolk::vexl::readout_parser
