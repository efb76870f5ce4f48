// Internal steps of the readout parser shared by the frame walk and the buffer parsers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <spdlog/logger.h>

#include "tarvolk/vexl/readout_parser.h"

namespace tarvolk::vexl::readout_parser
{

// A frame, packet or header needs more words than the input holds.
struct end_of_buffer: public std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The words not yet consumed; every step advances it past what it consumes.
struct InputView
{
    const uint32_t *pos;
    const uint32_t *end;

    size_t size() const { return static_cast<size_t>(end - pos); }
    bool empty() const { return pos == end; }
    uint32_t front() const { return *pos; }
    void consume(size_t words) { pos += words; }
};

// The event and module hit counts of one parse call, kept in arrays and added to the counters' maps when the
// call ends: a map lookup per module and event would cost more than the parsing itself.
class PendingHits
{
public:
    // Stack numbers are 4 bits wide, so event indexes run from 0 to 14.
    static constexpr size_t MaxEvents = 15;
    static constexpr size_t MaxModules = 32;

    struct ModuleHits
    {
        uint64_t hits;
        uint64_t min;
        uint64_t max;
        uint64_t sum;

        void add(uint64_t words)
        {
            ++hits;
            min = words < min ? words : min;
            max = words > max ? words : max;
            sum += words;
        }
    };

    struct EventHits
    {
        uint64_t hits;
        std::array<ModuleHits, MaxModules> module;
    };

    // The counts of an event index; null beyond the arrays (only a state changed by hand has such an index).
    EventHits *event(int eventIndex)
    {
        if (static_cast<size_t>(eventIndex) >= MaxEvents)
            return nullptr;
        const uint32_t bit = 1u << eventIndex;
        if (!(used_ & bit))
            start(eventIndex);
        used_ |= bit;
        return &events_[eventIndex];
    }

    // Adds the pending counts to the maps and starts over.
    void addTo(ReadoutParserCounters &counters);

private:
    void start(int eventIndex);

    std::array<EventHits, MaxEvents> events_;
    uint32_t used_ = 0; // bit per event index in use
};

// Counts an event or module beyond the arrays of PendingHits directly in the maps.
void count_event_in_maps(ReadoutParserCounters &counters, int eventIndex);
void count_module_in_maps(ReadoutParserCounters &counters, int eventIndex, size_t moduleIndex, uint64_t words);

// What every step of one parse call works on.
struct ParseContext
{
    ReadoutParserState &state;
    ReadoutParserCallbacks &callbacks;
    ReadoutParserCounters &counters;
    spdlog::logger &logger;
    uint32_t bufferNumber;
    PendingHits &hits;
};

// The frame walk: cuts stack frames, continuations and block frames into modules and delivers completed
// events. insidePacket tells that the words are the data of one Ethernet packet (no system events there).
ParseResult parse_readout_contents(ParseContext &ctx, InputView &input, bool insidePacket);

// Opens the event of a stack frame header; the header is not consumed.
ParseResult parser_begin_event(ParseContext &ctx, uint32_t header);

// Delivers one system event frame at the start of the input; false when the input does not start with one.
// Throws end_of_buffer when the frame does not fit into the input.
bool try_handle_system_event(ParseContext &ctx, InputView &input);

} // namespace tarvolk::vexl::readout_parser
