// POSIX implementation of the UDP socket helpers. POSIX sockets need no start-up step.
#include "tarvolk/vexl/eth_sockets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <linux/sock_diag.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "controller/eth_sockets_internal.h"
#include "tarvolk/vexl/error.h"

namespace tarvolk::vexl::eth
{

namespace
{

// Wraps the POSIX socket calls for UDP over IPv4 and reports failures as error codes instead of
// exceptions. Connecting and binding share make_udp_socket, which either returns a finished socket
// or closes it and returns -1. Both receive functions go through receive_datagram, which waits
// with poll up to a deadline and then takes one datagram, with the sender's address or the
// kernel's drop count on request. A drop count arrives only on a socket for which
// enable_drop_counts was called before. The caller owns a returned socket and gives it back with
// close_socket.
std::error_code last_socket_error() { return {errno, std::system_category()}; }

bool is_timeout_errno(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT; }

// Reduces errno to two outcomes. A time-out gets the same code that wait_readable returns, so
// callers test for one value wherever the time ran out.
std::error_code io_failure(int e)
{
    return make_error_code(is_timeout_errno(e) ? std::errc::resource_unavailable_try_again : std::errc::io_error);
}

// Splits the time because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us.
// A value of 0 switches the time-out off, and calls then block without limit.
std::error_code set_timeout_option(int sock, int option, unsigned ms)
{
    timeval tv = {};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(sock, SOL_SOCKET, option, &tv, sizeof(tv)) != 0)
        return last_socket_error();
    return {};
}

// Creates a UDP socket bound to 0.0.0.0:localPort, then connects it to dest when dest is given,
// and gives it the default time-outs. Closes the socket again on any failure.
int make_udp_socket(uint16_t localPort, const sockaddr_in *dest, std::error_code *ec)
{
    // The error code is built as an argument before the lambda runs, so close() cannot overwrite
    // the errno of the step that failed.
    auto fail = [ec](int sock, std::error_code code)
    {
        if (sock >= 0)
            ::close(sock);
        if (ec)
            *ec = code;
        return -1;
    };

    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        return fail(sock, last_socket_error());

    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel choose a free port; get_local_socket_port tells which one it took.
    local.sin_port = htons(localPort);
    if (::bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0)
        return fail(sock, last_socket_error());

    // Connecting a UDP socket sends nothing. It fixes the peer, so that send() needs no address
    // and the kernel delivers only datagrams from that peer.
    if (dest && ::connect(sock, reinterpret_cast<const sockaddr *>(dest), sizeof(*dest)) != 0)
        return fail(sock, last_socket_error());

    if (auto code = set_socket_read_timeout(sock, DefaultSocketTimeout_ms))
        return fail(sock, code);
    if (auto code = set_socket_write_timeout(sock, DefaultSocketTimeout_ms))
        return fail(sock, code);

    // Cleared on success too, so a caller may reuse a variable that still holds an older error.
    if (ec)
        *ec = {};
    return sock;
}

// Waits until sock is readable for at most timeout_ms, resuming after signals with the time left.
std::error_code wait_readable(int sock, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    // A fixed end point, so that repeated signals cannot prolong the wait.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd pfd = {sock, POLLIN, 0};

    while (true)
    {
        // Rounded up, so that a wait resumed after a signal never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        // The clamp to 0 matters because poll takes a negative time-out as an endless wait. With
        // timeout_ms 0 this becomes a single check without waiting.
        const int res = ::poll(&pfd, 1, std::max<int>(0, static_cast<int>(left.count())));
        // Also reached when only an error is pending on the socket; the recvmsg that follows then
        // fetches and reports it.
        if (res > 0)
            return {};
        if (res == 0)
            return make_error_code(std::errc::resource_unavailable_try_again);
        if (errno != EINTR)
            return make_error_code(std::errc::io_error);
    }
}

// Receives one datagram into dest once sock is readable. The sender's address goes to *from when
// given (at most its size, as many bytes as the socket layer reported), whatever the outcome; the
// drop count, when the kernel attached one, to *dropCount.
std::error_code receive_datagram(int sock, uint8_t *dest, size_t size, size_t &bytesTransferred, int timeout_ms,
                                 sockaddr_in *from, uint32_t *dropCount)
{
    // Returns before any output is written, so on a time-out bytesTransferred, from and dropCount
    // keep the values the caller gave them.
    if (auto ec = wait_readable(sock, timeout_ms))
        return ec;

    sockaddr_in sender = {};
    iovec iov = {dest, size};
    // Has room for one control message with a 32-bit value, the size of the drop count. The
    // alignment is needed because the buffer is read through cmsghdr pointers.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr msg = {};
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof(sender);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t res;
    do
        res = ::recvmsg(sock, &msg, 0);
    while (res < 0 && errno == EINTR);
    // Saved at once, before later calls can change errno.
    const int recvErrno = errno;

    // The reported length can exceed the space offered, so the copy is bounded by the size of the
    // structure. sender was zeroed, so bytes the kernel did not fill are 0.
    if (from)
        std::memcpy(from, &sender, std::min<size_t>(msg.msg_namelen, sizeof(sockaddr_in)));
    if (res < 0)
        return io_failure(recvErrno);

    bytesTransferred = static_cast<size_t>(res);
    if (dropCount)
    {
        // The kernel leaves the count out while it is 0.
        *dropCount = 0;
        for (auto *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                std::memcpy(dropCount, CMSG_DATA(c), sizeof(*dropCount));
        }
    }
    return {};
}

} // namespace

// Takes the first IPv4 address the resolver returns. Every failure, an empty host included, comes
// back as not_connected; the resolver's own reason appears only in the log. This may block while a
// name is resolved.
std::error_code lookup(const std::string &host, uint16_t port, sockaddr_in &dest)
{
    if (host.empty())
        return make_error_code(std::errc::not_connected);

    std::memset(&dest, 0, sizeof(dest));

    // Restricting family, type and protocol leaves out IPv6 results and repeated entries per
    // socket type.
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;

    addrinfo *result = nullptr;
    const auto service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result); rc != 0)
    {
        spdlog::error("getaddrinfo(): host={}, error={}", host, gai_strerror(rc));
        return make_error_code(std::errc::not_connected);
    }

    std::error_code ec = make_error_code(std::errc::not_connected);
    for (auto *rp = result; rp; rp = rp->ai_next)
    {
        if (rp->ai_addrlen == sizeof(sockaddr_in))
        {
            // The resolver was given the port as text and has already stored it in network byte
            // order, so no htons is needed.
            std::memcpy(&dest, rp->ai_addr, sizeof(sockaddr_in));
            ec = {};
            break;
        }
    }
    ::freeaddrinfo(result);
    return ec;
}

// Returns -1 on failure and sets *ec when given. The local port is left to the kernel.
int connect_udp_socket(const std::string &host, uint16_t port, std::error_code *ec)
{
    sockaddr_in address = {};
    if (auto code = lookup(host, port, address))
    {
        if (ec)
            *ec = code;
        return -1;
    }
    return make_udp_socket(0, &address, ec);
}

// Without a peer the socket accepts datagrams from any sender, so write_to_socket, which passes no
// destination, cannot be used on it unless it is connected first.
int bind_udp_socket(uint16_t localPort, std::error_code *ec)
{
    return make_udp_socket(localPort, nullptr, ec);
}

std::error_code close_socket(int sock)
{
    if (::close(sock) != 0)
        return last_socket_error();
    return {};
}

std::error_code set_socket_read_timeout(int sock, unsigned ms)
{
    return set_timeout_option(sock, SO_RCVTIMEO, ms);
}

std::error_code set_socket_write_timeout(int sock, unsigned ms)
{
    return set_timeout_option(sock, SO_SNDTIMEO, ms);
}

// Not atomic: when the write time-out fails, the new read time-out stays in force.
std::error_code set_socket_timeouts(int sock, unsigned readMs, unsigned writeMs)
{
    if (auto ec = set_socket_read_timeout(sock, readMs))
        return ec;
    return set_socket_write_timeout(sock, writeMs);
}

// The port is returned in host byte order and 0 means failure. *ec is written only on failure, so
// it has to be clear beforehand if it is to be tested.
uint16_t get_local_socket_port(int sock, std::error_code *ec)
{
    sockaddr_in local = {};
    socklen_t len = sizeof(local);
    if (::getsockname(sock, reinterpret_cast<sockaddr *>(&local), &len) != 0)
    {
        if (ec)
            *ec = last_socket_error();
        return 0;
    }
    return ntohs(local.sin_port);
}

std::error_code write_to_socket(int sock, const uint8_t *buffer, size_t size, size_t &bytesTransferred)
{
    bytesTransferred = 0;
    // Refused before sending, so an oversized datagram never reaches the network, not even in
    // part.
    if (size > MaxOutgoingPayloadSize)
        return make_error_code(VEXLErrorCode::UDPOutgoingMaxPacketSizeExceeded);

    ssize_t res;
    do
        res = ::send(sock, buffer, size, 0);
    while (res < 0 && errno == EINTR);

    if (res < 0)
        return io_failure(errno);
    bytesTransferred = static_cast<size_t>(res);
    return {};
}

std::error_code receive_one_packet(
    int sock, uint8_t *dest, size_t size, size_t &bytesTransferred, int timeout_ms, sockaddr_in *src)
{
    return receive_datagram(sock, dest, size, bytesTransferred, timeout_ms, src, nullptr);
}

std::error_code receive_counting_drops(
    int sock, uint8_t *dest, size_t size, size_t &bytesTransferred, int timeout_ms, uint32_t &dropCount)
{
    return receive_datagram(sock, dest, size, bytesTransferred, timeout_ms, nullptr, &dropCount);
}

std::error_code get_socket_receive_buffer_size(int sock, int &size)
{
    socklen_t len = sizeof(size);
    if (::getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0)
        return last_socket_error();
    return {};
}

// Linux silently caps the request at a system limit and doubles it for its own bookkeeping, so
// success does not mean that size was granted. The value read back shows the real one; if that
// read fails, *sizeGranted stays unchanged and the call still succeeds.
std::error_code set_socket_receive_buffer_size(int sock, int size, int *sizeGranted)
{
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
        return last_socket_error();
    if (sizeGranted)
        (void)get_socket_receive_buffer_size(sock, *sizeGranted);
    return {};
}

std::error_code get_receive_queue_info(int sock, ReceiveQueueInfo &info)
{
    // Zeroed first, because a kernel that knows fewer of these values fills only the front of the
    // array.
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof(meminfo);
    if (::getsockopt(sock, SOL_SOCKET, SO_MEMINFO, meminfo, &len) != 0)
        return last_socket_error();
    // Both are bytes of kernel memory, overhead per datagram included, so used is larger than the
    // payload waiting in the queue. drops is a running total for the socket, not a count since the
    // last call.
    info.used = meminfo[SK_MEMINFO_RMEM_ALLOC];
    info.size = meminfo[SK_MEMINFO_RCVBUF];
    info.drops = meminfo[SK_MEMINFO_DROPS];
    return {};
}

// The kernel then attaches its running drop total to received datagrams, which receive_datagram
// picks out. Without this call the count it reports stays 0.
std::error_code enable_drop_counts(int sock)
{
    const int on = 1;
    if (::setsockopt(sock, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) != 0)
        return last_socket_error();
    return {};
}

// Expects host byte order, with the top byte printed first. An s_addr value has to go through
// ntohl before it is passed in.
std::string format_ipv4(uint32_t address)
{
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

} // namespace tarvolk::vexl::eth
