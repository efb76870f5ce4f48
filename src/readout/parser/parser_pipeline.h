// The parser side of a readout or a replay: the snoop queues, the parser's callbacks, state and
// counters, the parser thread and its end.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/readout_buffer_queues.h"
#include "tarvolk/vexl/readout_parser.h"

namespace tarvolk::vexl
{

class VEXLReadout;
class VEXLReplay;

namespace detail
{

// Its owner declares the producing worker after it, so that the worker, which fills the snoop queues,
// goes first, and calls end() before that: the parser thread ends before the worker does.
struct ParserPipeline
{
    ReadoutBufferQueues snoopQueues{ReadoutBufferQueuesBufferSize, ReadoutBufferQueuesBufferCount};
    readout_parser::ReadoutParserCallbacks callbacks;
    readout_parser::ReadoutParserState state;
    Protected<readout_parser::ReadoutParserCounters> counters;
    std::thread thread;
    std::atomic<bool> quit{false};
    std::atomic<bool> ended{false};

    ParserPipeline() = default;
    ParserPipeline(const ParserPipeline &) = delete;
    ParserPipeline &operator=(const ParserPipeline &) = delete;
    ~ParserPipeline() { end(); }

    // Makes the parser of the readout stacks and starts the parser thread, which runs afterEnd (if
    // given) once the parser has ended.
    void start(const std::vector<StackCommandBuilder> &readoutStacks, void *userContext,
               std::function<void()> afterEnd = {});

    // Sets quit and joins the parser thread if it runs, which a null buffer wakes at once from its wait
    // for a filled one (it takes it for a time-out and then sees quit).
    void end();

    // True once the parser has ended, or once the producer is idle and every buffer is back.
    template <typename ProducerIdle>
    bool finished(ProducerIdle producerIdle)
    {
        return ended || (producerIdle() && snoopQueues.allBuffersReturned());
    }

    // What ended the parser: written by the parser thread before it sets ended.
    std::exception_ptr exception() const { return ended ? state.eptr : nullptr; }
};

// The pipeline of a readout or a replay, for the monitor of a blocking run.
ParserPipeline &parser_pipeline(VEXLReadout &readout);
ParserPipeline &parser_pipeline(VEXLReplay &replay);

} // namespace detail
} // namespace tarvolk::vexl
