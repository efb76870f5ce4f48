// The readout parser: its callbacks, counters and working state, and the calls that fill them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/module_data.h"
#include "tarvolk/vexl/stack_commands.h"

namespace tarvolk::vexl::readout_parser
{

// The parser's output. Both members must be set before the parser sees data: it calls them unchecked.
// A callback must not change the parser state that is parsing (it may read it). What a callback throws,
// and the std::bad_function_call of an empty member, leaves the parse call unchanged on USB and
// Ethernet buffers alike, and so ends the parser thread of a readout or a replay.
struct TARVOLK_VEXL_EXPORT ReadoutParserCallbacks
{
    // Once per completed event; eventIndex is the readout stack number - 1, moduleCount the number of
    // modules (command groups) of that stack.
    std::function<void(void *userContext, int crateIndex, int eventIndex, const ModuleData *moduleDataList,
                       unsigned moduleCount)>
        eventData;
    // Once per system event frame; header points to the header word followed by its payload, size counts
    // the words of the frame including the header.
    std::function<void(void *userContext, int crateIndex, const uint32_t *header, uint32_t size)> systemEvent;

    ReadoutParserCallbacks();
    ReadoutParserCallbacks(const ReadoutParserCallbacks &other);
    ReadoutParserCallbacks(ReadoutParserCallbacks &&other) noexcept;
    ReadoutParserCallbacks &operator=(const ReadoutParserCallbacks &other);
    ReadoutParserCallbacks &operator=(ReadoutParserCallbacks &&other) noexcept;
    ~ReadoutParserCallbacks();
};

// The result of every parse call.
enum class ParseResult : uint32_t
{
    Ok,
    NoHeaderPresent,
    NoStackFrameFound,
    NotAStackFrame,
    NotABlockFrame,
    NotAStackContinuation,
    StackIndexChanged,
    StackIndexOutOfRange,
    GroupIndexOutOfRange,
    EmptyStackFrame, // never returned
    UnexpectedOpenBlockFrame,
    UnexpectedNonEmptyStackFrame,
    ParseReadoutContentsNotAdvancing,
    ParseEthBufferNotAdvancing,
    ParseEthPacketNotAdvancing,
    UnexpectedEndOfBuffer, // never returned
    UnhandledException,
    UnknownBufferType,
};

constexpr size_t ParseResultCount = static_cast<size_t>(ParseResult::UnknownBufferType) + 1;

// The name of the result, e.g. "NoStackFrameFound"; "UnknownParseResult" for values outside the enumeration.
TARVOLK_VEXL_EXPORT const char *get_parse_result_name(const ParseResult &result);

// Word counts of one module over the events in which it produced data.
struct GroupReadoutSizes
{
    uint64_t min = std::numeric_limits<uint64_t>::max();
    uint64_t max = 0;
    uint64_t sum = 0;
};

// (eventIndex, moduleIndex)
using GroupKey = std::pair<int, int>;

struct GroupKeyHash
{
    size_t operator()(const GroupKey &key) const noexcept
    {
        return std::hash<int>()(key.first) ^ std::hash<int>()(key.second);
    }
};

constexpr size_t SystemEventTypeCount = 128;

// The parser's statistics. eventHits, groupHits and groupSizes are brought up to date when a parse call
// returns (or throws); callbacks running during the call see them as of the previous call.
struct TARVOLK_VEXL_EXPORT ReadoutParserCounters
{
    uint32_t internalBufferLoss = 0;  // buffer numbers skipped between consecutive buffers (stops at its maximum)
    uint32_t buffersProcessed = 0;    // buffers parsed to their end
    uint64_t bytesProcessed = 0;      // bytes of those buffers
    uint64_t unusedBytes = 0;         // bytes skipped or dropped without reaching a callback
    uint32_t ethPacketsProcessed = 0; // packets handed to the packet parser, with or without error
    uint32_t ethPacketLoss = 0;       // packets missing according to the packet numbers
    std::array<uint32_t, SystemEventTypeCount> systemEventTypes = {}; // by subtype
    std::array<uint32_t, ParseResultCount> parseResults = {};         // by ParseResult
    uint32_t parserExceptions = 0;
    uint32_t emptyStackFrames = 0; // stack and continuation frames of length 0
    std::unordered_map<int, uint64_t> eventHits;                        // by eventIndex
    std::unordered_map<GroupKey, uint64_t, GroupKeyHash> groupHits;     // events in which a module had data
    std::unordered_map<GroupKey, GroupReadoutSizes, GroupKeyHash> groupSizes;

    ReadoutParserCounters();
    ReadoutParserCounters(const ReadoutParserCounters &other);
    ReadoutParserCounters(ReadoutParserCounters &&other) noexcept;
    ReadoutParserCounters &operator=(const ReadoutParserCounters &other);
    ReadoutParserCounters &operator=(ReadoutParserCounters &&other) noexcept;
    ~ReadoutParserCounters();
};

// The layout of one module's data, derived from its command group by build_readout_structure().
struct ModuleReadoutStructure
{
    uint8_t prefixLen = 0; // words before the dynamic part (all words when there is none)
    uint8_t suffixLen = 0; // words after the dynamic part
    bool hasDynamic = false;
    StackCommandBuilder::Group group;
    // The dynamic part is a 2eSST block read of a module whose meta data "vme_module_vendor" is
    // "tarvolk": two trailing filler words are removed from it.
    bool strip2eSSTFillers = false;
};

// Per event index (readout stack number - 1), per module (command group).
using ReadoutStructure = std::vector<std::vector<ModuleReadoutStructure>>;

// A range of words in the parser's work buffer.
struct Span
{
    uint32_t offset = 0;
    uint32_t size = 0;
};

struct ModuleReadoutSpans
{
    Span prefixSpan;
    Span dynamicSpan;
    Span suffixSpan;
};

// Thrown by FrameParseState::consumeWord on a frame without words left.
struct TARVOLK_VEXL_EXPORT end_of_frame: public std::exception
{
    const char *what() const noexcept override;
};

// A frame being read: its header word and the number of its words not yet consumed.
struct FrameParseState
{
    uint32_t header = 0;
    uint16_t wordsLeft = 0;

    void consumeWord()
    {
        if (wordsLeft == 0)
            throw end_of_frame();
        --wordsLeft;
    }
};

// The largest event the parser assembles, in words: 16 Mi words (64 MiB), a size no event of a real readout
// reaches. An event whose frames would take it past this size is dropped, so that an event that never ends
// (damaged or hostile data) cannot take all memory.
constexpr size_t MaxEventWords = size_t(16) << 20;

// Collects the module words of the event being assembled.
struct WorkBuffer
{
    std::vector<uint32_t> buffer;
    uint64_t used = 0;

    size_t free() const { return buffer.size() - used; }
};

// A warning the parser gives at most once a second: when it was last given and how many were held back since.
struct RateLimitedWarning
{
    std::chrono::steady_clock::time_point lastGiven = {}; // the clock's epoch: never given
    uint64_t heldBack = 0;
};

// The parser's working state, carried from one buffer to the next.
struct TARVOLK_VEXL_EXPORT ReadoutParserState
{
    enum class ModuleParseState : uint32_t
    {
        Prefix,
        Dynamic,
        Suffix,
    };

    uint32_t lastBufferNumber = 0;
    WorkBuffer workBuffer;
    std::vector<ModuleReadoutSpans> moduleSpans; // one per module of the largest event
    std::vector<ModuleData> moduleDataBuffer;    // same length; the list handed to eventData
    ReadoutStructure readoutStructure;

    // The event state: which event, module and module part is being filled, and the open frames.
    int eventIndex = -1;
    int moduleIndex = -1;
    ModuleParseState moduleParseState = ModuleParseState::Prefix;
    FrameParseState curStackFrame; // stack frame (0xF3) or continuation frame (0xF9)
    FrameParseState curBlockFrame; // block read frame (0xF5) inside the dynamic part
    // The open event grew past MaxEventWords: its frames are skipped up to the next frame of another event.
    bool droppingEvent = false;
    // Words of the open event that are not in the work buffer (frame headers, stripped filler words), so that
    // a dropped event counts all its bytes as unused.
    uint64_t eventFramingWords = 0;

    int lastPacketNumber = -1; // -1 before the first Ethernet packet
    std::exception_ptr eptr;   // the exception that ended the parser thread
    void *userContext = nullptr;

    RateLimitedWarning restartWarning;      // buffer numbers that start over
    RateLimitedWarning droppedEventWarning; // events past MaxEventWords

    ReadoutParserState();
    ReadoutParserState(const ReadoutParserState &other);
    ReadoutParserState(ReadoutParserState &&other) noexcept;
    ReadoutParserState &operator=(const ReadoutParserState &other);
    ReadoutParserState &operator=(ReadoutParserState &&other) noexcept;
    ~ReadoutParserState();
};

// Resets the event state (eventIndex, moduleIndex, moduleParseState, curStackFrame, curBlockFrame and what
// tells of a dropped event); an open event is dropped. Buffer and packet numbers, the work buffer and the
// spans keep their values.
TARVOLK_VEXL_EXPORT void parser_clear_event_state(ReadoutParserState &state);

// The module layouts of the given readout stacks (one builder per stack, stack 1 first; one command group
// per module). Throws std::runtime_error for a group with more than one dynamic part, with a dynamic part
// after its suffix words, or with more than 255 words before or after its dynamic part.
TARVOLK_VEXL_EXPORT ReadoutStructure build_readout_structure(const std::vector<StackCommandBuilder> &readoutStacks);

// A fresh parser state for the given readout stacks; exceptions of build_readout_structure() pass through.
TARVOLK_VEXL_EXPORT ReadoutParserState make_readout_parser(const std::vector<StackCommandBuilder> &readoutStacks,
                                                           void *userContext);

// Parses one readout buffer of the given layout, calling the callbacks for every completed event and every
// system event frame. The event state carries over to the next buffer. A buffer type other than USB or ETH
// gives UnknownBufferType without touching state or counters. Frames or packets that do not fit into the
// buffer throw std::runtime_error after the counters are updated. In an Ethernet buffer an error of one
// packet's data, returned or thrown (end_of_buffer, end_of_frame), skips only that packet: it is counted
// (a thrown one in parserExceptions, the buffer's result then UnhandledException unless an earlier error
// came first) and the parse goes on with the next packet. An exception of a callback is the application's,
// never an error of the data: on either buffer type it leaves the call unchanged in type, counted once in
// parserExceptions, the open event dropped and the words not yet parsed counted as unused (over Ethernet
// from the start of the packet in which it was thrown, which counts as processed).
// A buffer number ahead of the previous one by less than 2^31 (modulo 2^32) counts the numbers it skips as
// lost; any other number that does not follow is taken for a restart of the numbering (a warning, nothing
// lost); either drops the open event. An event whose frames would take it past MaxEventWords is dropped with
// a warning and all its bytes are counted as unused.
TARVOLK_VEXL_EXPORT ParseResult parse_readout_buffer(ConnectionType bufferType, ReadoutParserState &state,
                                                     ReadoutParserCallbacks &callbacks,
                                                     ReadoutParserCounters &counters, uint32_t bufferNumber,
                                                     const uint32_t *buffer, size_t bufferWords);

// As above, with the layout detected from the data (UnknownBufferType when it cannot be decided).
TARVOLK_VEXL_EXPORT ParseResult parse_readout_buffer(ReadoutParserState &state, ReadoutParserCallbacks &callbacks,
                                                     ReadoutParserCounters &counters, uint32_t bufferNumber,
                                                     const uint32_t *buffer, size_t bufferWords);

TARVOLK_VEXL_EXPORT ParseResult parse_readout_buffer_usb(ReadoutParserState &state,
                                                         ReadoutParserCallbacks &callbacks,
                                                         ReadoutParserCounters &counters, uint32_t bufferNumber,
                                                         const uint32_t *buffer, size_t bufferWords);

TARVOLK_VEXL_EXPORT ParseResult parse_readout_buffer_eth(ReadoutParserState &state,
                                                         ReadoutParserCallbacks &callbacks,
                                                         ReadoutParserCounters &counters, uint32_t bufferNumber,
                                                         const uint32_t *buffer, size_t bufferWords);

} // namespace tarvolk::vexl::readout_parser
