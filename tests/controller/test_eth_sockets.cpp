// Tests of the UDP socket helpers on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "controller/eth_sockets_internal.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/eth_sockets.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::eth;

namespace
{

// A bound receiver socket and a sender connected to it, both on loopback.
class SocketPair: public testing::Test
{
  protected:
    // Port 0 lets the kernel choose a free port, which is read back so that the sender can connect
    // to it. A failed ASSERT here skips the test body, but TearDown() still runs, so both
    // descriptors start at -1 to mark a socket that was never opened.
    void SetUp() override
    {
        std::error_code ec;
        receiver = bind_udp_socket(0, &ec);
        ASSERT_GE(receiver, 0) << ec.message();
        const auto port = get_local_socket_port(receiver, &ec);
        ASSERT_NE(port, 0);
        sender = connect_udp_socket("127.0.0.1", port, &ec);
        ASSERT_GE(sender, 0) << ec.message();
    }

    void TearDown() override
    {
        if (sender >= 0)
            close_socket(sender);
        if (receiver >= 0)
            close_socket(receiver);
    }

    int receiver = -1;
    int sender = -1;
};

TEST_F(SocketPair, SendsLargestDatagramAndRefusesOneByteMore)
{
    // One buffer, a byte longer than the limit, serves both writes: the first passes the limit as
    // its size, the second the whole buffer.
    std::vector<uint8_t> data(MaxOutgoingPayloadSize + 1, 0x5A);
    size_t sent = 99;
    ASSERT_FALSE(write_to_socket(sender, data.data(), MaxOutgoingPayloadSize, sent));
    EXPECT_EQ(sent, MaxOutgoingPayloadSize);

    // Preset to a value neither outcome gives, so the check below proves that a refused write sets
    // the count to 0 rather than leaving it alone.
    sent = 99;
    auto ec = write_to_socket(sender, data.data(), data.size(), sent);
    EXPECT_EQ(ec, VEXLErrorCode::UDPOutgoingMaxPacketSizeExceeded);
    EXPECT_EQ(sent, 0u);

    std::vector<uint8_t> dest(2000);
    size_t received = 0;
    sockaddr_in src = {};
    ASSERT_FALSE(receive_one_packet(receiver, dest.data(), dest.size(), received, 1000, &src));
    EXPECT_EQ(received, MaxOutgoingPayloadSize);
    EXPECT_EQ(ntohl(src.sin_addr.s_addr), INADDR_LOOPBACK);
    // The sender was never bound explicitly; connecting it made the kernel assign the local port
    // that the receiver now sees as the source.
    EXPECT_EQ(ntohs(src.sin_port), get_local_socket_port(sender));

    // The refused datagram never arrives.
    received = 1234;
    // A time-out of 0 only polls. Unlike the refused write, a receive that finds nothing leaves
    // the caller's count as it was, here 1234.
    EXPECT_EQ(receive_one_packet(receiver, dest.data(), dest.size(), received, 0),
              std::errc::resource_unavailable_try_again);
    EXPECT_EQ(received, 1234u);
}

TEST_F(SocketPair, ReceiveTimesOutWithoutTouchingCount)
{
    uint8_t dest[16];
    size_t received = 7;
    const auto start = std::chrono::steady_clock::now();
    auto ec = receive_one_packet(receiver, dest, sizeof(dest), received, 50);
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
    // The bound is 5 ms below the requested 50 ms, so a slightly early wake-up passes while a
    // receive that returns at once fails.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(received, 7u);
}

// Signals arriving during the wait (as from a Ctrl-C handler) neither end it early nor make it fail.
TEST_F(SocketPair, ReceiveWaitSurvivesSignals)
{
    struct sigaction action = {};
    // The handler does nothing but has to exist, because the default action of SIGUSR1 ends the
    // process. sa_flags stays 0, so SA_RESTART is not set and an interrupted system call can
    // report EINTR to the receive function.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // Hands the waiting thread's id to the test thread, so that pthread_kill() interrupts the
    // receive and not some other thread.
    std::promise<pthread_t> waiterThread;
    auto waiter = std::async(std::launch::async,
        [&]
        {
            waiterThread.set_value(pthread_self());
            uint8_t dest[16];
            size_t received = 0;
            const auto start = std::chrono::steady_clock::now();
            auto ec = receive_one_packet(receiver, dest, sizeof(dest), received, 300);
            return std::make_pair(ec, std::chrono::steady_clock::now() - start);
        });
    const pthread_t thread = waiterThread.get_future().get();
    int signals = 0;
    // Sends a signal about every 5 ms until the receive returns. A wait that began its 300 ms anew
    // after each signal would never finish under this, so the count stops at 2000, roughly 10 s,
    // and the test can end.
    for (; waiter.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && signals < 2000; ++signals)
        pthread_kill(thread, SIGUSR1);
    const auto [ec, elapsed] = waiter.get();
    // Restored only after waiter.get(), when the receive has finished and no more signals are
    // sent; earlier, a signal could meet the default action.
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(signals, 0);
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
    // A wait cut short by the first signal would end after about 5 ms, so the full 300 ms shows
    // that the remaining time was waited out.
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

TEST_F(SocketPair, ReceiveTimeoutIsNotTheLibraryTimeoutCondition)
{
    uint8_t dest[16];
    size_t received = 0;
    auto ec = receive_one_packet(receiver, dest, sizeof(dest), received, 0);
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
    // Code that retries on ErrorType::Timeout alone therefore does not retry after a silent
    // socket.
    EXPECT_NE(ec, ErrorType::Timeout);
}

TEST_F(SocketPair, ReceiveBufferSizeReadsBackWhatWasGranted)
{
    int granted = 0;
    // The granted size may differ from the request (Linux doubles an SO_RCVBUF value), so the test
    // asks for at least 64 KiB and for agreement with the value read back, not for equality with
    // the request.
    ASSERT_FALSE(set_socket_receive_buffer_size(receiver, 64 * 1024, &granted));
    int current = 0;
    ASSERT_FALSE(get_socket_receive_buffer_size(receiver, current));
    EXPECT_EQ(granted, current);
    EXPECT_GE(granted, 64 * 1024);
}

TEST(EthLookup, EmptyHostLeavesDestinationUntouched)
{
    sockaddr_in dest;
    // The fill pattern makes a write visible: clearing the structure or setting sin_family would
    // change byte 0, the only one compared.
    std::memset(&dest, 0xAB, sizeof(dest));
    EXPECT_EQ(lookup("", 32768, dest), std::errc::not_connected);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&dest)[0], 0xAB);
}

TEST(EthLookup, DottedAddressGivesNetworkOrder)
{
    sockaddr_in dest = {};
    ASSERT_FALSE(lookup("192.168.0.10", 32768, dest));
    EXPECT_EQ(dest.sin_family, AF_INET);
    // 0xC0A8000A is the address byte by byte: C0 = 192, A8 = 168, 00 = 0, 0A = 10.
    EXPECT_EQ(dest.sin_addr.s_addr, htonl(0xC0A8000A));
    EXPECT_EQ(dest.sin_port, htons(32768));
}

TEST(EthLookup, UnresolvableAndIpv6OnlyHostsAreNotConnected)
{
    sockaddr_in dest = {};
    // The top-level domain .invalid is reserved and never resolves. The next host is a valid
    // address, but an IPv6 one, which a sockaddr_in cannot hold.
    EXPECT_EQ(lookup("no-such-host.invalid", 1, dest), std::errc::not_connected);
    EXPECT_EQ(lookup("::1", 1, dest), std::errc::not_connected);

    std::error_code ec;
    EXPECT_EQ(connect_udp_socket("no-such-host.invalid", 1, &ec), -1);
    EXPECT_EQ(ec, std::errc::not_connected);
}

TEST(EthSocketErrors, InvalidSocketReportsSystemErrors)
{
    std::error_code ec;
    EXPECT_EQ(get_local_socket_port(-1, &ec), 0);
    // Comparing two error_code objects needs the same category as well as the same number, so this
    // is stricter than the std::errc comparisons elsewhere, which go through a portable condition.
    EXPECT_EQ(ec, std::error_code(EBADF, std::system_category()));

    EXPECT_EQ(set_socket_timeouts(-1, 10, 10), std::error_code(EBADF, std::system_category()));
    EXPECT_EQ(close_socket(-1), std::error_code(EBADF, std::system_category()));

    int size = 0;
    EXPECT_EQ(get_socket_receive_buffer_size(-1, size), std::error_code(EBADF, std::system_category()));
    int granted = 42;
    EXPECT_TRUE(set_socket_receive_buffer_size(-1, 1024, &granted));
    EXPECT_EQ(granted, 42);
}

TEST(FormatIpv4, DottedDecimalWithoutLeadingZeros)
{
    EXPECT_EQ(format_ipv4(0xC0A80001), "192.168.0.1");
    EXPECT_EQ(format_ipv4(0), "0.0.0.0");
    EXPECT_EQ(format_ipv4(0x7F000001), "127.0.0.1");
    EXPECT_EQ(format_ipv4(0xFFFFFFFF), "255.255.255.255");
}

} // namespace
