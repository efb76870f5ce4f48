// EventCounts: what the example programs count while they take items from a blocking readout or
// replay - events and data words per event index with a checksum of the words, and system events by
// type - and the summary they print at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>

#include <tarvolk/vexl.h>

namespace examples
{

class EventCounts
{
  public:
    void add(const tarvolk::vexl::EventContainer &item)
    {
        using Type = tarvolk::vexl::EventContainer::Type;
        if (item.type == Type::Readout)
            addEvent(item.readout);
        else if (item.type == Type::System)
            ++systemEvents_[tarvolk::vexl::system_event::extract_subtype(*item.system.header)];
    }

    // Takes items until the end marker.
    template <typename Blocking>
    void takeAll(Blocking &blocking)
    {
        while (auto item = tarvolk::vexl::next_event(blocking))
            add(item);
    }

    void print(std::FILE *out) const
    {
        uint64_t total = 0;
        std::fprintf(out, "events by event index:\n");
        for (const auto &[index, counts]: events_)
        {
            std::fprintf(out, "  event index %d: %llu events, %llu words, checksum 0x%016llx\n", index,
                         static_cast<unsigned long long>(counts.events),
                         static_cast<unsigned long long>(counts.words),
                         static_cast<unsigned long long>(counts.checksum));
            total += counts.events;
        }
        std::fprintf(out, "system events by type:\n");
        uint64_t systemTotal = 0;
        for (const auto &[subtype, count]: systemEvents_)
        {
            std::fprintf(out, "  %s (0x%02x): %llu\n", tarvolk::vexl::system_event_type_to_string(subtype).c_str(),
                         subtype, static_cast<unsigned long long>(count));
            systemTotal += count;
        }
        std::fprintf(out, "total: %llu events, %llu system events\n", static_cast<unsigned long long>(total),
                     static_cast<unsigned long long>(systemTotal));
    }

  private:
    struct PerIndex
    {
        uint64_t events = 0;
        uint64_t words = 0;
        uint64_t checksum = 0xcbf29ce484222325ull;   // FNV-1a over the words in order
    };

    void addEvent(const tarvolk::vexl::EventContainer::Readout &event)
    {
        auto &counts = events_[event.eventIndex];
        ++counts.events;
        for (unsigned m = 0; m < event.moduleCount; ++m)
        {
            const auto &block = event.moduleData[m].data;
            counts.words += block.size;
            for (uint32_t i = 0; i < block.size; ++i)
                counts.checksum = (counts.checksum ^ block.data[i]) * 0x100000001b3ull;
        }
    }

    std::map<int, PerIndex> events_;
    std::map<unsigned, uint64_t> systemEvents_;
};

} // namespace examples
