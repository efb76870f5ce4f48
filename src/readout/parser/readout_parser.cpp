// The readout buffer parsers: buffer numbers, USB buffers, Ethernet buffers and their packets.
#include <algorithm>

#include <fmt/format.h>

#include "readout/parser/readout_parser_internal.h"
#include "tarvolk/vexl/eth_header.h"
#include "tarvolk/vexl/eth_transport.h"
#include "tarvolk/vexl/framing.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::readout_parser
{

namespace
{

constexpr size_t EthHeaderWords = 2;

std::shared_ptr<spdlog::logger> parser_logger() { return get_logger("readout_parser"); }

void count_result(ReadoutParserCounters &counters, ParseResult result)
{
    ++counters.parseResults[static_cast<size_t>(result)];
}

// Buffer numbers count up by one and wrap at 2^32: a number less than this far ahead of the previous one
// (modulo 2^32) follows it after lost buffers; any other number starts the numbering over.
constexpr uint32_t MaxForwardDistance = uint32_t(1) << 31;

// A buffer whose number does not follow the previous one drops the open event. The numbers it skips count
// as lost, unless it starts the numbering over (a replay restarted, a source that numbers anew): that loses
// nothing and is only reported.
void check_buffer_number(ParseContext &ctx, bool eth)
{
    auto &state = ctx.state;
    const uint32_t previous = state.lastBufferNumber;
    const uint32_t distance = ctx.bufferNumber - previous;
    state.lastBufferNumber = ctx.bufferNumber;
    if (distance == 1)
        return;
    parser_clear_event_state(state);
    if (eth)
        state.lastPacketNumber = -1;

    if (distance != 0 && distance < MaxForwardDistance)
    {
        auto &loss = ctx.counters.internalBufferLoss;
        loss = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{loss} + (distance - 1), UINT32_MAX));
        return;
    }
    warn_rate_limited(ctx.logger, state.restartWarning,
                      "buffer number {} does not follow {}: the numbering started over, no buffers counted as lost",
                      ctx.bufferNumber, previous);
}

// Logs the exception being handled and counts the words it leaves unparsed; the caller rethrows it.
void account_buffer_exception(ParseContext &ctx, const char *kind, size_t bufferWords, const InputView &input)
{
    try
    {
        throw;
    }
    catch (const std::exception &e)
    {
        ctx.logger.warn("end parsing {} buffer {}, size={} bytes, exception={}", kind, ctx.bufferNumber,
                        bufferWords * WordBytes, e.what());
    }
    catch (...)
    {
        ctx.logger.warn("end parsing {} buffer {}, size={} bytes, unknown exception", kind, ctx.bufferNumber,
                        bufferWords * WordBytes);
    }
    parser_clear_event_state(ctx.state);
    ctx.counters.unusedBytes += input.size() * WordBytes;
    ++ctx.counters.parserExceptions;
}

// Parses the data of one packet (its two header words and data word count words).
ParseResult parse_eth_packet(ParseContext &ctx, InputView packet)
{
    const eth::PayloadHeaderInfo info{packet.pos[0], packet.pos[1]};
    TARVOLK_VEXL_LOG_TRACE(&ctx.logger, "begin parsing packet {}, dataWords={}, packetLen={} bytes, crateId={}",
                           info.packetNumber(), info.dataWordCount(), packet.size() * WordBytes,
                           info.controllerId());
    packet.consume(EthHeaderWords);

    try
    {
        // Outside an event the words before the next header belong to an event whose start was lost.
        if (ctx.state.eventIndex < 0)
        {
            const size_t pointer = info.nextHeaderPointer();
            if (pointer == eth::NoHeaderPointerPresent)
                return ParseResult::NoHeaderPresent;
            if (pointer > packet.size())
                throw end_of_buffer("ETH next header pointer");
            packet.consume(pointer);
            ctx.counters.unusedBytes += pointer * WordBytes;
            if (pointer != 0)
                ctx.logger.debug("skipped {} words ({} bytes) of eth packet data to jump to the next header", pointer,
                                 pointer * WordBytes);
        }

        while (!packet.empty())
        {
            const uint32_t *start = packet.pos;
            const auto result = parse_readout_contents(ctx, packet, true);
            if (result != ParseResult::Ok)
                return result;
            TARVOLK_VEXL_LOG_TRACE(&ctx.logger, "end parsing packet {}, dataWords={}", info.packetNumber(),
                                   info.dataWordCount());
            if (packet.pos == start)
                return ParseResult::ParseEthPacketNotAdvancing;
        }
        return ParseResult::Ok;
    }
    catch (const std::exception &e)
    {
        ctx.logger.debug("end parsing packet {}, dataWords={}, exception={}", info.packetNumber(),
                         info.dataWordCount(), e.what());
        throw;
    }
    catch (...)
    {
        ctx.logger.debug("end_parsing packet {}, dataWords={}, caught an unknown exception!", info.packetNumber(),
                         info.dataWordCount());
        throw;
    }
}

// A gap in the packet numbers drops the open event.
void check_packet_loss(ParseContext &ctx, uint16_t packetNumber)
{
    auto &state = ctx.state;
    if (state.lastPacketNumber >= 0)
    {
        const int loss = eth::calc_packet_loss(static_cast<uint16_t>(state.lastPacketNumber), packetNumber);
        if (loss != 0)
        {
            parser_clear_event_state(state);
            ctx.counters.ethPacketLoss += loss;
            ctx.logger.debug("packet loss detected: lastPacketNumber={}, packetNumber={}, loss={}",
                             state.lastPacketNumber, packetNumber, loss);
        }
    }
    state.lastPacketNumber = packetNumber;
}

// Called while an exception from parse_eth_packet is handled: one that a callback threw is the application's
// and leaves the parse call unchanged, the packet counted as processed (the buffer's handler counts the
// exception and the words left, this packet's included); any other is an error of the data.
void rethrow_callback_exception(ParseContext &ctx)
{
    if (!ctx.callbackThrew)
        return;
    ++ctx.counters.ethPacketsProcessed;
    throw;
}

// Parses one packet; an error of its data, returned or thrown, skips the packet and the first one becomes the
// buffer's result. An exception of a callback ends the parse call.
void parse_packet_or_skip(ParseContext &ctx, InputView packet, ParseResult &bufferResult)
{
    auto result = ParseResult::UnhandledException;
    try
    {
        result = parse_eth_packet(ctx, packet);
        count_result(ctx.counters, result);
    }
    catch (const std::exception &e)
    {
        rethrow_callback_exception(ctx);
        ctx.logger.warn("exception from parse_eth_packet(): {}, skipping packet", e.what());
        ++ctx.counters.parserExceptions;
    }
    catch (...)
    {
        rethrow_callback_exception(ctx);
        ctx.logger.warn("unknown exception from parse_eth_packet(), skipping packet");
        ++ctx.counters.parserExceptions;
    }

    ++ctx.counters.ethPacketsProcessed;
    if (result == ParseResult::Ok)
    {
        TARVOLK_VEXL_LOG_TRACE(&ctx.logger, "parse_packet result: {}", get_parse_result_name(result));
        return;
    }

    parser_clear_event_state(ctx.state);
    ctx.counters.unusedBytes += packet.size() * WordBytes;
    ctx.logger.debug("skipping {} words of eth packet data due to an error result from the parser", packet.size());
    if (bufferResult == ParseResult::Ok)
        bufferResult = result;
}

// Walks the system event frames and packets of an Ethernet buffer.
ParseResult parse_eth_units(ParseContext &ctx, InputView &input)
{
    auto result = ParseResult::Ok;
    while (!input.empty())
    {
        if (try_handle_system_event(ctx, input))
            continue;
        if (input.size() < EthHeaderWords)
            throw end_of_buffer("ETH header words");

        const eth::PayloadHeaderInfo info{input.pos[0], input.pos[1]};
        const size_t packetWords = info.dataWordCount() + EthHeaderWords;
        if (packetWords > input.size())
            throw end_of_buffer(fmt::format("ETH packet data exceeds input buffer size, input.size()={}, packetWords={}",
                                            input.size(), packetWords));

        check_packet_loss(ctx, info.packetNumber());
        parse_packet_or_skip(ctx, {input.pos, input.pos + packetWords}, result);
        input.consume(packetWords);
    }
    return result;
}

// Walks the frames of a USB buffer; an error drops the rest of the buffer.
ParseResult parse_usb_frames(ParseContext &ctx, InputView &input)
{
    while (!input.empty())
    {
        const auto result = parse_readout_contents(ctx, input, false);
        count_result(ctx.counters, result);
        if (result != ParseResult::Ok)
        {
            parser_clear_event_state(ctx.state);
            ctx.counters.unusedBytes += input.size() * WordBytes;
            return result;
        }
    }
    return ParseResult::Ok;
}

void add_pending_hits(ParseContext &ctx)
{
    ctx.run.end(ctx.hits);
    ctx.hits.addTo(ctx.counters);
}

// The arguments of one buffer parse call.
struct BufferCall
{
    ReadoutParserState &state;
    ReadoutParserCallbacks &callbacks;
    ReadoutParserCounters &counters;
    uint32_t bufferNumber;
    const uint32_t *buffer;
    size_t bufferWords;
};

// The steps both buffer parsers share: the buffer-number check, the walk over the frames (USB) or packets
// (ETH), and the counting at the end and when an exception passes. A USB buffer that stops on an error is
// not counted as processed; an Ethernet buffer is always parsed to its end.
ParseResult run_buffer_parser(ConnectionType type, const BufferCall &call)
{
    const bool eth = type == ConnectionType::ETH;
    const char *kind = eth ? "ETH" : "USB";
    const size_t bytes = call.bufferWords * WordBytes;
    const auto logger = parser_logger();
    PendingHits hits;
    ParseContext ctx{call.state, call.callbacks, call.counters, *logger, call.bufferNumber, hits};
    ctx.fixedEventRuns = !logger->should_log(spdlog::level::trace);
    TARVOLK_VEXL_LOG_TRACE(logger, "begin parsing {} buffer {}, size={} bytes", kind, call.bufferNumber, bytes);
    check_buffer_number(ctx, eth);

    const uint64_t unusedBefore = call.counters.unusedBytes;
    InputView input{call.buffer, call.buffer + call.bufferWords};
    auto result = ParseResult::Ok;
    try
    {
        result = eth ? parse_eth_units(ctx, input) : parse_usb_frames(ctx, input);
    }
    catch (...)
    {
        add_pending_hits(ctx);
        account_buffer_exception(ctx, kind, call.bufferWords, input);
        throw;
    }
    add_pending_hits(ctx);
    if (!eth && result != ParseResult::Ok)
        return result;

    ++call.counters.buffersProcessed;
    call.counters.bytesProcessed += bytes;
    if (eth)
        TARVOLK_VEXL_LOG_TRACE(logger, "end parsing ETH buffer {}, size={} bytes, unused bytes={}", call.bufferNumber,
                               bytes, call.counters.unusedBytes - unusedBefore);
    else
        TARVOLK_VEXL_LOG_TRACE(logger, "end parsing USB buffer {}, size={} bytes", call.bufferNumber, bytes);
    return result;
}

} // namespace

ParseResult parse_readout_buffer_usb(ReadoutParserState &state, ReadoutParserCallbacks &callbacks,
                                     ReadoutParserCounters &counters, uint32_t bufferNumber, const uint32_t *buffer,
                                     size_t bufferWords)
{
    return run_buffer_parser(ConnectionType::USB, {state, callbacks, counters, bufferNumber, buffer, bufferWords});
}

ParseResult parse_readout_buffer_eth(ReadoutParserState &state, ReadoutParserCallbacks &callbacks,
                                     ReadoutParserCounters &counters, uint32_t bufferNumber, const uint32_t *buffer,
                                     size_t bufferWords)
{
    return run_buffer_parser(ConnectionType::ETH, {state, callbacks, counters, bufferNumber, buffer, bufferWords});
}

ParseResult parse_readout_buffer(ConnectionType bufferType, ReadoutParserState &state,
                                 ReadoutParserCallbacks &callbacks, ReadoutParserCounters &counters,
                                 uint32_t bufferNumber, const uint32_t *buffer, size_t bufferWords)
{
    const auto logger = parser_logger();
    TARVOLK_VEXL_LOG_TRACE(logger, "begin: bufferNumber={}, buffer={}, bufferWords={}", bufferNumber,
                           fmt::ptr(buffer), bufferWords);

    auto result = ParseResult::UnknownBufferType;
    if (bufferType == ConnectionType::USB)
        result = parse_readout_buffer_usb(state, callbacks, counters, bufferNumber, buffer, bufferWords);
    else if (bufferType == ConnectionType::ETH)
        result = parse_readout_buffer_eth(state, callbacks, counters, bufferNumber, buffer, bufferWords);

    TARVOLK_VEXL_LOG_TRACE(logger, "end: bufferNumber={}, buffer={}, bufferWords={}, result={}", bufferNumber,
                           fmt::ptr(buffer), bufferWords, get_parse_result_name(result));
    return result;
}

ParseResult parse_readout_buffer(ReadoutParserState &state, ReadoutParserCallbacks &callbacks,
                                 ReadoutParserCounters &counters, uint32_t bufferNumber, const uint32_t *buffer,
                                 size_t bufferWords)
{
    const auto bufferType = detect_buffer_type(buffer, bufferWords);
    if (!bufferType)
        return ParseResult::UnknownBufferType;
    return parse_readout_buffer(*bufferType, state, callbacks, counters, bufferNumber, buffer, bufferWords);
}

} // namespace tarvolk::vexl::readout_parser
