// Tests of the buffer framing helpers: complete-unit counts, tail fix-up, layout detection, trace logs.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/framing.h"
#include "tarvolk/vexl/framing.h"

using namespace tarvolk::vexl;

namespace
{

// One buffer: its words, of which the last trimBytes bytes are cut off, and the expected number of
// bytes in complete units.
struct FramingCase
{
    const char *name;
    std::vector<uint32_t> words;
    // How many bytes are dropped from the end. A value that is not a multiple of four ends the
    // buffer inside a word: four words with trimBytes 2 give 14 bytes. It must not exceed the byte
    // size of the words, or the unsigned subtraction in to_bytes wraps.
    size_t trimBytes;
    size_t completeBytes;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, which would
// otherwise show the raw bytes of the struct.
void PrintTo(const FramingCase &c, std::ostream *os) { *os << c.name; }

// Copies the words in host byte order, so each byte buffer holds the same headers as the word list
// it came from.
std::vector<uint8_t> to_bytes(const FramingCase &c)
{
    std::vector<uint8_t> bytes(c.words.size() * sizeof(uint32_t));
    // An empty vector may return null from data(), and memcpy must not be given null even for a
    // size of zero.
    if (!bytes.empty())
        std::memcpy(bytes.data(), c.words.data(), bytes.size());
    bytes.resize(bytes.size() - c.trimBytes);
    return bytes;
}

using FixupFunction = size_t (*)(const uint8_t *, size_t, std::vector<uint8_t> &);

// Runs one case through the complete count and the fix-up of a transport.
void check_case(const FramingCase &c, ConnectionType type, FixupFunction fixup)
{
    const auto bytes = to_bytes(c);
    EXPECT_EQ(calculate_complete_frames_bytes(type, bytes.data(), bytes.size()), c.completeBytes);
    // The word view can only express whole words and is built from the untrimmed list, so it
    // describes the same buffer only when nothing was cut off.
    if (c.trimBytes == 0)
    {
        const std::basic_string_view<const uint32_t> view(c.words.data(), c.words.size());
        EXPECT_EQ(calculate_complete_frames_bytes(type, view), c.completeBytes);
    }

    // The fix-up appends the tail behind what tmpBuffer already holds.
    const std::vector<uint8_t> earlier(16, 0xAA);
    auto tmpBuffer = earlier;
    // Bytes of the unit that is not complete yet. For FrameCutAtEnd, 20 bytes hold one complete
    // frame of 12, which leaves a tail of 8.
    const size_t tail = bytes.size() - c.completeBytes;
    EXPECT_EQ(fixup(bytes.data(), bytes.size(), tmpBuffer), tail);

    // The earlier 16 bytes have to survive in front of the tail, so a fix-up that overwrites or
    // clears tmpBuffer fails here.
    auto expected = earlier;
    expected.insert(expected.end(), bytes.begin() + c.completeBytes, bytes.end());
    EXPECT_EQ(tmpBuffer, expected);
    // Capacity is checked only when something was appended. A tail of 8 bytes behind the 16
    // earlier ones must give a capacity of 24, without the slack that ordinary vector growth may
    // leave.
    if (tail)
    {
        EXPECT_EQ(tmpBuffer.capacity(), tmpBuffer.size()) << "grown to exactly the needed size";
    }
}

// Names the generated tests after their case. GoogleTest requires these names to be unique within
// a table and to consist of letters and digits, so new cases have to follow that.
std::string case_name(const testing::TestParamInfo<FramingCase> &info) { return info.param.name; }

// USB and ETH have a fixture class each because a parameterised test runs with every table
// instantiated for its class. With a shared class, USB words would also be run through the ETH
// functions.
class UsbFraming: public testing::TestWithParam<FramingCase> {};

TEST_P(UsbFraming, CompleteBytesAndFixup)
{
    check_case(GetParam(), ConnectionType::USB, fixup_buffer_vexl_usb);
}

// Builds a frame whose header is followed by exactly length words, so the result has length + 1
// words. The type fills the top byte: type 0xF5 and length 0x1FFF give the header 0xF5001FFF. A
// length above 24 bits would spill into the type.
std::vector<uint32_t> frame_of_length(uint32_t type, uint32_t length)
{
    std::vector<uint32_t> words(length + 1, 0x11111111);
    words[0] = (type << 24) | length;
    return words;
}

// A USB frame takes one header word plus the number of words in the low 13 bits of the header. In
// CompleteFrames the lengths 2, 1 and 0 give 3 + 2 + 1 words, which is 24 bytes. 0xFFFFE001 masked
// with 0x1FFF is 1, so that frame has two words or 8 bytes. The longest frame has 0x2000 words,
// and cutting its last word leaves no complete byte at all.
INSTANTIATE_TEST_SUITE_P(Table, UsbFraming, testing::Values(
    FramingCase{"Empty", {}, 0, 0},
    FramingCase{"OneCompleteFrame", {0xF3000002, 1, 2}, 0, 12},
    FramingCase{"CompleteFrames", {0xF3000002, 1, 2, 0xF9000001, 3, 0xF5000000}, 0, 24},
    FramingCase{"FrameCutAtEnd", {0xF3000002, 0xa, 0xb, 0xF3000005, 0xc}, 0, 12},
    FramingCase{"HalfHeaderAtEnd", {0xF3000002, 0xa, 0xb, 0xF3000000}, 2, 12},
    FramingCase{"OnlyPartOfAHeader", {0xF3000000}, 1, 0},
    FramingCase{"FrameCutInsideAWord", {0xF3000001, 0x12345678}, 1, 0},
    FramingCase{"AnyWordIsTakenAsHeader", {0x00000001, 0xFFFFFFFF, 0xFA000000}, 0, 12},
    FramingCase{"LengthIsTheLow13Bits", {0xFFFFE001, 7}, 0, 8},
    FramingCase{"LongestFrame", frame_of_length(0xF5, 0x1FFF), 0, 0x2000 * 4},
    FramingCase{"LongestFrameCut", frame_of_length(0xF5, 0x1FFF), 4, 0}),
    case_name);

class EthFraming: public testing::TestWithParam<FramingCase> {};

TEST_P(EthFraming, CompleteBytesAndFixup)
{
    // An ETH unit is either a system event, one header word plus its length, or a packet, two
    // header words plus its data word count. SystemEventThenPacket is (1 + 1) + (2 + 3) = 7 words
    // or 28 bytes. A packet with fewer than its two header words counts as incomplete, even when
    // word 0 is there in full.
    check_case(GetParam(), ConnectionType::ETH, fixup_buffer_vexl_eth);
}

// Packets: payload header word 0 (channel 1, packet number 0x23, data word count), word 1, data.
INSTANTIATE_TEST_SUITE_P(Table, EthFraming, testing::Values(
    FramingCase{"Empty", {}, 0, 0},
    FramingCase{"SystemEventThenPacket", {0xFA100001, 0x1, 0x10230003, 0x0000FFFF, 1, 2, 3}, 0, 28},
    FramingCase{"TwoPackets", {0x10230001, 0x0000FFFF, 9, 0x10240000, 0x00000FFF}, 0, 20},
    FramingCase{"PacketCutMidway", {0x10230001, 0x0000FFFF, 9, 0x10240003, 0x00000000, 1}, 0, 12},
    FramingCase{"PacketCutInsideAWord", {0x10230002, 0x0000FFFF, 9, 8}, 3, 0},
    FramingCase{"SixBytesOfAPacketHeader", {0x10230000, 0x0000FFFF}, 2, 0},
    FramingCase{"OnlyPacketWord0", {0x10230000}, 0, 0},
    FramingCase{"SystemEventOfOneWord", {0xFA000000}, 0, 4},
    FramingCase{"SystemEventCut", {0x10230000, 0x0000FFFF, 0xFA100002, 0x1}, 0, 8},
    FramingCase{"TrailingByte", {0xFA100001, 0x1, 0x10230000}, 3, 8},
    FramingCase{"PacketWordCountIsTheLow13Bits", {0xD023E001, 0x0000FFFF, 5}, 0, 12}),
    case_name);

TEST(SkipOneFrame, StepSizesOfOneUnit)
{
    const uint32_t usb[] = {0xF3000002, 1, 2};
    const auto *usbBytes = reinterpret_cast<const uint8_t *>(usb);
    EXPECT_EQ(skip_one_frame_usb(usbBytes, 12), 12u);
    // The size comes from the header alone, (1 + 2) * 4 = 12, although just 4 bytes are available.
    // A caller therefore has to compare the result with the bytes it has left before stepping
    // forward.
    EXPECT_EQ(skip_one_frame_usb(usbBytes, 4), 12u) << "may exceed the bytes given";
    // Zero means that the header itself is not whole, so no size can be given.
    EXPECT_EQ(skip_one_frame_usb(usbBytes, 3), 0u);

    const uint32_t packet[] = {0x10230003, 0x0000FFFF};
    const auto *packetBytes = reinterpret_cast<const uint8_t *>(packet);
    // Two header words and three data words: (2 + 3) * 4 = 20.
    EXPECT_EQ(skip_one_frame_eth(packetBytes, 8), 20u);
    // Word 0 with the data word count is already readable in 7 bytes, but a packet is sized only
    // once both header words are present.
    EXPECT_EQ(skip_one_frame_eth(packetBytes, 7), 0u);
    EXPECT_EQ(skip_one_frame_eth(packetBytes, 3), 0u);

    const uint32_t sysEvent[] = {0xFA100004};
    // A system event has a single header word, so 4 bytes are enough to size it: (1 + 4) * 4 = 20.
    EXPECT_EQ(skip_one_frame_eth(reinterpret_cast<const uint8_t *>(sysEvent), 4), 20u);
}

TEST(DetectBufferType, Table)
{
    const struct
    {
        std::vector<uint32_t> words;
        // An empty optional stands for a layout that the given words do not settle.
        std::optional<ConnectionType> type;
    } cases[] = {
        {{0x00100003, 0x0000FFFF}, ConnectionType::ETH},
        {{0x3FFFFFFF}, ConnectionType::ETH},
        {{0xF3000000}, ConnectionType::USB},
        {{0xF1000000}, ConnectionType::USB},
        {{0xF2000000}, ConnectionType::USB},
        {{0xF5000000}, ConnectionType::USB},
        {{0xF7000000}, ConnectionType::USB},
        {{0xF9000000}, ConnectionType::USB},
        {{0xFB000000}, ConnectionType::USB},
        {{0xFA000000, 0x00000001}, ConnectionType::ETH},
        {{0xFA000000, 0xF5000000}, ConnectionType::USB},
        {{0xFA000001, 0x12345678, 0xFA000000, 0xF3000000}, ConnectionType::USB},
        {{0xFA000001, 0x12345678}, std::nullopt},
        {{0xFA000005, 0x12345678}, std::nullopt},
        {{0xFA000000, 0xF4000000}, std::nullopt},
        {{0x50000000}, std::nullopt},
        {{0xF4000000}, std::nullopt},
        {{0x40000000}, std::nullopt},
        {{}, std::nullopt},
    };
    // A first word below 0x40000000 gives ETH, and the listed frame type bytes give USB. A system
    // event, 0xFA, settles nothing by itself, so it is stepped over by its length and the next
    // header decides: 0xFA000001 skips 0x12345678, 0xFA000000 skips nothing, and 0xF3000000 then
    // gives USB. If the events reach or pass the end of the buffer, the result stays empty.
    for (const auto &c: cases)
    {
        // Makes the empty case pass a real null pointer with size zero, whatever data() of an
        // empty vector returns.
        const auto *first = c.words.empty() ? nullptr : c.words.data();
        EXPECT_EQ(detect_buffer_type(first, c.words.size()), c.type) << testing::PrintToString(c.words);
        EXPECT_EQ(detect_buffer_type(reinterpret_cast<const uint8_t *>(first), c.words.size() * 4), c.type);
    }
}

TEST(DetectBufferType, ByteOverloadUsesWholeWordsAtAnyAlignment)
{
    const uint32_t words[] = {0xFA000000, 0xF3000000};
    // One spare byte in front moves the words to an odd offset, where reading them through a
    // uint32_t pointer would be misaligned.
    std::vector<uint8_t> bytes(1 + sizeof words);
    std::memcpy(bytes.data() + 1, words, sizeof words);
    const uint8_t *unaligned = bytes.data() + 1;

    EXPECT_EQ(detect_buffer_type(unaligned, 8), ConnectionType::USB);
    // Seven bytes hold one whole word, the system event, and that alone does not decide the
    // layout.
    EXPECT_EQ(detect_buffer_type(unaligned, 7), std::nullopt) << "the second word is not whole";
    EXPECT_EQ(detect_buffer_type(unaligned, 3), std::nullopt);
}

// Routes spdlog's default logger into a string for one test.
class FramingTrace: public testing::Test
{
protected:
    void SetUp() override
    {
        // The logger and its level have to be read before the default logger is replaced, since
        // TearDown restores both.
        previous_ = spdlog::default_logger();
        previousLevel_ = previous_->level();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Prints the message text alone, so the expected strings need no time, level or logger
        // name.
        sink->set_pattern("%v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("framing-test", sink));
    }

    void TearDown() override
    {
        // The old logger is put back first so that the level set next applies to it. This also
        // drops the default logger that writes to out_ before the stream is destroyed.
        spdlog::set_default_logger(previous_);
        spdlog::set_level(previousLevel_);
    }

    // The log lines of one complete-frames count over the words.
    std::string count_log(ConnectionType type, const std::vector<uint32_t> &words)
    {
        // Empties the stream so that each call returns its own lines and not those of an earlier
        // count.
        out_.str("");
        calculate_complete_frames_bytes(type, std::basic_string_view<const uint32_t>(words.data(), words.size()));
        return out_.str();
    }

    // The sink keeps a reference to this stream, so the test logger must be out of use before the
    // fixture goes away.
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
    spdlog::level::level_enum previousLevel_ = spdlog::level::info;
};

TEST_F(FramingTrace, LogsEachStepAtTraceLevel)
{
    spdlog::set_level(spdlog::level::trace);
    // The second header is logged although its frame is cut: it asks for 6 words where 2 are left.
    // It therefore shows up as a step, but not in the frame size of 12 bytes.
    EXPECT_EQ(count_log(ConnectionType::USB, {0xF3000002, 0xa, 0xb, 0xF3000005, 0xc}),
              "calculate_complete_frames_bytes: bufferType=USB, bufUsed=20 bytes (5 words)\n"
              "skip_one_frame_usb: header=0xf3000002, frameInfo=StackResultFrame (len=2, stackNum=0, ctrlId=0, "
              "frameFlags=none)\n"
              "skip_one_frame_usb: header=0xf3000005, frameInfo=StackResultFrame (len=5, stackNum=0, ctrlId=0, "
              "frameFlags=none)\n"
              "calculate_complete_frames_bytes: frameSize=12 bytes (3 words), leftover=8 bytes (2 words)\n");

    // The packet word 0x1023A003 splits into channel 1, packet number 0x023 = 35, crate 5 from the
    // three bits 101, and data word count 3 from the low 13 bits.
    EXPECT_EQ(count_log(ConnectionType::ETH, {0xFA100001, 0x1, 0x1023A003, 0x00000002, 1, 2, 3}),
              "calculate_complete_frames_bytes: bufferType=ETH, bufUsed=28 bytes (7 words)\n"
              "skip_one_frame_eth: SystemEvent header=0xfa100001, frameInfo=SystemEvent (len=1, subType=0 "
              "(custom (0x00)), ctrlId=1, frameFlags=none)\n"
              "skip_one_frame_eth: ethHdrs: packetChannel=1, packetNumber=35, crateId=5, dataWordCount=3, "
              "nextHeaderPointer=0x0002\n"
              "calculate_complete_frames_bytes: frameSize=28 bytes (7 words), leftover=0 bytes (0 words)\n");
}

TEST_F(FramingTrace, LogsNothingAboveTrace)
{
    // Debug is the level directly above trace, so a helper that logs one level too high is caught
    // here.
    spdlog::set_level(spdlog::level::debug);
    const uint32_t usb[] = {0xF3000002, 0xa, 0xb, 0xF3000005};
    std::vector<uint8_t> tmp;
    const auto *bytes = reinterpret_cast<const uint8_t *>(usb);
    calculate_complete_frames_bytes(ConnectionType::USB, bytes, sizeof usb);
    fixup_buffer_vexl_usb(bytes, sizeof usb, tmp);
    // The words are a USB buffer and tmp still holds the tail of the previous call. Neither
    // matters, because only the absence of log output is checked.
    fixup_buffer_vexl_eth(bytes, sizeof usb, tmp);
    EXPECT_EQ(out_.str(), "");
}

} // namespace
