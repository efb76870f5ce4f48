// Tests of the listfile format: magic and system event writers, the preamble reader and the frame
// writers into readout buffers.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "listfile/byte_runs.h"
#include "listfile/pattern_read_handle.h"
#include "tarvolk/vexl/listfile.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::listfile;
using Words = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;
using listfile_test::concat;

namespace
{

// Write handle that keeps every write separately.
class RecordingHandle: public WriteHandle
{
  public:
    size_t write(const uint8_t *data, size_t size) override
    {
        writes.emplace_back(data, data + size);
        return size;
    }

    Bytes bytes() const
    {
        Bytes all;
        for (const auto &w: writes)
            all.insert(all.end(), w.begin(), w.end());
        return all;
    }

    std::vector<size_t> sizes() const
    {
        std::vector<size_t> result;
        for (const auto &w: writes)
            result.push_back(w.size());
        return result;
    }

    std::vector<Bytes> writes;
};

Words words_of(const uint8_t *data, size_t size)
{
    Words words(size / 4);
    if (!words.empty())
        std::memcpy(words.data(), data, words.size() * 4);
    return words;
}

Words words_of(const Bytes &bytes) { return words_of(bytes.data(), bytes.size()); }

Words words_of(const ReadoutBuffer &buffer) { return words_of(buffer.data(), buffer.used()); }

Bytes bytes_of(const Words &words)
{
    Bytes bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

Bytes text(const std::string &s) { return {s.begin(), s.end()}; }

Words counting(size_t n, uint32_t first = 1)
{
    Words w(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = first + static_cast<uint32_t>(i);
    return w;
}

// Read handle over bytes of its own. It hands out at most maxChunk bytes per read and never touches
// anything outside its data; furthest is the highest position any read reached.
class MemoryReadHandle: public ReadHandle
{
  public:
    explicit MemoryReadHandle(Bytes data, size_t maxChunk = SIZE_MAX)
        : data_(std::move(data))
        , maxChunk_(maxChunk)
    {
    }

    size_t read(uint8_t *dest, size_t maxSize) override
    {
        size_t n = std::min({maxSize, maxChunk_, data_.size() - pos_});
        if (n > 0)
            std::memcpy(dest, data_.data() + pos_, n);
        pos_ += n;
        furthest = std::max(furthest, pos_);
        return n;
    }

    size_t seek(size_t pos) override
    {
        pos_ = std::min(pos, data_.size());
        return pos_;
    }

    size_t position() const { return pos_; }
    size_t size() const { return data_.size(); }
    size_t furthest = 0;

  private:
    Bytes data_;
    size_t maxChunk_;
    size_t pos_ = 0;
};

uint32_t sysev(uint8_t crate, uint8_t subtype, uint32_t length, bool more = false)
{
    return 0xFA000000u | (more ? 0x800000u : 0u) | (uint32_t(crate) << 20) | (uint32_t(subtype) << 13) | length;
}

// What read_preamble charges toward its limit for an event: 64 bytes of bookkeeping, 4 bytes per frame
// header and the payload.
constexpr size_t EventCharge = 64;
constexpr size_t charge(size_t frames, size_t payloadWords) { return EventCharge + 4 * frames + 4 * payloadWords; }

CrateConfig sample_config(uint32_t crateId, ConnectionType type, const std::string &host)
{
    CrateConfig config;
    config.crateId = crateId;
    config.connectionType = type;
    config.ethHost = host;
    config.triggers = {0x101, 0x202};
    config.initRegisters = {{0x1234, 0x5678}};
    return config;
}

// Writers to a write handle -----------------------------------------------------------------------------

struct WriterCase
{
    const char *name;
    std::function<void(WriteHandle &)> write;
    Words expected;
    std::vector<size_t> writeSizes;
};

TEST(ListfileWriters, FrameSystemEventsExactly)
{
    auto words8192 = counting(8192);
    auto words8191 = counting(8191);
    Words withHeaders8192 = {0xFA82BFFF};
    withHeaders8192.insert(withHeaders8192.end(), words8192.begin(), words8192.begin() + 8191);
    withHeaders8192.push_back(0xFA02A001);
    withHeaders8192.push_back(8192);
    Words withHeader8191 = {0xFA02BFFF};
    withHeader8191.insert(withHeader8191.end(), words8191.begin(), words8191.end());
    Words three = {7, 8, 9};

    const WriterCase cases[] = {
        {"endian marker, crate 9 masked to 1", [](WriteHandle &h) { listfile_write_endian_marker(h, 9); },
         {0xFA102001, 0x12345678}, {4, 4}},
        {"end of file", [](WriteHandle &h) { listfile_write_system_event(h, 0, 0x77); }, {0xFA0EE000}, {4}},
        {"header only, crate 7, subtype 127", [](WriteHandle &h) { listfile_write_system_event(h, 7, 127); },
         {0xFA7FE000}, {4}},
        {"8192 words: two frames", [&](WriteHandle &h) { listfile_write_system_event(h, 0, 0x15, words8192.data(), 8192); },
         withHeaders8192, {4, 8191 * 4, 4, 4}},
        {"8191 words: one frame without continue", [&](WriteHandle &h) { listfile_write_system_event(h, 0, 0x15, words8191.data(), 8191); },
         withHeader8191, {4, 8191 * 4}},
        {"empty payload: header with length 0", [](WriteHandle &h) { listfile_write_system_event(h, 5, 0x15, nullptr, 0); },
         {0xFA52A000}, {4}},
        {"crate index masked", [&](WriteHandle &h) { listfile_write_system_event(h, 10, 0x15, three.data(), 3); },
         {0xFA22A003, 7, 8, 9}, {4, 12}},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        RecordingHandle out;
        c.write(out);
        EXPECT_EQ(words_of(out.bytes()), c.expected);
        EXPECT_EQ(out.sizes(), c.writeSizes);
    }
}

TEST(ListfileWriters, MagicNamesTheConnectionType)
{
    const std::pair<ConnectionType, const char *> cases[] = {
        {ConnectionType::ETH, "VEXL_ETH"},
        {ConnectionType::USB, "VEXL_USB"},
        {static_cast<ConnectionType>(7), "VEXL_USB"},
    };
    for (const auto &[type, magic]: cases)
    {
        RecordingHandle out;
        listfile_write_magic(out, type);
        ASSERT_EQ(out.writes.size(), 1u);
        EXPECT_EQ(out.writes[0], text(magic));
    }
}

TEST(ListfileWriters, SubtypeAbove127ThrowsBeforeWriting)
{
    Words payload = {1, 2};
    const std::function<void(WriteHandle &)> writers[] = {
        [](WriteHandle &h) { listfile_write_system_event(h, 2, 0x80); },
        [&](WriteHandle &h) { listfile_write_system_event(h, 2, 0x80, payload.data(), payload.size()); },
        [](WriteHandle &h) { listfile_write_timestamp_section(h, 2, 0xFF); },
    };
    for (const auto &write: writers)
    {
        RecordingHandle out;
        try
        {
            write(out);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error &e)
        {
            EXPECT_STREQ(e.what(), "system event subtype out of range");
        }
        EXPECT_TRUE(out.writes.empty());
    }
}

TEST(ListfileWriters, TimestampIsTheCurrentSecondLowWordFirst)
{
    auto now = [] { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count()); };
    RecordingHandle out;
    auto before = now();
    listfile_write_timestamp_section(out, 1, 0x11);
    auto after = now();

    EXPECT_EQ(out.sizes(), (std::vector<size_t>{4, 8}));
    auto words = words_of(out.bytes());
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], 0xFA122002u);
    uint64_t stamp = words[1] | (uint64_t(words[2]) << 32);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST(ListfileWriters, CrateConfigIsItsYamlPaddedWithBlanks)
{
    // Host names of four lengths give YAML texts of every length modulo 4.
    for (const std::string host: {"h", "ho", "hos", "host"})
    {
        auto config = sample_config(11, ConnectionType::ETH, host);
        auto yaml = to_yaml(config);
        SCOPED_TRACE(yaml.size());
        size_t words = (yaml.size() + 3) / 4;

        RecordingHandle out;
        listfile_write_crate_config(out, config);
        EXPECT_EQ(out.sizes(), (std::vector<size_t>{4, words * 4}));
        auto bytes = out.bytes();
        EXPECT_EQ(words_of(bytes)[0], sysev(3, 0x14, static_cast<uint32_t>(words))) << "crate id 11 & 7";
        auto expected = text(yaml);
        expected.resize(words * 4, ' ');
        EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.end()), expected);
    }
}

Bytes preamble_bytes(const CrateConfig &config)
{
    BufferedWriteHandle out;
    listfile_write_magic(out, config.connectionType);
    listfile_write_endian_marker(out, static_cast<uint8_t>(config.crateId));
    listfile_write_crate_config(out, config);
    return out.getBuffer();
}

// Preamble reader -------------------------------------------------------------------------------------

TEST(ReadPreamble, ReadsBackWhatTheWritersWrote)
{
    auto config = sample_config(2, ConnectionType::ETH, "10.0.0.1");
    auto preamble = preamble_bytes(config);
    BufferedWriteHandle run;
    listfile_write_timestamp_section(run, 2, 0x02);
    auto beginRun = run.getBuffer();
    auto data = bytes_of({0xF3010001, 0x12});

    // A handle that hands out 3 bytes at a time must give the same result.
    for (size_t chunk: {SIZE_MAX, size_t(3)})
    {
        SCOPED_TRACE(chunk);
        MemoryReadHandle in(concat({preamble, beginRun, data}), chunk);
        auto result = read_preamble(in, 104857600);

        EXPECT_EQ(result.magic, "VEXL_ETH");
        ASSERT_EQ(result.systemEvents.size(), 3u);
        EXPECT_EQ(result.systemEvents[0].type, 0x01);
        EXPECT_EQ(words_of(result.systemEvents[0].contents), Words{0x12345678});
        EXPECT_EQ(result.systemEvents[1].type, 0x14);
        EXPECT_EQ(crate_config_from_yaml(result.systemEvents[1].contentsToString()), config);
        EXPECT_EQ(result.systemEvents[2].type, 0x02);
        EXPECT_EQ(result.endOffset, preamble.size() + beginRun.size());

        EXPECT_EQ(in.position(), 8u);
        uint8_t next[4] = {};
        for (size_t got = 0; got < 4;)
            got += in.read(next + got, 4 - got);
        EXPECT_EQ(words_of(next, 4), Words{0xFA202001}) << "the handle is left just after the magic";
    }
}

TEST(ReadPreamble, LongCrateConfigRoundTripsThroughContinuedFrames)
{
    auto config = sample_config(4, ConnectionType::USB, std::string(70000, 'x'));
    auto preamble = preamble_bytes(config);
    auto headerAt = [&](size_t wordIndex) { return words_of(preamble)[wordIndex]; };
    EXPECT_EQ(headerAt(2 + 2), sysev(4, 0x14, 8191, true));

    MemoryReadHandle in(preamble);
    auto result = read_preamble(in, 104857600);
    EXPECT_EQ(result.magic, "VEXL_USB");
    ASSERT_EQ(result.systemEvents.size(), 2u);
    auto yaml = result.systemEvents[1].contentsToString();
    EXPECT_EQ(yaml.size() % 4, 0u);
    EXPECT_EQ(crate_config_from_yaml(yaml), config);
}

TEST(ReadPreamble, AwkwardTextsOfTheCrateConfigReadBack)
{
    // replay took the host "\r" for the text "null"
    for (const std::string text: {"\r", "a\r", "\r\n", "~", "", "\x01", "true"})
    {
        auto config = sample_config(1, ConnectionType::ETH, text);
        config.usbSerial = text;
        MemoryReadHandle in(preamble_bytes(config));
        auto result = read_preamble(in, 104857600);
        ASSERT_EQ(result.systemEvents.size(), 2u);
        EXPECT_EQ(crate_config_from_yaml(result.systemEvents[1].contentsToString()), config)
            << testing::PrintToString(text);
    }
}

// One damaged or unusual stream and what reading it must give.
struct PreambleCase
{
    const char *name;
    Bytes stream;
    size_t maxSize;
    std::string magic;
    std::vector<std::pair<uint8_t, size_t>> events; // type and contents size
    size_t endOffset;
};

TEST(ReadPreamble, DamagedAndTruncatedStreamsStayInsideTheData)
{
    const auto usb = text("VEXL_USB");
    const auto marker = bytes_of({sysev(0, 0x01, 1), 0x12345678});
    const auto stackFrame = bytes_of({0xF3010001, 0xAA});
    const std::string usbMagic = "VEXL_USB";
    const PreambleCase cases[] = {
        {"empty stream", {}, 100, std::string(8, '\0'), {}, 12},
        {"cut inside the magic", text("VEXL_"), 100, std::string("VEXL_\0\0\0", 8), {}, 12},
        {"magic only", usb, 100, usbMagic, {}, 12},
        {"cut inside a header word", concat({usb, Bytes{0x01, 0x20}}), 100, usbMagic, {}, 12},
        {"events then a stack frame", concat({usb, marker, stackFrame}), 100, usbMagic, {{0x01, 4}}, 8 + 8 + 4},
        {"payload longer than the data: zero filled", concat({usb, bytes_of({sysev(0, 0x14, 100), 1, 2, 3})}), 1000,
         usbMagic, {{0x14, 400}}, 8 + 4 + 400 + 4},
        {"continued event cut short", concat({usb, bytes_of({sysev(0, 0x14, 8191, true), 1, 2})}), 100000, usbMagic,
         {{0x14, 8191 * 4}}, 8 + 4 + 8191 * 4 + 4 + 4},
        {"continue bit, then a data word with BeginRun's subtype bits ends the preamble",
         concat({usb, bytes_of({sysev(0, 0x15, 1, true), 5, 0x00004000}), marker}), 100, usbMagic, {{0x15, 4}},
         8 + 4 + 4 + 4},
        {"parts of one event need not repeat the subtype",
         concat({usb, bytes_of({sysev(0, 0x15, 1, true), 5, sysev(0, 0x03, 1), 6})}), 100, usbMagic, {{0x15, 8}},
         8 + 8 + 8 + 4},
        {"charge exactly at the limit", concat({usb, marker, marker}), 2 * charge(1, 1), usbMagic,
         {{0x01, 4}, {0x01, 4}}, 8 + 16 + 4},
        {"foreign magic is returned as read", concat({text("NOTALIST"), marker}), 100, "NOTALIST", {{0x01, 4}},
         8 + 8 + 4},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        MemoryReadHandle in(c.stream);
        auto result = read_preamble(in, c.maxSize);
        EXPECT_EQ(result.magic, c.magic);
        ASSERT_EQ(result.systemEvents.size(), c.events.size());
        for (size_t i = 0; i < c.events.size(); ++i)
        {
            EXPECT_EQ(result.systemEvents[i].type, c.events[i].first);
            EXPECT_EQ(result.systemEvents[i].contents.size(), c.events[i].second);
        }
        EXPECT_EQ(result.endOffset, c.endOffset);
        EXPECT_LE(in.furthest, in.size());
        EXPECT_EQ(in.position(), std::min<size_t>(8, in.size()));
    }
}

TEST(ReadPreamble, ZeroFilledRestOfATruncatedPayload)
{
    MemoryReadHandle in(concat({text("VEXL_USB"), bytes_of({sysev(0, 0x14, 4), 0x11, 0x22})}));
    auto result = read_preamble(in, 100);
    ASSERT_EQ(result.systemEvents.size(), 1u);
    EXPECT_EQ(words_of(result.systemEvents[0].contents), (Words{0x11, 0x22, 0, 0}));
}

// Each event is charged what it costs in memory, not only its payload: its bookkeeping, its frame headers and
// its payload.
TEST(ReadPreamble, ChargeBeyondTheLimitThrows)
{
    const auto usb = text("VEXL_USB");
    const auto marker = bytes_of({sysev(0, 0x01, 1), 0x12345678});
    const auto empty = bytes_of({sysev(0, 0x77, 0)});
    const struct
    {
        const char *name;
        Bytes stream;
        size_t maxSize;
    } cases[] = {
        {"second event over the limit", concat({usb, marker, marker}), 2 * charge(1, 1) - 1},
        {"a length claim far beyond the data", concat({usb, bytes_of({sysev(0, 0x14, 8191, true)})}), 100},
        {"continued parts add up", concat({usb, bytes_of({sysev(0, 0x14, 2, true), 1, 2, sysev(0, 0x14, 2), 3, 4})}),
         charge(2, 4) - 1},
        {"an event without payload costs its header and bookkeeping", concat({usb, empty}), charge(1, 0) - 1},
        {"events without payload add up", concat({usb, empty, empty, empty}), 3 * charge(1, 0) - 1},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        MemoryReadHandle in(c.stream);
        try
        {
            read_preamble(in, c.maxSize);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error &e)
        {
            EXPECT_STREQ(e.what(), "preambleMaxSize exceeded");
        }
        EXPECT_LE(in.furthest, in.size());
    }
    MemoryReadHandle ok(concat({usb, marker, bytes_of({sysev(0, 0x14, 2, true), 1, 2, sysev(0, 0x14, 2), 3, 4}),
                                empty}));
    EXPECT_EQ(read_preamble(ok, charge(1, 1) + charge(2, 4) + charge(1, 0)).systemEvents.size(), 3u);
}

// Millions of events without payload, as a 122 KB archive may hold them, once took a replay past 1 GB: they
// are refused as soon as they would cost more memory than the limit allows, long before their end. (The
// replay tests show it with the replay's limit and its memory.)
TEST(ReadPreamble, MillionsOfEventsWithoutPayloadAreRefusedAtTheLimit)
{
    constexpr size_t Limit = 10 << 20;
    vexl_test::PatternReadHandle in(text("VEXL_USB"), bytes_of({sysev(0, 0x11, 0)}), 16'700'000);
    try
    {
        read_preamble(in, Limit);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error &e)
    {
        EXPECT_STREQ(e.what(), "preambleMaxSize exceeded");
    }
    EXPECT_EQ(in.position(), 8 + 4 * (Limit / charge(1, 0) + 1)) << "read up to the first event past the limit";
}

TEST(ReadPreamble, ContinuedEventIsJoined)
{
    auto first = counting(8191);
    auto second = counting(5, 9000);
    Words stream = {sysev(1, 0x14, 8191, true)};
    stream.insert(stream.end(), first.begin(), first.end());
    stream.push_back(sysev(1, 0x14, 5));
    stream.insert(stream.end(), second.begin(), second.end());

    MemoryReadHandle in(concat({text("VEXL_USB"), bytes_of(stream)}));
    auto result = read_preamble(in, 104857600);
    ASSERT_EQ(result.systemEvents.size(), 1u);
    auto joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(result.systemEvents[0].contents.size(), 32784u);
    EXPECT_EQ(words_of(result.systemEvents[0].contents), joined);
}

// Frame writers into readout buffers --------------------------------------------------------------------

readout_parser::ModuleData module(const Words &words, uint32_t prefix, uint32_t dynamic, uint32_t suffix, bool hasDynamic)
{
    return {{words.data(), static_cast<uint32_t>(words.size())}, prefix, dynamic, suffix, hasDynamic};
}

// Runs a writer on three buffers (no storage, roomy storage, one word already used) and checks that
// each holds exactly the expected words after what it held before, and the USB type.
void expect_written(const std::function<void(ReadoutBuffer &)> &write, const Words &expected, bool setsUsb = true)
{
    for (int variant = 0; variant < 3; ++variant)
    {
        SCOPED_TRACE(variant);
        ReadoutBuffer buffer(variant == 1 ? 1 << 16 : 0);
        Words before;
        if (variant == 2)
        {
            before = {0xDEADBEEF};
            buffer.ensureFreeSpace(4);
            std::memcpy(buffer.writePtr(), before.data(), 4);
            buffer.use(4);
        }
        buffer.setType(ConnectionType::ETH);
        write(buffer);
        auto all = before;
        all.insert(all.end(), expected.begin(), expected.end());
        EXPECT_EQ(words_of(buffer), all);
        EXPECT_EQ(buffer.type(), static_cast<int>(setsUsb ? ConnectionType::USB : ConnectionType::ETH));
    }
}

struct EventCase
{
    const char *name;
    int crate;
    int event;
    unsigned maxWords;
    std::vector<Words> words;
    std::vector<std::array<uint32_t, 3>> sizes; // prefix, dynamic, suffix
    std::vector<bool> hasDynamic;
    Words expected;
};

TEST(WriteEventData, FramesModulesIntoStackAndBlockFrames)
{
    const EventCase cases[] = {
        {"prefix continues into a second frame", 0, 0, 4, {counting(6)}, {{6, 0, 0}}, {false},
         {0xF3810004, 1, 2, 3, 4, 0xF9010002, 5, 6}},
        {"block frame continues with the stack frame", 0, 0, 4, {counting(7)}, {{1, 5, 1}}, {true},
         {0xF3810004, 1, 0xF5800002, 2, 3, 0xF9810004, 0xF5000003, 4, 5, 6, 0xF9010001, 7}},
        {"block header needs room for one word", 0, 0, 4, {counting(4)}, {{3, 1, 0}}, {true},
         {0xF3810003, 1, 2, 3, 0xF9010002, 0xF5000001, 4}},
        {"two modules, crate 1, event 2", 1, 2, 8, {{1, 2}, {3, 4}}, {{2, 0, 0}, {1, 1, 0}}, {false, true},
         {0xF3032005, 1, 2, 3, 0xF5000001, 4}},
        {"empty dynamic part still gets its block header", 0, 0, 8, {{1, 2}}, {{1, 0, 1}}, {true},
         {0xF3010003, 1, 0xF5000000, 2}},
        {"dynamic size ignored without hasDynamic", 0, 0, 8, {{1, 2, 3}}, {{1, 3, 1}}, {false}, {0xF3010002, 1, 2}},
        {"module without words", 7, 14, 8, {{}}, {{0, 0, 0}}, {false}, {0xF30FE000}},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<readout_parser::ModuleData> modules;
        for (size_t i = 0; i < c.words.size(); ++i)
            modules.push_back(module(c.words[i], c.sizes[i][0], c.sizes[i][1], c.sizes[i][2], c.hasDynamic[i]));
        expect_written([&](ReadoutBuffer &b)
                       { write_event_data(b, c.crate, c.event, modules.data(), static_cast<unsigned>(modules.size()), c.maxWords); },
                       c.expected);
    }
}

TEST(WriteEventData, NothingForNoModulesOrTooSmallFrames)
{
    Words words = {1, 2};
    auto m = module(words, 2, 0, 0, false);
    expect_written([&](ReadoutBuffer &b) { write_event_data(b, 0, 0, &m, 0, 8); }, {}, false);
    expect_written([&](ReadoutBuffer &b) { write_event_data(b, 0, 0, &m, 1, 1); }, {}, false);
    expect_written([&](ReadoutBuffer &b) { write_event_data(b, 0, 0, words.data(), words.size(), 1); }, {}, false);
}

TEST(WriteEventData, FlatWordsAreOneModulesPrefix)
{
    auto six = counting(6);
    expect_written([&](ReadoutBuffer &b) { write_event_data(b, 0, 0, six.data(), six.size(), 4); },
                   {0xF3810004, 1, 2, 3, 4, 0xF9010002, 5, 6});
    expect_written([&](ReadoutBuffer &b) { write_event_data(b, 0, 0, static_cast<const uint32_t *>(nullptr), size_t(0), 4); }, {0xF3010000});
    expect_written([&](ReadoutBuffer &b) { write_event_data(b, 3, 1, six.data(), 2, 2); }, {0xF3026002, 1, 2});
}

// One event taken apart again: the words of all frames without any header, and the length of each
// block, its continued parts joined.
struct Unframed
{
    Words words;
    std::vector<size_t> blockLengths;
};

// Checks every frame header of one event (type, stack, crate, length, continue flags) while taking the
// frames apart.

Unframed unframe(const Words &frames, int crate, int event, unsigned maxWords)
{
    Unframed out;
    size_t i = 0;
    bool blockContinues = false;
    bool more = true;
    for (bool first = true; more; first = false)
    {
        EXPECT_LT(i, frames.size());
        if (i >= frames.size())
            break;
        uint32_t header = frames[i++];
        uint32_t expectedTop = first ? 0xF3u : 0xF9u;
        EXPECT_EQ(header >> 24, expectedTop);
        EXPECT_EQ((header >> 16) & 0xF, uint32_t(event + 1));
        EXPECT_EQ((header >> 13) & 0x7, uint32_t(crate));
        size_t length = header & 0x1FFF;
        EXPECT_LE(length, maxWords);
        more = header & 0x800000;
        size_t end = std::min(i + length, frames.size());
        while (i < end)
        {
            uint32_t w = frames[i++];
            if ((w >> 24) != 0xF5)
            {
                out.words.push_back(w);
                continue;
            }
            size_t blockLength = w & 0x1FFF;
            EXPECT_LE(i + blockLength, end) << "a block stays inside its stack frame";
            if (!blockContinues)
                out.blockLengths.push_back(0);
            out.blockLengths.back() += blockLength;
            blockContinues = w & 0x800000;
            EXPECT_TRUE(!blockContinues || i + blockLength == end) << "a continued block ends its frame";
            for (size_t k = 0; k < blockLength && i < end; ++k)
                out.words.push_back(frames[i++]);
        }
    }
    EXPECT_EQ(i, frames.size());
    EXPECT_FALSE(blockContinues);
    return out;
}

TEST(WriteEventData, RandomEventsUnframeToTheirModules)
{
    std::mt19937 rng(20240611);
    for (int round = 0; round < 300; ++round)
    {
        SCOPED_TRACE(round);
        unsigned maxWords = std::uniform_int_distribution<unsigned>(2, 40)(rng);
        if (round % 50 == 0)
            maxWords = 8191;
        int crate = round % 8;
        int event = round % 15;
        auto moduleCount = std::uniform_int_distribution<unsigned>(1, 5)(rng);
        std::vector<Words> storage;
        std::vector<readout_parser::ModuleData> modules;
        Words expectedWords;
        std::vector<size_t> expectedBlocks;
        auto size = std::uniform_int_distribution<uint32_t>(0, round % 50 == 0 ? 20000 : 60);
        for (unsigned m = 0; m < moduleCount; ++m)
            storage.push_back(counting(size(rng), static_cast<uint32_t>(m) << 16));
        for (unsigned m = 0; m < moduleCount; ++m)
        {
            const auto &w = storage[m];
            uint32_t prefix = std::min<uint32_t>(rng() % 8, static_cast<uint32_t>(w.size()));
            uint32_t suffix = std::min<uint32_t>(rng() % 8, static_cast<uint32_t>(w.size()) - prefix);
            uint32_t dynamic = static_cast<uint32_t>(w.size()) - prefix - suffix;
            bool hasDynamic = dynamic > 0 || rng() % 2;
            modules.push_back(module(w, prefix, dynamic, suffix, hasDynamic));
            expectedWords.insert(expectedWords.end(), w.begin(), w.end());
            if (hasDynamic)
                expectedBlocks.push_back(dynamic);
        }

        ReadoutBuffer buffer;
        write_event_data(buffer, crate, event, modules.data(), moduleCount, maxWords);
        auto back = unframe(words_of(buffer), crate, event, maxWords);
        EXPECT_EQ(back.words, expectedWords);
        EXPECT_EQ(back.blockLengths, expectedBlocks);
    }
}

TEST(WriteSystemEvent, CopiesInPartsWithTheCrateIndex)
{
    const uint32_t a = 0xA, b = 0xB, c = 0xC, d = 0xD, e = 0xE;
    Words event = {0xFA022000, a, b, c, d, e};
    expect_written([&](ReadoutBuffer &buf) { write_system_event(buf, 2, event.data(), 6, 2); },
                   {0xFAA22002, a, b, 0xFAA22002, c, d, 0xFA222001, e}, false);
    expect_written([&](ReadoutBuffer &buf) { write_system_event(buf, 2, event.data(), 1, 2); }, {0xFA222000}, false);
    expect_written([&](ReadoutBuffer &buf) { write_system_event(buf, 0, event.data(), 5, 2); },
                   {0xFA822002, a, b, 0xFA022002, c, d}, false);

    Words continued = {0xFA822000, a, b, c};
    expect_written([&](ReadoutBuffer &buf) { write_system_event(buf, 0, continued.data(), 4, 8); },
                   {0xFA822003, a, b, c}, false);
}

TEST(WriteSystemEvent, NothingWithoutAHeaderOrWithoutRoom)
{
    Words event = {0xFA022000, 1};
    expect_written([&](ReadoutBuffer &buf) { write_system_event(buf, 0, event.data(), 0, 4); }, {}, false);
    expect_written([&](ReadoutBuffer &buf) { write_system_event(buf, 0, event.data(), 2, 0); }, {}, false);
}

} // namespace
