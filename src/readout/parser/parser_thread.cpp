// The parser thread's loop over the snoop queues and the text report of the parser counters.
#include "tarvolk/vexl/parser_thread.h"

#include <stdexcept>

#include <fmt/format.h>

#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::readout_parser
{

namespace
{

// Takes filled buffers from the snoop queues, parses each one into callbacks and counters, and
// puts it back on the empty queue for reuse. run_readout_parser is the body of the parser thread:
// it runs the loop until quit is set or an exception ends it, and keeps that exception in the
// parser state. Separately, print_counters writes the counters gathered on the way as text.
constexpr unsigned FilledBufferWaitMs = 100;

void parse_buffer(const ReadoutBuffer &buffer, ReadoutParserState &state, Protected<ReadoutParserCounters> &counters,
                  ReadoutParserCallbacks &callbacks)
{
    // Lives until the parse has returned, so callbacks made by the parse run while the access is
    // held.
    auto access = counters.access();
    // The parser takes its length in 32-bit words: 4096 used bytes become 1024 words, and a
    // remainder of one to three bytes is not passed on. The buffer number keeps its low 32 bits
    // only.
    parse_readout_buffer(static_cast<ConnectionType>(buffer.type()), state, callbacks, *access,
                         static_cast<uint32_t>(buffer.bufferNumber()),
                         reinterpret_cast<const uint32_t *>(buffer.data()), buffer.used() / sizeof(uint32_t));
}

// Runs until quit is set; exceptions leave it, after the buffer in hand went back to the empty queue.
void parser_loop(spdlog::logger &logger, ReadoutParserState &state, Protected<ReadoutParserCounters> &counters,
                 ReadoutBufferQueues_<ReadoutBuffer> &snoopQueues, ReadoutParserCallbacks &callbacks,
                 std::atomic<bool> &quit)
{
    auto &filled = snoopQueues.filledBufferQueue();
    auto &empty = snoopQueues.emptyBufferQueue();

    // Quit is looked at between buffers only, and buffers still in the filled queue are then left
    // unparsed. Whoever wants them parsed must wait for the queue to drain before setting it.
    while (!quit.load())
    {
        // The time limit lets an idle thread notice quit after about 100 ms even if nothing is
        // enqueued.
        ReadoutBuffer *buffer = filled.dequeue(FilledBufferWaitMs, nullptr);
        // Null stands for a time-out or for the wake-up that ParserPipeline::end enqueues; there
        // is no buffer to give back in either case.
        if (!buffer)
        {
            logger.trace("run_readout_parser(): got a null buffer, skipping");
            continue;
        }
        if (buffer->used() == 0)
        {
            logger.warn("run_readout_parser(): got an empty buffer, skipping");
            // Even an unparsed buffer has to go back, since ParserPipeline::finished waits for all
            // buffers to be returned.
            empty.enqueue(buffer);
            continue;
        }
        try
        {
            parse_buffer(*buffer, state, counters, callbacks);
        }
        catch (...)
        {
            logger.warn("run_readout_parser(): caught an exception; rethrowing");
            // Done before the rethrow because the only pointer to the buffer here is lost once the
            // loop is left.
            empty.enqueue(buffer);
            throw;
        }
        // Must follow the parse: once in the empty queue, the buffer may be refilled by the
        // producer.
        empty.enqueue(buffer);
    }
    logger.debug("run_readout_parser(): quit is set, leaving loop");
}

// The format callable supplies the separators, so a line ends with one: hits of 5 for event 0 and
// 7 for event 1 print as "eventHits: ei=0, hits=5, ei=1, hits=7, ". An empty map leaves just the
// title.
template <typename Map, typename Format>
void print_map_line(std::ostream &out, const char *title, const Map &map, Format format)
{
    out << title;
    for (const auto &[key, value]: map)
        out << format(key, value);
    out << std::endl;
}

} // namespace

// Exceptions from the loop stop here, as one leaving the thread function would terminate the
// program. The pipeline sets ended only after this returns, so a reader that sees ended also sees
// the stored exception.
void run_readout_parser(ReadoutParserState &state, Protected<ReadoutParserCounters> &counters,
                        ReadoutBufferQueues_<ReadoutBuffer> &snoopQueues, ReadoutParserCallbacks &callbacks,
                        std::atomic<bool> &quit)
{
    auto logger = get_logger("readout_parser");
    logger->debug("run_readout_parser() entering loop");
    try
    {
        parser_loop(*logger, state, counters, snoopQueues, callbacks, quit);
    }
    catch (const std::runtime_error &e)
    {
        state.eptr = std::current_exception();
        logger->error("run_readout_parser() caught a std::runtime_error: {}", e.what());
    }
    catch (...)
    {
        // Also reached by standard exceptions not derived from std::runtime_error, such as
        // std::out_of_range; their text is not logged but stays available through eptr.
        state.eptr = std::current_exception();
        logger->error("run_readout_parser caught an unknown exception");
    }
    logger->debug("run_readout_parser() left loop");
}

// Takes no access itself, so the caller passes a copy or holds the access while this runs.
std::ostream &print_counters(std::ostream &out, const ReadoutParserCounters &counters)
{
    out << "internalBufferLoss=" << counters.internalBufferLoss << std::endl;
    out << "buffersProcessed=" << counters.buffersProcessed << std::endl;
    out << "bytesProcessed=" << counters.bytesProcessed << std::endl;
    out << "unusedBytes=" << counters.unusedBytes << std::endl;
    out << "ethPacketsProcessed=" << counters.ethPacketsProcessed << std::endl;
    out << "ethPacketLoss=" << counters.ethPacketLoss << std::endl;

    for (size_t subtype = 0; subtype < counters.systemEventTypes.size(); ++subtype)
    {
        // Types that never occurred are left out; the array index is the subtype itself.
        if (const auto count = counters.systemEventTypes[subtype])
            out << fmt::format("systemEventType {}, count={}", system_event_type_to_string(subtype), count)
                << std::endl;
    }
    for (size_t result = 0; result < counters.parseResults.size(); ++result)
    {
        if (const auto count = counters.parseResults[result])
            out << fmt::format("parseResult={}, count={}",
                               get_parse_result_name(static_cast<ParseResult>(result)), count)
                << std::endl;
    }

    out << "parserExceptions=" << counters.parserExceptions << std::endl;
    out << "emptyStackFrames=" << counters.emptyStackFrames << std::endl;

    print_map_line(out, "eventHits: ", counters.eventHits,
                   [](int ei, uint64_t hits) { return fmt::format("ei={}, hits={}, ", ei, hits); });
    if (!counters.groupHits.empty())
    {
        print_map_line(out, "module hits: ", counters.groupHits, [](const GroupKey &key, uint64_t hits) {
            return fmt::format("eventIndex={}, group/moduleIndex={}, hits={}; ", key.first, key.second, hits);
        });
    }
    if (!counters.groupSizes.empty())
    {
        print_map_line(out, "module data sizes: ", counters.groupSizes,
                       [&](const GroupKey &key, const GroupReadoutSizes &sizes) {
                           // The cast keeps the fraction: a sum of 10 over 4 hits gives 2.50, not
                           // 2. Each key in groupSizes needs its entry in groupHits, or at()
                           // throws and the report breaks off.
                           const double avg = static_cast<double>(sizes.sum) / counters.groupHits.at(key);
                           return fmt::format("eventIndex={}, group/moduleIndex={}, min={}, max={}, avg={:.2f}; ",
                                              key.first, key.second, sizes.min, sizes.max, avg);
                       });
    }
    return out;
}

} // namespace tarvolk::vexl::readout_parser
