// Tests of the stream client's processing: the system event scan, crate configurations, magics and parsing.
#include "stream_client.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace tarvolk::vexl::stream_client
{
namespace
{

using test::LogCapture;
using Words = std::vector<uint32_t>;

// Subtypes of the system event frames built here; system_header puts them at bit 13 of the header.
constexpr uint8_t BeginRun = 0x02;
constexpr uint8_t EndRun = 0x03;
constexpr uint8_t Timetick = 0x11;
constexpr uint8_t CrateConfigEvent = 0x14;

// The length fills the low 13 bits unmasked, so anything above 8191 would spill into the subtype.
// An EndRun without payload gives 0xFA006000; a configuration frame of 3 words gives 0xFA028003,
// or 0xFA828003 when bit 23 says that more follows.
uint32_t system_header(uint8_t subtype, size_t len, bool more = false)
{
    return 0xFA000000u | (more ? 1u << 23 : 0u) | (uint32_t{subtype} << 13) | static_cast<uint32_t>(len);
}

void append(Words &to, const Words &words) { to.insert(to.end(), words.begin(), words.end()); }

// Builds a single frame and does not split, so the payload must be at most 8191 words;
// config_frames does the splitting for longer texts.
Words system_event(uint8_t subtype, const Words &payload, bool more = false)
{
    Words frame{system_header(subtype, payload.size(), more)};
    append(frame, payload);
    return frame;
}

// The text padded with blanks to whole words, as the listfile writer stores it.
Words text_words(std::string text)
{
    // Rounds up to a multiple of four: 5 characters become 8, while 8 stay 8.
    text.resize((text.size() + 3) / 4 * 4, ' ');
    Words words(text.size() / 4);
    // Copies bytes rather than composing values, so the characters keep their order in memory on
    // any host.
    std::memcpy(words.data(), text.data(), text.size());
    return words;
}

// The configuration as crate configuration frames of at most partWords payload words each.
Words config_frames(const std::string &yaml, size_t partWords)
{
    const Words text = text_words(yaml);
    Words frames;
    // Seven words of text with partWords 3 give frames of 3, 3 and 1 words. An empty text gives no
    // frame, and partWords must not be 0 or the loop would not advance.
    for (size_t at = 0; at < text.size(); at += partWords)
    {
        const size_t n = std::min(partWords, text.size() - at);
        // The continue flag is set on the frames before the last one; the frame without it tells
        // the reader that the text is complete.
        append(frames, system_event(CrateConfigEvent, Words(text.begin() + at, text.begin() + at + n),
                                    at + n < text.size()));
    }
    return frames;
}

// The text must hold at least 8 characters; they are copied without a terminator and make up two
// words.
Words magic(const char *text)
{
    Words words(2);
    std::memcpy(words.data(), text, 8);
    return words;
}

// A crate whose one readout stack reads one word from each of its modules.
CrateConfig crate(int modules, ConnectionType type = ConnectionType::USB)
{
    CrateConfig config;
    config.connectionType = type;
    StackCommandBuilder stack("event0");
    // Modules get addresses 0x1000, 0x2000 and so on, with one group each, so the number of groups
    // is the moduleCount expected in the log.
    for (int m = 0; m < modules; ++m)
        stack.beginGroup("module" + std::to_string(m)).addVMERead(0x1000u * (m + 1), 0x09, VMEDataWidth::D32);
    config.stacks.push_back(stack);
    config.triggers.push_back(0);
    return config;
}

// A stack result frame with one word per module: usb_event(2) gives 0xF3010002, 0xA0000000,
// 0xA0000001. The default stack number 1 belongs to the first stack of the configuration, which
// the log reports as triggerEventIndex 0.
Words usb_event(int modules, uint8_t stack = 1)
{
    Words frame{0xF3000000u | (uint32_t{stack} << 16) | static_cast<uint32_t>(modules)};
    for (int m = 0; m < modules; ++m)
        frame.push_back(0xA0000000u + m);
    return frame;
}

class Processing: public ::testing::Test
{
  protected:
    // Processes the words as a caller does, again and again while something is handled; returns the words
    // handled in all, or -1.
    int64_t process(const Words &words, uint32_t bufferNumber = 1)
    {
        WordView view(words.data(), words.size());
        int64_t handled = 0;
        while (!view.empty())
        {
            const int64_t r = process_vexl_data(ctx, bufferNumber, view);
            if (r < 0)
                return r;
            // Zero means that the rest is an incomplete unit. The same view would give zero again,
            // so the loop has to end here.
            if (r == 0)
                break;
            handled += r;
            view.remove_prefix(static_cast<size_t>(r));
        }
        return handled;
    }

    // Declared before the context, so it is constructed first and outlives it.
    LogCapture log{{""}, spdlog::level::info};
    // Carries the parser, the read buffer and the sequence number from one call to the next; gtest
    // builds a fresh fixture for each test.
    ClientContext ctx;
};

TEST_F(Processing, ConfigurationSplitOverContinuedFramesBuildsTheParser)
{
    const CrateConfig config = crate(2);
    Words data = config_frames(to_yaml(config), 3);
    // A frame here takes at most 4 words with its header, so more than 8 words prove that the text
    // really spans three frames or more.
    ASSERT_GT(data.size(), 8u);
    append(data, usb_event(2));

    EXPECT_EQ(process(data), static_cast<int64_t>(data.size()));
    ASSERT_TRUE(ctx.parser.crateConfig);
    EXPECT_EQ(*ctx.parser.crateConfig, config);
    ASSERT_TRUE(ctx.parser.parserState);
    // The collected text must be gone once it is parsed, or the next configuration would be
    // appended to it.
    EXPECT_EQ(ctx.parser.crateConfigText.used(), 0u);
    EXPECT_EQ(log.count("Received new CrateConfig and created readout_parser:"), 1u);
    EXPECT_EQ(log.count("Event data callback: crateIndex=0, triggerEventIndex=0, moduleCount=2"), 1u);
    // The single D32 read of a module is one word of fixed size, which counts as prefix and leaves
    // the dynamic part and the suffix empty.
    EXPECT_EQ(log.count("  Module 1: prefixSize=1, dynamicSize=0, suffixSize=0, hasDynamic=false"), 1u);
}

TEST_F(Processing, ASecondConfigurationReplacesTheFirst)
{
    // Different part sizes make the two texts break at different places; the second must start
    // from an empty text to parse.
    Words data = config_frames(to_yaml(crate(1)), 5);
    append(data, config_frames(to_yaml(crate(3)), 7));
    EXPECT_EQ(process(data), static_cast<int64_t>(data.size()));
    ASSERT_TRUE(ctx.parser.crateConfig);
    EXPECT_EQ(*ctx.parser.crateConfig, crate(3));
}

TEST_F(Processing, ABadConfigurationKeepsTheEarlierOne)
{
    Words data = config_frames(to_yaml(crate(1)), 64);
    append(data, config_frames("stacks: [unclosed", 64));
    // A configuration that does not parse is still consumed in full and is no error for the
    // stream, unlike one past the size bound.
    EXPECT_EQ(process(data), static_cast<int64_t>(data.size()));
    ASSERT_TRUE(ctx.parser.crateConfig);
    EXPECT_EQ(*ctx.parser.crateConfig, crate(1));
    EXPECT_EQ(log.count("Failed to parse CrateConfig YAML:", spdlog::level::err), 1u);
    EXPECT_EQ(log.count("YAML Data:\nstacks: [unclosed", spdlog::level::err), 1u);
}

TEST_F(Processing, AConfigurationPastItsBoundIsAnError)
{
    // Blanks only, with the continue flag on each frame: the text never completes, so the error
    // can come from the size bound alone and not from parsing.
    const Words part = system_event(CrateConfigEvent, Words(8191, 0x20202020u), true);
    Words data;
    // A frame carries 32764 bytes of text. The loop stops once the frames added so far exceed the
    // bound together, so the last one is the one that crosses it.
    for (size_t bytes = 0; bytes <= MaxCrateConfigTextBytes; bytes += 8191 * 4)
        append(data, part);
    EXPECT_EQ(process(data), -1);
    EXPECT_FALSE(ctx.parser.crateConfig);
}

TEST(StreamClientLogExcerpt, ControlCharactersAreEscapedAndLongTextsCut)
{
    // Pairs of input and expected output. The string with the NUL is given its length of 12, as
    // the literal would otherwise end at that byte. Bytes from 0x80 on are escaped one by one,
    // even when they form valid UTF-8, and a backslash is doubled so that escapes stay
    // unambiguous.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text: 1-2 [ok]", "plain text: 1-2 [ok]"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"\x1b]0;title\x07\x1b[2J\x1b[31mred", "\\x1b]0;title\\x07\\x1b[2J\\x1b[31mred"},
        {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\tdel\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\xc2\x9b C1 and \xc2\xb5s", "\\xc2\\x9b C1 and \\xc2\\xb5s"},
        {"", ""},
    };
    for (const auto &[text, shown] : cases)
        EXPECT_EQ(log_excerpt(text), shown);
    // A text of exactly the limit is neither cut nor given a note.
    EXPECT_EQ(log_excerpt(std::string(MaxLoggedTextBytes, 'y')), std::string(MaxLoggedTextBytes, 'y'));
    EXPECT_EQ(log_excerpt(std::string(5000, 'y')), std::string(4096, 'y') + " [first 4096 of 5000 bytes]");
    // The limit counts bytes of the input, not of the escaped output: two line breaks are taken
    // and appear as four characters.
    EXPECT_EQ(log_excerpt("\n\n\n", 2), "\\n\\n [first 2 of 3 bytes]");
}

// True when the text holds a byte below 0x20 or 0x7f, other than the line breaks listed.
bool has_control_bytes(const std::string &text, size_t allowedLineBreaks = 0)
{
    size_t breaks = 0;
    for (const char c : text)
    {
        // Where char is signed, a byte such as 0xc2 would be negative and pass for a control
        // character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        // The first allowedLineBreaks breaks are skipped; a further one falls through to the range
        // check, where 0x0a counts as a control byte. With 1 allowed, "a\nb\nc" gives true.
        if (c == '\n' && ++breaks <= allowedLineBreaks)
            continue;
        if (byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

TEST_F(Processing, AConfigurationThatDoesNotParseIsLoggedEscapedAndCut)
{
    // The bracket is never closed, so parsing fails, and the 20000 trailing characters push the
    // text well past the logging limit.
    const std::string yaml = "stacks: [\x1b]0;owned\x07\x1b[2J\x1b[31m\r\n[error] a forged line\n" +
                             std::string(20000, 'x');
    const Words data = config_frames(yaml, 8191);
    EXPECT_EQ(process(data), static_cast<int64_t>(data.size()));
    EXPECT_FALSE(ctx.parser.crateConfig);
    // The logged total is that of the received text, which includes the blanks added to fill the
    // last word.
    const size_t padded = text_words(yaml).size() * 4;
    const auto messages = log.messages();
    ASSERT_EQ(log.count("YAML Data:\nstacks: [\\x1b]0;owned\\x07\\x1b[2J\\x1b[31m\\r\\n[error] a forged line\\nxxx",
                        spdlog::level::err),
              1u);
    EXPECT_EQ(log.count(fmt::format("xxx [first 4096 of {} bytes]", padded)), 1u);
    for (const auto &m : messages)
    {
        // The message with the YAML has one line break of its own, right after its title; other
        // messages may hold none.
        EXPECT_FALSE(has_control_bytes(m.text, m.text.rfind("YAML Data:\n", 0) == 0 ? 1 : 0)) << m.text;
        // An escaped byte takes at most 4 characters, as in \x1b, and the 100 leave room for the
        // title and the note on the cut.
        EXPECT_LT(m.text.size(), 4 * MaxLoggedTextBytes + 100);
    }
}

TEST_F(Processing, AConfigurationIsLoggedWithTheNamesInItEscaped)
{
    CrateConfig config = crate(1);
    config.stacks[0].setName("event0\x1b]0;owned\x07\x1b[2J");
    config.stacks[0].getGroup(0).name = "module\r\n[error] a forged line";
    Words data = config_frames(to_yaml(config), 64);
    EXPECT_EQ(process(data), static_cast<int64_t>(data.size()));
    ASSERT_TRUE(ctx.parser.crateConfig);
    // Escaping concerns the text form only: the parsed name must still hold the raw control
    // characters.
    EXPECT_EQ(ctx.parser.crateConfig->stacks[0].getName(), config.stacks[0].getName());
    const auto messages = log.messages();
    // Makes sure that there is a message to look at, as the loop below would pass without checking
    // anything if none matched.
    ASSERT_EQ(log.count("Received new CrateConfig and created readout_parser:"), 1u);
    for (const auto &m : messages)
        if (m.text.rfind("Received new CrateConfig", 0) == 0)
        {
            // The YAML keeps its own line breaks; the names in it are quoted with escapes.
            EXPECT_EQ(m.text.find('\x1b'), std::string::npos) << m.text;
            EXPECT_EQ(m.text.find('\r'), std::string::npos) << m.text;
            EXPECT_EQ(m.text.find("\n[error]"), std::string::npos) << m.text;
        }
}

TEST_F(Processing, FloodsOfEndRunsAndMagicsAreTakenInOneCallWhileNothingIsToBeParsed)
{
    Words endRuns;
    for (int i = 0; i < 100000; ++i)
        endRuns.push_back(system_header(EndRun, 0));
    // Each round adds a magic, an EndRun and an event, 5 words in all. No configuration is sent,
    // so the events have no parser to go to.
    Words magics;
    for (int i = 0; i < 20000; ++i)
    {
        append(magics, magic(i % 2 ? "VEXL_ETH" : "VEXL_USB"));
        magics.push_back(system_header(EndRun, 0));
        append(magics, usb_event(1));
    }
    for (const Words *data : {&endRuns, &magics})
    {
        // Starts each stream without the layout and parser state left by the one before.
        ctx.parser = ParserContext{};
        // Calls the function directly, since process() would loop and so hide a flood that takes
        // one call per unit.
        EXPECT_EQ(process_vexl_data(ctx, 1, WordView(data->data(), data->size())), static_cast<int64_t>(data->size()));
    }
    // 100000 from the first stream and 20000 from the second: taking them in one call must not
    // skip their log lines.
    EXPECT_EQ(log.count("EndRun event received."), 120000u);
}

TEST_F(Processing, AfterAParsedRunTheEndRunFloodBehindItIsTakenInOneCall)
{
    Words data = config_frames(to_yaml(crate(1)), 64);
    append(data, usb_event(1));
    // Configuration, event and the first EndRun; the remaining 49999 EndRuns are left for the
    // second call.
    const size_t firstRun = data.size() + 1;
    for (int i = 0; i < 50000; ++i)
        data.push_back(system_header(EndRun, 0));
    WordView view(data.data(), data.size());
    // The run with a parser ends with its EndRun; the rest holds nothing to parse.
    EXPECT_EQ(process_vexl_data(ctx, 1, view), static_cast<int64_t>(firstRun));
    EXPECT_EQ(log.count("Event data callback"), 1u);
    view.remove_prefix(firstRun);
    EXPECT_EQ(process_vexl_data(ctx, 2, view), static_cast<int64_t>(view.size()));
    EXPECT_FALSE(ctx.parser.crateConfig);
    EXPECT_FALSE(ctx.parser.parserState);
}

// One event frame and the first log line it must produce.
struct RunEventCase
{
    uint8_t subtype;
    Words payload;
    const char *line;
};

TEST_F(Processing, RunEventsAreLoggedWithTheirTime)
{
    // Fixes the time zone, so that times formatted as local time match the expected lines on any
    // machine; tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // The time is 64 bits wide, low word first: {0, 1} is 4294967296 s, in the year 2106. Fewer
    // than two words give no time and further words are ignored. {1, 0x80000000} is 2^63 + 1,
    // which no signed 64-bit time holds, so the plain number of seconds is expected.
    const RunEventCase cases[] = {
        {BeginRun, {1700000000u, 0}, "BeginRun event received. Timestamp: 2023-11-14 22:13:20"},
        {BeginRun, {}, "BeginRun event received."},
        {BeginRun, {5}, "BeginRun event received."},
        {Timetick, {1700000001u, 0, 7}, "UnixTimetick event received. Timestamp: 2023-11-14 22:13:21"},
        {Timetick, {}, "UnixTimetick event received."},
        {EndRun, {0, 1}, "EndRun event received. Timestamp: 2106-02-07 06:28:16"},
        {EndRun, {}, "EndRun event received."},
        {EndRun, {1, 0x80000000u}, "EndRun event received. Timestamp: 9223372036854775809 s since the epoch"},
    };
    for (const auto &c : cases)
    {
        // Without this, front() would still be the message of an earlier case.
        log.clear();
        const Words frame = system_event(c.subtype, c.payload);
        EXPECT_EQ(process(frame), static_cast<int64_t>(frame.size()));
        const auto messages = log.messages();
        ASSERT_FALSE(messages.empty()) << c.line;
        EXPECT_EQ(messages.front().text, c.line);
    }
}

TEST_F(Processing, EndRunResetsTheRunButKeepsWhatFollows)
{
    // Any value other than the reset one will do; the check for ~0 below then shows that the
    // EndRun changed it.
    ctx.lastSeqNum = 4;
    Words data = config_frames(to_yaml(crate(1)), 64);
    append(data, usb_event(1));
    append(data, system_event(EndRun, {}));
    append(data, usb_event(1));
    const size_t complete = data.size();
    data.push_back(usb_event(1).front()); // the start of a frame whose rest is still to come
    // The space is secured before the write pointer is fetched, and use() then counts the copied
    // bytes as content.
    ctx.readBuffer.ensureFreeSpace(data.size() * 4);
    std::memcpy(ctx.readBuffer.writePtr(), data.data(), data.size() * 4);
    ctx.readBuffer.use(data.size() * 4);

    // The first call ends with the EndRun, the second handles the complete frame after it.
    const int64_t toEndRun = process_vexl_data(ctx, 1, ctx.readBuffer.viewU32());
    // Two words follow the EndRun up to the complete mark: the header and the one data word of the
    // second event.
    ASSERT_EQ(toEndRun, static_cast<int64_t>(complete - 2));
    ctx.readBuffer.consume(static_cast<size_t>(toEndRun) * 4);
    // Stops before the last header, which announces one word that has not arrived.
    EXPECT_EQ(process_vexl_data(ctx, 2, ctx.readBuffer.viewU32()), 2);
    ctx.readBuffer.consume(2 * 4);

    EXPECT_EQ(log.count("Event data callback"), 1u); // the event after the EndRun is not parsed
    EXPECT_FALSE(ctx.parser.crateConfig);
    EXPECT_FALSE(ctx.parser.parserState);
    EXPECT_EQ(ctx.lastSeqNum, ~uint64_t{0});
    ASSERT_EQ(ctx.readBuffer.used(), 4u);
    EXPECT_EQ(ctx.readBuffer.viewU32()[0], usb_event(1).front());
}

TEST_F(Processing, AnIncompleteFirstFrameNeedsMoreData)
{
    // One frame holds the whole text, so leaving out its last word makes the first unit
    // incomplete.
    Words data = config_frames(to_yaml(crate(3)), 8191);
    EXPECT_EQ(process(Words(data.begin(), data.end() - 1)), 0);
    EXPECT_FALSE(ctx.parser.crateConfig);
    // Nothing was consumed before, so the caller offers the same words again from the start, now
    // complete.
    EXPECT_EQ(process(data), static_cast<int64_t>(data.size()));
    const Words event = usb_event(3);
    EXPECT_EQ(process(Words(event.begin(), event.begin() + 2)), 0);
    EXPECT_EQ(log.count("Event data callback"), 0u);
}

TEST_F(Processing, MagicsGiveTheLayoutAndAreHandledAtAnyUnitBoundary)
{
    Words data = magic("VEXL_USB");
    append(data, config_frames(to_yaml(crate(1)), 64));
    append(data, usb_event(1));
    append(data, system_event(EndRun, {}));
    append(data, magic("VEXL_USB"));
    append(data, config_frames(to_yaml(crate(2)), 64));
    append(data, usb_event(2));
    // Two runs in one stream: process() calls again after the EndRun, and the next magic and
    // configuration must be accepted there.
    EXPECT_EQ(process(data), static_cast<int64_t>(data.size()));
    EXPECT_EQ(log.count("Received new CrateConfig"), 2u);
    EXPECT_EQ(log.count("moduleCount=1"), 1u);
    EXPECT_EQ(log.count("moduleCount=2"), 1u);
}

TEST_F(Processing, AMagicAloneIsHandledAndNamesTheLayout)
{
    const Words eth = magic("VEXL_ETH");
    EXPECT_EQ(process(eth), 2);
    EXPECT_EQ(ctx.parser.streamType, ConnectionType::ETH);
}

TEST_F(Processing, WordsThatStartNoUnitEndTheConnection)
{
    // A valid configuration precedes the tail of each case, so the failure comes from the tail
    // alone.
    Words config = config_frames(to_yaml(crate(1)), 64);
    struct Case
    {
        const char *name;
        Words tail;
    } cases[] = {
        {"unknown word", {0x80000000u}},
        {"payload header running past the frames", {0x00000003u, 1, 2, 3}},
    };
    for (const auto &c : cases)
    {
        // Each case begins as a new connection would, without the parser built by the case before.
        ctx.parser = ParserContext{};
        Words data = config;
        append(data, c.tail);
        EXPECT_EQ(process(data), -1) << c.name;
    }
}

TEST_F(Processing, AParseErrorIsLoggedAndEndsTheConnection)
{
    Words data = config_frames(to_yaml(crate(1)), 64);
    // The frame itself is well formed, but stack 5 does not exist in a configuration with one
    // stack, so the scan accepts it and the parser reports the error.
    append(data, usb_event(1, 5));
    EXPECT_EQ(process(data), -1);
    EXPECT_EQ(log.count("Error parsing readout buffer: StackIndexOutOfRange", spdlog::level::err), 1u);
}

TEST_F(Processing, EthernetPacketsAreParsedOnceTheConfigurationIsThere)
{
    // The magic announces the Ethernet layout; the configuration still comes in plain system
    // frames and only the event is wrapped in a packet with two header words.
    Words data = magic("VEXL_ETH");
    append(data, config_frames(to_yaml(crate(1, ConnectionType::ETH)), 64));
    const Words event = usb_event(1);
    // One packet: payload header (channel 1, packet 0, 2 data words), next header at word 0.
    append(data, {(1u << 28) | static_cast<uint32_t>(event.size()), 0x000u});
    append(data, event);
    EXPECT_EQ(process(data), static_cast<int64_t>(data.size()));
    EXPECT_EQ(log.count("Event data callback: crateIndex=0, triggerEventIndex=0, moduleCount=1"), 1u);
}

} // namespace
} // namespace tarvolk::vexl::stream_client
