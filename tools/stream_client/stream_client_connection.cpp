// The stream client's connection state: reset, TCP and local socket connects, socket time-outs and reads.
#include "stream_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>

#include <spdlog/spdlog.h>

namespace tarvolk::vexl::stream_client
{

namespace
{

constexpr int ConnectedSocketTimeoutMs = 2000;
// The read buffer grows at most this far ahead of the bytes received, whatever size a peer announces.
constexpr size_t ReadAheadBytes = 1u << 20;

template <typename Socket>
void close_if_open(Socket &socket)
{
    if (!socket.is_open())
        return;
    std::error_code ec;
    socket.close(ec);
    if (ec)
        throw std::system_error(ec, "close");
}

// Failures are ignored: a socket without time-outs still works, it only waits longer on a silent peer.
void set_socket_timeouts(int fd, int milliseconds)
{
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The receive time-out set on the socket, as a poll() time-out: -1 (no limit) when none is set.
int receive_timeout_ms(int fd)
{
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0))
        return -1;
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// Waits until the socket has data or an end to report. A blocking read on its own would wait without limit
// on a silent peer: asio polls internally and ignores the socket's time-outs.
bool wait_readable(int fd, int timeoutMs, std::error_code &ec)
{
    pollfd pfd{fd, POLLIN, 0};
    for (;;)
    {
        const int n = poll(&pfd, 1, timeoutMs);
        if (n > 0)
            return true;
        if (n == 0)
        {
            ec = std::make_error_code(std::errc::timed_out);
            return false;
        }
        if (errno != EINTR)
        {
            ec = std::error_code(errno, std::system_category());
            return false;
        }
    }
}

// Only a configuration, its text, a parser or a magic make a context differ from a fresh one: the buffer
// number and the counters move only with a parser. Keeping a fresh one makes a flood of EndRun frames cheap.
bool is_fresh(const ParserContext &parser)
{
    return parser.crateConfigText.capacity() == 0 && !parser.crateConfig && !parser.parserState && !parser.streamType;
}

template <typename Socket>
void read_at_least_from(ClientContext &ctx, Socket &socket, size_t minBytes, std::error_code &ec)
{
    ReadoutBuffer &buffer = ctx.readBuffer;
    ec.clear();
    const int fd = socket.native_handle();
    const int timeoutMs = receive_timeout_ms(fd);
    size_t k = 0;
    while (k < minBytes && !ec)
    {
        buffer.ensureFreeSpace(std::min(minBytes - k, ReadAheadBytes));
        if (!wait_readable(fd, timeoutMs, ec))
            break;
        const size_t n = socket.read_some(asio::buffer(buffer.writePtr(), buffer.free()), ec);
        buffer.use(n);
        k += n;
    }

    spdlog::trace("read_at_least: requested {} bytes, read {} bytes, ec={}", minBytes, k, ec.message());
    ctx.totalBytes += k;
    ctx.intervalBytes += k;
    ++ctx.intervalReads;
}

} // namespace

void reset_statistics(ClientContext &ctx)
{
    ctx.lastSeqNum = ~uint64_t{0};
    ctx.totalBytes = 0;
    ctx.totalFrames = 0;
    ctx.intervalBytes = 0;
    ctx.intervalFrames = 0;
    ctx.intervalReads = 0;
    ctx.intervalStart = std::chrono::steady_clock::now();
}

void reset_parser_context(ParserContext &parser)
{
    if (!is_fresh(parser))
        parser = ParserContext{};
}

void reset_run_state(ClientContext &ctx)
{
    reset_statistics(ctx);
    reset_parser_context(ctx.parser);
}

void reset_client_state(ClientContext &ctx)
{
    ctx.readBuffer.clear();
    reset_run_state(ctx);
}

std::error_code connect_tcp(TcpSocket &socket, const std::string &host, const std::string &port)
{
    close_if_open(socket);
    spdlog::info("Connecting to TCP: {}:{}", host, port);
    std::error_code ec;
    asio::ip::tcp::resolver resolver(socket.get_executor());
    const auto endpoints = resolver.resolve(host, port, ec);
    if (ec)
        return ec;
    asio::connect(socket, endpoints, ec);
    if (!ec)
        set_stream_socket_timeouts(socket, ConnectedSocketTimeoutMs);
    return ec;
}

std::error_code connect_local_socket(LocalSocket &socket, const std::string &path)
{
    close_if_open(socket);
    spdlog::info("Connecting to Unix socket: {}", path);
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return std::make_error_code(std::errc::filename_too_long);
    std::error_code ec;
    socket.open(asio::local::stream_protocol(), ec);
    if (ec)
        return ec;
    socket.connect(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec)
        set_stream_socket_timeouts(socket, ConnectedSocketTimeoutMs);
    return ec;
}

void set_stream_socket_timeouts(TcpSocket &socket, int milliseconds)
{
    set_socket_timeouts(socket.native_handle(), milliseconds);
}

void set_stream_socket_timeouts(LocalSocket &socket, int milliseconds)
{
    set_socket_timeouts(socket.native_handle(), milliseconds);
}

void read_at_least(ClientContext &ctx, TcpSocket &socket, size_t minBytes, std::error_code &ec)
{
    read_at_least_from(ctx, socket, minBytes, ec);
}

void read_at_least(ClientContext &ctx, LocalSocket &socket, size_t minBytes, std::error_code &ec)
{
    read_at_least_from(ctx, socket, minBytes, ec);
}

} // namespace tarvolk::vexl::stream_client
