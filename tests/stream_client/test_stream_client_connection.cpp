// Tests of the stream client's connection state: reset, connects, socket time-outs and reads.
#include "stream_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace tarvolk::vexl::stream_client
{
namespace
{

using namespace std::chrono_literals;
using test::LogCapture;

// Checks read_at_least, reset_client_state and the two connect functions against real sockets.
// SetUp joins two local stream sockets; a test writes to one end, calls read_at_least on the
// other, and then inspects the buffer and counters in ctx. The connect tests bring their own
// listening acceptor, or a target that cannot work, and look at the returned error code and the
// socket options.
class LocalPair: public ::testing::Test
{
  protected:
    void SetUp() override { asio::local::connect_pair(client, server); }

    // Byte i has the value i mod 256, so a test can check a position in the buffer. The write
    // blocks once the socket's buffers are full.
    void serverSend(size_t bytes)
    {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i)
            data[i] = static_cast<uint8_t>(i);
        asio::write(server, asio::buffer(data));
    }

    asio::io_context io;
    LocalSocket client{io};
    LocalSocket server{io};
    ClientContext ctx;
};

TEST_F(LocalPair, OneReadTakesEverythingThatIsReadyUpToTheFreeSpace)
{
    // With 1 MiB free, the 10 KiB fit into a single read, although just 4 bytes are asked for.
    ctx.readBuffer.ensureFreeSpace(1u << 20);
    serverSend(10 * 1024);
    std::error_code ec;
    read_at_least(ctx, client, 4, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(ctx.readBuffer.used(), 10u * 1024);
    EXPECT_EQ(ctx.totalBytes, 10u * 1024);
    EXPECT_EQ(ctx.intervalBytes, 10u * 1024);
    EXPECT_EQ(ctx.intervalReads, 1u);
    EXPECT_EQ(ctx.readBuffer.data()[1023], static_cast<uint8_t>(1023));
}

TEST_F(LocalPair, EndOfStreamKeepsTheBytesThatArrivedBeforeIt)
{
    serverSend(6);
    // Closing before the read puts the end of the stream right behind the 6 bytes, so the call for
    // 100 ends with eof instead of a time-out.
    server.close();
    std::error_code ec;
    read_at_least(ctx, client, 100, ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(ctx.readBuffer.used(), 6u);
    EXPECT_EQ(ctx.totalBytes, 6u);
    EXPECT_EQ(ctx.intervalReads, 1u);
}

TEST_F(LocalPair, TheBufferGrowsWithTheBytesThatArriveNotWithTheBytesAsked)
{
    serverSend(10 * 1024);
    server.close();
    std::error_code ec;
    read_at_least(ctx, client, size_t{64} << 20, ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(ctx.readBuffer.used(), 10u * 1024);
    // 64 MiB are asked for and 10 KiB arrive, so the capacity may reach 1 MiB + 10 KiB = 1058816
    // bytes at most.
    EXPECT_LE(ctx.readBuffer.capacity(), (1u << 20) + 10u * 1024);
}

TEST_F(LocalPair, ALargeRequestIsMetByGrowingInSteps)
{
    constexpr size_t Bytes = 5u << 20;
    // The sender needs its own thread: 5 MiB exceed what the socket buffers usually hold, and a
    // write from this thread would block before the read began.
    std::thread sender([this] { serverSend(Bytes); });
    std::error_code ec;
    read_at_least(ctx, client, Bytes, ec);
    sender.join();
    EXPECT_FALSE(ec);
    EXPECT_EQ(ctx.readBuffer.used(), Bytes);
    EXPECT_EQ(ctx.totalBytes, Bytes);
    EXPECT_EQ(ctx.readBuffer.data()[Bytes - 1], static_cast<uint8_t>(Bytes - 1));
}

TEST_F(LocalPair, SilentPeerFailsTheReadAfterTheReceiveTimeOut)
{
    set_stream_socket_timeouts(client, 2000);
    std::error_code ec;
    const auto start = std::chrono::steady_clock::now();
    read_at_least(ctx, client, 4, ec);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ec, std::errc::timed_out);
    // The lower bound leaves 100 ms of slack below the 2000 ms time-out; the upper one is wide,
    // for loaded machines.
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 20s);
    EXPECT_EQ(ctx.readBuffer.used(), 0u);
    EXPECT_EQ(ctx.intervalReads, 1u);
}

TEST(StreamClientState, ResetKeepsTheBufferMemoryAndTheProtocol)
{
    ClientContext ctx;
    ctx.framed = false;
    ctx.readBuffer.ensureFreeSpace(4096);
    ctx.readBuffer.use(100);
    ctx.lastSeqNum = 7;
    ctx.totalBytes = ctx.totalFrames = ctx.intervalBytes = ctx.intervalFrames = ctx.intervalReads = 3;
    ctx.parser.crateConfig = CrateConfig{};
    ctx.parser.parserState = readout_parser::ReadoutParserState{};
    ctx.parser.nextBufferNumber = 9;
    ctx.parser.crateConfigText.ensureFreeSpace(16);

    reset_client_state(ctx);

    EXPECT_FALSE(ctx.framed);
    EXPECT_EQ(ctx.readBuffer.used(), 0u);
    EXPECT_GE(ctx.readBuffer.capacity(), 4096u);
    // Sequence numbers in a frame have 32 bits, so none equals this 64-bit value of all ones.
    EXPECT_EQ(ctx.lastSeqNum, ~uint64_t{0});
    EXPECT_EQ(ctx.totalBytes + ctx.totalFrames + ctx.intervalBytes + ctx.intervalFrames + ctx.intervalReads, 0u);
    EXPECT_FALSE(ctx.parser.crateConfig);
    EXPECT_FALSE(ctx.parser.parserState);
    EXPECT_EQ(ctx.parser.nextBufferNumber, 1u);
    // Unlike the read buffer, the configuration text gives up its memory as well.
    EXPECT_EQ(ctx.parser.crateConfigText.capacity(), 0u);
}

TEST(StreamClientConnect, TcpConnectsToALoopbackServerWithTimeOuts)
{
    asio::io_context io;
    // Port 0 lets the system choose a free port. No accept call is needed: the kernel completes
    // connections into the listen backlog.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    TcpSocket socket(io);
    const auto ec = connect_tcp(socket, "127.0.0.1", std::to_string(acceptor.local_endpoint().port()));
    ASSERT_FALSE(ec) << ec.message();
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    ASSERT_EQ(getsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    // A second connect closes the first socket before it connects again.
    EXPECT_FALSE(connect_tcp(socket, "127.0.0.1", std::to_string(acceptor.local_endpoint().port())));
}

TEST(StreamClientConnect, UnresolvableHostIsAnErrorWithOnlyTheConnectLine)
{
    // Capturing from trace level on makes the count of one message below cover the low levels too.
    LogCapture log({""}, spdlog::level::trace);
    asio::io_context io;
    TcpSocket socket(io);
    // The top-level name "invalid" is reserved and does not resolve.
    EXPECT_TRUE(connect_tcp(socket, "no-such-host.invalid", "42333"));
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Connecting to TCP: no-such-host.invalid:42333");
}

TEST(StreamClientConnect, LocalSocketErrorsAreReturned)
{
    asio::io_context io;
    LocalSocket socket(io);
    EXPECT_EQ(connect_local_socket(socket, "/nonexistent-dir/stream.sock").value(), ENOENT);
    // The path has 5 + 200 = 205 characters, more than a local socket address can hold; the
    // failure must come back as a code, not as an exception.
    EXPECT_EQ(connect_local_socket(socket, "/tmp/" + std::string(200, 'x')), std::errc::filename_too_long);
}

TEST(StreamClientConnect, LocalSocketConnectsWithTimeOuts)
{
    char dir[] = "/tmp/vexl-sc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/s";
    asio::io_context io;
    asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
    LocalSocket socket(io);
    const auto ec = connect_local_socket(socket, path);
    EXPECT_FALSE(ec) << ec.message();
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    // Closing the acceptor leaves the socket file behind, and rmdir takes just an empty directory,
    // so the file is removed in between.
    acceptor.close();
    std::remove(path.c_str());
    rmdir(dir);
}

} // namespace
} // namespace tarvolk::vexl::stream_client
