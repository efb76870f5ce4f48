// Cutting readout buffers into events and module data.
#include <stdexcept>

#include "tarvolk/vexl/readout_parser.h"

namespace tarvolk::vexl::readout_parser
{

namespace
{
// Throws before anything is read or written, so a caller of the entry points below gets
// std::logic_error instead of a ParseResult. Since it is [[noreturn]], those functions can end in
// this call without a return statement.
[[noreturn]] void not_available() { throw std::logic_error("readout buffer parsing is not available yet"); }
} // namespace

// The exception leaves state and counters as they were and no callback is called; the parameters
// are unnamed because none is used.
ParseResult parse_readout_buffer(ConnectionType, ReadoutParserState &, ReadoutParserCallbacks &,
                                 ReadoutParserCounters &, uint32_t, const uint32_t *, size_t)
{
    not_available();
}

ParseResult parse_readout_buffer(ReadoutParserState &, ReadoutParserCallbacks &, ReadoutParserCounters &, uint32_t,
                                 const uint32_t *, size_t)
{
    not_available();
}

ParseResult parse_readout_buffer_usb(ReadoutParserState &, ReadoutParserCallbacks &, ReadoutParserCounters &,
                                     uint32_t, const uint32_t *, size_t)
{
    not_available();
}

ParseResult parse_readout_buffer_eth(ReadoutParserState &, ReadoutParserCallbacks &, ReadoutParserCounters &,
                                     uint32_t, const uint32_t *, size_t)
{
    not_available();
}

} // namespace tarvolk::vexl::readout_parser
