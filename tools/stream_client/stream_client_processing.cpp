// The stream client's processing of received words: the system event scan, the crate configuration and the
// readout parser.
#include "stream_client.h"

#include <cstring>
#include <iterator>

#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

#include "tarvolk/vexl/eth_header.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/framing.h"

namespace tarvolk::vexl::stream_client
{

namespace
{

constexpr uint32_t FrameLengthMask = 0x1fff;
constexpr uint32_t LargestPayloadHeaderWord = 0x3fffffff;
constexpr size_t MagicWords = 2;

bool is_frame_header(uint32_t word)
{
    switch (word >> 24)
    {
    case 0xF1:
    case 0xF2:
    case 0xF3:
    case 0xF5:
    case 0xF7:
    case 0xF9:
    case 0xFA:
    case 0xFB:
        return true;
    default:
        return false;
    }
}

bool is_system_event(uint32_t word)
{
    return frame_headers::get_frame_type(word) == static_cast<uint8_t>(FrameType::SystemEvent);
}

// The layout known without looking at the words: the crate configuration's, else the one a magic announced.
std::optional<ConnectionType> known_type(const ParserContext &parser)
{
    if (parser.crateConfig)
        return parser.crateConfig->connectionType;
    return parser.streamType;
}

// Scanned words are to be parsed: a configuration and its parser are in place.
bool parse_pending(const ParserContext &parser) { return parser.crateConfig && parser.parserState; }

// One byte of outside text as a log line shows it.
void append_shown(std::string &shown, unsigned char c)
{
    switch (c)
    {
    case '\\':
        shown += "\\\\";
        return;
    case '\n':
        shown += "\\n";
        return;
    case '\r':
        shown += "\\r";
        return;
    case '\t':
        shown += "\\t";
        return;
    default:
        break;
    }
    if (c >= 0x20 && c < 0x7f)
        shown += static_cast<char>(c);
    else
        fmt::format_to(std::back_inserter(shown), "\\x{:02x}", c);
}

void log_run_event(const char *name, WordView frame)
{
    if (frame.size() < 3)
    {
        spdlog::info("{} event received.", name);
        return;
    }
    using std::chrono::system_clock;
    const uint64_t seconds = frame[1] | (uint64_t{frame[2]} << 32);
    // The clock cannot hold every 64-bit count of seconds: larger ones are shown as the bare count.
    constexpr auto largest = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
    if (seconds > static_cast<uint64_t>(largest))
    {
        spdlog::info("{} event received. Timestamp: {} s since the epoch", name, seconds);
        return;
    }
    const system_clock::time_point time{std::chrono::seconds(seconds)};
    spdlog::info("{} event received. Timestamp: {}", name, time);
}

void build_parser(ClientContext &ctx, const std::string &text)
{
    try
    {
        ctx.parser.crateConfig = crate_config_from_yaml(text);
        ctx.parser.parserState = readout_parser::make_readout_parser(ctx.parser.crateConfig->stacks, nullptr);
        spdlog::info("Received new CrateConfig and created readout_parser:\n{}", to_yaml(*ctx.parser.crateConfig));
    }
    catch (const std::exception &e)
    {
        spdlog::error("Failed to parse CrateConfig YAML: {}", log_excerpt(e.what()));
        spdlog::error("YAML Data:\n{}", log_excerpt(text));
    }
}

// Gathers one crate configuration frame; the last one of a configuration builds the parser. Returns false
// when the gathered text grows past its bound.
bool gather_crate_config(ClientContext &ctx, WordView frame)
{
    ReadoutBuffer &text = ctx.parser.crateConfigText;
    const size_t bytes = (frame.size() - 1) * sizeof(uint32_t);
    if (text.used() + bytes > MaxCrateConfigTextBytes)
    {
        spdlog::error("Crate configuration in the stream exceeds {} bytes", MaxCrateConfigTextBytes);
        return false;
    }
    if (bytes)
    {
        text.ensureFreeSpace(bytes);
        std::memcpy(text.writePtr(), frame.data() + 1, bytes);
        text.use(bytes);
    }
    if (system_event::extract_continue_flag(frame[0]))
        return true;
    const std::string yaml(reinterpret_cast<const char *>(text.data()), text.used());
    text.clear();
    build_parser(ctx, yaml);
    return true;
}

bool handle_system_event(ClientContext &ctx, WordView frame, bool &endRun)
{
    namespace subtype = system_event::subtype;
    switch (system_event::extract_subtype(frame[0]))
    {
    case subtype::BeginRun:
        log_run_event("BeginRun", frame);
        break;
    case subtype::EndRun:
        log_run_event("EndRun", frame);
        endRun = true;
        break;
    case subtype::UnixTimetick:
        log_run_event("UnixTimetick", frame);
        break;
    case subtype::VEXLCrateConfig:
        return gather_crate_config(ctx, frame);
    default:
        break;
    }
    return true;
}

// Words of the unit that the scan takes at the start of the words: a frame, or a payload header pair with its
// data words; 0 for a word that starts neither.
size_t scan_unit_words(WordView words)
{
    const uint32_t w = words[0];
    if (is_frame_header(w))
        return size_t{w & FrameLengthMask} + 1;
    if (words.size() >= 2 && w <= LargestPayloadHeaderWord)
        return 2 + eth::PayloadHeaderInfo{w, words[1]}.dataWordCount();
    return 0;
}

// A unit that the stream's layout steps over otherwise than the scan, though the layout's own unit there is
// complete: a frame ends the scan as incomplete, anything else is an error.
int64_t unit_mismatch(WordView rest, size_t words)
{
    const uint32_t w = rest[0];
    if (is_frame_header(w))
    {
        spdlog::error("try_handle_system_events: Incomplete frame detected. Need more data. data.size()={}, "
                      "frameLen={}, frameInfo={}, frameHeader={:#010x}",
                      rest.size(), words - 1, decode_frame_header(w), w);
        return 0;
    }
    if (words)
        spdlog::error("try_handle_system_events: payload header {:#010x} announces {} words, which the stream's "
                      "layout does not step over alike ({} words remain)",
                      w, words - 2, rest.size() - 2);
    else
        spdlog::error("try_handle_system_events: unknown word {:#010x}", w);
    return -1;
}

// The unit at the start of rest: its words when it is complete in the stream's layout, 0 at the end of the
// complete units, -1 for a word that starts no unit. Only the unit itself is walked, so that a scan costs
// what it takes.
int64_t unit_words(ConnectionType type, WordView rest)
{
    const size_t words = scan_unit_words(rest);
    if (words && words <= rest.size() &&
        calculate_complete_frames_bytes(type, rest.substr(0, words)) == words * sizeof(uint32_t))
        return static_cast<int64_t>(words);
    // No unit of the layout is complete here either: the complete units end here.
    if (calculate_complete_frames_bytes(type, rest.substr(0, LargestUnitWords)) == 0)
        return 0;
    return unit_mismatch(rest, words);
}

// One scan over received words: its position, where the words to parse start, and their layout, which a
// magic or an EndRun in the scan can change.
struct Scan
{
    ClientContext &ctx;
    ScanResult result;
    size_t pos = 0;
    std::optional<ConnectionType> type;

    void startSegment()
    {
        result.parseFrom = pos;
        type = known_type(ctx.parser);
    }

    // The layout of the words to parse, decided by their first unit that is no system event when neither a
    // configuration nor a magic gave it: system event frames step alike in both layouts.
    ConnectionType layout(WordView rest)
    {
        if (!type && !is_system_event(rest[0]))
            type = detect_buffer_type(rest.data(), rest.size()).value_or(ConnectionType::USB);
        return type.value_or(ConnectionType::USB);
    }

    // A magic names the layout of what follows; the scan stops in front of it while words are to be parsed.
    bool stepMagic(ConnectionType magic)
    {
        if (parse_pending(ctx.parser))
            return false;
        ctx.parser.streamType = magic;
        pos += MagicWords;
        startSegment();
        return true;
    }

    // An EndRun ends the run's state; the scan stops after it while words are to be parsed.
    bool stepEndRun()
    {
        result.runEnded = true;
        if (parse_pending(ctx.parser))
        {
            result.endRun = true;
            return false;
        }
        reset_parser_context(ctx.parser);
        startSegment();
        return true;
    }
};

bool parse_frames(ClientContext &ctx, ConnectionType type, uint32_t bufferNumber, WordView frames)
{
    readout_parser::ReadoutParserCallbacks callbacks;
    callbacks.eventData = event_data_callback;
    callbacks.systemEvent = system_event_callback;
    try
    {
        const auto result = readout_parser::parse_readout_buffer(type, *ctx.parser.parserState, callbacks,
                                                                 ctx.parser.parserCounters, bufferNumber,
                                                                 frames.data(), frames.size());
        if (result == readout_parser::ParseResult::Ok)
            return true;
        spdlog::error("Error parsing readout buffer: {}", readout_parser::get_parse_result_name(result));
    }
    catch (const std::exception &e)
    {
        spdlog::error("Exception during readout parsing: {}", e.what());
    }
    return false;
}

} // namespace

ScanResult try_handle_system_events(ClientContext &ctx, WordView data)
{
    spdlog::trace("try_handle_system_events: data.size()={} words", data.size());
    Scan scan{ctx, {}, 0, {}};
    scan.startSegment();
    while (scan.pos < data.size())
    {
        const WordView rest = data.substr(scan.pos);
        if (const auto magic = listfile_magic_at(rest))
        {
            if (!scan.stepMagic(*magic))
                break;
            continue;
        }
        const int64_t words = unit_words(scan.layout(rest), rest);
        if (words <= 0)
        {
            if (words < 0)
                return ScanResult{-1};
            break;
        }
        const WordView unit = rest.substr(0, static_cast<size_t>(words));
        bool endRun = false;
        if (is_system_event(unit[0]) && !handle_system_event(ctx, unit, endRun))
            return ScanResult{-1};
        scan.pos += unit.size();
        if (endRun && !scan.stepEndRun())
            break;
    }
    scan.result.words = static_cast<int64_t>(scan.pos);
    scan.result.type = scan.type.value_or(ConnectionType::USB);
    return scan.result;
}

int64_t process_vexl_data(ClientContext &ctx, uint32_t bufferNumber, WordView data)
{
    const ScanResult scan = try_handle_system_events(ctx, data);
    spdlog::trace("process_vexl_data: done with try_handle_system_events, retval={}", scan.words);
    if (scan.words < 0)
        return -1;
    const WordView frames = data.substr(scan.parseFrom, static_cast<size_t>(scan.words) - scan.parseFrom);
    if (!frames.empty() && parse_pending(ctx.parser) && !parse_frames(ctx, scan.type, bufferNumber, frames))
        return -1;
    if (scan.endRun)
        reset_parser_context(ctx.parser);
    if (scan.runEnded)
        reset_statistics(ctx);
    return scan.words;
}

std::optional<ConnectionType> listfile_magic_at(WordView words)
{
    if (words.size() < MagicWords)
        return {};
    char text[MagicWords * sizeof(uint32_t)];
    std::memcpy(text, words.data(), sizeof text);
    const std::string_view magic(text, sizeof text);
    if (magic == "VEXL_ETH")
        return ConnectionType::ETH;
    if (magic == "VEXL_USB")
        return ConnectionType::USB;
    return {};
}

std::string log_excerpt(std::string_view text, size_t maxBytes)
{
    std::string shown;
    for (const char c : text.substr(0, maxBytes))
        append_shown(shown, static_cast<unsigned char>(c));
    if (text.size() > maxBytes)
        shown += fmt::format(" [first {} of {} bytes]", maxBytes, text.size());
    return shown;
}

void event_data_callback(void *, int crateIndex, int eventIndex, const readout_parser::ModuleData *moduleDataList,
                         unsigned moduleCount)
{
    spdlog::info("Event data callback: crateIndex={}, triggerEventIndex={}, moduleCount={}", crateIndex, eventIndex,
                 moduleCount);
    for (unsigned i = 0; i < moduleCount; ++i)
    {
        const auto &module = moduleDataList[i];
        spdlog::info("  Module {}: prefixSize={}, dynamicSize={}, suffixSize={}, hasDynamic={}", i, module.prefixSize,
                     module.dynamicSize, module.suffixSize, module.hasDynamic);
    }
}

void system_event_callback(void *, int crateIndex, const uint32_t *, uint32_t size)
{
    spdlog::info("System event callback: crateIndex={}, size={}", crateIndex, size);
}

} // namespace tarvolk::vexl::stream_client
