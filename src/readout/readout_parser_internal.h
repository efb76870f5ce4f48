// Internal steps of the readout parser shared by the frame walk and the buffer parsers.
#pragma once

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

// What every step of one parse call works on.
struct ParseContext
{
    ReadoutParserState &state;
    ReadoutParserCallbacks &callbacks;
    ReadoutParserCounters &counters;
    spdlog::logger &logger;
    uint32_t bufferNumber;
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
