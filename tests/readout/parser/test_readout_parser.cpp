// Tests of the readout parser: data model, buffer numbers, USB and Ethernet buffers, the bound of an event, counters,
// properties and allocations.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/log_capture.h"
#include "core/resident_memory.h"
#include "listfile/pattern_read_handle.h"
#include "readout/parser_test_encoder.h"
#include "readout/parser/readout_parser_internal.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/readout_parser.h"

// Counts the allocations of the thread that asks for it; everything else passes straight to malloc.
namespace
{
// Per thread, so that allocations of other threads do not disturb the count. The flag is on just
// around the code under measurement, because the test framework allocates as well.
thread_local bool g_countAllocations = false;
thread_local size_t g_allocations = 0;
} // namespace

// Replaces the global operator new of the whole test program. A size of 0 is raised to 1 because
// malloc(0) may return null, while operator new has to return a valid pointer. A failed malloc
// gives std::bad_alloc, as callers of new expect.
void *operator new(size_t size)
{
    if (g_countAllocations)
        ++g_allocations;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Not inlined: an optimiser that sees free() of what a new-expression returned warns of a mismatch.
__attribute__((noinline)) void operator delete(void *p) noexcept { std::free(p); }
// The sized form has to be replaced together with the plain one: the compiler may choose it when
// the size is known, and memory from malloc has to end in free either way.
__attribute__((noinline)) void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace
{

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::readout_parser;
using namespace parser_test;

// ---------------------------------------------------------------------------------------------------------
// Helpers

// A module as the readout stack reads it: single reads, then maybe a block read, then markers.
struct Layout
{
    // The number of single reads and of markers, each giving one word of output. With the defaults
    // a Layout is a module that yields no data, and {2} is a module of two prefix words.
    unsigned prefix = 0;
    bool dynamic = false;
    unsigned suffix = 0;
    bool tarvolk2eSST = false;
};

// Turns each Layout into one command group, so the position in the list becomes the module index
// that the parser reports. A tarvolk2eSST module differs from a plain dynamic one in two points,
// the vendor entry of its group and the kind of block read. The parser strips trailing fillers
// from such a module and leaves them in a plain block read, which the DynamicParts cases check.
StackCommandBuilder make_stack(const std::vector<Layout> &modules)
{
    StackCommandBuilder stack;
    for (const auto &m: modules)
    {
        std::map<std::string, std::string> meta;
        if (m.tarvolk2eSST)
            meta["vme_module_vendor"] = "tarvolk";
        stack.beginGroup("module", meta);
        for (unsigned i = 0; i < m.prefix; ++i)
            stack.addVMERead(0x1000 + 4 * i, 0x09, VMEDataWidth::D32);
        if (m.dynamic && m.tarvolk2eSST)
            stack.addVMEBlockRead(0x2000, Blk2eSSTRate::Rate0, 100);
        else if (m.dynamic)
            stack.addVMEBlockRead(0x2000, 0x0B, 100);
        for (unsigned i = 0; i < m.suffix; ++i)
            stack.addWriteMarker(0xAAAA0000 + i);
    }
    return stack;
}

// Stacks are numbered from 1 in the frame headers and from 0 here and in the event index: a frame
// of stack 2 belongs to result[1] and is delivered as event 1.
std::vector<StackCommandBuilder> make_stacks(const std::vector<std::vector<Layout>> &stacks)
{
    std::vector<StackCommandBuilder> result;
    for (const auto &s: stacks)
        result.push_back(make_stack(s));
    return result;
}

// Consecutive values make a word that is lost, doubled or misplaced visible in a comparison. The
// sum is unsigned and wraps at 32 bits, so any random start value will do.
Words counting_words(size_t count, uint32_t first)
{
    Words w(count);
    for (size_t i = 0; i < count; ++i)
        w[i] = first + static_cast<uint32_t>(i);
    return w;
}

// Parser state, counters and recorded callbacks for one stream of buffers.
struct Parser
{
    // The state keeps the address of context for the callbacks. A copied Parser would therefore
    // still hand out the address inside the original.
    explicit Parser(const std::vector<std::vector<Layout>> &stacks): state(make_readout_parser(make_stacks(stacks), &context))
    {
    }

    // The number goes up before the call, so the first buffer is 1 and follows the 0 of a fresh
    // state without a loss. It goes up too when the parse throws or rejects the buffer. Tests that
    // need other numbers call the parse functions directly.
    ParseResult parse(ConnectionType type, const Words &words)
    {
        return parse_readout_buffer(type, state, recorder.callbacks, counters, ++bufferNumber, words.data(), words.size());
    }
    ParseResult usb(const Words &words) { return parse(ConnectionType::USB, words); }
    ParseResult eth(const Words &words) { return parse(ConnectionType::ETH, words); }

    int context = 0;
    ReadoutParserState state;
    ReadoutParserCounters counters;
    Recorder recorder;
    uint32_t bufferNumber = 0;
};

using Stacks = std::vector<std::vector<Layout>>;
// The braces nest as stacks, modules, layout: one stack of one module with two prefix words.
// OneDynamic is one stack with a single block read.
const Stacks OnePrefix2 = {{{2}}};
const Stacks OneDynamic = {{{0, true, 0}}};

// The buffer ends where one event is cut.
std::vector<Words> cut(const Words &words, const std::vector<size_t> &positions)
{
    // The positions have to be in ascending order and within the words. N positions give N + 1
    // parts, and their concatenation is the input again: 3 words cut at {1} give parts of 1 and 2
    // words. A position of 0 or at the end gives an empty part.
    std::vector<Words> parts;
    size_t from = 0;
    for (size_t to: positions)
    {
        parts.emplace_back(words.begin() + from, words.begin() + to);
        from = to;
    }
    parts.emplace_back(words.begin() + from, words.end());
    return parts;
}

// GoogleTest takes only letters, digits and underscores in the name of a parameterised test, and
// names must be unique within a suite. Two case names that differ just in punctuation would
// collide after the replacement.
std::string test_name(const char *text)
{
    std::string name;
    // isalnum is undefined for negative values, which a plain char can have, hence the cast.
    for (const char *c = text; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return test_name(info.param.name);
}

// ---------------------------------------------------------------------------------------------------------
// Data model

TEST(ParseResultName, EveryValueHasItsName)
{
    // The texts stand in the order of the enum values, as the value is the index. The
    // static_assert stops the build when a result is added without a name here.
    const char *expected[] = {"Ok", "NoHeaderPresent", "NoStackFrameFound", "NotAStackFrame", "NotABlockFrame",
        "NotAStackContinuation", "StackIndexChanged", "StackIndexOutOfRange", "GroupIndexOutOfRange",
        "EmptyStackFrame", "UnexpectedOpenBlockFrame", "UnexpectedNonEmptyStackFrame",
        "ParseReadoutContentsNotAdvancing", "ParseEthBufferNotAdvancing", "ParseEthPacketNotAdvancing",
        "UnexpectedEndOfBuffer", "UnhandledException", "UnknownBufferType"};
    static_assert(std::size(expected) == ParseResultCount);
    for (uint32_t value = 0; value < ParseResultCount; ++value)
        EXPECT_STREQ(get_parse_result_name(static_cast<ParseResult>(value)), expected[value]) << value;
    // 18 is the first value past the named ones, 0 to 17. Values outside the enum have to give a
    // fallback text instead of reading past a table.
    for (uint32_t value: {18u, 19u, 255u, 0xFFFFFFFFu})
        EXPECT_STREQ(get_parse_result_name(static_cast<ParseResult>(value)), "UnknownParseResult") << value;
}

TEST(ReadoutParserState, DefaultStateIsOutsideAnEvent)
{
    const ReadoutParserState state;
    EXPECT_EQ(state.lastBufferNumber, 0u);
    // -1 marks that no event is open. For the packet number it means that none is known yet, so
    // the first packet has nothing to be compared with. The buffer number starts at 0, which makes
    // 1 the first number without a loss.
    EXPECT_EQ(state.eventIndex, -1);
    EXPECT_EQ(state.moduleIndex, -1);
    EXPECT_EQ(state.lastPacketNumber, -1);
    EXPECT_EQ(state.moduleParseState, ReadoutParserState::ModuleParseState::Prefix);
    EXPECT_TRUE(state.workBuffer.buffer.empty());
    EXPECT_EQ(state.workBuffer.used, 0u);
    EXPECT_TRUE(state.moduleSpans.empty());
    EXPECT_TRUE(state.readoutStructure.empty());
    EXPECT_FALSE(state.eptr);
    EXPECT_EQ(state.userContext, nullptr);
}

TEST(ReadoutParserState, ClearEventStateKeepsNumbersAndBuffers)
{
    Parser p(OnePrefix2);
    // The frame announces two words and the buffer holds one, so the event stays open with a
    // prefix of one word.
    ASSERT_EQ(p.usb({frame_header(StackFrame, 2, 1), 7}), ParseResult::Ok);
    p.state.lastPacketNumber = 17;
    ASSERT_EQ(p.state.eventIndex, 0);
    ASSERT_EQ(p.state.moduleSpans[0].prefixSpan.size, 1u);

    parser_clear_event_state(p.state);
    EXPECT_EQ(p.state.eventIndex, -1);
    EXPECT_EQ(p.state.moduleIndex, -1);
    EXPECT_EQ(p.state.moduleParseState, ReadoutParserState::ModuleParseState::Prefix);
    EXPECT_EQ(p.state.curStackFrame.header, 0u);
    EXPECT_EQ(p.state.curStackFrame.wordsLeft, 0u);
    EXPECT_EQ(p.state.curBlockFrame.wordsLeft, 0u);
    // What belongs to the stream rather than to the event survives: the last buffer and packet
    // numbers, needed to find the next gap. The work buffer and the spans keep their old contents,
    // so a span must not be read as current data once eventIndex is -1.
    EXPECT_EQ(p.state.lastBufferNumber, 1u);
    EXPECT_EQ(p.state.lastPacketNumber, 17);
    EXPECT_EQ(p.state.workBuffer.used, 1u);
    EXPECT_EQ(p.state.moduleSpans[0].prefixSpan.size, 1u);
}

TEST(ReadoutParserState, CopiesAreDeepAndShareTheException)
{
    Parser p(OnePrefix2);
    p.state.eptr = std::make_exception_ptr(std::runtime_error("x"));
    ReadoutParserState copy = p.state;
    // The work buffer and the structure are copied, so changes to the copy leave the original
    // alone. An exception_ptr refers to a shared exception object, which is why the two pointers
    // compare equal.
    copy.workBuffer.buffer[0] = 42;
    copy.readoutStructure.clear();
    EXPECT_EQ(p.state.workBuffer.buffer[0], 0u);
    EXPECT_EQ(p.state.readoutStructure.size(), 1u);
    EXPECT_EQ(copy.eptr, p.state.eptr);

    ReadoutParserState moved = std::move(copy);
    EXPECT_EQ(moved.workBuffer.buffer.size(), 0x40000u);
    EXPECT_EQ(moved.eptr, p.state.eptr);
}

TEST(FrameParseState, ConsumeWordStopsAtZero)
{
    // One word left. The second call throws and leaves the count at 0; an unsigned count that was
    // lowered once more would wrap to 0xFFFFFFFF and make the frame look almost endless.
    FrameParseState frame{0xF3000001, 1};
    frame.consumeWord();
    EXPECT_EQ(frame.wordsLeft, 0u);
    EXPECT_THROW(frame.consumeWord(), end_of_frame);
    EXPECT_EQ(frame.wordsLeft, 0u);
}

TEST(ReadoutParserCallbacks, AnEmptyMemberThrowsFromTheParseCall)
{
    Parser p(OnePrefix2);
    // Both words of the event are present, so the parser reaches the call of eventData. The
    // std::bad_function_call comes out of the parse call itself, is counted as a parser exception,
    // and the event is closed in spite of it.
    p.recorder.callbacks.eventData = nullptr;
    EXPECT_THROW(p.usb({frame_header(StackFrame, 2, 1), 1, 2}), std::bad_function_call);
    EXPECT_EQ(p.counters.parserExceptions, 1u);
    EXPECT_EQ(p.counters.unusedBytes, 0u); // the event's words were consumed before the call
    EXPECT_EQ(p.state.eventIndex, -1);
}

// ---------------------------------------------------------------------------------------------------------
// Buffer numbers and buffer loss

struct BufferNumberCase
{
    const char *name;
    ConnectionType type;
    uint32_t lastBufferNumber; // before the first buffer
    std::vector<uint32_t> numbers; // one per piece of the event
    uint32_t expectedLoss;
    size_t expectedEvents;
    ParseResult lastResult = ParseResult::Ok; // of the last buffer; the others give Ok
};

class BufferNumbers: public testing::TestWithParam<BufferNumberCase>
{
};

// Sends the pieces of one event under the given buffer numbers. The event is delivered when the
// numbers follow each other. Otherwise the open event is dropped and the last piece is read as if
// no event were open, which gives the error of the case.
TEST_P(BufferNumbers, GapsDropTheOpenEvent)
{
    const auto &c = GetParam();
    Parser p(OnePrefix2);
    p.state.lastBufferNumber = c.lastBufferNumber;

    std::vector<Words> pieces;
    if (c.type == ConnectionType::USB)
    {
        const Words event = {frame_header(StackFrame, 2, 1), 0x11, 0x22};
        std::vector<size_t> positions;
        // With two numbers the cut is after word 1: the first buffer is the bare frame header, the
        // second has both data words.
        for (size_t i = 1; i < c.numbers.size(); ++i)
            positions.push_back(i);
        pieces = cut(event, positions);
    }
    else
    {
        // One packet per buffer; packet numbers run on, so only the buffer numbers differ.
        pieces = {packet(10, 0, {frame_header(StackFrame, 2, 1), 0x11}), packet(11, NoHeaderPointer, {0x22})};
        // One piece per buffer number; the ETH cases have two numbers each.
        pieces.resize(c.numbers.size());
    }

    for (size_t i = 0; i < c.numbers.size(); ++i)
        EXPECT_EQ(parse_readout_buffer(c.type, p.state, p.recorder.callbacks, p.counters, c.numbers[i],
                                       pieces[i].data(), pieces[i].size()),
                  i + 1 < c.numbers.size() ? ParseResult::Ok : c.lastResult);

    EXPECT_EQ(p.counters.internalBufferLoss, c.expectedLoss);
    EXPECT_EQ(p.recorder.delivered.size(), c.expectedEvents);
    EXPECT_EQ(p.state.lastBufferNumber, c.numbers.back());
    // The packets are numbered 10 and 11 throughout, so a loss counted here would come from the
    // buffer numbers leaking into the packet check.
    EXPECT_EQ(p.counters.ethPacketLoss, 0u);
}

// The loss is the count of numbers skipped, in 32-bit arithmetic: 5 after 0 loses 4, and 1 after
// 0xFFFFFFFF loses 1, the number 0. An equal or lower number is a restart and adds nothing, so
// {10, 5} loses only the 9 before number 10. After a drop, the bare words 0x11 and 0x22 are no
// frame headers, hence NoStackFrameFound. Over Ethernet the second packet has no header pointer to
// start from, hence NoHeaderPresent.
const BufferNumberCase BufferNumberCases[] = {
    {"USB 1 then 2 continues the event", ConnectionType::USB, 0, {1, 2}, 0, 1},
    {"USB 1 then 3 drops the event", ConnectionType::USB, 0, {1, 3}, 1, 0, ParseResult::NoStackFrameFound},
    {"USB first buffer 5 loses 4", ConnectionType::USB, 0, {5}, 4, 1},
    {"USB numbers wrap at 32 bits", ConnectionType::USB, 0xFFFFFFFE, {0xFFFFFFFF, 0}, 0, 1},
    {"USB gap across the wrap", ConnectionType::USB, 0xFFFFFFFE, {0xFFFFFFFF, 1}, 1, 0,
        ParseResult::NoStackFrameFound},
    {"USB repeated number starts over and drops the event", ConnectionType::USB, 0, {1, 1}, 0, 0,
        ParseResult::NoStackFrameFound},
    {"USB lower number starts over and drops the event", ConnectionType::USB, 0, {10, 5}, 9, 0,
        ParseResult::NoStackFrameFound},
    {"ETH 1 then 2 continues the event", ConnectionType::ETH, 0, {1, 2}, 0, 1},
    // The gap resets the packet number too: packet 11 after packet 10 is not checked.
    {"ETH 1 then 3 drops the event", ConnectionType::ETH, 0, {1, 3}, 1, 0, ParseResult::NoHeaderPresent},
    {"ETH lower number starts over and drops the event", ConnectionType::ETH, 0, {5, 2}, 4, 0,
        ParseResult::NoHeaderPresent},
};

INSTANTIATE_TEST_SUITE_P(Table, BufferNumbers, testing::ValuesIn(BufferNumberCases), case_name<BufferNumberCase>);

// Buffer numbers one after the other and the loss counted after each. Every buffer completes the event the
// previous one opened, and opens the next: the event is delivered only when the number follows.
struct BufferSequenceCase
{
    const char *name;
    uint32_t lastBufferNumber; // before the first buffer
    // The second value is the total of internalBufferLoss after that buffer, not what the buffer
    // added.
    std::vector<std::pair<uint32_t, uint32_t>> numbersAndLoss;
};

class BufferNumberSequences: public testing::TestWithParam<BufferSequenceCase>
{
};

TEST_P(BufferNumberSequences, CountOnlyTheNumbersSkippedAhead)
{
    const auto &c = GetParam();
    Parser p(OnePrefix2);
    // One data word completes the two-word prefix of the open event, then a new stack frame opens
    // the next event with its first word. When the open event was dropped, the leading
    // continuation is skipped as a leftover and the result is Ok all the same.
    const Words buffer = {frame_header(StackContinuation, 1, 1), 0x22, frame_header(StackFrame, 1, 1, 0, ContinueFlag),
                          0x11};
    ASSERT_EQ(p.usb({frame_header(StackFrame, 1, 1, 0, ContinueFlag), 0x11}), ParseResult::Ok);
    // Set after the opening parse, which has moved the number to 1 itself.
    p.state.lastBufferNumber = c.lastBufferNumber;

    size_t events = 0;
    for (const auto &[number, loss]: c.numbersAndLoss)
    {
        SCOPED_TRACE(testing::Message() << "buffer number " << number);
        // Taken before the parse, because the parse moves lastBufferNumber to this number.
        const bool follows = number == p.state.lastBufferNumber + 1;
        EXPECT_EQ(parse_readout_buffer_usb(p.state, p.recorder.callbacks, p.counters, number, buffer.data(),
                                           buffer.size()),
                  ParseResult::Ok);
        EXPECT_EQ(p.counters.internalBufferLoss, loss);
        events += follows;
        EXPECT_EQ(p.recorder.delivered.size(), events) << "the open event is dropped unless the number follows";
    }
}

// A number up to 2^31 - 1 ahead counts as a gap, anything farther as a restart. From 0, 0x7FFFFFFF
// adds 0x7FFFFFFE; from there 0xFFFFFFFF is 2^31 ahead and adds nothing. In the last case two such
// gaps add up to 0xFFFFFFFC, and a third would pass 32 bits, so the counter stays at 0xFFFFFFFF
// instead of wrapping to a small number.
const BufferSequenceCase BufferSequenceCases[] = {
    {"back and forth and across the wrap", 0,
        {{10, 9}, {11, 9}, {5, 9}, {3, 9}, {0xFFFFFFFF, 9}, {0, 9}, {100, 108}, {7, 108}}},
    {"a gap across the wrap", 0xFFFFFFFE, {{0xFFFFFFFF, 0}, {1, 1}, {2, 1}}},
    {"a repeated number", 0, {{1, 0}, {1, 0}, {2, 0}, {4, 1}}},
    {"2^31 - 1 ahead is the farthest loss, 2^31 ahead starts over", 0,
        {{0x7FFFFFFF, 0x7FFFFFFE}, {0xFFFFFFFF, 0x7FFFFFFE}, {0x7FFFFFFF, 0x7FFFFFFE}}},
    {"the counter stops at its maximum", 0,
        {{0x7FFFFFFF, 0x7FFFFFFE}, {0xFFFFFFFE, 0xFFFFFFFC}, {0x7FFFFFFD, 0xFFFFFFFF}, {0x7FFFFFFF, 0xFFFFFFFF}}},
};

INSTANTIATE_TEST_SUITE_P(Table, BufferNumberSequences, testing::ValuesIn(BufferSequenceCases),
                         case_name<BufferSequenceCase>);

// A source that numbers anew gets a warning, not one per buffer: at most one a second, telling how many
// were held back.
TEST(BufferNumbers, RestartWarningsAreRateLimited)
{
    test::LogCapture log({"readout_parser"}, spdlog::level::warn);
    Parser p(OnePrefix2);
    const Words buffer = {frame_header(StackFrame, 2, 1), 1, 2};
    const auto start = std::chrono::steady_clock::now();
    constexpr uint32_t Restarts = 2000;
    // Counting down makes each buffer after the first a restart. Every buffer holds a whole event,
    // so the restarts have no open event to drop and all events are delivered.
    for (uint32_t n = Restarts; n > 0; --n)
        ASSERT_EQ(parse_readout_buffer_usb(p.state, p.recorder.callbacks, p.counters, n, buffer.data(), buffer.size()),
                  ParseResult::Ok);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    const size_t warnings = log.count("does not follow");
    EXPECT_GE(warnings, 1u);
    // One warning may come at once and one more per full second that the loop took, so the limit
    // holds on a slow machine too.
    EXPECT_LE(warnings, 1u + static_cast<size_t>(seconds.count()));
    // The first restart, 1999 after 2000, is logged without delay, with both numbers.
    EXPECT_EQ(log.count("buffer number 1999 does not follow 2000: the numbering started over"), 1u);
    EXPECT_EQ(p.counters.internalBufferLoss, Restarts - 1) << "only the first buffer, 2000 after 0, loses";
    EXPECT_EQ(p.recorder.delivered.size(), Restarts);
    // The number of held-back warnings can be told only by a later warning. A run that ends within
    // the first second has none.
    if (warnings > 1)
    {
        EXPECT_TRUE(log.contains("more like it held back"));
    }
}

TEST(BufferNumbers, EthGapForgetsTheLastPacketNumber)
{
    Parser p(OnePrefix2);
    // Packet 700 after packet 10 would count 689 lost packets. The buffer gap, 5 after 1, already
    // stands for that loss as 3 buffers, so the packet number is forgotten and the loss is not
    // counted twice.
    const Words first = packet(10, 0, {frame_header(StackFrame, 2, 1), 1, 2});
    const Words later = packet(700, 0, {frame_header(StackFrame, 2, 1), 3, 4});
    EXPECT_EQ(parse_readout_buffer_eth(p.state, p.recorder.callbacks, p.counters, 1, first.data(), first.size()),
              ParseResult::Ok);
    EXPECT_EQ(parse_readout_buffer_eth(p.state, p.recorder.callbacks, p.counters, 5, later.data(), later.size()),
              ParseResult::Ok);
    EXPECT_EQ(p.counters.internalBufferLoss, 3u);
    EXPECT_EQ(p.counters.ethPacketLoss, 0u);
    EXPECT_EQ(p.state.lastPacketNumber, 700);
    EXPECT_EQ(p.recorder.delivered.size(), 2u);
}

// ---------------------------------------------------------------------------------------------------------
// USB buffers: frames, system events, errors

struct UsbCase
{
    const char *name;
    std::vector<std::vector<Layout>> stacks;
    Words input;
    const char *result; // the name of the expected ParseResult
    std::vector<Delivered> delivered;
    uint64_t unusedBytes = 0;
};

// Builds the expected callback for an event that has prefix words only. Dynamic and suffix sizes
// are filled with zeros to the number of modules, since the comparison with the recorded event
// covers these lists as well.
Delivered event(int eventIndex, std::vector<Words> modules, std::vector<uint32_t> prefix, int crate = 0)
{
    Delivered d;
    d.eventIndex = eventIndex;
    d.crateIndex = crate;
    d.modules = std::move(modules);
    d.prefixSizes = std::move(prefix);
    d.dynamicSizes.assign(d.modules.size(), 0);
    d.suffixSizes.assign(d.modules.size(), 0);
    d.hasDynamic.assign(d.modules.size(), false);
    return d;
}

// An event of the one-module prefix-2 structure.
Delivered prefix2_event(uint32_t a, uint32_t b, int crate = 0) { return event(0, {{a, b}}, {2}, crate); }

// A header and two words with controller index 3, which the expected events repeat. It is defined
// above the tables because objects of one source file are initialised in the order of their
// definitions, and the tables copy it.
const Words TimetickFrame = system_event_frame(0x11, {0x5000, 0}, 3);

class UsbBuffers: public testing::TestWithParam<UsbCase>
{
};

// Each case is one buffer given to a fresh parser. The result is counted once whatever it is, but
// buffersProcessed and bytesProcessed move only for Ok. An error has to leave no event open, or
// the next buffer would be read as its continuation.
TEST_P(UsbBuffers, DeliverOrReport)
{
    const auto &c = GetParam();
    Parser p(c.stacks);
    const auto result = p.usb(c.input);
    EXPECT_STREQ(get_parse_result_name(result), c.result);
    EXPECT_EQ(p.recorder.delivered, c.delivered);
    EXPECT_EQ(p.counters.unusedBytes, c.unusedBytes);
    EXPECT_EQ(p.counters.parseResults[static_cast<size_t>(result)], 1u);

    const bool ok = result == ParseResult::Ok;
    EXPECT_EQ(p.counters.buffersProcessed, ok ? 1u : 0u);
    EXPECT_EQ(p.counters.bytesProcessed, ok ? c.input.size() * 4 : 0u);
    if (!ok)
    {
        EXPECT_EQ(p.state.eventIndex, -1);
    }
}

// Unused bytes run from the first word that was not taken to the end of the buffer. A rejected
// frame header counts as not taken: stack number 0 leaves all 3 words, 12 bytes. With a block
// frame that is too long, the stack and block headers are taken and the last 2 words give 8 bytes.
// Leftover continuations are skipped with result Ok and still count: a header with 2 words and a
// bare header are 4 words, 16 bytes.
const UsbCase UsbCases[] = {
    {"one stack frame", OnePrefix2, {frame_header(StackFrame, 2, 1), 0x11, 0x22}, "Ok", {prefix2_event(0x11, 0x22)}},
    {"two events", OnePrefix2, {frame_header(StackFrame, 2, 1), 1, 2, frame_header(StackFrame, 2, 1), 3, 4}, "Ok",
        {prefix2_event(1, 2), prefix2_event(3, 4)}},
    {"crate index from the stack frame", OnePrefix2, {frame_header(StackFrame, 2, 1, 5), 1, 2}, "Ok",
        {prefix2_event(1, 2, 5)}},
    {"crate index from the last continuation", OnePrefix2,
        {frame_header(StackFrame, 1, 1, 2, ContinueFlag), 1, frame_header(StackContinuation, 1, 1, 6), 2}, "Ok",
        {prefix2_event(1, 2, 6)}},
    {"system event, then event", OnePrefix2, concat({TimetickFrame, {frame_header(StackFrame, 2, 1), 1, 2}}), "Ok",
        {expected_system_event(TimetickFrame, 3), prefix2_event(1, 2)}},
    {"system event between a stack frame and its continuation", OnePrefix2,
        concat({{frame_header(StackFrame, 1, 1, 0, ContinueFlag), 1}, TimetickFrame,
            {frame_header(StackContinuation, 1, 1), 2}}),
        "Ok", {expected_system_event(TimetickFrame, 3), prefix2_event(1, 2)}},
    {"second stack", {{{1}}, {{2}, {1}}}, {frame_header(StackFrame, 3, 2), 1, 2, 3}, "Ok",
        {event(1, {{1, 2}, {3}}, {2, 1})}},
    {"modules without data stay in the list", {{{1}, {}, {1}}}, {frame_header(StackFrame, 2, 1), 8, 9}, "Ok",
        {event(0, {{8}, {}, {9}}, {1, 0, 1})}},
    {"continuation frames of a lost event are skipped", OnePrefix2,
        {frame_header(StackContinuation, 2, 1), 7, 7, frame_header(StackContinuation, 0, 1),
            frame_header(StackFrame, 2, 1), 1, 2},
        "Ok", {prefix2_event(1, 2)}, 16},
    {"stack number 0", OnePrefix2, {frame_header(StackFrame, 2, 0), 1, 2}, "StackIndexOutOfRange", {}, 12},
    {"stack beyond the structure", OnePrefix2, {frame_header(StackFrame, 2, 2), 1, 2}, "StackIndexOutOfRange", {},
        12},
    {"no stacks at all", {}, {frame_header(StackFrame, 2, 1), 1, 2}, "StackIndexOutOfRange", {}, 12},
    {"words left over after an event", OnePrefix2, {frame_header(StackFrame, 3, 1), 1, 2, 3}, "NoStackFrameFound",
        {prefix2_event(1, 2)}, 4},
    {"a word that is no frame header", OnePrefix2, {0x12345678, frame_header(StackFrame, 2, 1), 1, 2},
        "NoStackFrameFound", {}, 16},
    {"a continuation that does not fit", OnePrefix2, {frame_header(StackContinuation, 3, 1), 1, 2, 3},
        "NoStackFrameFound", {}, 16},
    {"continuations up to the end", OnePrefix2, {frame_header(StackContinuation, 1, 1), 1}, "NoStackFrameFound", {},
        8},
    {"stack frame followed by another stack frame", OnePrefix2,
        {frame_header(StackFrame, 1, 1), 1, frame_header(StackFrame, 2, 1), 1, 2}, "NotAStackContinuation", {}, 12},
    {"continuation of another stack", {{{2}}, {{2}}},
        {frame_header(StackFrame, 1, 1), 1, frame_header(StackContinuation, 1, 2), 2}, "StackIndexChanged", {}, 8},
    {"block read frame expected", OneDynamic, {frame_header(StackFrame, 2, 1), 0x12345678, 1}, "NotABlockFrame", {},
        8},
    {"block frame longer than its stack frame", OneDynamic,
        {frame_header(StackFrame, 3, 1), frame_header(BlockFrame, 5), 1, 2}, "UnexpectedOpenBlockFrame", {}, 8},
    {"stack without modules", {{}}, {frame_header(StackFrame, 1, 1), 1}, "UnexpectedNonEmptyStackFrame", {}, 4},
};

INSTANTIATE_TEST_SUITE_P(Table, UsbBuffers, testing::ValuesIn(UsbCases), case_name<UsbCase>);

TEST(UsbBuffers, SystemEventsAreCountedBySubtype)
{
    Parser p(OnePrefix2);
    // The second event has no payload and still gets its callback and its count.
    const Words input = concat({system_event_frame(0x11, {1, 2}), system_event_frame(0x11, {}), system_event_frame(0x7F, {5})});
    EXPECT_EQ(p.usb(input), ParseResult::Ok);
    EXPECT_EQ(p.counters.systemEventTypes[0x11], 2u);
    EXPECT_EQ(p.counters.systemEventTypes[0x7F], 1u);
    EXPECT_EQ(p.recorder.delivered.size(), 3u);
    EXPECT_EQ(p.recorder.lastContext, &p.context);
}

// The continue flag does not make the parser join system events: each frame arrives in its own
// callback with its own header, and putting the payload together is left to the application.
TEST(UsbBuffers, ContinuedSystemEventsArriveFrameByFrame)
{
    Parser p(OnePrefix2);
    const Words first = {system_event_header(0x14, 1, 0, true), 0x61616161};
    const Words second = {system_event_header(0x14, 1), 0x62626262};
    EXPECT_EQ(p.usb(concat({first, second})), ParseResult::Ok);
    EXPECT_EQ(p.recorder.delivered, (std::vector{expected_system_event(first), expected_system_event(second)}));
}

TEST(UsbBuffers, SystemEventPastTheEndThrows)
{
    Parser p(OnePrefix2);
    // The event's stack frame is used up; the system event comes before its continuation.
    ASSERT_EQ(p.usb({frame_header(StackFrame, 1, 1, 0, ContinueFlag), 1}), ParseResult::Ok);
    // The header announces 3 words and 2 follow. The size in the message is that of the whole
    // input with the header, which is why 3 exceeds 3: the frame would take 4 words.
    const Words input = {system_event_header(0x11, 3), 1, 2};
    try
    {
        p.usb(input);
        FAIL() << "no exception";
    }
    catch (const end_of_buffer &e)
    {
        EXPECT_STREQ(e.what(), "SystemEvent frame (0xfa022003) size (3) exceeds input buffer size (3).");
    }
    EXPECT_EQ(p.counters.parserExceptions, 1u);
    // The system event was not consumed, so its 3 words are unused. buffersProcessed still stands
    // at 1 from the first buffer, and the event which that buffer had opened is gone after the
    // exception.
    EXPECT_EQ(p.counters.unusedBytes, 12u);
    EXPECT_EQ(p.counters.buffersProcessed, 1u);
    EXPECT_EQ(p.state.eventIndex, -1);
    EXPECT_TRUE(p.recorder.delivered.empty());
}

// An empty buffer counts as processed and moves the number on, so the next buffer shows no gap,
// but no entry in parseResults is made for it. The thread loop sorts such buffers out earlier and
// does not count them.
TEST(UsbBuffers, EmptyBufferOnlyMovesTheNumberOn)
{
    Parser p(OnePrefix2);
    const ReadoutParserCounters before = p.counters;
    EXPECT_EQ(p.usb({}), ParseResult::Ok);
    EXPECT_EQ(p.counters.buffersProcessed, 1u);
    EXPECT_EQ(p.state.lastBufferNumber, 1u);
    EXPECT_EQ(p.counters.bytesProcessed, before.bytesProcessed);
    EXPECT_EQ(p.counters.parseResults, before.parseResults);
    EXPECT_TRUE(p.recorder.delivered.empty());
}

// ---------------------------------------------------------------------------------------------------------
// Empty frames

TEST(EmptyFrames, StackFrameOfLengthZeroDeliversEveryModuleEmpty)
{
    // A stack frame of length 0 still gives an event with an entry for each module of the
    // structure. The views are null with size 0, and hasDynamic is false even for the module with
    // a block read, because no block frame was seen. The event goes into emptyStackFrames and not
    // into the hit counters.
    Parser p({{{1}, {0, true, 0}}});
    EXPECT_EQ(p.usb({frame_header(StackFrame, 0, 1, 4)}), ParseResult::Ok);
    ASSERT_EQ(p.recorder.rawModules.size(), 2u);
    for (const auto &m: p.recorder.rawModules)
    {
        EXPECT_EQ(m.data.data, nullptr);
        EXPECT_EQ(m.data.size, 0u);
        EXPECT_EQ(m.prefixSize + m.dynamicSize + m.suffixSize, 0u);
        EXPECT_FALSE(m.hasDynamic);
    }
    EXPECT_EQ(p.recorder.delivered[0].crateIndex, 4);
    EXPECT_EQ(p.counters.emptyStackFrames, 1u);
    EXPECT_TRUE(p.counters.eventHits.empty());
    EXPECT_TRUE(p.counters.groupHits.empty());
}

TEST(EmptyFrames, ContinuationOfLengthZeroEndsTheEventEmpty)
{
    // The first event has one of its two words when the empty continuation arrives. It is
    // delivered with an empty module: the word 5 is not handed out as a partial prefix. It is no
    // hit either, so eventHits counts just the second event.
    Parser p(OnePrefix2);
    const Words input = {frame_header(StackFrame, 1, 1, 0, ContinueFlag), 5, frame_header(StackContinuation, 0, 1),
                         frame_header(StackFrame, 2, 1), 6, 7};
    EXPECT_EQ(p.usb(input), ParseResult::Ok);
    ASSERT_EQ(p.recorder.delivered.size(), 2u);
    EXPECT_EQ(p.recorder.rawModules[0].data.size, 0u);
    EXPECT_EQ(p.recorder.delivered[1], prefix2_event(6, 7));
    EXPECT_EQ(p.counters.emptyStackFrames, 2u); // once when read, once when the event ends
    EXPECT_EQ(p.counters.eventHits.at(0), 1u);
}

TEST(EmptyFrames, EventWithoutModulesAndEmptyFrame)
{
    // One stack without modules, spelled with its types because bare nested braces could be read
    // in another way. The empty frame gives a callback with no modules, while a single data word
    // in such a stack is UnexpectedNonEmptyStackFrame in the USB table.
    Parser p(Stacks{std::vector<Layout>{}});
    EXPECT_EQ(p.usb({frame_header(StackFrame, 0, 1)}), ParseResult::Ok);
    ASSERT_EQ(p.recorder.delivered.size(), 1u);
    EXPECT_TRUE(p.recorder.delivered[0].modules.empty());
}

// ---------------------------------------------------------------------------------------------------------
// Dynamic parts, continuations and the 2eSST filler strip

struct DynamicCase
{
    const char *name;
    std::vector<Layout> modules;
    EventSpec event;
    // The largest number of words in a stack frame, then in a block frame. With {0x1FFF, 4}, 7
    // dynamic words go into block frames of 4 and 3 words inside one stack frame; with {6, 0x1FFF}
    // the stack frame is the part that splits.
    Framing framing;
    std::optional<Delivered> expected = std::nullopt; // default: as sent
};

// The last member says that the module has a dynamic part, even one without words; the encoder and
// the expected event both depend on it.
ModuleWords module_words(Words prefix, Words dynamic, Words suffix)
{
    return {std::move(prefix), std::move(dynamic), std::move(suffix), true};
}

Words with_fillers(size_t dataWords, size_t fillers)
{
    Words w = counting_words(dataWords, 0x100);
    w.insert(w.end(), fillers, Filler);
    return w;
}

// The expected event after the parser has removed the last words of one module's dynamic part. For
// EsstSuffix, 1 prefix word and 12 dynamic words put the end of the dynamic part at 13; words 11
// and 12 go, the dynamic size becomes 10 and the suffix moves up to follow it.
Delivered stripped(const EventSpec &e, size_t module, size_t fillers)
{
    auto d = expected_event(e);
    auto &words = d.modules[module];
    // Computed from the sizes as sent, so it has to come before the dynamic size is lowered.
    const auto dynamicEnd = words.begin() + d.prefixSizes[module] + d.dynamicSizes[module];
    words.erase(dynamicEnd - fillers, dynamicEnd);
    d.dynamicSizes[module] -= static_cast<uint32_t>(fillers);
    return d;
}

const Layout Esst{0, true, 0, true};
const Layout EsstWithSuffix{1, true, 2, true};

EventSpec one_module(ModuleWords m) { return {1, 0, {std::move(m)}}; }

// Named because the cases need them twice, as input and to derive the stripped result. They stand
// before DynamicCases, which copies them during initialisation.
const EventSpec EsstEight = one_module(module_words({}, with_fillers(6, 2), {}));
const EventSpec EsstFour = one_module(module_words({}, with_fillers(2, 2), {}));
const EventSpec EsstSuffix = one_module(module_words({0xA}, with_fillers(10, 2), {0xB, 0xC}));

// The 2eSST cases fix when two trailing fillers go: the dynamic part has a length that is a
// multiple of 4 and its last two words are both fillers. Parts of 8, 4 and 12 words lose them, 7
// and 2 words keep them, and so do 8 words with just one filler at the end. The length that counts
// is that of the whole part, also when the continue flag spreads it over several block frames.
const DynamicCase DynamicCases[] = {
    {"one block frame", {{1, true, 1}}, one_module(module_words({1}, counting_words(5, 10), {2})), {}},
    {"empty dynamic part", {{1, true, 1}}, one_module(module_words({1}, {}, {2})), {}},
    {"two block frames joined by the continue flag", {{0, true, 0}},
        one_module(module_words({}, counting_words(7, 10), {})), {0x1FFF, 4}},
    {"dynamic part across continuation frames", {{1, true, 1}},
        one_module(module_words({1}, counting_words(40, 10), {2})), {6, 0x1FFF}},
    {"every part across continuation frames", {{5, true, 5}, {3}},
        {1, 2, {module_words(counting_words(5, 1), counting_words(9, 10), counting_words(5, 30)),
             {counting_words(3, 50), {}, {}, false}}},
        {2, 3}},
    {"several dynamic modules", {{0, true, 0}, {1, true, 0}, {0, true, 1}},
        {1, 0, {module_words({}, counting_words(3, 10), {}), module_words({1}, {}, {}),
             module_words({}, counting_words(300, 20), {2})}},
        {100, 64}},
    {"2eSST: 8 words ending in two fillers lose them", {Esst}, EsstEight, {}, stripped(EsstEight, 0, 2)},
    {"2eSST: 4 words ending in two fillers lose them", {Esst}, EsstFour, {}, stripped(EsstFour, 0, 2)},
    {"2eSST: 7 words stay", {Esst}, one_module(module_words({}, with_fillers(5, 2), {})), {}},
    {"2eSST: 2 fillers alone stay (not a multiple of 4)", {Esst}, one_module(module_words({}, with_fillers(0, 2), {})),
        {}},
    {"2eSST: only the last word a filler stays", {Esst}, one_module(module_words({}, with_fillers(7, 1), {})), {}},
    {"2eSST: fillers in block frames joined by the continue flag", {Esst}, EsstEight, {0x1FFF, 3},
        stripped(EsstEight, 0, 2)},
    {"2eSST: the suffix follows the stripped part", {EsstWithSuffix}, EsstSuffix, {5, 0x1FFF},
        stripped(EsstSuffix, 0, 2)},
    {"BLT keeps trailing fillers", {{0, true, 0}}, EsstEight, {}},
};

class DynamicParts: public testing::TestWithParam<DynamicCase>
{
};

TEST_P(DynamicParts, DeliverTheModuleWords)
{
    const auto &c = GetParam();
    std::vector<std::vector<Layout>> stacks = {c.modules};
    // The event names stack 2, so an empty stack is put in front to bring the modules to index 1.
    if (c.event.stack == 2)
        stacks.insert(stacks.begin(), std::vector<Layout>{});
    Parser p(stacks);
    const Words input = encode_event(c.event, c.framing);
    EXPECT_EQ(p.usb(input), ParseResult::Ok);
    EXPECT_EQ(p.recorder.delivered, std::vector{c.expected ? *c.expected : expected_event(c.event)});
}

INSTANTIATE_TEST_SUITE_P(Table, DynamicParts, testing::ValuesIn(DynamicCases), case_name<DynamicCase>);

// In an event that has data, a module without words points at the start of the work buffer with
// size 0, unlike the null pointer after an empty stack frame. Callers have to go by the size, not
// by the pointer. hasDynamic is true here, as an empty block frame was read.
TEST(DynamicParts, ModuleWithoutWordsPointsAtTheWorkBuffer)
{
    Parser p({{{1}, {0, true, 0}}});
    EXPECT_EQ(p.usb(encode_event({1, 0, {{{7}, {}, {}, false}, module_words({}, {}, {})}})), ParseResult::Ok);
    ASSERT_EQ(p.recorder.rawModules.size(), 2u);
    const auto &empty = p.recorder.rawModules[1];
    EXPECT_EQ(empty.data.data, p.state.workBuffer.buffer.data());
    EXPECT_EQ(empty.data.size, 0u);
    EXPECT_TRUE(empty.hasDynamic);
    EXPECT_EQ(p.recorder.rawModules[0].data.data, p.state.workBuffer.buffer.data());
}

TEST(DynamicParts, WorkBufferGrowsForAnEventLargerThanItsRoom)
{
    Parser p(OneDynamic);
    // The work buffer starts with 0x40000 words, and this event has 100 more. Growing may move the
    // buffer, so the views must be formed after the last word is in.
    const auto e = one_module(module_words({}, counting_words(0x40000 + 100, 1), {}));
    EXPECT_EQ(p.usb(encode_event(e)), ParseResult::Ok);
    EXPECT_EQ(p.recorder.delivered, std::vector{expected_event(e)});
    EXPECT_GE(p.state.workBuffer.buffer.size(), 0x40000u + 100);
}

// ---------------------------------------------------------------------------------------------------------
// Events past the bound of the work buffer

using vexl_test::PatternReadHandle;

constexpr size_t FrameWords = 8192; // a stack or continuation frame of 8191 words with its header
constexpr size_t MiBytes = size_t(1) << 20;

// The frames of an event of the one-dynamic-module structure, all with the continue flag: a stack frame, then
// `continuations` continuation frames, each filled by a block frame of the dynamic part, then `tail`. A
// timetick may follow every frame, as the readout puts it between frames.
PatternReadHandle continued_event(size_t continuations, const Words &tail, bool timeticks = false)
{
    Words frame(FrameWords, 0x5A5A5A5A);
    // The stack frame has 8191 words: the block frame header and 8190 data words. Both frames
    // carry the continue flag, so neither the event nor its dynamic part ends here.
    frame[0] = frame_header(StackFrame, FrameWords - 1, 1, 0, ContinueFlag);
    frame[1] = frame_header(BlockFrame, FrameWords - 2, 0, 0, ContinueFlag);
    if (timeticks)
        frame.insert(frame.end(), TimetickFrame.begin(), TimetickFrame.end());
    // The copy takes the block frame and a possible timetick along, so only the outer header has
    // to change.
    Words continuation = frame;
    continuation[0] = frame_header(StackContinuation, FrameWords - 1, 1, 0, ContinueFlag);
    // The handle gets the two frames and a count instead of the expanded stream, which for the
    // endless events would itself take some 200 MB and hide what the parser uses.
    return PatternReadHandle(PatternReadHandle::bytes_of(frame), PatternReadHandle::bytes_of(continuation),
                             continuations, PatternReadHandle::bytes_of(tail));
}

constexpr size_t EthPacketWords = 366;

// Parses what the handle gives in buffers of `bufferWords` words, or, for ETH, of that many words cut into
// packets. The buffers are reused, so that the parse alone decides how much memory the test takes.
void parse_stream(Parser &p, ConnectionType type, listfile::ReadHandle &in, size_t bufferWords)
{
    Words data(bufferWords);
    Words buffer;
    // Room for the data and two header words for each packet, with one packet more for a last
    // partial one. Nothing is reallocated later, so the memory measured is not disturbed by this
    // helper.
    buffer.reserve(bufferWords + 2 * (bufferWords / EthPacketWords + 1));
    uint16_t packetNumber = 0;
    while (const size_t words = in.read(reinterpret_cast<uint8_t *>(data.data()), bufferWords * 4) / 4)
    {
        buffer.clear();
        // For USB the step is the whole piece, so the loop runs once and copies the data without
        // headers.
        const size_t packetWords = type == ConnectionType::USB ? words : EthPacketWords;
        for (size_t pos = 0; pos < words; pos += packetWords)
        {
            const size_t n = std::min(packetWords, words - pos);
            if (type == ConnectionType::ETH)
            {
                // Only the first packet starts outside an event, where the parser reads the pointer.
                buffer.push_back(payload_header0(packetNumber, static_cast<uint32_t>(n)));
                buffer.push_back(payload_header1(packetNumber++ == 0 ? 0 : NoHeaderPointer));
            }
            buffer.insert(buffer.end(), data.begin() + pos, data.begin() + pos + n);
        }
        p.parse(type, buffer);
    }
}

struct EndlessEventCase
{
    const char *name;
    ConnectionType type;
    size_t bufferWords;
    bool timeticks = false;
};

// The cases differ in where the buffers cut the same endless stream: inside frames, behind whole
// frames with their timeticks, or inside Ethernet packets.
class EndlessEvent: public testing::TestWithParam<EndlessEventCase>
{
};

// An event that never ends is dropped once it would pass MaxEventWords; every byte of it counts as unused,
// its frames are skipped, and the event after it is delivered. The parse adds less than 256 MiB to the
// resident memory although the event is several times larger than the bound.
TEST_P(EndlessEvent, IsDroppedAndTheParseGoesOnInBoundedMemory)
{
    const auto &c = GetParam();
    test::LogCapture log({"readout_parser"}, spdlog::level::warn);
    Parser p(OneDynamic);
    const auto next = one_module(module_words({}, {0x1234}, {}));
    // The bound is 16777216 words, so this gives 3 * 2048 + 100 = 6244 frames, a little over three
    // times the bound.
    const size_t frames = 3 * MaxEventWords / FrameWords + 100;
    // The first frame is the stack frame, so frames - 1 continuations follow. The tail is a
    // complete small event that shows whether the parser finds its way back.
    auto in = continued_event(frames - 1, encode_event(next), c.timeticks);

    // Measurement starts after the setup, so that only growth during the parse is seen.
    const vexl_test::ResidentGrowth memory;
    parse_stream(p, c.type, in, c.bufferWords);
    const size_t peak = memory.peak();

    // System events go on being delivered while the event around them is dropped, one after each
    // frame.
    std::vector<Delivered> expected(c.timeticks ? frames : 0, expected_system_event(TimetickFrame, 3));
    expected.push_back(expected_event(next));
    EXPECT_EQ(p.recorder.delivered, expected);
    // Counts the headers and also the words that were already in the work buffer when the bound
    // was hit: nothing of the event was delivered, so all of its 8192 words per frame are unused.
    EXPECT_EQ(p.counters.unusedBytes, frames * FrameWords * 4);
    // Ok is counted once per buffer on USB and once per packet on Ethernet. Dropping an event is
    // not an error of the parse.
    EXPECT_EQ(p.counters.parseResults[0], c.type == ConnectionType::USB ? p.counters.buffersProcessed
                                                                           : p.counters.ethPacketsProcessed);
    EXPECT_EQ(p.counters.internalBufferLoss + p.counters.ethPacketLoss + p.counters.parserExceptions, 0u);
    // One warning for the whole event, not one for each of the thousands of frames skipped after
    // it.
    EXPECT_EQ(log.count("grows past 16777216 words: dropped"), 1u);
    // Growth by plain doubling could go past the bound; the capacity is held to it too.
    EXPECT_LE(p.state.workBuffer.buffer.capacity(), MaxEventWords);
    EXPECT_LT(peak, 256 * MiBytes * vexl_test::ResidentScale);
}

// The first size is 262921 words, 777 more than 32 whole frames, so the cut moves through the
// frames. The second holds exactly 32 frames with their timeticks, because a system event cut by
// the end of a buffer makes the parse throw. The third is 700 packets, whose 366 words do not
// divide a frame evenly.
const EndlessEventCase EndlessEventCases[] = {
    {"USB, buffers cut inside frames", ConnectionType::USB, (MiBytes + 3108) / 4},
    {"USB, a timetick after every frame", ConnectionType::USB, 32 * (FrameWords + TimetickFrame.size()), true},
    {"ETH, packets cut inside frames", ConnectionType::ETH, 700 * EthPacketWords},
};

INSTANTIATE_TEST_SUITE_P(Table, EndlessEvent, testing::ValuesIn(EndlessEventCases), case_name<EndlessEventCase>);

// The largest event that stays within MaxEventWords is delivered whole; one word more drops it. After full
// frames of 8190 data words the event ends in a frame of `lastFrameWords` words: a block frame header and the
// rest of the data. Block frame headers count toward the bound, as they take frame words.
TEST(EventBound, LargestEventIsDeliveredOneWordMoreIsDropped)
{
    // 16777216 / 8190 gives 2048 full frames with 16773120 data words. A last frame of 4096 words
    // brings the total to exactly 16777216, which still fits; with 4097 it is one over.
    constexpr size_t FullFrames = MaxEventWords / (FrameWords - 2);
    const struct
    {
        size_t lastFrameWords;
        bool delivered;
    } cases[] = {{4096, true}, {4097, false}};
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.lastFrameWords);
        Parser p(OneDynamic);
        std::vector<uint32_t> dynamicSizes;
        // Notes just the size instead of recording the event, which would copy some 16 million
        // words.
        p.recorder.callbacks.eventData = [&](void *, int, int, const ModuleData *modules, unsigned) {
            dynamicSizes.push_back(modules[0].dynamicSize);
        };
        // One word more than lastFrameWords for the outer frame header. Neither of the two headers
        // has the continue flag, so the event ends here.
        Words last(c.lastFrameWords + 1, 0x77);
        last[0] = frame_header(StackContinuation, static_cast<uint32_t>(c.lastFrameWords), 1);
        last[1] = frame_header(BlockFrame, static_cast<uint32_t>(c.lastFrameWords - 1));
        auto in = continued_event(FullFrames - 1, last);
        parse_stream(p, ConnectionType::USB, in, MiBytes / 4);

        const auto words = static_cast<uint32_t>(FullFrames * (FrameWords - 2) + c.lastFrameWords - 1);
        if (c.delivered)
        {
            // One below the bound, as the header of the last block frame takes a word that is not
            // data.
            EXPECT_EQ(words, MaxEventWords - 1);
            EXPECT_EQ(dynamicSizes, std::vector<uint32_t>{words});
            EXPECT_EQ(p.counters.unusedBytes, 0u);
        }
        else
        {
            EXPECT_TRUE(dynamicSizes.empty());
            // The stream consists of this one event, so everything processed is unused.
            EXPECT_EQ(p.counters.unusedBytes, p.counters.bytesProcessed);
        }
        EXPECT_EQ(p.counters.parseResults[0], p.counters.buffersProcessed);
    }
}

// A dropped event ends at the first frame that does not continue it: another stack's frames, or damaged data,
// are read as they are outside an event.
TEST(EventBound, DroppedEventEndsAtTheFirstFrameOfAnother)
{
    for (const bool damaged: {false, true})
    {
        SCOPED_TRACE(damaged);
        Parser p({{{0, true, 0}}, {{1}}});
        // The first stream goes on with a continuation of stack 2, skipped as a leftover, and then
        // a stack frame of stack 2 that opens a new event. The damaged one starts with a word that
        // is no frame header, which ends the buffer with an error before its stack frame is
        // reached.
        const Words after = damaged ? Words{0x12345678, frame_header(StackFrame, 1, 2), 5}
                                    : Words{frame_header(StackContinuation, 1, 2), 9, frame_header(StackFrame, 1, 2), 5};
        // With the stack frame these are 2050 frames of 8190 data words, 16789500 in all, enough
        // to pass the bound before the tail comes.
        auto in = continued_event(MaxEventWords / FrameWords + 1, after);
        parse_stream(p, ConnectionType::USB, in, MiBytes / 4);
        ASSERT_EQ(p.recorder.delivered.size(), damaged ? 0u : 1u);
        if (!damaged)
        {
            EXPECT_EQ(p.recorder.delivered[0], event(1, {{5}}, {1}));
        }
        EXPECT_EQ(p.counters.parseResults[static_cast<size_t>(ParseResult::NoStackFrameFound)], damaged ? 1u : 0u);
        EXPECT_EQ(p.state.eventIndex, -1);
        // The flag has to be cleared together with the event, or later frames would be skipped as
        // part of the dropped one.
        EXPECT_FALSE(p.state.droppingEvent);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Ethernet buffers: packets, next-header pointers, packet loss, damaged packets

struct EthCase
{
    const char *name;
    Words input;
    const char *result;
    std::vector<Delivered> delivered;
    uint64_t unusedBytes = 0;
    uint32_t packetLoss = 0;
    uint32_t exceptions = 0;
    uint32_t packets = 0;
};

// Defined before the tables that copy it, as it has to be initialised first.
const Words Event12 = {frame_header(StackFrame, 2, 1), 1, 2};

// A packet with an error is skipped as a whole and its two header words count as unused: two data
// words give 16 bytes. This holds even when an event in it was already delivered, as in the 6-word
// packet with 24 bytes. A pointer equal to the data size is valid and skips just the data, 8
// bytes; one past it is an error. Packet numbers are compared modulo 4096: 0 follows 4095, and 7
// after 7 counts 4095 lost.
const EthCase EthCases[] = {
    {"one packet, one event", packet(0, 0, Event12), "Ok", {prefix2_event(1, 2)}, 0, 0, 0, 1},
    {"event across packets, later pointer ignored", concat({packet(0, 0, {Event12[0], 1}), packet(1, NoHeaderPointer, {2})}),
        "Ok", {prefix2_event(1, 2)}, 0, 0, 0, 2},
    {"pointer 5 outside an event skips 5 words", packet(3, 5, concat({counting_words(5, 0x70), Event12})), "Ok",
        {prefix2_event(1, 2)}, 20, 0, 0, 1},
    {"no header outside an event: the first error is the result",
        concat({packet(0, NoHeaderPointer, {9, 9}), packet(1, 0, Event12)}), "NoHeaderPresent", {prefix2_event(1, 2)},
        16, 0, 0, 2},
    {"pointer beyond the data: packet skipped", concat({packet(0, 3, {9, 9}), packet(1, 0, Event12)}),
        "UnhandledException", {prefix2_event(1, 2)}, 16, 0, 1, 2},
    {"pointer at the end of the data", concat({packet(0, 2, {9, 9}), packet(1, 0, Event12)}), "Ok",
        {prefix2_event(1, 2)}, 8, 0, 0, 2},
    {"error inside a packet skips the packet", concat({packet(0, 0, {Event12[0], 1, 2, 3}), packet(1, 0, Event12)}),
        "NoStackFrameFound", {prefix2_event(1, 2), prefix2_event(1, 2)}, 24, 0, 0, 2},
    {"packet numbers 10, 12 lose one packet and the event",
        concat({packet(10, 0, {Event12[0], 1}), packet(12, NoHeaderPointer, {2}), packet(13, 0, Event12)}),
        "NoHeaderPresent", {prefix2_event(1, 2)}, 12, 1, 0, 3},
    {"packet numbers 4095, 0 lose nothing", concat({packet(4095, 0, {Event12[0], 1}), packet(0, NoHeaderPointer, {2})}),
        "Ok", {prefix2_event(1, 2)}, 0, 0, 0, 2},
    {"repeated packet number loses 4095", concat({packet(7, 0, Event12), packet(7, 0, Event12)}), "Ok",
        {prefix2_event(1, 2), prefix2_event(1, 2)}, 0, 4095, 0, 2},
    {"system events between packets", concat({TimetickFrame, packet(0, 0, {Event12[0], 1}), TimetickFrame,
                                                 packet(1, NoHeaderPointer, {2})}),
        "Ok", {expected_system_event(TimetickFrame, 3), expected_system_event(TimetickFrame, 3), prefix2_event(1, 2)},
        0, 0, 0, 2},
    {"empty packet", concat({packet(0, NoHeaderPointer, {}), packet(1, 0, Event12)}), "NoHeaderPresent",
        {prefix2_event(1, 2)}, 8, 0, 0, 2},
};

class EthBuffers: public testing::TestWithParam<EthCase>
{
};

// Unlike on USB, an error inside a packet does not end the buffer: later packets are parsed, and
// buffer and bytes count as processed. The return value is the first error met.
TEST_P(EthBuffers, DeliverOrReport)
{
    const auto &c = GetParam();
    Parser p(OnePrefix2);
    const auto result = p.eth(c.input);
    EXPECT_STREQ(get_parse_result_name(result), c.result);
    EXPECT_EQ(p.recorder.delivered, c.delivered);
    EXPECT_EQ(p.counters.unusedBytes, c.unusedBytes);
    EXPECT_EQ(p.counters.ethPacketLoss, c.packetLoss);
    EXPECT_EQ(p.counters.parserExceptions, c.exceptions);
    EXPECT_EQ(p.counters.ethPacketsProcessed, c.packets);
    EXPECT_EQ(p.counters.buffersProcessed, 1u);
    EXPECT_EQ(p.counters.bytesProcessed, c.input.size() * 4);
}

INSTANTIATE_TEST_SUITE_P(Table, EthBuffers, testing::ValuesIn(EthCases), case_name<EthCase>);

struct EthThrowCase
{
    const char *name;
    Words input;
    const char *message;
    uint64_t unusedBytes;
};

// Errors in the packet framing itself throw, since without a valid length the next packet cannot
// be found. The first case has 3 words left where 5 data words and 2 headers were announced, 7 in
// all, so 3 words or 12 bytes are unused. The packet before it was parsed and is not counted.
const EthThrowCase EthThrowCases[] = {
    {"packet larger than the rest of the buffer", concat({packet(0, 0, Event12), {payload_header0(1, 5), 0, 1}}),
        "ETH packet data exceeds input buffer size, input.size()=3, packetWords=7", 12},
    {"one word left", concat({packet(0, 0, Event12), {payload_header0(1, 0)}}), "ETH header words", 4},
    {"system event past the end", {system_event_header(0x12, 1)},
        "SystemEvent frame (0xfa024001) size (1) exceeds input buffer size (1).", 4},
};

class EthBufferErrors: public testing::TestWithParam<EthThrowCase>
{
};

TEST_P(EthBufferErrors, ThrowAfterCounting)
{
    const auto &c = GetParam();
    Parser p(OnePrefix2);
    // Leaves an event open, so that the last check shows the exception closing it. This call is
    // also the one buffer counted as processed.
    ASSERT_EQ(p.eth(packet(0, 0, {Event12[0], 1})), ParseResult::Ok);
    try
    {
        p.eth(c.input);
        FAIL() << "no exception";
    }
    catch (const end_of_buffer &e)
    {
        EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(p.counters.parserExceptions, 1u);
    EXPECT_EQ(p.counters.unusedBytes, c.unusedBytes);
    EXPECT_EQ(p.counters.buffersProcessed, 1u);
    EXPECT_EQ(p.state.eventIndex, -1);
}

INSTANTIATE_TEST_SUITE_P(Table, EthBufferErrors, testing::ValuesIn(EthThrowCases), case_name<EthThrowCase>);

// An exception of the application's own type, which the parser knows nothing of.
struct ApplicationError
{
};

// What the callbacks do wrong: the call number `at` of one of them throws, or eventData is left empty.
enum class CallbackFault
{
    EventDataThrows,
    SystemEventThrows,
    EventDataEmpty,
};

struct CallbackExceptionCase
{
    const char *name;
    ConnectionType type;
    Words input;
    CallbackFault fault;
    size_t at;
    size_t deliveredBefore; // callbacks that returned
    uint32_t packets;       // ethPacketsProcessed: up to the packet of the exception
    uint32_t exceptions;    // parserExceptions
    uint64_t unusedBytes;   // from the start of that packet (USB: the words after the event) to the end
    size_t packetsSkipped;  // packets skipped for an error of their data, with their warning
};

// Two packets of 2 header and 3 data words each, 10 words or 40 bytes.
const Words EthTwoEvents = concat({packet(0, 0, Event12), packet(1, 0, Event12)});

// Over Ethernet the unused bytes start at the headers of the packet in which the callback threw.
// In the second case that is a packet of 11 words and one of 5, 64 bytes, although its first event
// was delivered. The packet with the bad pointer adds its own 16 bytes to the 40 after it and a
// second exception. On USB the event handed to the callback counts as used, so just the 3 words of
// the second event, 12 bytes, remain.
const CallbackExceptionCase CallbackExceptionCases[] = {
    {"eth: the first event throws, the next packet is left", ConnectionType::ETH, EthTwoEvents,
        CallbackFault::EventDataThrows, 1, 0, 1, 1, 40, 0},
    {"eth: the second event of a packet throws", ConnectionType::ETH,
        concat({packet(0, 0, concat({Event12, Event12, Event12})), packet(1, 0, Event12)}),
        CallbackFault::EventDataThrows, 2, 1, 1, 1, 64, 0},
    {"eth: an event across packets throws in the packet that ends it", ConnectionType::ETH,
        concat({packet(0, 0, {Event12[0], 1}), packet(1, NoHeaderPointer, {2}), packet(2, 0, Event12)}),
        CallbackFault::EventDataThrows, 1, 0, 2, 1, 32, 0},
    {"eth: a packet with bad data is skipped, a later throw ends the call", ConnectionType::ETH,
        concat({packet(0, 3, {9, 9}), packet(1, 0, Event12), packet(2, 0, Event12)}), CallbackFault::EventDataThrows,
        1, 0, 2, 2, 56, 1},
    {"eth: an empty eventData", ConnectionType::ETH, EthTwoEvents, CallbackFault::EventDataEmpty, 1, 0, 1, 1, 40, 0},
    {"eth: a system event between packets throws", ConnectionType::ETH,
        concat({packet(0, 0, Event12), TimetickFrame, packet(1, 0, Event12)}), CallbackFault::SystemEventThrows, 1, 1,
        1, 1, 32, 0},
    {"usb: the first event throws", ConnectionType::USB, concat({Event12, Event12}), CallbackFault::EventDataThrows, 1,
        0, 0, 1, 12, 0},
};

class CallbackExceptions: public testing::TestWithParam<CallbackExceptionCase>
{
};

// The callback's call number `at` throws ApplicationError instead of recording.
template <typename Callback>
void throw_at_call(Callback &callback, size_t at, size_t &calls)
{
    // The init capture copies the original callback before the assignment replaces it. Calls are
    // counted from 1, and those other than number `at` go through to the recorder. The counter is
    // held by reference and has to outlive the callback.
    callback = [record = callback, at, &calls](auto... args) {
        if (++calls == at)
            throw ApplicationError{};
        record(args...);
    };
}

// A callback's exception is the application's, never an error of the data: on either link it leaves the
// parse call unchanged in type, counted once, the rest of the buffer unparsed. Over Ethernet, where an error
// of a packet's data skips only that packet, the packet of the exception counts as processed.
TEST_P(CallbackExceptions, LeaveTheParseCallUnchanged)
{
    const auto &c = GetParam();
    test::LogCapture log({"readout_parser"}, spdlog::level::warn);
    Parser p(OnePrefix2);
    size_t calls = 0;
    auto &callbacks = p.recorder.callbacks;
    if (c.fault == CallbackFault::EventDataThrows)
        throw_at_call(callbacks.eventData, c.at, calls);
    else if (c.fault == CallbackFault::SystemEventThrows)
        throw_at_call(callbacks.systemEvent, c.at, calls);
    else
        callbacks.eventData = nullptr;

    // The macros check the exact type: had the parser wrapped or translated the exception, they
    // would fail.
    if (c.fault == CallbackFault::EventDataEmpty)
        EXPECT_THROW(p.parse(c.type, c.input), std::bad_function_call);
    else
        EXPECT_THROW(p.parse(c.type, c.input), ApplicationError);
    EXPECT_EQ(p.recorder.delivered.size(), c.deliveredBefore);
    EXPECT_EQ(p.counters.ethPacketsProcessed, c.packets);
    EXPECT_EQ(p.counters.parserExceptions, c.exceptions);
    EXPECT_EQ(p.counters.unusedBytes, c.unusedBytes);
    // A buffer left by an exception is not processed, whatever was delivered from it before.
    EXPECT_EQ(p.counters.buffersProcessed, 0u);
    EXPECT_EQ(p.state.eventIndex, -1);
    // The warning belongs to packets skipped for bad data. An exception of a callback must not be
    // reported as one.
    EXPECT_EQ(log.count("skipping packet"), c.packetsSkipped);
}

INSTANTIATE_TEST_SUITE_P(Table, CallbackExceptions, testing::ValuesIn(CallbackExceptionCases),
                         case_name<CallbackExceptionCase>);

// ---------------------------------------------------------------------------------------------------------
// Counters and buffer types

TEST(Counters, ModuleHitsAndSizesCountOnlyModulesWithWords)
{
    Parser p({{{0, true, 0}, {1}}});
    // The block read gives 3, 0, 1 and 5 words. The event with 0 words is a hit of the event and
    // of module 1, but not of module 0: hits 3, minimum 1 rather than 0, maximum 5, sum 9.
    for (size_t n: {3u, 0u, 1u, 5u})
        EXPECT_EQ(p.usb(encode_event({1, 0, {module_words({}, counting_words(n, 1), {}), {{9}, {}, {}, false}}})),
                  ParseResult::Ok);

    EXPECT_EQ(p.counters.eventHits.at(0), 4u);
    EXPECT_EQ(p.counters.groupHits.at({0, 0}), 3u);
    EXPECT_EQ(p.counters.groupHits.at({0, 1}), 4u);
    const auto &sizes = p.counters.groupSizes.at({0, 0});
    EXPECT_EQ(sizes.min, 1u);
    EXPECT_EQ(sizes.max, 5u);
    EXPECT_EQ(sizes.sum, 9u);
    EXPECT_EQ(p.counters.groupSizes.at({0, 1}).min, 1u);
    EXPECT_EQ(p.counters.parseResults[0], 4u);
}

TEST(Counters, ManyModulesAreCountedToo)
{
    // One stack of 40 modules with one word each. The last index, 39, is checked along with the
    // first, so that a limit on the number of modules counted in one go would show.
    Parser p({std::vector<Layout>(40, Layout{1})});
    const Words input = concat({{frame_header(StackFrame, 40, 1)}, counting_words(40, 1),
                                {frame_header(StackFrame, 40, 1)}, counting_words(40, 1)});
    EXPECT_EQ(p.usb(input), ParseResult::Ok);
    EXPECT_EQ(p.counters.groupHits.size(), 40u);
    EXPECT_EQ(p.counters.groupHits.at({0, 0}), 2u);
    EXPECT_EQ(p.counters.groupHits.at({0, 39}), 2u);
    EXPECT_EQ(p.counters.groupSizes.at({0, 39}).sum, 2u);
    EXPECT_EQ(p.counters.eventHits.at(0), 2u);
}

TEST(Counters, NewSizeEntryReportsTheFirstCountAsMinimum)
{
    Parser p(OnePrefix2);
    EXPECT_EQ(p.usb(Event12), ParseResult::Ok);
    // The minimum has to be taken from the first count. An entry that began at 0 and was only
    // lowered would report 0 for good.
    EXPECT_EQ(p.counters.groupSizes.at({0, 0}).min, 2u);
    EXPECT_EQ(p.counters.groupSizes.at({0, 0}).max, 2u);
}

TEST(Counters, CopyAndMoveAreMemberWise)
{
    Parser p(OnePrefix2);
    EXPECT_EQ(p.usb(concat({TimetickFrame, Event12})), ParseResult::Ok);
    ReadoutParserCounters copy = p.counters;
    EXPECT_EQ(copy.eventHits, p.counters.eventHits);
    EXPECT_EQ(copy.systemEventTypes, p.counters.systemEventTypes);
    EXPECT_EQ(copy.bytesProcessed, p.counters.bytesProcessed);
    ReadoutParserCounters moved;
    // Assigns to an object that exists already, so the move assignment is covered and not just the
    // move constructor.
    moved = std::move(copy);
    EXPECT_EQ(moved.groupHits.at({0, 0}), 1u);
    EXPECT_EQ(moved.buffersProcessed, 1u);
}

TEST(BufferTypes, UnknownTypeTouchesNothing)
{
    Parser p(OnePrefix2);
    // A value outside the enumerators. The call returns before any bookkeeping: the number does
    // not move, and not even the result is counted.
    EXPECT_EQ(p.parse(static_cast<ConnectionType>(2), Event12), ParseResult::UnknownBufferType);
    EXPECT_EQ(p.state.lastBufferNumber, 0u);
    EXPECT_EQ(p.counters.buffersProcessed, 0u);
    EXPECT_EQ(p.counters.parseResults, ReadoutParserCounters().parseResults);
    EXPECT_TRUE(p.recorder.delivered.empty());
}

TEST(BufferTypes, DetectedFromTheData)
{
    Parser p(OnePrefix2);
    // Both buffers start with a system event, which looks the same on either link. The detection
    // has to look past it to the first stack frame or packet header.
    const Words usb = concat({TimetickFrame, Event12});
    const Words eth = concat({TimetickFrame, packet(0, 0, Event12)});
    EXPECT_EQ(parse_readout_buffer(p.state, p.recorder.callbacks, p.counters, 1, usb.data(), usb.size()), ParseResult::Ok);
    EXPECT_EQ(parse_readout_buffer(p.state, p.recorder.callbacks, p.counters, 2, eth.data(), eth.size()), ParseResult::Ok);
    EXPECT_EQ(p.counters.ethPacketsProcessed, 1u);
    EXPECT_EQ(p.recorder.delivered.size(), 4u);

    const Words unknown = {0x55555555};
    EXPECT_EQ(parse_readout_buffer(p.state, p.recorder.callbacks, p.counters, 3, unknown.data(), unknown.size()),
              ParseResult::UnknownBufferType);
    // Without words there is nothing to detect a type from, so an empty buffer is unknown here,
    // while it is Ok when the caller names the type. Both rejected calls use number 3 and leave
    // the last number at 2.
    EXPECT_EQ(parse_readout_buffer(p.state, p.recorder.callbacks, p.counters, 3, nullptr, 0),
              ParseResult::UnknownBufferType);
    EXPECT_EQ(p.state.lastBufferNumber, 2u);
}

// ---------------------------------------------------------------------------------------------------------
// Results that only a state changed by hand or the internal steps reach

TEST(InternalResults, BeginEventRejectsOtherFrames)
{
    Parser p(OnePrefix2);
    auto logger = get_logger("readout_parser");
    PendingHits hits;
    // Calls the step that opens an event directly, with a context built by hand, because the parse
    // functions look for a stack frame first and would not hand over a continuation.
    ParseContext ctx{p.state, p.recorder.callbacks, p.counters, *logger, 0, hits};
    EXPECT_EQ(parser_begin_event(ctx, frame_header(StackContinuation, 1, 1)), ParseResult::NotAStackFrame);
    EXPECT_EQ(parser_begin_event(ctx, frame_header(StackFrame, 1, 2)), ParseResult::StackIndexOutOfRange);
    // A rejected header must not leave a half-opened event behind.
    EXPECT_EQ(p.state.eventIndex, -1);
    EXPECT_EQ(parser_begin_event(ctx, frame_header(StackFrame, 1, 1)), ParseResult::Ok);
    EXPECT_EQ(p.state.eventIndex, 0);
    EXPECT_EQ(p.state.curStackFrame.wordsLeft, 1u);
}

TEST(InternalResults, InconsistentStatesEndTheBuffer)
{
    struct Case
    {
        const char *name;
        std::function<void(ReadoutParserState &)> damage;
        ParseResult expected;
    };
    const Case cases[] = {
        {"module index past the modules", [](auto &s) { s.moduleIndex = 5; }, ParseResult::GroupIndexOutOfRange},
        {"suffix of a module without suffix",
            [](auto &s) { s.moduleParseState = ReadoutParserState::ModuleParseState::Suffix; },
            ParseResult::ParseReadoutContentsNotAdvancing},
        {"open block frame in a used-up stack frame",
            [](auto &s) {
                s.curStackFrame.wordsLeft = 0;
                s.curBlockFrame.wordsLeft = 3;
            },
            ParseResult::UnexpectedOpenBlockFrame},
        {"event index outside the structure", [](auto &s) { s.eventIndex = 3; }, ParseResult::StackIndexOutOfRange},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        Parser p({{{1, false, 0}, {1}}});
        // The frame announces two words and the buffer holds just the header, so the event is open
        // with both words still to come. Each case then damages that state before the words
        // arrive.
        ASSERT_EQ(p.usb({frame_header(StackFrame, 2, 1)}), ParseResult::Ok);
        c.damage(p.state);
        EXPECT_EQ(p.usb({1, 2}), c.expected);
        EXPECT_EQ(p.state.eventIndex, -1);
        // The error is found before a word is taken, so both words are unused.
        EXPECT_EQ(p.counters.unusedBytes, 8u);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Runs of events without dynamic parts take a shorter way than the module-by-module walk, which the parser
// keeps while trace logging is on: both ways must leave the same callbacks, event states and counters.

// Trace logging of the parser on, with the output dropped, for as long as it lives.
class ParserTraceOn
{
public:
    // Swapping with an empty list detaches the sinks before the level is lowered, so no trace line
    // gets out in between. The destructor undoes the steps in reverse. The logger is shared and
    // its sink list is not locked, so no other thread may log through it meanwhile.
    ParserTraceOn(): logger_(get_logger("readout_parser")), level_(logger_->level())
    {
        sinks_.swap(logger_->sinks());
        logger_->set_level(spdlog::level::trace);
    }
    ~ParserTraceOn()
    {
        logger_->set_level(level_);
        sinks_.swap(logger_->sinks());
    }

private:
    // Declared before level_, whose initialiser reads the logger.
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum level_;
    std::vector<spdlog::sink_ptr> sinks_;
};

// The parser state as text; module views as offsets into the work buffer.
std::string describe_state(const ReadoutParserState &s)
{
    std::ostringstream os;
    os << s.eventIndex << " " << s.moduleIndex << " " << static_cast<int>(s.moduleParseState) << " "
       << s.curStackFrame.header << "/" << s.curStackFrame.wordsLeft << " " << s.curBlockFrame.header << "/"
       << s.curBlockFrame.wordsLeft << " used=" << s.workBuffer.used << " spans=";
    for (const auto &m: s.moduleSpans)
        os << m.prefixSpan.offset << ":" << m.prefixSpan.size << "," << m.dynamicSpan.offset << ":"
           << m.dynamicSpan.size << "," << m.suffixSpan.offset << ":" << m.suffixSpan.size << " ";
    os << "data=";
    // An offset compares equal between two parsers whose work buffers lie at different addresses.
    // -1 stands for a null view, which must differ from an empty view at offset 0.
    for (const auto &d: s.moduleDataBuffer)
        os << (d.data.data ? d.data.data - s.workBuffer.buffer.data() : -1) << "+" << d.data.size << " ";
    return os.str();
}

std::string describe_counters(const ReadoutParserCounters &c)
{
    std::ostringstream os;
    os << c.internalBufferLoss << " " << c.buffersProcessed << " " << c.bytesProcessed << " " << c.unusedBytes << " "
       << c.ethPacketsProcessed << " " << c.ethPacketLoss << " " << c.parserExceptions << " " << c.emptyStackFrames;
    for (auto n: c.parseResults)
        os << " " << n;
    for (auto n: c.systemEventTypes)
        os << " " << n;
    // Copied into ordered maps so that the text depends on the entries and not on the order in
    // which the counters keep them.
    std::map<int, uint64_t> events(c.eventHits.begin(), c.eventHits.end());
    std::map<GroupKey, uint64_t> groups(c.groupHits.begin(), c.groupHits.end());
    std::map<GroupKey, GroupReadoutSizes> sizes(c.groupSizes.begin(), c.groupSizes.end());
    for (const auto &[e, n]: events)
        os << " e" << e << "=" << n;
    for (const auto &[key, n]: groups)
        os << " g" << key.first << "." << key.second << "=" << n;
    for (const auto &[key, z]: sizes)
        os << " s" << key.first << "." << key.second << "=" << z.min << "/" << z.max << "/" << z.sum;
    return os.str();
}

// Parses the buffers, recording the callbacks, the state each eventData call sees and the state after each
// buffer; the eventData call number `throwAt` throws.
std::vector<std::string> observe_parse(const Stacks &stacks, ConnectionType type, const std::vector<Words> &buffers,
                                       size_t throwAt)
{
    Parser p(stacks);
    std::vector<std::string> seen;
    auto record = p.recorder.callbacks.eventData;
    p.recorder.callbacks.eventData = [&](void *context, int crate, int eventIndex, const ModuleData *modules,
                                         unsigned count) {
        record(context, crate, eventIndex, modules, count);
        // The description is taken inside the callback, because the two ways could agree at the
        // end of a buffer and still show the application different states during an event.
        seen.push_back("event " + describe_state(p.state));
        if (seen.size() == throwAt)
            throw std::runtime_error("callback failed");
    };
    for (const auto &buffer: buffers)
    {
        std::string result;
        try
        {
            result = get_parse_result_name(p.parse(type, buffer));
        }
        catch (const std::runtime_error &e)
        {
            // The message takes the place of the result, and the loop goes on with the next
            // buffer. What the parser does after an exception is compared as well.
            result = e.what();
        }
        seen.push_back(result + " " + describe_state(p.state) + " | " + describe_counters(p.counters));
    }
    for (const auto &d: p.recorder.delivered)
        seen.push_back(::testing::PrintToString(d));
    return seen;
}

TEST(FixedEventRuns, GiveWhatTheModuleWalkGives)
{
    // Stack 1: fixed, with a module without data; stack 2: dynamic; stack 3: one fixed word.
    const Stacks stacks = {{{2}, {}, {1, false, 1}}, {{1, true, 1}}, {{1}}};
    for (uint32_t seed = 0; seed < 24; ++seed)
    {
        std::mt19937 rng(seed);
        Stream stream;
        for (int i = 0; i < 60; ++i)
        {
            if (rng() % 9 == 0)
                stream.append(system_event_frame(0x12, counting_words(rng() % 3, 0x7000)));
            // Stack 2 comes up in about a quarter of the events, stack 3 in another quarter and
            // stack 1 in half. This gives runs of fixed events, interrupted now and then by a
            // dynamic one.
            const unsigned stack = rng() % 4 == 0 ? 2 : (rng() % 3 == 0 ? 3 : 1);
            EventSpec e{stack, static_cast<unsigned>(rng() % 2), {}};
            for (const auto &layout: stacks[stack - 1])
                e.modules.push_back({counting_words(layout.prefix, rng()),
                                     layout.dynamic ? counting_words(rng() % 5, rng()) : Words{},
                                     counting_words(layout.suffix, rng()), layout.dynamic});
            // Now and then an event comes in several stack frames.
            encode_event(stream, e, rng() % 6 == 0 ? Framing{2, 2} : Framing{});
        }

        std::vector<size_t> positions;
        // The cuts may fall anywhere, even inside a system event. The resulting exception is fine
        // here, as both ways have to give the same one.
        for (size_t pos = rng() % 30; pos < stream.words.size(); pos += 1 + rng() % 60)
            positions.push_back(pos);
        Packetizer packetizer;
        const Words packets = packetizer.packetize(stream, [&] { return 1 + rng() % 40; });
        std::vector<Words> ethBuffers;
        // The low 13 bits of the first header word give the number of data words, and 2 headers
        // come on top: a packet of 7 data words moves i by 9. Five packets go into one buffer.
        for (size_t i = 0, n = 0; i < packets.size(); i += 2 + (packets[i] & 0x1FFF), ++n)
        {
            if (n % 5 == 0)
                ethBuffers.emplace_back();
            ethBuffers.back().insert(ethBuffers.back().end(), packets.begin() + i,
                                     packets.begin() + i + 2 + (packets[i] & 0x1FFF));
        }
        // Damage: a lost packet and a stray word in the stream.
        if (seed % 3 == 0 && ethBuffers.size() > 2)
            ethBuffers.erase(ethBuffers.begin() + 1);
        Words damaged = stream.words;
        // The stray word goes into the two USB inputs; the Ethernet buffers come from the
        // undamaged stream.
        if (seed % 4 == 1)
            damaged.insert(damaged.begin() + static_cast<long>(rng() % damaged.size()), 0x12345678);

        // Odd seeds throw at an entry from 10 to 49. With 0 the comparison in observe_parse does
        // not match, because an entry has been added by then.
        const size_t throwAt = seed % 2 ? 10 + rng() % 40 : 0;
        const std::vector<std::pair<ConnectionType, std::vector<Words>>> inputs = {
            {ConnectionType::USB, {damaged}},
            {ConnectionType::USB, cut(damaged, positions)},
            {ConnectionType::ETH, ethBuffers},
        };
        for (const auto &[type, buffers]: inputs)
        {
            SCOPED_TRACE(testing::Message() << "seed " << seed << (type == ConnectionType::USB ? " usb " : " eth ")
                                            << buffers.size() << " buffers");
            // The run without trace has to come first: tracing is on from the next line to the end
            // of the iteration, and then off again for the next input.
            const auto shortened = observe_parse(stacks, type, buffers, throwAt);
            ParserTraceOn trace;
            EXPECT_EQ(observe_parse(stacks, type, buffers, throwAt), shortened);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Properties: cutting and packetising give the same callbacks; damaged data never escapes the input

// A stream of events of three stacks with system events between them, framed with small frames so that
// continuations and joined block frames occur often.
struct RandomStream
{
    std::vector<std::vector<Layout>> stacks = {{{2}, {1, true, 1}}, {{0, true, 0}, {}, {3}}, {{1, false, 2}}};
    Stream stream;
    // Taken just before and after the frame is appended, so a pair is a half-open range of word
    // positions.
    std::vector<size_t> systemEventRanges; // start, end pairs

    RandomStream(uint32_t seed, size_t events, Framing framing, bool systemEvents = true)
    {
        std::mt19937 rng(seed);
        for (size_t i = 0; i < events; ++i)
        {
            if (systemEvents && rng() % 5 == 0)
            {
                systemEventRanges.push_back(stream.words.size());
                // Payloads of 0 to 3 words, so bare headers occur as well.
                stream.append(system_event_frame(0x11, counting_words(rng() % 4, 0x5000), rng() % 8));
                systemEventRanges.push_back(stream.words.size());
            }
            const unsigned stack = 1 + rng() % 3;
            EventSpec e{stack, static_cast<unsigned>(rng() % 8), {}};
            for (const auto &layout: stacks[stack - 1])
            {
                const auto value = static_cast<uint32_t>(rng());
                // Distinct offsets keep the three parts of a module apart: a dynamic part has at
                // most 39 words, so it does not reach the values of the suffix, and a word that
                // lands in the wrong part is seen.
                e.modules.push_back({counting_words(layout.prefix, value),
                                     layout.dynamic ? counting_words(rng() % 40, value + 100) : Words{},
                                     counting_words(layout.suffix, value + 200), layout.dynamic});
            }
            encode_event(stream, e, framing);
        }
    }

    // A position at the start or the end of a system event is not inside it: a cut there leaves
    // the frame whole.
    bool insideSystemEvent(size_t position) const
    {
        for (size_t i = 0; i < systemEventRanges.size(); i += 2)
            if (position > systemEventRanges[i] && position < systemEventRanges[i + 1])
                return true;
        return false;
    }
};

// Parses the pieces with a fresh parser. They are undamaged, so beside the callbacks it checks
// that each piece gives Ok, that no byte is unused and that no event is left open at the end.
std::vector<Delivered> parse_pieces(const RandomStream &s, ConnectionType type, const std::vector<Words> &pieces)
{
    Parser p(s.stacks);
    for (const auto &piece: pieces)
        EXPECT_EQ(p.parse(type, piece), ParseResult::Ok);
    EXPECT_EQ(p.counters.unusedBytes, 0u);
    EXPECT_EQ(p.state.eventIndex, -1);
    return p.recorder.delivered;
}

TEST(Properties, UsbStreamCutAtEveryWordGivesTheSameCallbacks)
{
    const RandomStream s(1, 30, {7, 5});
    const auto reference = parse_pieces(s, ConnectionType::USB, {s.stream.words});
    // More callbacks than the 30 events, so the stream does contain system events; without them
    // the test would cover less than it seems to.
    ASSERT_GT(reference.size(), 30u);

    // System event frames are never cut: the readout hands them over whole.
    for (size_t position = 0; position <= s.stream.words.size(); ++position)
    {
        if (s.insideSystemEvent(position))
            continue;
        SCOPED_TRACE(position);
        ASSERT_EQ(parse_pieces(s, ConnectionType::USB, cut(s.stream.words, {position})), reference);
    }
}

TEST(Properties, UsbStreamCutIntoRandomPiecesGivesTheSameCallbacks)
{
    for (uint32_t seed = 0; seed < 20; ++seed)
    {
        // The frame sizes change with the seed, 3 to 11 words for stack frames and 2 to 5 for
        // block frames, so cuts meet frames of many shapes.
        const RandomStream s(100 + seed, 40, {3 + seed % 9, 2 + seed % 4});
        const auto reference = parse_pieces(s, ConnectionType::USB, {s.stream.words});
        std::mt19937 rng(seed);
        std::vector<size_t> positions;
        // Pieces of 1 to 12 words, longer where a position inside a system event is left out. An
        // event can thus be spread over many buffers.
        for (size_t pos = rng() % 8; pos < s.stream.words.size(); pos += 1 + rng() % 12)
            if (!s.insideSystemEvent(pos))
                positions.push_back(pos);
        SCOPED_TRACE(seed);
        EXPECT_EQ(parse_pieces(s, ConnectionType::USB, cut(s.stream.words, positions)), reference);
    }
}

// Packets of random sizes, grouped into buffers of random packet counts; system events sit between packets.
TEST(Properties, EthStreamPacketisedAtRandomGivesTheSameCallbacks)
{
    for (uint32_t seed = 0; seed < 30; ++seed)
    {
        const RandomStream s(200 + seed, 40, {4 + seed % 20, 3 + seed % 7});
        // The reference comes from the same words over USB, so the test also shows that both links
        // give the same callbacks.
        const auto reference = parse_pieces(s, ConnectionType::USB, {s.stream.words});
        std::mt19937 rng(seed);

        // Packetise the event words between system events; system events go between packets as they are.
        Packetizer packetizer(static_cast<uint16_t>(4000 + seed));
        const auto maxSize = 1 + seed % 50;
        std::vector<Words> units;
        size_t from = 0;
        // Turns the words from `from` up to `to` into packets and adds each packet as one unit
        // that must not be split. The caller moves `from` past the system event afterwards, or its
        // words would be sent twice.
        auto flush_events = [&](size_t to) {
            Stream part;
            part.words.assign(s.stream.words.begin() + from, s.stream.words.begin() + to);
            for (size_t start: s.stream.frameStarts)
                if (start >= from && start < to)
                    part.frameStarts.push_back(start - from);
            const Words packets = packetizer.packetize(part, [&] { return 1 + rng() % maxSize; });
            for (size_t i = 0; i < packets.size(); i += 2 + (packets[i] & 0x1FFF))
                units.emplace_back(packets.begin() + i, packets.begin() + i + 2 + (packets[i] & 0x1FFF));
        };
        for (size_t i = 0; i < s.systemEventRanges.size(); i += 2)
        {
            flush_events(s.systemEventRanges[i]);
            // A system event is a unit of its own and goes between packets without packet headers.
            units.emplace_back(s.stream.words.begin() + s.systemEventRanges[i],
                               s.stream.words.begin() + s.systemEventRanges[i + 1]);
            from = s.systemEventRanges[i + 1];
        }
        flush_events(s.stream.words.size());

        std::vector<Words> buffers(1);
        for (const auto &unit: units)
        {
            buffers.back().insert(buffers.back().end(), unit.begin(), unit.end());
            // Ends the buffer after about every fourth unit. When this happens after the last one,
            // an empty buffer follows, which has to give Ok too.
            if (rng() % 4 == 0)
                buffers.emplace_back();
        }
        SCOPED_TRACE(seed);
        EXPECT_EQ(parse_pieces(s, ConnectionType::ETH, buffers), reference);
    }
}

// Every module view handed out lies inside the used part of the work buffer.
void check_views_inside_work_buffer(Parser &p)
{
    // Replaces the recording callback, as damaged data has no expected result to compare with. The
    // lambda keeps a reference to the parser, which must therefore stay where it is. A failed
    // ASSERT leaves just the callback.
    p.recorder.callbacks.eventData = [&p](void *, int, int eventIndex, const ModuleData *modules, unsigned count) {
        ASSERT_LT(static_cast<size_t>(eventIndex), p.state.readoutStructure.size());
        ASSERT_EQ(count, p.state.readoutStructure[eventIndex].size());
        // Read anew in each call, because the work buffer may have moved when it grew.
        const uint32_t *begin = p.state.workBuffer.buffer.data();
        const uint32_t *end = begin + p.state.workBuffer.used;
        for (unsigned i = 0; i < count; ++i)
        {
            const auto &m = modules[i];
            ASSERT_EQ(m.data.size, m.prefixSize + m.dynamicSize + m.suffixSize);
            // A view without words may be null, which is not inside the buffer.
            if (m.data.size != 0)
            {
                ASSERT_TRUE(m.data.data >= begin && m.data.data + m.data.size <= end);
            }
        }
    };
}

TEST(Properties, RandomCorruptionStaysInsideTheInput)
{
    const RandomStream s(7, 200, {9, 6}, false);
    Packetizer packetizer;
    const Words eth = packetizer.packetize(s.stream, 37);

    for (uint32_t seed = 0; seed < 400; ++seed)
    {
        std::mt19937 rng(seed);
        // Even seeds damage the USB stream, odd ones the packets, so both links get 200 rounds.
        const bool useEth = seed % 2;
        Words damaged = useEth ? eth : s.stream.words;
        for (unsigned i = 0, n = 1 + rng() % 8; i < n; ++i)
        {
            auto &w = damaged[rng() % damaged.size()];
            // One time in three the word is replaced, otherwise a single bit is flipped. A flipped
            // bit leaves a header plausible with a wrong length, type or flag, which gets deeper
            // into the parser than a random word.
            w = rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : w ^ (1u << (rng() % 32));
        }
        // Drops up to 49 words, so that the input can end in the middle of a frame or packet.
        damaged.resize(damaged.size() - rng() % 50);

        Parser p(s.stacks);
        check_views_inside_work_buffer(p);
        SCOPED_TRACE(seed);
        // Cut into three buffers, each exactly as large as its words, so that reading past one is seen.
        const size_t a = rng() % damaged.size();
        // a is below the size, so the divisor is at least 1, and b lies between a and the size:
        // the positions are in the order that cut() needs.
        const size_t b = a + rng() % (damaged.size() - a);
        for (const auto &piece: cut(damaged, {a, b}))
        {
            try
            {
                // Errors of the data may end a call with a std::runtime_error, and the next piece
                // is then parsed in the state left behind. An exception of any other type fails
                // the test.
                p.parse(useEth ? ConnectionType::ETH : ConnectionType::USB, piece);
            }
            catch (const std::runtime_error &)
            {
            }
        }
        // Nothing delivered outside a callback, everything else counted or handed out.
        EXPECT_LE(p.counters.unusedBytes, damaged.size() * 4 * 2);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Allocations

TEST(Allocations, NoneOnceTheCountersKnowEveryEvent)
{
    const RandomStream s(3, 300, {20, 8}, false);
    Packetizer packetizer;
    const Words eth = packetizer.packetize(s.stream, 366);
    Parser usbParser(s.stacks);
    Parser ethParser(s.stacks);
    std::vector<Delivered> sink;
    // The recorder copies every event and would allocate itself. These callbacks do nothing, so
    // what is counted comes from the parser.
    usbParser.recorder.callbacks.eventData = [](void *, int, int, const ModuleData *, unsigned) {};
    ethParser.recorder.callbacks.eventData = usbParser.recorder.callbacks.eventData;
    usbParser.recorder.callbacks.systemEvent = [](void *, int, const uint32_t *, uint32_t) {};
    ethParser.recorder.callbacks.systemEvent = usbParser.recorder.callbacks.systemEvent;

    // The first round creates the hit and size entries of every event and module.
    ASSERT_EQ(usbParser.usb(s.stream.words), ParseResult::Ok);
    ASSERT_EQ(ethParser.eth(eth), ParseResult::Ok);

    // The counter sees allocations of this thread. The pointer is volatile so that the optimiser cannot
    // elide the allocation.
    g_allocations = 0;
    g_countAllocations = true;
    // Proves that the counter works: exactly one allocation is seen. Without this check, a count
    // of 0 below could also mean that the replaced operator new was not in use.
    int *volatile probe = new int(1);
    delete probe;
    g_countAllocations = false;
    ASSERT_EQ(g_allocations, 1u);

    g_allocations = 0;
    g_countAllocations = true;
    // No checks inside the loop, because the test macros may allocate. The counting is switched
    // off again before the results are compared.
    for (int round = 0; round < 3; ++round)
    {
        usbParser.usb(s.stream.words);
        ethParser.eth(eth);
    }
    g_countAllocations = false;

    EXPECT_EQ(g_allocations, 0u);
    // One round to warm up and three measured ones, which shows that the measured calls did parse
    // their buffers.
    EXPECT_EQ(usbParser.counters.buffersProcessed, 4u);
    EXPECT_EQ(ethParser.counters.buffersProcessed, 4u);
    // Both parsers saw the same events, so the hits have to agree across the two links.
    EXPECT_EQ(usbParser.counters.eventHits, ethParser.counters.eventHits);
}

} // namespace
