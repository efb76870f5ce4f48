// Tests of the emulator's UDP front end against plain loopback sockets: payload headers, split responses,
// payload limits, packet faults, the data destination, the data source and delay commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "udp_frontend.h"
#include "udp_test_client.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

using Words = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

// A command frame runs from 0xF1000000 to 0xF2000000. In between, 0x0101 carries a marker in its
// low half and 0x0102 reads the register whose address is in its low half, here 0x6008.
const Words ReadHwId = {0xF1000000, 0x01010001, 0x01026008, 0xF2000000};
// The answer echoes both commands and adds the value read; its header length of 3 counts the words
// after the header. That makes 4 payload words in a datagram.
const Words ReadHwIdAnswer = {0xF1000003, 0x01010001, 0x01026008, 0x00005008};

Words datagram(uint32_t header0, uint32_t header1, const Words &payload)
{
    Words words{header0, header1};
    words.insert(words.end(), payload.begin(), payload.end());
    return words;
}

class UdpFrontendTest: public testing::Test
{
protected:
    // The front end picks its loopback address while starting, so the client can be made only
    // afterwards, from host().
    void start(const UdpFrontendConfig &config = {})
    {
        frontend.emplace(model, config);
        // start() returns an error code, so false means success.
        ASSERT_FALSE(frontend->start());
        command.emplace(frontend->host(), 32768);
    }

    // Declared before the front end, which works on this same object, so that destruction in
    // reverse order ends the front end first.
    ControllerModel model;
    std::optional<UdpFrontend> frontend;
    std::optional<Client> command;
};

TEST_F(UdpFrontendTest, AnswersFromTheCommandPortWithPayloadHeader)
{
    start();
    // rfind with position 0 tests for a prefix; the last number of the address may vary.
    EXPECT_EQ(frontend->host().rfind("127.0.0.", 0), 0u);
    command->send(ReadHwId);
    EXPECT_EQ(command->receiveWords(), datagram(0x00000004, 0x00000000, ReadHwIdAnswer));
    command->send(ReadHwId);
    // The second answer has packet number 1, in bits 16 to 27 of the first header word, and a
    // count of 1 from bit 12 of the second. The pointer stays 0 because the payload starts with
    // the 0xF1 header.
    EXPECT_EQ(command->receiveWords(), datagram(0x00010004, 0x00001000, ReadHwIdAnswer));
    EXPECT_EQ(model.observations().requests.size(), 2u);
}

TEST_F(UdpFrontendTest, SplitsResponsesOverDatagrams)
{
    UdpFrontendConfig config;
    config.maxPayloadWords = 3;
    config.commandChannel = 2;
    start(config);
    command->send(ReadHwId);
    // The 4-word answer is cut after 3 words. Channel 2 gives the leading 0x2.
    EXPECT_EQ(command->receiveWords(), datagram(0x20000003, 0x00000000, {0xF1000003, 0x01010001, 0x01026008}));
    // The remaining word is plain data, so no frame header starts in this datagram and the pointer
    // is 0xFFF. Number and length are both 1.
    EXPECT_EQ(command->receiveWords(), datagram(0x20010001, 0x00001FFF, {0x00005008}));
}

TEST_F(UdpFrontendTest, JumboFramesRaiseThePayloadLimit)
{
    start();
    // Reads 400 words. The answer has 404: frame header, marker, read command, word count and the
    // 400 data words.
    const Words readBlock = {0xF1000000, 0x01010001, 0x01032000, 400, 0xF2000000};
    command->send(readBlock);
    EXPECT_EQ(command->receiveWords().size(), 2u + NormalPayloadWords);
    EXPECT_EQ(command->receiveWords().size(), 2u + (404 - NormalPayloadWords));

    // Writing 1 to register 0x4430 turns jumbo frames on. The answer must be taken off the socket,
    // or the next receive would return it instead of the block.
    command->send({0xF1000000, 0x01010002, 0x02044430, 1, 0xF2000000});
    command->receiveWords();
    command->send(readBlock);
    const auto words = command->receiveWords();
    ASSERT_EQ(words.size(), 2u + 404);
    // The low 13 bits hold the payload word count without the two header words.
    EXPECT_EQ(words[0] & 0x1FFF, 404u);
}

TEST_F(UdpFrontendTest, PacketNumbersWrapPerChannel)
{
    start();
    // 4095 is the largest value of the 12-bit packet number, so the next datagram has to start
    // over at 0.
    frontend->setNextPacketNumber(Pipe::Command, 4095);
    command->send(ReadHwId);
    // The shift leaves channel and packet number together, so this also checks that the channel is
    // 0.
    EXPECT_EQ(command->receiveWords()[0] >> 16, 0x0FFFu);
    command->send(ReadHwId);
    EXPECT_EQ(command->receiveWords()[0] >> 16, 0x0000u);
}

struct PacketFaultCase
{
    const char *name;
    PacketFaultAction action;
    // Its meaning depends on the action: a size in bytes for Truncate, a number of bytes for
    // AppendBytes, an amount to add for WordCountDelta, the new field value for Channel,
    // HeaderPointer and ControllerId. The table passes 0 where the action needs no value.
    uint32_t value;
    std::vector<Bytes> expected; // datagrams received for two read requests, in order
};

// Copies the words in the host's byte order, for comparison with the raw bytes that receive()
// returns.
Bytes bytes_of(const Words &words)
{
    Bytes bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// Cuts the datagram or pads it with zero bytes. The Residue case relies on the padding, so
// appended bytes are expected to be 0.
Bytes with_size(Bytes bytes, size_t size)
{
    bytes.resize(size, 0);
    return bytes;
}

// The undamaged answers to the first and second request. They are built during static
// initialization from ReadHwIdAnswer, which must therefore be defined earlier in the same file.
const Bytes First = bytes_of(datagram(0x00000004, 0x00000000, ReadHwIdAnswer));
const Bytes Second = bytes_of(datagram(0x00010004, 0x00001000, ReadHwIdAnswer));

// WithParamInterface adds just the parameter. TestWithParam would bring in testing::Test a second
// time, next to the one from UdpFrontendTest.
class UdpPacketFaults: public UdpFrontendTest, public testing::WithParamInterface<PacketFaultCase> {};

TEST_P(UdpPacketFaults, ChangeTheFirstDatagram)
{
    start();
    // Set before the first request, so that it applies to the first answer; the second one then
    // shows what the fault leaves behind.
    frontend->addPacketFault(PacketFault{Pipe::Command, GetParam().action, GetParam().value, 0, 1});
    command->send(ReadHwId);
    // Both requests go out before the first receive. Reorder delivers the first answer after the
    // second, so waiting for an answer between the two sends would get nothing.
    command->send(ReadHwId);
    for (const auto &expected: GetParam().expected)
        EXPECT_EQ(command->receive(), expected);
    // Catches a surplus datagram, such as a dropped one that is delivered late.
    EXPECT_TRUE(command->quiet());
}

// Numbers behind some rows: the word count delta uint32_t(-2) wraps, so 4 becomes 2. Skipping 3
// packet numbers turns 0 and 1 into 3 and 4. A repeated number gives the first datagram 0xFFF, the
// one before 0, and the second then gets 0. Controller id 5 appears as 5 << 13 = 0xA000.
// Truncating to 16 bytes keeps both header words and two of the four payload words.
INSTANTIATE_TEST_SUITE_P(Table, UdpPacketFaults, testing::Values(
    PacketFaultCase{"Drop", PacketFaultAction::Drop, 0, {Second}},
    PacketFaultCase{"Duplicate", PacketFaultAction::Duplicate, 0, {First, First, Second}},
    PacketFaultCase{"Reorder", PacketFaultAction::Reorder, 0, {Second, First}},
    PacketFaultCase{"TruncateBelowHeader", PacketFaultAction::Truncate, 4, {with_size(First, 4), Second}},
    PacketFaultCase{"Residue", PacketFaultAction::AppendBytes, 2, {with_size(First, First.size() + 2), Second}},
    PacketFaultCase{"WordCountTooLarge", PacketFaultAction::WordCountDelta, 1,
        {bytes_of(datagram(0x00000005, 0x00000000, ReadHwIdAnswer)), Second}},
    PacketFaultCase{"WordCountTooSmall", PacketFaultAction::WordCountDelta, uint32_t(-2),
        {bytes_of(datagram(0x00000002, 0x00000000, ReadHwIdAnswer)), Second}},
    PacketFaultCase{"ChannelOutOfRange", PacketFaultAction::Channel, 3,
        {bytes_of(datagram(0x30000004, 0x00000000, ReadHwIdAnswer)), Second}},
    PacketFaultCase{"HeaderPointerOutOfRange", PacketFaultAction::HeaderPointer, 0x10,
        {bytes_of(datagram(0x00000004, 0x00000010, ReadHwIdAnswer)), Second}},
    PacketFaultCase{"PacketNumbersSkipped", PacketFaultAction::SkipPacketNumbers, 3,
        {bytes_of(datagram(0x00030004, 0x00000000, ReadHwIdAnswer)),
            bytes_of(datagram(0x00040004, 0x00001000, ReadHwIdAnswer))}},
    PacketFaultCase{"ForeignControllerId", PacketFaultAction::ControllerId, 5,
        {bytes_of(datagram(0x0000A004, 0x00000000, ReadHwIdAnswer)), Second}},
    PacketFaultCase{"ShorterThanItsWordCount", PacketFaultAction::Truncate, 16,
        {with_size(First, 16), Second}},
    PacketFaultCase{"PacketNumberRepeated", PacketFaultAction::RepeatPacketNumber, 0,
        {bytes_of(datagram(0x0FFF0004, 0x00000000, ReadHwIdAnswer)),
            bytes_of(datagram(0x00000004, 0x00001000, ReadHwIdAnswer))}}),
    [](const testing::TestParamInfo<PacketFaultCase> &info) { return info.param.name; });

TEST_F(UdpFrontendTest, RedirectMakesTheSenderTheDataDestination)
{
    UdpFrontendConfig config;
    config.dataChannel = 2;
    start(config);
    // Port 32769 is the data pipe; commands use 32768.
    Client data(frontend->host(), 32769);
    DataSourceConfig source;
    source.frameWords = {4};
    // Ten frames of one header and four data words make the 50 words collected below.
    source.frameLimit = 10;
    frontend->startDataSource(source);
    // The source is already running here, so the silence comes from the missing destination.
    EXPECT_FALSE(data.receive(100ms)) << "no data before the redirect";

    // An empty command frame is enough: the front end takes the address it came from as the data
    // destination.
    data.send({0xF1000000, 0xF2000000});
    Words stream;
    // How the frames are spread over datagrams is not fixed, so payloads are joined and the frames
    // checked in the joined stream.
    while (stream.size() < 50)
    {
        const auto words = data.receiveWords();
        ASSERT_GE(words.size(), 2u);
        EXPECT_EQ(words[0] >> 28, 2u);
        EXPECT_EQ(words[0] & 0x1FFF, words.size() - 2);
        stream.insert(stream.end(), words.begin() + 2, words.end());
    }
    for (uint32_t frame = 0; frame < 10; ++frame)
    {
        EXPECT_EQ(stream[5 * frame], 0xF3010004u);
        // Data words count on across frames: frame 2 holds 8 to 11. Starting at 0 also shows that
        // no frame was lost before the redirect.
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(stream[5 * frame + 1 + i], 4 * frame + i);
    }
    EXPECT_TRUE(data.quiet());

    const auto stats = frontend->stats();
    EXPECT_EQ(stats.dataDestinationPort, data.localPort());
    EXPECT_EQ(stats.sourceFrames, 10u);
    // The redirect is also recorded in the model as a write to the data pipe.
    EXPECT_EQ(model.observations().dataWrites, (std::vector<Words>{{0xF1000000, 0xF2000000}}));
}

TEST_F(UdpFrontendTest, StackOutputToTheDataPipeGoesToTheDataDestination)
{
    start();
    Client data(frontend->host(), 32769);
    data.send({0xF1000000, 0xF2000000});
    // The two pipes are separate sockets with no order between them. Without this wait the stack
    // could run before the destination is known.
    ASSERT_TRUE(frontend->waitFor([](const UdpFrontendStats &s) { return s.dataDestinationPort.has_value(); }, vexl_test::WaitLimit));

    // 0x0204 writes the following word to the register in its low half. Four stack words go to
    // 0x2000 onwards, 0x1200 takes the stack's offset from there, and the write to 0x1100 starts
    // it. It has to come last, when the stack is complete.
    command->send({0xF1000000, 0x01010001, 0x02042000, 0xF3010000, 0x02042004, 0xC2000000, 0x02042008, 0xABCD,
        0x0204200C, 0xF4000000, 0x02041200, 0, 0x02041100, 0x100, 0xF2000000});
    command->receiveWords();
    // The stack runs as number 0, hence 0xF300, and its one output word arrives on channel 1
    // instead of in the command answer.
    EXPECT_EQ(data.receiveWords(), datagram(0x10000002, 0x00000000, {0xF3000001, 0xABCD}));
}

TEST_F(UdpFrontendTest, DelayCommandsSpaceTheDataDatagrams)
{
    start();
    Client data(frontend->host(), 32769);
    Client delayPort(frontend->host(), 32770);
    DataSourceConfig source;
    // With its header such a frame fills a normal datagram exactly. No frame limit is set, so the
    // source keeps sending.
    source.frameWords = {NormalPayloadWords - 1};
    frontend->startDataSource(source);
    data.send({0xF1000000, 0xF2000000});
    ASSERT_TRUE(frontend->waitFor([](const UdpFrontendStats &s) { return s.dataDatagramsOut > 100; }, vexl_test::WaitLimit));

    constexpr uint16_t Delay = 20000; // microseconds
    // A delay command is a single word without a surrounding frame. Its low 16 bits hold the
    // delay: 20000 is 0x4E20, so the word is 0x02074E20.
    delayPort.send({0x02070000u | Delay});
    const auto slowSends = [](const UdpFrontendStats &s) {
        return std::count_if(s.recentDataSends.begin(), s.recentDataSends.end(),
            [](const auto &send) { return send.delay == Delay; });
    };
    // Waits for three delayed sends, so that the gap check below has something to compare.
    ASSERT_TRUE(frontend->waitFor([&](const UdpFrontendStats &s) { return slowSends(s) >= 3; }, vexl_test::WaitLimit));

    // A copy of the statistics, so the list stays fixed while the source goes on sending.
    const auto stats = frontend->stats();
    EXPECT_EQ(stats.delays, (std::vector<uint16_t>{Delay}));
    const auto &sends = stats.recentDataSends;
    for (size_t i = 1; i < sends.size(); ++i)
    {
        // The delay is waited out before a send, so the gap to the previous datagram counts even
        // if that one went out undelayed. It is a lower bound, as the scheduler may add time.
        if (sends[i].delay == Delay)
        {
            EXPECT_GE(sends[i].sent - sends[i - 1].sent, std::chrono::microseconds(Delay));
        }
    }
    EXPECT_EQ(model.observations().delayWords, (Words{0x02070000u | Delay}));

    delayPort.send({0x02070000});
    const uint64_t before = frontend->stats().dataDatagramsOut;
    EXPECT_TRUE(frontend->waitFor([&](const UdpFrontendStats &s) { return s.dataDatagramsOut > before + 100; }, vexl_test::WaitLimit))
        << "delay 0 lets the flood run again";
}

TEST_F(UdpFrontendTest, DataSourceFollowsDaqModeWhenAsked)
{
    UdpFrontendConfig config;
    config.dataWhileDaqMode = true;
    start(config);
    Client data(frontend->host(), 32769);
    DataSourceConfig source;
    source.frameWords = {1};
    source.frameLimit = 1;
    frontend->startDataSource(source);
    data.send({0xF1000000, 0xF2000000});
    // The destination was requested just before, so what holds the source back is DAQ mode being
    // off.
    EXPECT_TRUE(data.quiet());

    // Register 0x1300 switches DAQ mode. The one permitted frame then arrives, with data word 0.
    command->send({0xF1000000, 0x01010001, 0x02041300, 1, 0xF2000000});
    command->receiveWords();
    EXPECT_EQ(data.receiveWords(), datagram(0x10000002, 0x00000000, {0xF3010001, 0}));
}

TEST(UdpFrontend, MovesToTheNextAddressWhenAPortIsTaken)
{
    int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000000 | 40);
    addr.sin_port = htons(32769);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);

    ControllerModel model;
    UdpFrontendConfig config;
    config.firstHost = 40;
    {
        UdpFrontend frontend(model, config);
        ASSERT_FALSE(frontend.start());
        EXPECT_EQ(frontend.host(), "127.0.0.41");
    }

    // With a single address to try there is nowhere to move to, so start() has to report the error
    // once the retry time is over.
    config.hostAttempts = 1;
    config.bindRetryTime = 120ms;
    UdpFrontend frontend(model, config);
    EXPECT_EQ(frontend.start(), std::errc::address_in_use);
    EXPECT_FALSE(frontend.running());
    ::close(blocker);
    // A failed start leaves the object usable: the same front end starts once the port is closed.
    EXPECT_FALSE(frontend.start()) << "the port is free again";
    EXPECT_EQ(frontend.host(), "127.0.0.40");
}

TEST(UdpFrontend, RestartsAfterStop)
{
    ControllerModel model;
    UdpFrontend frontend(model);
    ASSERT_FALSE(frontend.start());
    const std::string host = frontend.host();
    frontend.stop();
    EXPECT_FALSE(frontend.running());
    ASSERT_FALSE(frontend.start());
    // The host is read again after the second start, which may have chosen another address.
    Client command(frontend.host(), 32768);
    command.send(ReadHwId);
    EXPECT_EQ(to_words(*command.receive()), datagram(0x00000004, 0x00000000, ReadHwIdAnswer));
}

// ---- triggered readout over the data pipe ----

constexpr uint32_t EventModule = 0x03000000;

// Readout stack 1 (data pipe) reading one module's event by BLT, armed on timer 0 with DAQ mode on.
class UdpReadout: public UdpFrontendTest
{
protected:
    // Brings up the whole readout: the module first, then sockets and data destination, then the
    // stack upload with DAQ mode last. On return the command answer has been read, so tests can
    // fire the stack at once.
    void startReadout(uint16_t eventWords, const UdpFrontendConfig &config = {})
    {
        ModuleEvents events;
        events.words = eventWords;
        events.startAtOnce = true;
        model.addModule(VmeModule(EventModule).setEvents(events));
        start(config);
        data.emplace(frontend->host(), 32769);
        data->send({0xF1000000, 0xF2000000});
        ASSERT_TRUE(frontend->waitFor([](const UdpFrontendStats &s) { return s.dataDestinationPort.has_value(); }, vexl_test::WaitLimit));
        // 0x1304 sets the controller id to 3, which appears as 0x6000 in the headers. 0x1204 takes
        // the stack's offset 0x400, which matches the upload address 0x2400.
        Words commands = {0x01010001, 0x02041304, 3, 0x02041104, 0x74, 0x02041204, 0x400};
        // The stack emits the marker 0xE0E0 and then block-reads from the module. The read asks
        // for up to 0xFFFF transfers, far more than one event, so it is the module that ends it.
        const Words stack = {0xF3010000, 0xC2000000, 0xE0E0, 0x120BFFFF, EventModule, 0xF4000000};
        // Each stack word becomes a write command and a value, 4 bytes apart: word 2 goes to
        // 0x2408.
        for (size_t i = 0; i < stack.size(); ++i)
            commands.insert(commands.end(), {0x02042400u + uint32_t(4 * i), stack[i]});
        // DAQ mode comes on after the stack and its registers are written, so a trigger cannot run
        // a half-loaded stack.
        commands.insert(commands.end(), {0x02041300, 0xF});
        commands.insert(commands.begin(), 0xF1000000);
        commands.push_back(0xF2000000);
        command->send(commands);
        command->receiveWords();
    }

    // Waits for the answer, so the register write has been carried out when this returns.
    void daqOff()
    {
        command->send({0xF1000000, 0x01010009, 0x02041300, 0, 0xF2000000});
        command->receiveWords();
    }

    // Expected frames of event `n`, by the test's own encoder.
    static Words event(uint64_t n, uint16_t words)
    {
        ModuleEvents events;
        events.words = words;
        const Words data = event_data(EventModule, events, n);
        // The outer length counts the marker and the block header besides the data, hence + 2: 3
        // data words give 0xF3016005, 6 words with the header. The bus error flag that ends the
        // block read is set in the 0xF5 header and not in the outer one.
        Words frame = {0xF3016000 | uint32_t(data.size() + 2), 0xE0E0, 0xF5200000 | uint32_t(data.size())};
        frame.insert(frame.end(), data.begin(), data.end());
        return frame;
    }

    // Made in startReadout, because the host is not known before the front end has started.
    std::optional<Client> data;
};

TEST_F(UdpReadout, EventsShareADatagramUntilTheIdleTimePasses)
{
    startReadout(3);
    ASSERT_EQ(model.fireStack(1, 2), 2u);
    const auto words = data->receiveWords();
    const Words payload = [] {
        Words both = event(0, 3);
        const Words second = event(1, 3);
        both.insert(both.end(), second.begin(), second.end());
        return both;
    }();
    // Two events of 6 words give a count of 12, so the first header word is 0x1000600C.
    EXPECT_EQ(words, datagram(0x10006000 | uint32_t(payload.size()), 0x00000000, payload))
        << "channel 1, controller id 3 from the crate id, next header at 0";
    EXPECT_TRUE(data->quiet());
}

TEST_F(UdpReadout, DaqOffFlushesThePartialDatagram)
{
    UdpFrontendConfig config;
    // Rules out the idle flush for the length of the test, leaving DAQ off as the cause of the
    // send.
    config.dataFlushIdle = std::chrono::hours(1);
    startReadout(3, config);
    model.fireStack(1);
    EXPECT_TRUE(data->quiet()) << "held back while DAQ mode is on";
    daqOff();
    EXPECT_EQ(data->receiveWords(), datagram(0x10006006, 0x00000000, event(0, 3)));
}

TEST_F(UdpReadout, HeaderPointerNamesTheFirstOuterFrameInEachDatagram)
{
    startReadout(400);
    // Changes one knob on a copy of the current set, so the others keep their values. This must
    // happen before the stack fires.
    auto knobs = model.knobs();
    knobs.maxStackFrameWords = 300;
    model.setKnobs(knobs);
    // Each event: 0xF3 with 300 words (marker, block header, 298 data words), 0xF9 with the rest.
    model.fireStack(1, 2);
    // Flushes the last, partly filled datagram, which the loop below needs to reach its word
    // count.
    daqOff();
    Words stream;
    std::vector<Words> datagrams;
    // Per event, 301 words are the 0xF3 frame with header; 104 are the 0xF9 header, a new block
    // header and the remaining 102 data words. Two events make 810.
    while (stream.size() < 2 * (301 + 104))
    {
        const auto words = data->receiveWords();
        ASSERT_GE(words.size(), 2u);
        // 1472 bytes is a 1500-byte Ethernet payload minus 20 bytes of IP and 8 of UDP header. It
        // leaves 366 payload words after the two header words.
        ASSERT_LE(words.size() * 4, 1472u);
        datagrams.push_back(words);
        stream.insert(stream.end(), words.begin() + 2, words.end());
    }
    // Where the outer frames start in the stream, found by walking their lengths.
    std::vector<size_t> starts;
    for (size_t at = 0; at < stream.size(); at += 1 + (stream[at] & 0x1FFF))
        starts.push_back(at);
    // Stream position of the current datagram's first payload word. The outer frames start at 0,
    // 301, 405 and 706. With full datagrams the second covers 366 to 731, so its pointer is 405 -
    // 366 = 39, although 706 lies in it too; the third has no start and gets 0xFFF.
    size_t offset = 0;
    for (const auto &words: datagrams)
    {
        const size_t payload = words.size() - 2;
        uint32_t expected = 0xFFF;
        for (size_t start: starts)
        {
            if (start >= offset && start < offset + payload)
            {
                expected = static_cast<uint32_t>(start - offset);
                break;
            }
        }
        EXPECT_EQ(words[1] & 0xFFF, expected) << "datagram at stream word " << offset;
        // Looks at the stream itself: the word pointed to must be an outer header. For 0xFFF the
        // first payload word is tested instead, which must not look like one and keeps the index
        // inside the stream.
        EXPECT_EQ(stream[offset + (expected == 0xFFF ? 0 : expected)] >> 24 == 0xF3
                || stream[offset + (expected == 0xFFF ? 0 : expected)] >> 24 == 0xF9,
            expected != 0xFFF);
        offset += payload;
    }
    EXPECT_EQ(starts.size(), 4u);
    EXPECT_TRUE(data->quiet());
}

TEST_F(UdpReadout, JumboFramesCarry8972ByteDatagrams)
{
    // 4000 data words are more than one jumbo datagram holds, so the first goes out full without
    // waiting for a flush.
    startReadout(4000);
    command->send({0xF1000000, 0x01010002, 0x02044430, 1, 0xF2000000});
    command->receiveWords();
    model.fireStack(1);
    const auto first = data->receive();
    ASSERT_TRUE(first);
    // 9000 bytes minus 28 for the IP and UDP headers.
    EXPECT_EQ(first->size(), 8972u);
}

TEST_F(UdpReadout, DataCanReachTheHostBeforeItsRedirect)
{
    startReadout(1);
    Client early(frontend->host(), 32769);
    // Replaces the destination set in startReadout, without `early` having sent a datagram itself.
    frontend->setDataDestination(early.localPort());
    daqOff();
    model.injectFrames(Pipe::Data, {{0xF3010000}});
    const auto words = early.receiveWords();
    // Packet number 0 shows that this is the first datagram on the data channel.
    EXPECT_EQ(words, datagram(0x10006001, 0x00000000, {0xF3010000}));
}

} // namespace
