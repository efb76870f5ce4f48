// Names of the parse results and the special members of the parser's callbacks, counters and state.
#include "tarvolk/vexl/readout_parser.h"

namespace tarvolk::vexl::readout_parser
{

namespace
{
// Turns parse results into text, defines the special members of the parser's data types and resets
// the open event in the parser state. The names are looked up by the numeric value of the result,
// so their order has to follow the enum. A missing entry would still compile and leave a null
// pointer at the end of the table.
constexpr std::array<const char *, ParseResultCount> ParseResultNames = {
    "Ok",
    "NoHeaderPresent",
    "NoStackFrameFound",
    "NotAStackFrame",
    "NotABlockFrame",
    "NotAStackContinuation",
    "StackIndexChanged",
    "StackIndexOutOfRange",
    "GroupIndexOutOfRange",
    "EmptyStackFrame",
    "UnexpectedOpenBlockFrame",
    "UnexpectedNonEmptyStackFrame",
    "ParseReadoutContentsNotAdvancing",
    "ParseEthBufferNotAdvancing",
    "ParseEthPacketNotAdvancing",
    "UnexpectedEndOfBuffer",
    "UnhandledException",
    "UnknownBufferType",
};
} // namespace

// A value beyond the table gets a fallback name instead of an out-of-range read. The returned text
// is a string literal, so the caller never frees it.
const char *get_parse_result_name(const ParseResult &result)
{
    const auto index = static_cast<size_t>(result);
    return index < ParseResultNames.size() ? ParseResultNames[index] : "UnknownParseResult";
}

const char *end_of_frame::what() const noexcept { return "end_of_frame"; }

ReadoutParserCallbacks::ReadoutParserCallbacks() = default;
ReadoutParserCallbacks::ReadoutParserCallbacks(const ReadoutParserCallbacks &other) = default;
// Being noexcept lets a std::vector move its elements when it grows instead of copying them.
ReadoutParserCallbacks::ReadoutParserCallbacks(ReadoutParserCallbacks &&other) noexcept = default;
ReadoutParserCallbacks &ReadoutParserCallbacks::operator=(const ReadoutParserCallbacks &other) = default;
ReadoutParserCallbacks &ReadoutParserCallbacks::operator=(ReadoutParserCallbacks &&other) noexcept = default;
ReadoutParserCallbacks::~ReadoutParserCallbacks() = default;

ReadoutParserCounters::ReadoutParserCounters() = default;
ReadoutParserCounters::ReadoutParserCounters(const ReadoutParserCounters &other) = default;
ReadoutParserCounters::ReadoutParserCounters(ReadoutParserCounters &&other) noexcept = default;
ReadoutParserCounters &ReadoutParserCounters::operator=(const ReadoutParserCounters &other) = default;
ReadoutParserCounters &ReadoutParserCounters::operator=(ReadoutParserCounters &&other) noexcept = default;
ReadoutParserCounters::~ReadoutParserCounters() = default;

ReadoutParserState::ReadoutParserState() = default;
// Copies member by member: the copy's moduleDataBuffer still points into the source's work buffer
// until deliver_event fills it again.
ReadoutParserState::ReadoutParserState(const ReadoutParserState &other) = default;
ReadoutParserState::ReadoutParserState(ReadoutParserState &&other) noexcept = default;
ReadoutParserState &ReadoutParserState::operator=(const ReadoutParserState &other) = default;
ReadoutParserState &ReadoutParserState::operator=(ReadoutParserState &&other) noexcept = default;
ReadoutParserState::~ReadoutParserState() = default;

// Closes the event but keeps the work buffer, the spans and the ModuleData list, which a run of
// fixed events reuses. The last buffer and packet numbers stay too, as the loss checks need them.
// Callers that still need the event index save it first, as deliver_event does.
void parser_clear_event_state(ReadoutParserState &state)
{
    // A negative index means no event is open; the walk then looks for a stack frame header.
    state.eventIndex = -1;
    state.moduleIndex = -1;
    state.moduleParseState = ReadoutParserState::ModuleParseState::Prefix;
    // Zero words left makes the next pass read a frame header.
    state.curStackFrame = {};
    state.curBlockFrame = {};
    state.droppingEvent = false;
    state.eventFramingWords = 0;
}

} // namespace tarvolk::vexl::readout_parser
