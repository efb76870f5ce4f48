// Tests of the Ethernet transport: datagram checks and loss accounting on hand-made datagrams, the payload
// byte stream, and the transport against the emulator's UDP front end on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "controller/controller_fixture.h"
#include "controller/eth_packet_reader.h"
#include "controller/log_capture.h"
#include "controller/udp_loopback.h"
#include "core/bounded_wait.h"
#include "tarvolk/vexl/connect_dialog.h"
#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/eth_transport.h"
#include "tarvolk/vexl/logging.h"
#include "udp_frontend.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::eth;
using namespace std::chrono_literals;
using test::connect_retrying;
using test::counting_words;
using test::eth_header0;
using test::eth_header1;
using test::expected_code;
using test::is_late_answer_to_connect;
using test::make_raw_datagram;
using test::make_plain_datagram;
using test::retry_time_outs;

namespace
{

using Words = std::vector<uint32_t>;

size_t open_descriptors()
{
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
}

Words payload_of(const PacketReadResult &res) { return Words(res.payloadBegin(), res.payloadEnd()); }

TEST(CalcPacketLoss, CountsMissingTwelveBitNumbers)
{
    struct Case
    {
        uint16_t last, current;
        int loss;
    };
    const Case cases[] = {{5, 6, 0}, {4095, 0, 0}, {10, 13, 2}, {5, 5, 4095}, {10, 3, 4088}, {0, 4095, 4094},
        {4094, 1, 2}};
    for (const auto &c : cases)
        EXPECT_EQ(calc_packet_loss(c.last, c.current), c.loss) << c.last << " -> " << c.current;
}

TEST(GapLoss, AddsWhatTheKernelDroppedWithoutCountingAPacketTwice)
{
    struct Case
    {
        int numbered;          // what the packet numbers show
        uint64_t kernelDrops;  // what the socket dropped over the same gap
        uint64_t loss;
    };
    const Case cases[] = {
        {0, 0, 0}, {2, 0, 2}, {4095, 0, 4095},   // no drops: the numbers alone
        {2, 2, 2}, {3, 1, 3},                    // the drops are some of the numbered ones
        {0, 4096, 4096}, {788, 4884, 4884},      // whole turns the numbers hide
        {789, 4884, 4885},                       // ... and one more lost before the socket
        {1, 3, 4097}, {0, 8192 + 5, 12288},      // more drops than the numbers show: the next turn
    };
    for (const auto &c : cases)
        EXPECT_EQ(gap_loss(c.numbered, c.kernelDrops), c.loss) << c.numbered << " numbered, " << c.kernelDrops
                                                              << " dropped";
}

void expect_equal(const PipeStats &actual, const PipeStats &expected)
{
    EXPECT_EQ(actual.receiveAttempts, expected.receiveAttempts);
    EXPECT_EQ(actual.receivedPackets, expected.receivedPackets);
    EXPECT_EQ(actual.receivedBytes, expected.receivedBytes);
    EXPECT_EQ(actual.shortPackets, expected.shortPackets);
    EXPECT_EQ(actual.packetsWithResidue, expected.packetsWithResidue);
    EXPECT_EQ(actual.noHeader, expected.noHeader);
    EXPECT_EQ(actual.headerOutOfRange, expected.headerOutOfRange);
    EXPECT_EQ(actual.packetChannelOutOfRange, expected.packetChannelOutOfRange);
    EXPECT_EQ(actual.lostPackets, expected.lostPackets);
    EXPECT_EQ(actual.packetSizes, expected.packetSizes);
    EXPECT_EQ(actual.headerTypes, expected.headerTypes);
}

void expect_equal(const PacketChannelStats &actual, const PacketChannelStats &expected)
{
    EXPECT_EQ(actual.receivedPackets, expected.receivedPackets);
    EXPECT_EQ(actual.receivedBytes, expected.receivedBytes);
    EXPECT_EQ(actual.lostPackets, expected.lostPackets);
    EXPECT_EQ(actual.noHeader, expected.noHeader);
    EXPECT_EQ(actual.headerOutOfRange, expected.headerOutOfRange);
    EXPECT_EQ(actual.packetSizes, expected.packetSizes);
    EXPECT_EQ(actual.headerTypes, expected.headerTypes);
}

// Datagrams sent over loopback and received with the transport's checks and accounting.
class PacketReception: public testing::Test
{
  protected:
    PacketReadResult receive(const std::vector<uint8_t> &datagram)
    {
        link.send(datagram);
        accounting.countAttempt(Pipe::Data);
        return accounting.receive(link.receiver, Pipe::Data, buffer, sizeof(buffer));
    }

    test::LoopbackLink link;
    PacketAccounting accounting{get_logger("vexl_eth")};
    alignas(uint32_t) uint8_t buffer[ReceiveBufferSize];
};

// The pipe counters every received datagram of n bytes adds.
PipeStats received(uint16_t bytes)
{
    PipeStats stats;
    stats.receiveAttempts = 1;
    stats.receivedPackets = 1;
    stats.receivedBytes = bytes;
    stats.packetSizes[bytes] = 1;
    return stats;
}

// The channel counters of one datagram of that valid length.
PacketChannelStats counted(uint16_t bytes)
{
    PacketChannelStats stats;
    stats.receivedPackets = 1;
    stats.receivedBytes = bytes;
    stats.packetSizes[bytes] = 1;
    return stats;
}

struct DatagramCase
{
    const char *name;
    std::vector<uint8_t> datagram;
    VEXLErrorCode ec;
    uint16_t bytesTransferred;
    std::function<void(PipeStats &, PacketChannelStats &)> expect;
    const char *log = nullptr;
};

constexpr uint16_t Chan = 1;
constexpr uint16_t NoPtr = NoHeaderPointerPresent;

TEST_F(PacketReception, ChecksEachDatagramAndCountsItOnce)
{
    const DatagramCase cases[] = {
        {"shorter than the header", {1, 2, 3, 4}, VEXLErrorCode::ShortRead, 4,
            [](PipeStats &p, PacketChannelStats &) {
                p = received(4);
                p.shortPackets = 1;
            },
            "received data is smaller than the VEXL UDP header size"},
        {"word count beyond the datagram", make_raw_datagram(eth_header0(Chan, 7, 4), eth_header1(NoPtr), {1, 2, 3}),
            VEXLErrorCode::UDPDataWordCountExceedsPacketLength, 20,
            [](PipeStats &p, PacketChannelStats &) { p = received(20); }},
        {"word count below the datagram", make_raw_datagram(eth_header0(Chan, 7, 3), eth_header1(NoPtr), {1, 2, 3, 4, 5}),
            VEXLErrorCode::Ok, 20,
            [](PipeStats &p, PacketChannelStats &c) {
                p = received(28);
                p.noHeader = 1;
                c = counted(20);
                c.noHeader = 1;
            }},
        {"leftover bytes", make_raw_datagram(eth_header0(Chan, 7, 2), eth_header1(NoPtr), {1, 2}, 2), VEXLErrorCode::Ok, 18,
            [](PipeStats &p, PacketChannelStats &c) {
                p = received(18);
                p.packetsWithResidue = 1;
                p.noHeader = 1;
                c = counted(18);
                c.noHeader = 1;
            },
            "2 leftover bytes in received packet"},
        {"packet channel 3", make_raw_datagram(eth_header0(3, 7, 1), eth_header1(NoPtr), {1}),
            VEXLErrorCode::UDPPacketChannelOutOfRange, 12,
            [](PipeStats &p, PacketChannelStats &) {
                p = received(12);
                p.packetChannelOutOfRange = 1;
            },
            "packet channel number out of range: 3"},
        {"header words only", make_raw_datagram(eth_header0(Chan, 7, 0), eth_header1(NoPtr), {}), VEXLErrorCode::Ok, 8,
            [](PipeStats &p, PacketChannelStats &c) {
                p = received(8);
                p.noHeader = 1;
                c = counted(8);
                c.noHeader = 1;
            }},
        {"header words only, pointer 0", make_raw_datagram(eth_header0(Chan, 7, 0), eth_header1(0), {}),
            VEXLErrorCode::Ok, 8,
            [](PipeStats &p, PacketChannelStats &c) {
                p = received(8);
                p.headerOutOfRange = 1;
                c = counted(8);
                c.headerOutOfRange = 1;
            },
            "nextHeaderPointer out of range: nHPtr=0, availDataWords=0, pktChan=1, pktNum=7, pktSize=8 bytes"},
        {"pointer at a frame header", make_raw_datagram(eth_header0(Chan, 7, 2), eth_header1(1), {0x11111111, 0xF3001234}),
            VEXLErrorCode::Ok, 16,
            [](PipeStats &p, PacketChannelStats &c) {
                p = received(16);
                p.headerTypes[0xF3] = 1;
                c = counted(16);
                c.headerTypes[0xF3] = 1;
            }},
        {"48 bytes cut to 6 words", make_raw_datagram(eth_header0(Chan, 7, 6), eth_header1(0), {0xF5000000, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
            VEXLErrorCode::Ok, 32,
            [](PipeStats &p, PacketChannelStats &c) {
                p = received(48);
                p.headerTypes[0xF5] = 1;
                c = counted(32);
                c.headerTypes[0xF5] = 1;
            }},
        {"pointer past the announced words", make_raw_datagram(eth_header0(Chan, 7, 2), eth_header1(2), {1, 2, 0xF3000000, 4}),
            VEXLErrorCode::Ok, 16,
            [](PipeStats &p, PacketChannelStats &c) {
                p = received(24);
                p.headerOutOfRange = 1;
                c = counted(16);
                c.headerOutOfRange = 1;
            }},
    };

    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        test::LogCapture log({"vexl_eth"}, spdlog::level::info);
        accounting.reset();

        const auto res = receive(c.datagram);
        EXPECT_EQ(res.ec, expected_code(c.ec));
        EXPECT_EQ(res.bytesTransferred, c.bytesTransferred);
        EXPECT_EQ(res.buffer, buffer);
        EXPECT_EQ(res.lostPackets, 0);

        PipeStats pipe;
        PacketChannelStats channel;
        c.expect(pipe, channel);
        expect_equal(accounting.pipeStats()[1], pipe);
        expect_equal(accounting.pipeStats()[0], PipeStats{});
        expect_equal(accounting.channelStats()[Chan], channel);
        expect_equal(accounting.channelStats()[0], PacketChannelStats{});
        expect_equal(accounting.channelStats()[2], PacketChannelStats{});
        if (c.log)
        {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
    }
}

TEST_F(PacketReception, CountsLossPerChannelAcrossTheWrap)
{
    test::LogCapture log({"vexl_eth"}, spdlog::level::warn);
    struct Step
    {
        uint16_t channel, number;
        int32_t loss;
    };
    const Step steps[] = {
        {0, 10, 0}, // first of its channel
        {2, 4095, 0},
        {0, 13, 2},
        {2, 0, 0}, // the wrap loses nothing
        {0, 14, 0},
        {2, 2, 1},
        {2, 2, 4095}, // a repeated number
    };
    for (const auto &step : steps)
    {
        const auto res = receive(make_plain_datagram(step.channel, step.number, {step.number}));
        ASSERT_FALSE(res.ec);
        EXPECT_EQ(res.lostPackets, step.loss) << "channel " << step.channel << " packet " << step.number;
    }

    // A datagram of channel 3 leaves the channels' last numbers alone.
    EXPECT_EQ(receive(make_plain_datagram(3, 100, {1})).ec, VEXLErrorCode::UDPPacketChannelOutOfRange);
    EXPECT_EQ(receive(make_plain_datagram(0, 15, {1})).lostPackets, 0);

    EXPECT_EQ(accounting.pipeStats()[1].lostPackets, 2u + 1 + 4095);
    EXPECT_EQ(accounting.channelStats()[0].lostPackets, 2u);
    EXPECT_EQ(accounting.channelStats()[1].lostPackets, 0u);
    EXPECT_EQ(accounting.channelStats()[2].lostPackets, 1u + 4095);
    EXPECT_TRUE(log.contains("read_packet: pipe=1, packetChannel=0, lastPacketNumber=10, packetNumber=13, loss=2"));

    accounting.reset();
    expect_equal(accounting.pipeStats()[1], PipeStats{});
    expect_equal(accounting.channelStats()[0], PacketChannelStats{});
    EXPECT_EQ(receive(make_plain_datagram(0, 500, {1})).lostPackets, 0);
    EXPECT_EQ(accounting.pipeStats()[1].lostPackets, 0u);
}

// The payload byte stream over datagrams received from a loopback socket.
class StreamRead: public testing::Test
{
  protected:
    std::error_code read(size_t size, size_t &transferred)
    {
        dest.assign(size / sizeof(uint32_t) + 1, 0xEEEEEEEE);
        PacketReader reader = [this](uint8_t *buffer, size_t bufferSize)
        {
            ++packetReads;
            return accounting.receive(link.receiver, Pipe::Command, buffer, bufferSize);
        };
        return read_stream(Pipe::Command, rb, reinterpret_cast<uint8_t *>(dest.data()), size, transferred, reader,
            *get_logger("vexl_eth"));
    }

    Words received(size_t transferred) const { return Words(dest.begin(), dest.begin() + transferred / 4); }

    test::LoopbackLink link;
    PacketAccounting accounting{get_logger("vexl_eth")};
    ReceiveBuffer rb;
    Words dest;
    size_t packetReads = 0;
};

TEST_F(StreamRead, HandsOutTheRestOfADatagramBeforeReadingAgain)
{
    link.send(make_plain_datagram(0, 1, counting_words(100)));

    size_t n = 0;
    ASSERT_FALSE(read(40, n));
    EXPECT_EQ(received(n), counting_words(10));
    ASSERT_FALSE(read(40, n));
    EXPECT_EQ(received(n), counting_words(10, 10));
    EXPECT_EQ(packetReads, 1u);
}

TEST_F(StreamRead, JoinsPayloadsWithoutHeaderWordsOrPartialWords)
{
    link.send(make_raw_datagram(eth_header0(0, 1, 2), eth_header1(NoPtr), {0, 1}, 3));
    link.send(make_plain_datagram(0, 2, {2, 3, 4}));

    size_t n = 0;
    ASSERT_FALSE(read(16, n));
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(received(n), counting_words(4));
    EXPECT_EQ(packetReads, 2u);
}

TEST_F(StreamRead, UsesThePayloadOfADatagramWithAnError)
{
    link.send(make_plain_datagram(3, 1, {7, 8}));
    size_t n = 0;
    ASSERT_FALSE(read(8, n));
    EXPECT_EQ(received(n), (Words{7, 8}));
}

TEST_F(StreamRead, SizeZeroReadsNothing)
{
    size_t n = 99;
    EXPECT_FALSE(read(0, n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(packetReads, 0u);
}

TEST_F(StreamRead, SilenceGivesTheReceiveTimeout)
{
    size_t n = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read(4, n), std::errc::resource_unavailable_try_again);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(packetReads, 1u);
}

TEST_F(StreamRead, StreamWithoutPayloadEndsWithSocketReadTimeout)
{
    std::atomic<bool> done{false};
    auto sender = std::async(std::launch::async,
        [&]
        {
            const auto empty = make_plain_datagram(0, 1, {});
            size_t sent = 0;
            while (!done)
                (void)write_to_socket(link.sender, empty.data(), empty.size(), sent);
        });

    size_t n = 99;
    const auto start = std::chrono::steady_clock::now();
    const auto ec = read(4, n);
    done = true;
    vexl_test::await(sender);

    EXPECT_EQ(ec, VEXLErrorCode::SocketReadTimeout);
    EXPECT_EQ(ec, ErrorType::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(n, 0u);
    EXPECT_GT(packetReads, 1u);
}

// ---- the transport without a controller ----

TEST(EthTransport, IsTheEthernetFlavourOfTransport)
{
    std::unique_ptr<VEXLBasicInterface> transport = std::make_unique<Impl>("10.0.0.5");
    EXPECT_EQ(transport->connectionType(), ConnectionType::ETH);
    EXPECT_NE(dynamic_cast<VEXL_ETH_Interface *>(transport.get()), nullptr);
    EXPECT_EQ(dynamic_cast<usb::VEXL_USB_Interface *>(transport.get()), nullptr);
    EXPECT_FALSE(transport->isConnected());
    EXPECT_FALSE(transport->disableTriggersOnConnect());
}

TEST(EthTransport, DescribesTheHostBeforeConnecting)
{
    EXPECT_EQ(Impl("10.0.0.5").connectionInfo(), "vexl_eth: host=10.0.0.5");
    EXPECT_EQ(Impl("").connectionInfo(), "vexl_eth: address=");
    EXPECT_EQ(Impl("10.0.0.5").getCmdAddress(), 0u);
    EXPECT_EQ(Impl("10.0.0.5").getHost(), "10.0.0.5");
    EXPECT_EQ(Impl("10.0.0.5").getRemoteAddress(), "10.0.0.5");
}

TEST(EthTransport, RefusesUseWhileUnconnectedAndInvalidPipes)
{
    Impl transport("127.0.0.1");
    EXPECT_EQ(transport.disconnect(), VEXLErrorCode::IsDisconnected);

    uint8_t data[16] = {};
    size_t n = 77;
    EXPECT_EQ(transport.write(static_cast<Pipe>(2), data, sizeof(data), n), VEXLErrorCode::InvalidPipe);
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(transport.write(Pipe::Command, data, sizeof(data), n), VEXLErrorCode::IsDisconnected);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(transport.read(static_cast<Pipe>(2), data, sizeof(data), n), VEXLErrorCode::InvalidPipe);
    EXPECT_EQ(transport.read(Pipe::Data, data, sizeof(data), n), VEXLErrorCode::IsDisconnected);

    // Every packet read on a valid pipe is an attempt, connected or not.
    EXPECT_EQ(transport.read_packet(static_cast<Pipe>(2), data, sizeof(data)).ec, VEXLErrorCode::InvalidPipe);
    const auto res = transport.read_packet(Pipe::Data, data, sizeof(data));
    EXPECT_EQ(res.ec, VEXLErrorCode::IsDisconnected);
    EXPECT_EQ(res.bytesTransferred, 0);
    EXPECT_EQ(transport.getPipeStats()[1].receiveAttempts, 1u);
    EXPECT_EQ(transport.getPipeStats()[0].receiveAttempts, 0u);
}

TEST(EthTransport, EmptyHostFailsTheLookup)
{
    test::LogCapture log({"vexl_eth"}, spdlog::level::err);
    Impl transport("");
    EXPECT_EQ(transport.connect(), std::errc::not_connected);
    EXPECT_FALSE(transport.isConnected());
    EXPECT_TRUE(log.contains("host lookup failed for host : "));
}

TEST(EthTransport, NoControllerFailsTheConnectAndLeavesNoSocketOpen)
{
    const size_t before = open_descriptors();
    Impl transport("127.0.0.254");
    EXPECT_TRUE(transport.connect());
    EXPECT_FALSE(transport.isConnected());
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(transport.getSocket(Pipe::Command), -1);
}

// ---- the transport against the emulator ----

class EthTransportEmu: public testing::Test
{
  protected:
    void start(const test::ModelConfig &config = {}, const test::UdpFrontendConfig &frontendConfig = {})
    {
        model.emplace(config);
        frontend.emplace(*model, frontendConfig);
        ASSERT_FALSE(frontend->start());
        transport.emplace(frontend->host());
    }

    // The emulator's thread may answer after the transport's time-out on a loaded machine: a connect
    // that failed on a late answer is repeated, its requests come before those of the one that worked.
    void connect() { ASSERT_FALSE(connect_retrying(*transport, &connectAttempts)); }

    // The requests of the last connect, which the emulator saw last; all of them after a single attempt.
    std::vector<test::CommandRequest> connectRequests() const
    {
        auto requests = model->observations().requests;
        if (connectAttempts > 1 && requests.size() > 2)
            requests.erase(requests.begin(), requests.end() - 2);
        return requests;
    }

    // The command datagrams the emulator read, once it has read at least `least` of them: a failed
    // connect returns before the emulator's thread may have come to them.
    uint64_t commandDatagramsRead(uint64_t least)
    {
        EXPECT_TRUE(frontend->waitFor([&](const auto &s) { return s.commandDatagramsIn >= least; }, vexl_test::WaitLimit));
        return frontend->stats().commandDatagramsIn;
    }

    // Makes the emulator send its data pipe output to the transport.
    void redirectData()
    {
        const Words redirect = {0xF1000000, 0xF2000000};
        size_t n = 0;
        ASSERT_FALSE(transport->write(Pipe::Data, reinterpret_cast<const uint8_t *>(redirect.data()), 8, n));
        ASSERT_TRUE(frontend->waitFor([](const auto &s) { return s.dataDestinationPort.has_value(); },
                                      vexl_test::WaitLimit));
    }

    std::vector<uint16_t> delays() const { return frontend->stats().delays; }

    PacketReadResult readData() { return transport->read_packet(Pipe::Data, buffer, sizeof(buffer)); }

    std::optional<test::ControllerModel> model;
    std::optional<test::UdpFrontend> frontend;
    std::optional<Impl> transport;
    unsigned connectAttempts = 0;
    alignas(uint32_t) uint8_t buffer[ReceiveBufferSize];
};

TEST_F(EthTransportEmu, ConnectsReadingFirmwareThenDaqModeAndStartsTheThrottler)
{
    start();
    connect();
    EXPECT_TRUE(transport->isConnected());
    EXPECT_EQ(transport->connectionInfo(), "vexl_eth: address=" + frontend->host());
    in_addr address = {};
    ASSERT_EQ(inet_pton(AF_INET, frontend->host().c_str(), &address), 1);
    EXPECT_EQ(transport->getCmdAddress(), ntohl(address.s_addr));
    EXPECT_EQ(transport->getDataAddress(), ntohl(address.s_addr));

    const auto requests = connectRequests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(requests[0].words.size(), 4u);
    ASSERT_EQ(requests[1].words.size(), 4u);
    EXPECT_EQ(requests[0].words[2], 0x0102600Eu);
    EXPECT_EQ(requests[1].words[2], 0x01021300u);
    EXPECT_EQ(requests[0].words[1] >> 16, 0x0101u);
    EXPECT_EQ(requests[1].words[1], 0x01010000u | ((requests[0].words[1] + 1) & 0xFFFF));

    // The throttler announces delay 0 once, and nothing more while the data pipe is idle.
    ASSERT_TRUE(frontend->waitFor([](const auto &s) { return !s.delays.empty(); }, vexl_test::WaitLimit));
    EXPECT_EQ(delays(), (std::vector<uint16_t>{0}));
    EXPECT_EQ(transport->connect(), VEXLErrorCode::IsConnected);
    EXPECT_TRUE(transport->isConnected());

    int granted = 0;
    ASSERT_FALSE(get_socket_receive_buffer_size(transport->getSocket(Pipe::Data), granted));
    ASSERT_TRUE(vexl_test::eventually(
        [&] { return transport->getThrottleCounters().rcvBufferSize == static_cast<uint32_t>(granted); }));

    EXPECT_FALSE(transport->disconnect());
    EXPECT_FALSE(transport->isConnected());
    EXPECT_EQ(transport->disconnect(), VEXLErrorCode::IsDisconnected);
    EXPECT_EQ(delays(), (std::vector<uint16_t>{0}));
}

TEST_F(EthTransportEmu, ReconnectsAfterDisconnectWithFreshStatistics)
{
    start();
    connect();
    redirectData();
    frontend->startDataSource({{16}, 0, 1});
    ASSERT_FALSE(retry_time_outs([this] { return readData().ec; }));
    EXPECT_GT(transport->getPipeStats()[1].receivedPackets, 0u);
    // The throttler's first delay command comes from its own thread: let it arrive before disconnecting.
    ASSERT_TRUE(frontend->waitFor([](const auto &s) { return s.delays.size() == 1; }, vexl_test::WaitLimit));

    ASSERT_FALSE(transport->disconnect());
    EXPECT_GT(transport->getPipeStats()[1].receivedPackets, 0u); // kept until the next connect
    connect();
    expect_equal(transport->getPipeStats()[1], PipeStats{});
    ASSERT_TRUE(frontend->waitFor([](const auto &s) { return s.delays.size() == 2; }, vexl_test::WaitLimit));
}

struct InUseCase
{
    const char *name;
    uint32_t daqMode;
    uint32_t firmware;
    bool disableTriggers;
    VEXLErrorCode result;
    const char *log;
};

class EthTransportInUse: public EthTransportEmu, public testing::WithParamInterface<InUseCase>
{
};

TEST_P(EthTransportInUse, RefusesARunningControllerWithRecentFirmware)
{
    const auto &param = GetParam();
    test::ModelConfig config;
    config.daqMode = param.daqMode;
    config.firmwareRevision = param.firmware;
    start(config);
    transport->setDisableTriggersOnConnect(param.disableTriggers);
    test::LogCapture log({"vexl_eth"}, spdlog::level::trace);

    const size_t before = open_descriptors();
    EXPECT_EQ(connect_retrying(*transport, &connectAttempts), expected_code(param.result));
    EXPECT_EQ(transport->isConnected(), param.result == VEXLErrorCode::Ok);
    EXPECT_EQ(connectRequests().size(), 2u);
    if (param.log)
    {
        EXPECT_TRUE(log.contains(param.log)) << param.log;
    }
    if (param.result != VEXLErrorCode::Ok)
    {
        EXPECT_EQ(open_descriptors(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EthTransportInUse,
    testing::Values(InUseCase{"Idle", 0, 0x48, false, VEXLErrorCode::Ok, nullptr},
        InUseCase{"RunningFirstCheckedFirmware", 1, 0x35, false, VEXLErrorCode::InUse,
            "VEXL is in use (DAQ mode register == 1)"},
        InUseCase{"RunningRecentFirmware", 1, 0x48, false, VEXLErrorCode::InUse,
            "VEXL is in use (DAQ mode register == 1)"},
        InUseCase{"RunningOldFirmware", 1, 0x34, false, VEXLErrorCode::Ok,
            "DAQ mode is enabled but detected firmware FW0034 <= FW0034: leaving DAQ mode unchanged"},
        InUseCase{"RunningTriggersDisabledOnConnect", 1, 0x35, true, VEXLErrorCode::Ok, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EthTransportEmu, SilentControllerFailsTheConnectAfterOneRequest)
{
    start();
    model->setSilent(true);
    const size_t before = open_descriptors();
    EXPECT_EQ(transport->connect(), std::errc::resource_unavailable_try_again);
    EXPECT_FALSE(transport->isConnected());
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(commandDatagramsRead(1), 1u);
    EXPECT_TRUE(delays().empty());

    model->setSilent(false);
    connect();
    EXPECT_TRUE(transport->isConnected());
}

// The dialog retries only time-outs; a lost answer datagram is the socket layer's receive time-out,
// which is not one, so the connect fails without a second request.
TEST_F(EthTransportEmu, LostAnswerFailsTheConnect)
{
    start();
    model->addFault({test::ResponseKind::SuperResponse, test::FaultAction::Drop});
    EXPECT_EQ(transport->connect(), std::errc::resource_unavailable_try_again);
    EXPECT_FALSE(transport->isConnected());
    EXPECT_EQ(commandDatagramsRead(1), 1u);
}

// What a dialog's request gives when an answer came late: what a late answer gives the connect, or a
// late answer to an earlier request read in place of its own (a mirror mismatch, a frame of another type).
bool is_late_answer_to_dialog(const std::error_code &ec)
{
    return is_late_answer_to_connect(ec) || ec == VEXLErrorCode::MirrorDataMismatch
        || ec == VEXLErrorCode::UnexpectedBufferHeader;
}

// Runs a dialog request, again after one that a late answer failed, once the command pipe has been
// read until it stays silent for a read's time-out: the dialog reads the pipe as a stream and does not
// find back to its answers by itself.
std::error_code despite_late_answers(Impl &transport, const std::function<std::error_code()> &request)
{
    bool first = true;
    return retry_time_outs(
        [&] {
            if (!std::exchange(first, false))
            {
                uint8_t rest[ReceiveBufferSize];
                for (size_t n = 1; n > 0;)
                    (void)transport.read(Pipe::Command, rest, sizeof(rest), n);
            }
            return request();
        },
        is_late_answer_to_dialog);
}

TEST_F(EthTransportEmu, RegisterAndVmeAccessAndStackTransactionThroughTheDialog)
{
    start();
    connect();
    model->addModule(test::VmeModule(0x01000000).setRegister(0x1000, 0xCAFE1234));
    VEXLDialog_internal dialog(&*transport);
    // The emulator shares the machine: on a loaded one its answers may come after the dialog's time-out.
    const auto request = [this](const std::function<std::error_code()> &op) { return despite_late_answers(*transport, op); };

    uint32_t value = 0;
    ASSERT_FALSE(request([&] { return dialog.readRegister(0x6008, value); }));
    EXPECT_EQ(value, 0x5008u);
    ASSERT_FALSE(request([&] { return dialog.writeRegister(0x4504, 123); }));
    EXPECT_EQ(model->registerValue(0x4504), 123u);

    ASSERT_FALSE(request([&] { return dialog.vmeRead(0x01001000, value, 0x09, VMEDataWidth::D32); }));
    EXPECT_EQ(value, 0xCAFE1234u);
    ASSERT_FALSE(request([&] { return dialog.vmeRead(0x01001000, value, 0x09, VMEDataWidth::D16); }));
    EXPECT_EQ(value, 0x1234u);
    ASSERT_FALSE(request([&] { return dialog.vmeWrite(0x01002000, 0xBEEF, 0x09, VMEDataWidth::D16); }));
    model->withCrate([](test::VmeCrate &crate) { EXPECT_EQ(crate.module(0x01000000)->registerValue(0x2000), 0xBEEFu); });
    EXPECT_EQ(request([&] { return dialog.vmeRead(0x02000000, value, 0x09, VMEDataWidth::D32); }),
              VEXLErrorCode::NoVMEResponse);

    SuperCommandBuilder commands;
    commands.addReferenceWord(0x4242).addVMERead(0x01001000, 0x09, VMEDataWidth::D32, false, true);
    std::vector<uint32_t> response;
    ASSERT_FALSE(request([&] { return dialog.stackTransaction(make_command_buffer(commands), response); }));
    ASSERT_EQ(response.size(), 2u);
    EXPECT_EQ(response[0] >> 24, 0xF3u);
    EXPECT_EQ(response[1], 0xCAFE1234u);
}

TEST_F(EthTransportEmu, ControllerWorksOverUdp)
{
    start();
    model->addModule(test::VmeModule(0x01000000).setRegister(0x1000, 0xCAFE1234).setMemory(0x4000, {1, 2, 3}));
    VEXL vexl(std::make_unique<Impl>(frontend->host()));
    ASSERT_FALSE(connect_retrying(vexl));
    EXPECT_EQ(vexl.connectionType(), ConnectionType::ETH);

    uint32_t value = 0;
    ASSERT_FALSE(vexl.readRegister(0x6008, value));
    EXPECT_EQ(value, 0x5008u);
    ASSERT_FALSE(vexl.writeRegister(0x4504, 77));
    EXPECT_EQ(model->registerValue(0x4504), 77u);

    ASSERT_FALSE(vexl.vmeRead(0x01001000, value, 0x09, VMEDataWidth::D32));
    EXPECT_EQ(value, 0xCAFE1234u);
    ASSERT_FALSE(vexl.vmeWrite(0x01002000, 0x5555, 0x09, VMEDataWidth::D16));
    model->withCrate([](test::VmeCrate &crate) { EXPECT_EQ(crate.module(0x01000000)->registerValue(0x2000), 0x5555u); });

    std::vector<uint32_t> dest;
    ASSERT_FALSE(vexl.vmeBlockRead(0x01004000, 0x0B, 3, dest, false));
    ASSERT_GE(dest.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(dest.end() - 3, dest.end()), (std::vector<uint32_t>{1, 2, 3}));

    // A stack larger than one Ethernet upload part.
    StackCommandBuilder stack;
    for (uint32_t i = 0; i < 200; ++i)
        stack.addWriteMarker(i);
    ASSERT_FALSE(vexl.uploadStack(1, 0x400, stack));
    const auto memory = model->stackMemory(0x400, 402);
    EXPECT_EQ(memory.front() >> 24, 0xF3u);
    EXPECT_EQ(memory.back() >> 24, 0xF4u);
    for (const auto &request : model->observations().requests)
        EXPECT_LE(request.words.size() * 4, MaxOutgoingPayloadSize);

    EXPECT_FALSE(vexl.disconnect());
}

TEST_F(EthTransportEmu, ControllerInUseIsRefused)
{
    test::ModelConfig config;
    config.daqMode = 1;
    start(config);
    test::LogCapture log({"vexl_eth"}, spdlog::level::warn);
    VEXL vexl(std::make_unique<Impl>(frontend->host()));
    EXPECT_EQ(connect_retrying(vexl), VEXLErrorCode::InUse);
    EXPECT_FALSE(vexl.isConnected());
    EXPECT_TRUE(log.contains("VEXL is in use (DAQ mode register == 1)"));
}

TEST_F(EthTransportEmu, StreamReadOfSizeZeroAndOfASilentPipe)
{
    start();
    connect();
    uint8_t dest[16];
    size_t n = 99;
    EXPECT_FALSE(transport->read(Pipe::Command, dest, 0, n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(transport->read(Pipe::Command, dest, sizeof(dest), n), std::errc::resource_unavailable_try_again);
    EXPECT_EQ(n, 0u);
}

// What a packet read gave, kept beyond the next read into the same buffer.
struct Received
{
    std::error_code ec;
    int32_t lostPackets = 0;
    uint16_t packetNumber = 0;
    uint16_t dataWordCount = 0;
    Words payload;
};

// Reads data packets until `count` arrived, failing when they have not within the wait limit. A read
// that times out is repeated: the emulator's thread may fall behind on a loaded machine.
std::vector<Received> read_packets(size_t count, const std::function<PacketReadResult()> &read)
{
    std::vector<Received> results;
    const auto deadline = std::chrono::steady_clock::now() + vexl_test::WaitLimit;
    while (results.size() < count)
    {
        const auto res = read();
        if (res.ec == std::errc::resource_unavailable_try_again && std::chrono::steady_clock::now() < deadline)
            continue;
        if (res.ec == std::errc::resource_unavailable_try_again)
        {
            ADD_FAILURE() << "only " << results.size() << " of " << count << " packets arrived";
            break;
        }
        Received r;
        r.ec = res.ec;
        r.lostPackets = res.lostPackets;
        if (res.hasHeaders())
        {
            r.packetNumber = res.packetNumber();
            r.dataWordCount = res.dataWordCount();
            r.payload = payload_of(res);
        }
        results.push_back(r);
    }
    return results;
}

TEST_F(EthTransportEmu, LossCountersEqualTheDroppedPacketsAcrossTheWrap)
{
    test::UdpFrontendConfig config;
    config.packDataFrames = false;
    start({}, config);
    connect();
    redirectData();

    frontend->setNextPacketNumber(Pipe::Data, 4090);
    // Datagrams 4092, 4093 and, after the wrap, 1 and 2 never arrive.
    frontend->addPacketFault({Pipe::Data, test::PacketFaultAction::Drop, 0, 2, 2});
    frontend->addPacketFault({Pipe::Data, test::PacketFaultAction::Drop, 0, 7, 2});
    constexpr size_t Frames = 20;
    frontend->startDataSource({{100}, 0, Frames});

    size_t lost = 0;
    std::vector<uint16_t> numbers;
    for (const auto &res : read_packets(Frames - 4, [this] { return readData(); }))
    {
        ASSERT_FALSE(res.ec);
        numbers.push_back(res.packetNumber);
        lost += res.lostPackets;
    }
    EXPECT_EQ(numbers.front(), 4090);
    EXPECT_EQ(numbers[2], 4094);
    EXPECT_EQ(lost, 4u);
    EXPECT_EQ(transport->getPipeStats()[1].lostPackets, 4u);
    EXPECT_EQ(transport->getPacketChannelStats()[1].lostPackets, 4u);
    EXPECT_EQ(transport->getPacketChannelStats()[1].receivedPackets, Frames - 4);
}

// Reads data packets until the pipe stays silent for a read's time-out; returns their losses' sum.
uint64_t read_until_silent(const std::function<PacketReadResult()> &read)
{
    uint64_t lost = 0;
    for (auto res = read(); res.ec != std::errc::resource_unavailable_try_again; res = read())
        lost += res.lostPackets;
    return lost;
}

// A reader that stops while the controller sends: the datagrams its socket's full queue dropped count
// as lost, whole turns of the 12-bit packet numbers included, and none twice. Without a stop nothing is,
// and drops before a statistics reset are no loss of what follows it. Drops that no later datagram
// brings (the end of a run) still count on the pipe.
TEST_F(EthTransportEmu, DatagramsTheFullSocketDroppedCountAsLost)
{
    test::UdpFrontendConfig config;
    config.packDataFrames = false;   // one datagram per frame
    start({}, config);
    connect();
    redirectData();
    const int sock = transport->getSocket(Pipe::Data);

    const struct
    {
        const char *name;
        bool stall;
        uint64_t frames;
        bool resetAfterStall;   // read what the queue holds, then reset the statistics
        uint64_t closing;       // datagrams after the stall
    } table[] = {{"the queue holds everything", false, 200, false, 10},
                 {"the queue overflows", true, 12000, false, 10},
                 {"the queue overflows before a reset", true, 12000, true, 10},
                 {"the queue overflows and nothing follows", true, 12000, false, 0}};
    for (const auto &row : table)
    {
        SCOPED_TRACE(row.name);
        transport->resetPipeAndChannelStats();
        const uint64_t before = frontend->stats().dataDatagramsOut;
        // Stopped: a queue of a few datagrams, which the emulator's flood overflows while nobody
        // reads. (The throttler compares the queue with the size granted at connect: it stays quiet.)
        if (row.stall)
        {
            ASSERT_FALSE(set_socket_receive_buffer_size(sock, 1));
        }
        frontend->startDataSource({{16}, row.stall ? 0.0 : 20000.0, row.frames});
        const uint64_t flooded = before + row.frames;
        ASSERT_TRUE(frontend->waitFor([&](const auto &s) { return s.dataDatagramsOut == flooded; }, vexl_test::WaitLimit));
        ASSERT_FALSE(set_socket_receive_buffer_size(sock, RequestedReceiveBufferSize));
        if (row.resetAfterStall)
        {
            read_until_silent([this] { return readData(); });
            transport->resetPipeAndChannelStats();
        }
        // Datagrams after the gap close it and bring the kernel's count.
        if (row.closing)
        {
            frontend->startDataSource({{16}, 0, row.closing});
            ASSERT_TRUE(frontend->waitFor(
                [&](const auto &s) { return s.dataDatagramsOut == flooded + row.closing; }, vexl_test::WaitLimit));
        }

        const uint64_t lostInResults = read_until_silent([this] { return readData(); });
        const auto stats = transport->getPipeStats()[1];
        const uint64_t sent = row.frames + row.closing;
        const uint64_t missing = sent - stats.receivedPackets;
        // Without a datagram after the drops no gap shows them: they are the pipe's alone.
        const uint64_t inGaps = row.closing ? stats.lostPackets : 0;
        EXPECT_EQ(lostInResults, inGaps);
        EXPECT_EQ(transport->getPacketChannelStats()[1].lostPackets, inGaps);
        if (row.resetAfterStall)
        {
            EXPECT_EQ(stats.receivedPackets, 10u);
            EXPECT_EQ(stats.lostPackets, 0u);
            continue;
        }
        if (!row.stall)
        {
            EXPECT_EQ(missing, 0u);
            EXPECT_EQ(stats.lostPackets, 0u);
            continue;
        }
        RecordProperty("lost", std::to_string(stats.lostPackets));
        RecordProperty("missing", std::to_string(missing));
        EXPECT_GT(missing, 4096u);
        EXPECT_NEAR(static_cast<double>(stats.lostPackets), static_cast<double>(missing), 0.05 * missing)
            << stats.receivedPackets << " of " << sent << " datagrams received";
    }
}

// What the data socket still holds when the transport disconnects was never read: it counts as lost
// on the data pipe and its channel, and so do the drops that no datagram brought, which only the open
// socket could tell. A read that does not wait takes what is queued.
TEST_F(EthTransportEmu, WhatTheDataSocketHoldsWhenItClosesCountsAsLost)
{
    test::UdpFrontendConfig config;
    config.packDataFrames = false;   // one datagram per frame
    start({}, config);
    const struct
    {
        const char *name;
        bool stall;          // a queue of a few datagrams, which the emulator's flood overflows
        uint64_t frames;
        uint64_t read;       // datagrams read before the close
    } table[] = {{"the queue holds what was sent", false, 200, 50}, {"the queue overflowed", true, 12000, 0}};
    for (const auto &row : table)
    {
        SCOPED_TRACE(row.name);
        connect();
        redirectData();
        const int sock = transport->getSocket(Pipe::Data);
        int granted = 0;
        ASSERT_FALSE(get_socket_receive_buffer_size(sock, granted));
        EXPECT_EQ(transport->getReceiveBufferSize(Pipe::Data), static_cast<size_t>(granted));
        const auto empty = transport->read_queued_packet(Pipe::Data, buffer, sizeof(buffer));
        EXPECT_EQ(empty.ec, std::errc::resource_unavailable_try_again);
        EXPECT_EQ(empty.bytesTransferred, 0u);

        const uint64_t before = frontend->stats().dataDatagramsOut;
        if (row.stall)
        {
            ASSERT_FALSE(set_socket_receive_buffer_size(sock, 1));
        }
        frontend->startDataSource({{16}, 0, row.frames});
        ASSERT_TRUE(frontend->waitFor([&](const auto &s) { return s.dataDatagramsOut == before + row.frames; }, 20s));
        for (uint64_t i = 0; i < row.read; ++i)
        {
            ASSERT_FALSE(transport->read_queued_packet(Pipe::Data, buffer, sizeof(buffer)).ec);
        }
        ASSERT_FALSE(transport->disconnect());

        const auto stats = transport->getPipeStats()[1];
        const uint64_t missing = row.frames - row.read;
        EXPECT_EQ(stats.receivedPackets, row.read);
        if (!row.stall)
        {
            EXPECT_EQ(stats.lostPackets, missing);
            EXPECT_EQ(transport->getPacketChannelStats()[1].lostPackets, missing);
            continue;
        }
        // The drops that no datagram brought are on no channel. (A loaded machine also drops datagrams
        // before they reach the socket, which no count shows when no datagram follows.)
        RecordProperty("lost", std::to_string(stats.lostPackets));
        RecordProperty("missing", std::to_string(missing));
        EXPECT_LE(stats.lostPackets, missing);
        EXPECT_NEAR(static_cast<double>(stats.lostPackets), static_cast<double>(missing), 0.05 * missing);
    }
}

struct MalformedCase
{
    const char *name;
    test::PacketFaultAction action;
    uint32_t value;
    VEXLErrorCode ec;
    // Whether the bad datagram still counts as received on its channel (else the next one counts it lost).
    bool countedOnChannel;
};

class EthTransportMalformed: public EthTransportEmu, public testing::WithParamInterface<MalformedCase>
{
};

TEST_P(EthTransportMalformed, GivesItsCodeAndLeavesTheFollowingPacketsIntact)
{
    const auto &param = GetParam();
    test::UdpFrontendConfig config;
    config.packDataFrames = false;
    start({}, config);
    connect();
    redirectData();
    frontend->addPacketFault({Pipe::Data, param.action, param.value, 1, 1});
    constexpr uint16_t FrameWords = 10;
    frontend->startDataSource({{FrameWords}, 0, 4});

    const auto results = read_packets(4, [this] { return readData(); });
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1].ec, expected_code(param.ec));
    // Each datagram holds one frame: its header, then data words counting on over the whole stream.
    for (size_t i : {0, 2, 3})
    {
        EXPECT_FALSE(results[i].ec) << "packet " << i;
        EXPECT_EQ(results[i].packetNumber, i);
        EXPECT_EQ(results[i].dataWordCount, FrameWords + 1);
        ASSERT_EQ(results[i].payload.size(), FrameWords + 1u);
        EXPECT_EQ(results[i].payload[0] >> 24, 0xF3u);
        EXPECT_EQ(results[i].payload[1], i * FrameWords);
    }
    EXPECT_EQ(results[2].lostPackets, param.countedOnChannel ? 0 : 1);
    EXPECT_EQ(results[3].lostPackets, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, EthTransportMalformed,
    testing::Values(MalformedCase{"Truncated", test::PacketFaultAction::Truncate, 4, VEXLErrorCode::ShortRead, false},
        MalformedCase{"WordCountTooLarge", test::PacketFaultAction::WordCountDelta, 1,
            VEXLErrorCode::UDPDataWordCountExceedsPacketLength, false},
        MalformedCase{"Channel3", test::PacketFaultAction::Channel, 3, VEXLErrorCode::UDPPacketChannelOutOfRange, false},
        MalformedCase{"Residue", test::PacketFaultAction::AppendBytes, 2, VEXLErrorCode::Ok, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EthTransportEmu, ThrottlerRaisesTheDelayWhileNobodyReadsAndClearsItWhenDrained)
{
    start();
    connect();
    redirectData();
    frontend->startDataSource({{256}});

    ASSERT_TRUE(frontend->waitFor([](const auto &s) { return s.currentDelay > 0; }, vexl_test::WaitLimit));
    frontend->stopDataSource();
    EXPECT_TRUE(vexl_test::eventually([&] { return transport->getThrottleCounters().maxDelay > 0; }));

    // Drain the data socket; once it is empty the throttler announces delay 0 again.
    while (readData().ec != std::errc::resource_unavailable_try_again)
        ;
    ASSERT_TRUE(frontend->waitFor([](const auto &s) { return s.currentDelay == 0; }, vexl_test::WaitLimit));

    const auto sent = delays();
    EXPECT_EQ(sent.front(), 0);
    EXPECT_EQ(sent.back(), 0);
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_NE(sent[i], sent[i - 1]);
}

} // namespace
