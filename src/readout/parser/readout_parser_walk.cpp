// The frame walk of the readout parser: stack frames, continuations, block frames and the parts of each module.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "readout/parser/readout_parser_internal.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::readout_parser
{

namespace
{

using ModuleParseState = ReadoutParserState::ModuleParseState;

constexpr uint8_t StackFrameType = static_cast<uint8_t>(FrameType::StackResultFrame);
constexpr uint8_t StackContinuationType = static_cast<uint8_t>(FrameType::StackResultContinuation);
constexpr uint8_t BlockFrameType = static_cast<uint8_t>(FrameType::BlockReadFrame);
constexpr uint8_t SystemEventType = static_cast<uint8_t>(FrameType::SystemEvent);
constexpr uint32_t BlockFrameContinueBit = uint32_t{frame_flags::Continue} << frame_headers::FrameFlagsShift;
constexpr uint32_t FillerWord = 0xFFFFFFFFu;

uint8_t frame_type(uint32_t header) { return frame_headers::get_frame_type(header); }
uint16_t frame_length(uint32_t header) { return frame_headers::get_frame_length(header); }
unsigned stack_number(uint32_t header)
{
    return (header >> frame_headers::StackNumShift) & frame_headers::StackNumMask;
}
int crate_index(uint32_t header) { return (header >> frame_headers::CtrlIdShift) & frame_headers::CtrlIdMask; }

bool has_data(const ModuleReadoutStructure &module)
{
    return module.prefixLen != 0 || module.suffixLen != 0 || module.hasDynamic;
}

// What the walk does after one step of filling the current module.
struct FillStep
{
    enum Kind
    {
        NextPass,    // the next part of the same module begins
        NextModules, // the module is done or waits for more words: look at the modules that follow
        Return,      // end the walk with `result`
    };

    Kind kind;
    ParseResult result = ParseResult::Ok;
};

// Copies a few words without a library call; larger counts go to memcpy.
void copy_words(uint32_t *dst, const uint32_t *src, size_t words)
{
    constexpr size_t Chunk = 4;
    if (words > 8 * Chunk)
    {
        std::memcpy(dst, src, words * WordBytes);
        return;
    }
    size_t i = 0;
    for (; i + Chunk <= words; i += Chunk)
        std::memcpy(dst + i, src + i, Chunk * WordBytes);
    for (; i < words; ++i)
        dst[i] = src[i];
}

// Gives the work buffer room for `words` more words. Its capacity at most doubles, and stops at
// MaxEventWords, which no event passes: a continuation frame that would take it past drops the event.
void grow_work_buffer(WorkBuffer &work, size_t words)
{
    const size_t needed = work.used + words;
    auto &buffer = work.buffer;
    if (needed > buffer.capacity())
        buffer.reserve(std::max(needed, std::min(2 * buffer.capacity(), MaxEventWords)));
    buffer.resize(needed);
}

// Copies k words from the input into the work buffer as words of the given part of the current module.
void take_words(ReadoutParserState &state, InputView &input, Span &span, size_t k)
{
    if (k == 0)
        return;
    auto &work = state.workBuffer;
    if (work.free() < k)
        grow_work_buffer(work, k);
    if (span.size == 0)
        span.offset = static_cast<uint32_t>(work.used);
    copy_words(work.buffer.data() + work.used, input.pos, k);
    input.consume(k);
    work.used += k;
    state.curStackFrame.wordsLeft -= static_cast<uint16_t>(k);
    span.size += static_cast<uint32_t>(k);
}

// Takes what the input and the stack frame hold of a fixed-length part; true once the part is complete.
bool fill_fixed_part(ReadoutParserState &state, InputView &input, Span &span, unsigned length)
{
    if (span.size < length)
    {
        const size_t k = std::min<size_t>({length - span.size, state.curStackFrame.wordsLeft, input.size()});
        take_words(state, input, span, k);
    }
    return span.size >= length;
}

FillStep module_done(ReadoutParserState &state)
{
    ++state.moduleIndex;
    state.moduleParseState = ModuleParseState::Prefix;
    return {FillStep::NextModules};
}

FillStep after_dynamic(ReadoutParserState &state, const ModuleReadoutStructure &module)
{
    if (module.suffixLen > 0)
    {
        state.moduleParseState = ModuleParseState::Suffix;
        return {FillStep::NextPass};
    }
    return module_done(state);
}

FillStep after_prefix(ReadoutParserState &state, const ModuleReadoutStructure &module)
{
    if (module.hasDynamic)
    {
        state.moduleParseState = ModuleParseState::Dynamic;
        return {FillStep::NextPass};
    }
    return after_dynamic(state, module);
}

ParseResult fail_event(ReadoutParserState &state, ParseResult result)
{
    parser_clear_event_state(state);
    return result;
}

// Removes the two filler words a 2eSST transfer may end with; the words after the dynamic part then
// follow it directly.
void strip_2esst_fillers(ReadoutParserState &state, const ModuleReadoutStructure &module, Span &span)
{
    if (!module.strip2eSSTFillers || span.size < 2 || span.size % 4 != 0)
        return;
    const uint32_t *end = state.workBuffer.buffer.data() + span.offset + span.size;
    if (end[-1] == FillerWord && end[-2] == FillerWord)
    {
        span.size -= 2;
        state.workBuffer.used -= 2;
        state.eventFramingWords += 2;
    }
}

// Reads the block frame header that is due inside the dynamic part.
ParseResult begin_block_frame(ParseContext &ctx, InputView &input)
{
    auto &state = ctx.state;
    const uint32_t header = input.front();
    state.curBlockFrame = {header, frame_length(header)};
    TARVOLK_VEXL_LOG_TRACE(&ctx.logger, "state.curBlockFrame.header=0x{:x}", header);

    if (frame_type(header) != BlockFrameType)
    {
        ctx.logger.warn("NotABlockFrame: frameType=0x{:x}, frameHeader=0x{:08x}", frame_type(header), header);
        return fail_event(state, ParseResult::NotABlockFrame);
    }

    input.consume(1);
    state.curStackFrame.consumeWord();
    ++state.eventFramingWords;

    // A block frame lies inside its stack frame; a longer one would run the stack frame's count below zero.
    if (state.curBlockFrame.wordsLeft > state.curStackFrame.wordsLeft)
    {
        ctx.logger.warn("block frame 0x{:08x} is longer than the {} words left in its stack frame 0x{:08x}", header,
                        state.curStackFrame.wordsLeft, state.curStackFrame.header);
        return fail_event(state, ParseResult::UnexpectedOpenBlockFrame);
    }
    return ParseResult::Ok;
}

FillStep fill_dynamic(ParseContext &ctx, InputView &input, const ModuleReadoutStructure &module, Span &span)
{
    auto &state = ctx.state;
    if (state.curStackFrame.wordsLeft != 0 && state.curBlockFrame.wordsLeft == 0)
    {
        if (input.empty())
            return {FillStep::Return, ParseResult::Ok};
        const auto result = begin_block_frame(ctx, input);
        if (result != ParseResult::Ok)
            return {FillStep::Return, result};
    }

    const size_t k = std::min<size_t>(input.size(), state.curBlockFrame.wordsLeft);
    take_words(state, input, span, k);
    state.curBlockFrame.wordsLeft -= static_cast<uint16_t>(k);

    if (state.curBlockFrame.wordsLeft != 0 || (state.curBlockFrame.header & BlockFrameContinueBit))
        return {FillStep::NextModules};

    strip_2esst_fillers(state, module, span);
    return after_dynamic(state, module);
}

FillStep fill_module(ParseContext &ctx, InputView &input, const ModuleReadoutStructure &module)
{
    auto &state = ctx.state;
    auto &spans = state.moduleSpans[state.moduleIndex];
    switch (state.moduleParseState)
    {
    case ModuleParseState::Prefix:
        if (!fill_fixed_part(state, input, spans.prefixSpan, module.prefixLen))
            return {FillStep::NextModules};
        return after_prefix(state, module);
    case ModuleParseState::Dynamic:
        return fill_dynamic(ctx, input, module, spans.dynamicSpan);
    case ModuleParseState::Suffix:
        if (!fill_fixed_part(state, input, spans.suffixSpan, module.suffixLen))
            return {FillStep::NextModules};
        return module_done(state);
    }
    return module_done(state);
}

// Fills the parts of the current module for as long as the open stack frame and the input hold words.
FillStep fill_module_parts(ParseContext &ctx, InputView &input, const ModuleReadoutStructure &module)
{
    auto step = fill_module(ctx, input, module);
    while (step.kind == FillStep::NextPass && !input.empty() && ctx.state.curStackFrame.wordsLeft != 0)
        step = fill_module(ctx, input, module);
    return step;
}

const Span &first_non_empty(const ModuleReadoutSpans &spans)
{
    if (spans.prefixSpan.size != 0)
        return spans.prefixSpan;
    return spans.dynamicSpan.size != 0 ? spans.dynamicSpan : spans.suffixSpan;
}

// Hands the completed event to eventData and leaves the event.
void deliver_event(ParseContext &ctx, const std::vector<ModuleReadoutStructure> &modules)
{
    auto &state = ctx.state;
    auto *hits = ctx.hits.event(state.eventIndex);
    const uint32_t *workStart = state.workBuffer.buffer.data();
    for (size_t j = 0; j < modules.size(); ++j)
    {
        const auto &spans = state.moduleSpans[j];
        const uint32_t count = spans.prefixSpan.size + spans.dynamicSpan.size + spans.suffixSpan.size;
        auto &data = state.moduleDataBuffer[j];
        data.data = {count != 0 ? workStart + first_non_empty(spans).offset : workStart, count};
        data.prefixSize = spans.prefixSpan.size;
        data.dynamicSize = spans.dynamicSpan.size;
        data.suffixSize = spans.suffixSpan.size;
        data.hasDynamic = modules[j].hasDynamic;
        if (count == 0)
            continue;
        if (hits && j < PendingHits::MaxModules)
            hits->module[j].add(count);
        else
            count_module_in_maps(ctx.counters, state.eventIndex, j, count);
    }

    call_back(ctx, ctx.callbacks.eventData, state.userContext, crate_index(state.curStackFrame.header),
              state.eventIndex, state.moduleDataBuffer.data(), static_cast<unsigned>(modules.size()));
    if (hits)
        ++hits->hits;
    else
        count_event_in_maps(ctx.counters, state.eventIndex);
    TARVOLK_VEXL_LOG_TRACE(&ctx.logger, "parser_clear_event_state because event is done, eventIndex={}",
                           state.eventIndex);
    const int eventIndex = state.eventIndex;
    parser_clear_event_state(state);
    if (ctx.fixedEventRuns)
        ctx.run.eventDelivered(ctx.hits, state, modules, eventIndex);
}

// Delivers the events of the run of fixed events that start the input, leaving the state of each as the
// module-by-module walk would: only the words, the stack frame and the event's indexes differ.
void deliver_fixed_events(ParseContext &ctx, InputView &input)
{
    auto &state = ctx.state;
    auto &run = ctx.run;
    do
    {
        const uint32_t header = input.front();
        const uint16_t words = frame_length(header);
        copy_words(state.workBuffer.buffer.data(), input.pos + 1, words);
        input.consume(words + 1u);
        state.workBuffer.used = words;
        state.eventIndex = run.eventIndex();
        state.moduleIndex = static_cast<int>(run.moduleCount());
        state.curStackFrame = {header, 0};

        ++run.started;
        call_back(ctx, ctx.callbacks.eventData, state.userContext, crate_index(header), state.eventIndex,
                  state.moduleDataBuffer.data(), run.moduleCount());
        ++run.delivered;
        parser_clear_event_state(state);
    }
    while (run.takesNext(state, input));
}

// An event whose modules have no dynamic part and whose open frame holds exactly their words, none of them
// taken yet, is copied in one piece: the result is the same as filling module by module.
bool take_fixed_size_event(ParseContext &ctx, InputView &input, const std::vector<ModuleReadoutStructure> &modules)
{
    auto &state = ctx.state;
    const size_t words = state.curStackFrame.wordsLeft;
    if (words == 0 || words > input.size() || state.moduleIndex != 0 ||
        state.moduleParseState != ModuleParseState::Prefix || state.workBuffer.used != 0)
        return false;
    size_t fixedWords = 0;
    for (const auto &module: modules)
    {
        if (module.hasDynamic)
            return false;
        fixedWords += module.prefixLen + module.suffixLen;
    }
    if (fixedWords != words)
        return false;

    auto &work = state.workBuffer;
    if (work.free() < words)
        grow_work_buffer(work, words);
    std::memcpy(work.buffer.data(), input.pos, words * WordBytes);
    uint32_t offset = 0;
    for (size_t j = 0; j < modules.size(); ++j)
    {
        auto &spans = state.moduleSpans[j];
        if (modules[j].prefixLen != 0)
            spans.prefixSpan = {offset, modules[j].prefixLen};
        offset += modules[j].prefixLen;
        if (modules[j].suffixLen != 0)
            spans.suffixSpan = {offset, modules[j].suffixLen};
        offset += modules[j].suffixLen;
    }
    input.consume(words);
    work.used = words;
    state.curStackFrame.wordsLeft = 0;
    state.moduleIndex = static_cast<int>(modules.size());
    deliver_event(ctx, modules);
    return true;
}

// A stack or continuation frame of length 0 ends the event: it is delivered with every module empty.
void deliver_empty_event(ParseContext &ctx, size_t moduleCount)
{
    auto &state = ctx.state;
    ctx.logger.warn("got an empty stack frame with length 0 for event {}, moduleReadoutInfos.size()={}, header=0x{:08x}",
                    state.eventIndex, moduleCount, state.curStackFrame.header);
    ++ctx.counters.emptyStackFrames;
    std::fill_n(state.moduleDataBuffer.begin(), moduleCount, ModuleData{});
    call_back(ctx, ctx.callbacks.eventData, state.userContext, crate_index(state.curStackFrame.header),
              state.eventIndex, state.moduleDataBuffer.data(), static_cast<unsigned>(moduleCount));
    TARVOLK_VEXL_LOG_TRACE(&ctx.logger, "parser_clear_event_state because empty event is done, eventIndex={}",
                           state.eventIndex);
    parser_clear_event_state(state);
}

// Outside an event: skips the continuation frames of an event whose start was lost and opens the event
// of the stack frame header that follows them.
ParseResult begin_next_event(ParseContext &ctx, InputView &input, const uint32_t *callStart)
{
    const size_t words = input.size();
    size_t skipped = 0;
    while (skipped < words && frame_type(input.pos[skipped]) == StackContinuationType)
    {
        const size_t length = frame_length(input.pos[skipped]);
        if (length >= words - skipped)
            return ParseResult::NoStackFrameFound;
        skipped += length + 1;
    }
    if (skipped == words || frame_type(input.pos[skipped]) != StackFrameType)
        return ParseResult::NoStackFrameFound;

    const uint32_t header = input.pos[skipped];
    TARVOLK_VEXL_LOG_TRACE(&ctx.logger, "found next StackFrame: @{} 0x{:08x} (searchOffset={})",
                           fmt::ptr(input.pos + skipped), header, skipped);
    if (skipped != 0)
    {
        ctx.counters.unusedBytes += skipped * WordBytes;
        ctx.logger.debug("skipped over {} words while searching for the next stack frame header", skipped);
        input.consume(skipped);
    }

    const auto result = parser_begin_event(ctx, header);
    if (result != ParseResult::Ok)
    {
        ctx.logger.warn("error from parser_begin_event, iter offset={}, bufferNumber={}: {}", input.pos - callStart,
                        ctx.bufferNumber, get_parse_result_name(result));
        return result;
    }
    input.consume(1);
    return ParseResult::Ok;
}

bool is_continuation_of_event(const ReadoutParserState &state, uint32_t header)
{
    return frame_type(header) == StackContinuationType && static_cast<int>(stack_number(header)) - 1 == state.eventIndex;
}

// Skips what the input holds of the dropped event's open frame.
void skip_dropped_words(ParseContext &ctx, InputView &input)
{
    auto &frame = ctx.state.curStackFrame;
    const size_t k = std::min<size_t>(frame.wordsLeft, input.size());
    input.consume(k);
    frame.wordsLeft -= static_cast<uint16_t>(k);
    ctx.counters.unusedBytes += k * WordBytes;
}

// Skips the continuation frame at the input, one of the dropped event's, with its words.
void skip_dropped_frame(ParseContext &ctx, InputView &input)
{
    auto &state = ctx.state;
    const uint32_t header = input.front();
    state.curStackFrame = {header, frame_length(header)};
    state.curBlockFrame = {};
    input.consume(1);
    ctx.counters.unusedBytes += WordBytes;
    skip_dropped_words(ctx, input);
}

// The continuation frame at the input would take the event past MaxEventWords: the event is dropped, the
// words read of it count as unused, and its frames are skipped from this one on.
void drop_event(ParseContext &ctx, InputView &input)
{
    auto &state = ctx.state;
    warn_rate_limited(ctx.logger, state.droppedEventWarning,
                      "event {} grows past {} words: dropped, its frames are skipped up to the next event "
                      "(bufferNumber={})",
                      state.eventIndex, MaxEventWords, ctx.bufferNumber);
    state.droppingEvent = true;
    ctx.counters.unusedBytes += (state.workBuffer.used + state.eventFramingWords) * WordBytes;
    skip_dropped_frame(ctx, input);
}

// The dropped event's continuation frames are skipped; the first other frame ends it and is read as the
// start of the next event.
ParseResult continue_dropped_event(ParseContext &ctx, InputView &input, const uint32_t *callStart, bool &handled)
{
    auto &state = ctx.state;
    const uint32_t header = input.front();
    if (is_continuation_of_event(state, header))
    {
        skip_dropped_frame(ctx, input);
        handled = true;
        return ParseResult::Ok;
    }
    ctx.logger.debug("the frames of the dropped event {} end at 0x{:08x}", state.eventIndex, header);
    parser_clear_event_state(state);
    return begin_next_event(ctx, input, callStart);
}

// Inside an event whose stack frame is used up: the event goes on in a continuation frame. Sets `handled`
// when the frame was skipped, as it drops the event.
ParseResult read_continuation(ParseContext &ctx, InputView &input, const uint32_t *callStart, bool &handled)
{
    auto &state = ctx.state;
    const uint32_t header = input.front();
    if (frame_type(header) != StackContinuationType)
    {
        TARVOLK_VEXL_LOG_TRACE(&ctx.logger,
                               "NotAStackContinuation: curStackFrame.wordsLeft={} , curBlockFrame.wordsLeft={}, "
                               "eventIndex={}, moduleIndex={}, inputOffset={}",
                               state.curStackFrame.wordsLeft, state.curBlockFrame.wordsLeft, state.eventIndex,
                               state.moduleIndex, input.pos - callStart);
        return ParseResult::NotAStackContinuation;
    }
    if (static_cast<int>(stack_number(header)) - 1 != state.eventIndex)
        return ParseResult::StackIndexChanged;
    if (state.workBuffer.used + frame_length(header) > MaxEventWords)
    {
        drop_event(ctx, input);
        handled = true;
        return ParseResult::Ok;
    }

    ++state.eventFramingWords;
    state.curStackFrame = {header, frame_length(header)};
    TARVOLK_VEXL_LOG_TRACE(&ctx.logger, "new curStackFrame: 0x{:08x}", header);
    input.consume(1);
    if (state.curStackFrame.wordsLeft == 0)
    {
        TARVOLK_VEXL_LOG_TRACE(&ctx.logger, "got an empty stack frame: 0x{:08x}", header);
        ++ctx.counters.emptyStackFrames;
        state.curBlockFrame = {};
    }
    return ParseResult::Ok;
}

// Makes sure a stack frame is open: delivers a system event, opens an event or reads a continuation.
// Sets `handled` when a system event frame or a frame of a dropped event was consumed instead.
ParseResult open_stack_frame(ParseContext &ctx, InputView &input, bool insidePacket, const uint32_t *callStart,
                             bool &handled)
{
    auto &state = ctx.state;
    if (state.curBlockFrame.wordsLeft != 0)
        return ParseResult::UnexpectedOpenBlockFrame;
    if (!insidePacket && try_handle_system_event(ctx, input))
    {
        handled = true;
        return ParseResult::Ok;
    }
    if (state.eventIndex < 0)
        return begin_next_event(ctx, input, callStart);
    if (state.droppingEvent)
        return continue_dropped_event(ctx, input, callStart, handled);
    return read_continuation(ctx, input, callStart, handled);
}

void skip_modules_without_data(ReadoutParserState &state, const std::vector<ModuleReadoutStructure> &modules)
{
    while (static_cast<size_t>(state.moduleIndex) < modules.size() && !has_data(modules[state.moduleIndex]))
        ++state.moduleIndex;
}

} // namespace

ParseResult parser_begin_event(ParseContext &ctx, uint32_t header)
{
    auto &state = ctx.state;
    if (frame_type(header) != StackFrameType)
    {
        ctx.logger.warn("NotAStackFrame: 0x{:08x}", header);
        return ParseResult::NotAStackFrame;
    }

    const unsigned stack = stack_number(header);
    const unsigned index = stack - 1;
    if (stack == 0 || index >= state.readoutStructure.size())
    {
        ctx.logger.warn("parser_begin_event: StackIndexOutOfRange ({})", index);
        return ParseResult::StackIndexOutOfRange;
    }

    // A state whose structure was replaced by hand still gets room for every module.
    const size_t moduleCount = state.readoutStructure[index].size();
    if (state.moduleSpans.size() < moduleCount)
        state.moduleSpans.resize(moduleCount);
    if (state.moduleDataBuffer.size() < moduleCount)
        state.moduleDataBuffer.resize(moduleCount);

    ctx.run.eventOpened();
    state.workBuffer.used = 0;
    std::fill(state.moduleSpans.begin(), state.moduleSpans.end(), ModuleReadoutSpans{});
    state.eventIndex = static_cast<int>(index);
    state.moduleIndex = 0;
    state.moduleParseState = ModuleParseState::Prefix;
    state.curStackFrame = {header, frame_length(header)};
    state.curBlockFrame = {};
    state.droppingEvent = false;
    state.eventFramingWords = 1; // the stack frame header
    return ParseResult::Ok;
}

bool try_handle_system_event(ParseContext &ctx, InputView &input)
{
    if (input.empty() || frame_type(input.front()) != SystemEventType)
        return false;

    const uint32_t header = input.front();
    const size_t length = frame_length(header);
    if (length >= input.size())
        throw end_of_buffer(fmt::format("SystemEvent frame (0x{:08x}) size ({}) exceeds input buffer size ({}).",
                                        header, length, input.size()));

    ++ctx.counters.systemEventTypes[system_event::extract_subtype(header)];
    call_back(ctx, ctx.callbacks.systemEvent, ctx.state.userContext, system_event::extract_ctrl_id(header),
              input.pos, static_cast<uint32_t>(length + 1));
    input.consume(length + 1);
    return true;
}

ParseResult parse_readout_contents(ParseContext &ctx, InputView &input, bool insidePacket)
{
    auto &state = ctx.state;
    const uint32_t *callStart = input.pos;
    // A frame of a dropped event may go on from the previous buffer or packet.
    if (state.droppingEvent)
        skip_dropped_words(ctx, input);

    while (!input.empty())
    {
        if (ctx.run.takesNext(state, input))
        {
            deliver_fixed_events(ctx, input);
            continue;
        }

        const uint32_t *passStart = input.pos;
        if (state.curStackFrame.wordsLeft == 0)
        {
            bool handled = false;
            const auto result = open_stack_frame(ctx, input, insidePacket, callStart, handled);
            if (result != ParseResult::Ok)
                return result;
            if (handled)
                continue;
        }

        // Only a state changed by hand can point outside its structure here.
        if (static_cast<size_t>(state.eventIndex) >= state.readoutStructure.size())
            return ParseResult::StackIndexOutOfRange;
        const auto &modules = state.readoutStructure[state.eventIndex];

        if (frame_length(state.curStackFrame.header) == 0)
        {
            deliver_empty_event(ctx, modules.size());
            continue;
        }
        if (modules.empty())
        {
            ctx.logger.warn("No modules in event {} but got a non-empty stack frame of len {} (header=0x{:08x})",
                            state.eventIndex, frame_length(state.curStackFrame.header), state.curStackFrame.header);
            parser_clear_event_state(state);
            return ParseResult::UnexpectedNonEmptyStackFrame;
        }
        if (state.moduleIndex < 0 || static_cast<size_t>(state.moduleIndex) >= modules.size())
            return ParseResult::GroupIndexOutOfRange;

        if (take_fixed_size_event(ctx, input, modules))
            continue;

        const auto &module = modules[state.moduleIndex];
        if (has_data(module))
        {
            const auto step = fill_module_parts(ctx, input, module);
            if (step.kind == FillStep::Return)
                return step.result;
            if (step.kind == FillStep::NextPass)
                continue;
        }
        else
        {
            ++state.moduleIndex;
        }

        skip_modules_without_data(state, modules);
        if (static_cast<size_t>(state.moduleIndex) >= modules.size())
            deliver_event(ctx, modules);

        if (input.pos == passStart)
            return ParseResult::ParseReadoutContentsNotAdvancing;
    }
    return ParseResult::Ok;
}

} // namespace tarvolk::vexl::readout_parser
