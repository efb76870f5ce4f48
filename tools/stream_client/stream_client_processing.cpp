// The stream client's processing of received words: the system event scan, the crate configuration and the
// readout parser.
#include "stream_client.h"

#include <cstring>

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

// The type named by a listfile magic at the start of the words, if one is there.
std::optional<ConnectionType> magic_at(WordView words)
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

// Steps over leading magics, each of which announces the layout of what follows; returns the words skipped.
size_t skip_magics(ClientContext &ctx, WordView &data)
{
    size_t skipped = 0;
    while (auto type = magic_at(data))
    {
        ctx.parser.streamType = type;
        data.remove_prefix(MagicWords);
        skipped += MagicWords;
    }
    return skipped;
}

// The layout to walk the words with: the crate configuration's, else the one a magic announced, else the
// one the words show. Words that show none (system events only) are walked as frames, which both layouts
// share for system events.
ConnectionType stream_type(const ClientContext &ctx, WordView data)
{
    if (ctx.parser.crateConfig)
        return ctx.parser.crateConfig->connectionType;
    if (ctx.parser.streamType)
        return *ctx.parser.streamType;
    return detect_buffer_type(data.data(), data.size()).value_or(ConnectionType::USB);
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
        spdlog::error("Failed to parse CrateConfig YAML: {}", e.what());
        spdlog::error("YAML Data:\n{}", text);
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

bool handle_system_event(ClientContext &ctx, WordView frame, ScanResult &result)
{
    namespace subtype = system_event::subtype;
    switch (system_event::extract_subtype(frame[0]))
    {
    case subtype::BeginRun:
        log_run_event("BeginRun", frame);
        break;
    case subtype::EndRun:
        log_run_event("EndRun", frame);
        result.endRun = true;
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

// The words of the unit at the start of the view: a frame, or a payload header pair with its data. 0 when
// the unit does not fit into the view, -1 for a word that starts no unit.
int64_t unit_words(WordView frames)
{
    const uint32_t w = frames[0];
    if (is_frame_header(w))
    {
        const size_t len = w & FrameLengthMask;
        if (len + 1 > frames.size())
        {
            spdlog::error("try_handle_system_events: Incomplete frame detected. Need more data. data.size()={}, "
                          "frameLen={}, frameInfo={}, frameHeader={:#010x}",
                          frames.size(), len, decode_frame_header(w), w);
            return 0;
        }
        return static_cast<int64_t>(len + 1);
    }
    if (frames.size() >= 2 && w <= LargestPayloadHeaderWord)
    {
        const size_t words = 2 + eth::PayloadHeaderInfo{w, frames[1]}.dataWordCount();
        if (words <= frames.size())
            return static_cast<int64_t>(words);
        spdlog::error("try_handle_system_events: payload header {:#010x} announces {} words, {} remain", w,
                      words - 2, frames.size() - 2);
        return -1;
    }
    spdlog::error("try_handle_system_events: unknown word {:#010x}", w);
    return -1;
}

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

ScanResult try_handle_system_events(ClientContext &ctx, WordView &frames)
{
    spdlog::trace("try_handle_system_events: data.size()={} words", frames.size());
    ScanResult result;
    const size_t atEntry = frames.size();
    while (!frames.empty() && !result.endRun && !magic_at(frames))
    {
        const int64_t words = unit_words(frames);
        if (words <= 0)
            return ScanResult{words};
        const WordView unit = frames.substr(0, static_cast<size_t>(words));
        if (frame_headers::get_frame_type(unit[0]) == static_cast<uint8_t>(FrameType::SystemEvent) && !handle_system_event(ctx, unit, result))
            return ScanResult{-1};
        frames.remove_prefix(unit.size());
    }
    result.words = static_cast<int64_t>(atEntry - frames.size());
    return result;
}

int64_t process_vexl_data(ClientContext &ctx, uint32_t bufferNumber, WordView data)
{
    const size_t magicWords = skip_magics(ctx, data);
    const ConnectionType type = stream_type(ctx, data);
    const size_t framesWords = calculate_complete_frames_bytes(type, data) / sizeof(uint32_t);
    spdlog::trace("process_vexl_data: framesView.size()={} bytes ({} words)", framesWords * sizeof(uint32_t),
                  framesWords);
    WordView frames = data.substr(0, framesWords);
    const ScanResult scan = try_handle_system_events(ctx, frames);
    spdlog::trace("process_vexl_data: done with try_handle_system_events, retval={}", scan.words);
    if (scan.words < 0)
        return -1;
    if (scan.words > 0 && ctx.parser.crateConfig && ctx.parser.parserState &&
        !parse_frames(ctx, type, bufferNumber, data.substr(0, static_cast<size_t>(scan.words))))
        return -1;
    if (scan.endRun)
        reset_run_state(ctx);
    return static_cast<int64_t>(magicWords) + scan.words;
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
