// The body of the parser thread, which parses the buffers of a pair of snoop queues, and the text
// report of the parser's counters.
#pragma once

#include <atomic>
#include <ostream>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/readout_buffer_queues.h"
#include "tarvolk/vexl/readout_parser.h"

namespace tarvolk::vexl::readout_parser
{

// Takes filled buffers from snoopQueues, parses each under the lock of counters and gives it back to
// the empty queue, until quit is set (tested between buffers, at least every 100 ms). The callbacks run
// on this thread while it holds the counters' lock: they must not read the counters through it. An
// exception ends the loop for good: the buffer in hand is given back, the exception is stored in
// state.eptr and logged, and buffers still queued stay unparsed. All arguments must outlive the call.
TARVOLK_VEXL_EXPORT void run_readout_parser(ReadoutParserState &state, Protected<ReadoutParserCounters> &counters,
                                            ReadoutBufferQueues_<ReadoutBuffer> &snoopQueues,
                                            ReadoutParserCallbacks &callbacks, std::atomic<bool> &quit);

// Writes the counters as lines of text ("name=value", then the per-type and per-module counts) and
// returns out.
TARVOLK_VEXL_EXPORT std::ostream &print_counters(std::ostream &out, const ReadoutParserCounters &counters);

} // namespace tarvolk::vexl::readout_parser
