// Internal steps of the readout parser shared by the frame walk and the buffer parsers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "tarvolk/vexl/readout_parser.h"

namespace tarvolk::vexl::readout_parser
{

// Bytes of a data word.
constexpr size_t WordBytes = sizeof(uint32_t);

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

        void add(uint64_t words) { addRepeated(words, 1); }

        // As `events` calls of add(words).
        void addRepeated(uint64_t words, uint64_t events)
        {
            if (events == 0)
                return;
            hits += events;
            min = words < min ? words : min;
            max = words > max ? words : max;
            sum += words * events;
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

// Events of one event index whose modules have no dynamic part, delivered one after the other. Once such an
// event, opened during the call, has been delivered, the spans and the ModuleData list in the state describe
// every later event of that index as well, for as long as no other event opens and the work buffer stays
// where it is. A later event whose stack frame holds exactly its module words then needs one copy of the
// words and the callback. While an event goes the long way (split over buffers, packets or continuation
// frames), the run pauses; it goes on when that event is one of its own. The hit counts of its events are
// gathered here and handed to PendingHits when the run ends.
class FixedEventRun
{
public:
    // An event opens: the run pauses, as the event overwrites the spans, which follow the readout structure.
    void eventOpened()
    {
        paused_ = true;
        openedInCall_ = true;
    }

    // An event was delivered and its state cleared: an event of the run's index in the same work buffer
    // resumes the run; otherwise the run ends, and a new one starts when the event was opened during this
    // call and has only modules without dynamic part.
    void eventDelivered(PendingHits &hits, const ReadoutParserState &state,
                        const std::vector<ModuleReadoutStructure> &modules, int eventIndex);

    // True when the input starts with the stack frame of the run's next event and the state is as the run
    // left it.
    bool takesNext(const ReadoutParserState &state, const InputView &input) const
    {
        return eventIndex_ >= 0 && !paused_ && state.eventIndex < 0 && state.curStackFrame.wordsLeft == 0 &&
               state.curBlockFrame.wordsLeft == 0 && input.size() > words_ &&
               (input.front() & HeaderMask) == headerBits_ && state.workBuffer.buffer.data() == workStart_ &&
               state.workBuffer.buffer.size() >= words_;
    }

    int eventIndex() const { return eventIndex_; }
    unsigned moduleCount() const { return moduleCount_; }

    // Ends the run, adding the counts of its events to `hits`.
    void end(PendingHits &hits);

    uint64_t started = 0;   // events whose module hits are due (counted before the callback)
    uint64_t delivered = 0; // events whose event hit is due (counted after the callback)

    // The frame type, stack number and length of a frame header; flags and controller id may change from
    // event to event.
    static constexpr uint32_t HeaderMask = 0xFF0F1FFFu;

private:
    bool openedInCall_ = false;
    bool paused_ = false;
    int eventIndex_ = -1;
    uint32_t headerBits_ = 0;
    uint16_t words_ = 0;
    unsigned moduleCount_ = 0;
    const uint32_t *workStart_ = nullptr;
    std::array<uint16_t, PendingHits::MaxModules> moduleWords_ = {};
};

// What every step of one parse call works on.
struct ParseContext
{
    ReadoutParserState &state;
    ReadoutParserCallbacks &callbacks;
    ReadoutParserCounters &counters;
    spdlog::logger &logger;
    uint32_t bufferNumber;
    PendingHits &hits;
    // Runs of fixed events may be taken in one step; off while trace logging is on, as those steps log nothing.
    bool fixedEventRuns = false;
    FixedEventRun run = {};
    // A callback threw during this call: its exception is the application's, not an error of the data.
    bool callbackThrew = false;
};

// Calls one of the callbacks. What it throws (an empty member's std::bad_function_call as well) passes on
// unchanged, marked in the context so that the Ethernet packet loop lets it leave the parse call instead of
// skipping the packet as it does on errors of the data.
template <typename Callback, typename... Args>
void call_back(ParseContext &ctx, const Callback &callback, Args &&...args)
{
    try
    {
        callback(std::forward<Args>(args)...);
    }
    catch (...)
    {
        ctx.callbackThrew = true;
        throw;
    }
}

// Gives the warning unless one of its kind was given less than a second ago; a warning given tells how many
// were held back before it.
template <typename... Args>
void warn_rate_limited(spdlog::logger &logger, RateLimitedWarning &warning, fmt::format_string<Args...> format,
                       Args &&...args)
{
    const auto now = std::chrono::steady_clock::now();
    if (warning.lastGiven != std::chrono::steady_clock::time_point{} &&
        now - warning.lastGiven < std::chrono::seconds(1))
    {
        ++warning.heldBack;
        return;
    }
    std::string text = fmt::format(format, std::forward<Args>(args)...);
    if (warning.heldBack != 0)
        text += fmt::format(" ({} more like it held back)", warning.heldBack);
    logger.warn("{}", text);
    warning = {now, 0};
}

// The frame walk: cuts stack frames, continuations and block frames into modules and delivers completed
// events. insidePacket tells that the words are the data of one Ethernet packet (no system events there).
ParseResult parse_readout_contents(ParseContext &ctx, InputView &input, bool insidePacket);

// Opens the event of a stack frame header; the header is not consumed.
ParseResult parser_begin_event(ParseContext &ctx, uint32_t header);

// Delivers one system event frame at the start of the input; false when the input does not start with one.
// Throws end_of_buffer when the frame does not fit into the input.
bool try_handle_system_event(ParseContext &ctx, InputView &input);

} // namespace tarvolk::vexl::readout_parser
