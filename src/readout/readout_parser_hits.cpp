// Event and module hit counts gathered during one parse call and added to the parser counters at its end.
#include <algorithm>
#include <limits>

#include "readout/readout_parser_internal.h"

namespace tarvolk::vexl::readout_parser
{

namespace
{

// Merges sizes already gathered into the stored ones, so it serves a whole batch as well as one
// module: a single module of 7 words is passed as 7, 7, 7.
void add_module_words(GroupReadoutSizes &sizes, uint64_t min, uint64_t max, uint64_t sum)
{
    sizes.min = std::min(sizes.min, min);
    sizes.max = std::max(sizes.max, max);
    sizes.sum += sum;
}

} // namespace

// Runs on the first use of an event index since the last addTo(), as events_ is not cleared as a
// whole. The minimum starts at the largest value so that the first module replaces it.
void PendingHits::start(int eventIndex)
{
    auto &event = events_[eventIndex];
    event.hits = 0;
    event.module.fill({0, std::numeric_limits<uint64_t>::max(), 0, 0});
}

void PendingHits::addTo(ReadoutParserCounters &counters)
{
    // Shifting used_ down to zero ends the loop and also marks every event as unused again: with
    // used_ 0b101, events 0 and 2 are added and event 1 is skipped.
    for (size_t e = 0; used_ != 0; ++e, used_ >>= 1)
    {
        if (!(used_ & 1))
            continue;
        const auto &event = events_[e];
        const int eventIndex = static_cast<int>(e);
        if (event.hits != 0)
            counters.eventHits[eventIndex] += event.hits;
        for (size_t m = 0; m < MaxModules; ++m)
        {
            const auto &module = event.module[m];
            // Skipped because operator[] below would create map entries for modules that had no
            // hit.
            if (module.hits == 0)
                continue;
            const GroupKey key{eventIndex, static_cast<int>(m)};
            counters.groupHits[key] += module.hits;
            add_module_words(counters.groupSizes[key], module.min, module.max, module.sum);
        }
    }
}

void count_event_in_maps(ReadoutParserCounters &counters, int eventIndex) { ++counters.eventHits[eventIndex]; }

void count_module_in_maps(ReadoutParserCounters &counters, int eventIndex, size_t moduleIndex, uint64_t words)
{
    const GroupKey key{eventIndex, static_cast<int>(moduleIndex)};
    ++counters.groupHits[key];
    add_module_words(counters.groupSizes[key], words, words, words);
}

} // namespace tarvolk::vexl::readout_parser
