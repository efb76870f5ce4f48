// Listen URI parsing, port conversion, address texts and client socket options of the stream server.
#include "listfile/stream_server_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tarvolk::vexl::stream
{

namespace
{

// Searching backwards from position 0 can match at the start alone, so a text shorter than the
// prefix gives false.
bool starts_with(const std::string &text, const char *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Cuts "host:port" at the first ':'; an empty host or "*" becomes anyHost.
ListenUri tcp_target(const std::string &hostAndPort, const char *anyHost)
{
    auto colon = hostAndPort.find(':');
    if (colon == std::string::npos)
        return {};

    // The port stays text and may be empty or not a number; port_from_text is where such a text is
    // rejected.
    ListenUri result{ListenUri::Kind::Tcp, hostAndPort.substr(0, colon), hostAndPort.substr(colon + 1)};
    if (result.host.empty() || result.host == "*")
        result.host = anyHost;
    return result;
}

// Works for options that take an int. errno is read straight after the failed call, before
// anything can overwrite it.
void set_option(int fd, int level, int name, int value)
{
    if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0)
        throw std::system_error(errno, std::generic_category(), "setsockopt");
}

} // namespace

ListenUri parse_listen_uri(const std::string &uri)
{
    if (uri.empty())
        return {};

    // The schemes differ in length, so the rest is taken from behind "://" and not at a fixed
    // position.
    if (starts_with(uri, "tcp://") || starts_with(uri, "tcp4://") || starts_with(uri, "tcp6://"))
        return tcp_target(uri.substr(uri.find("://") + 3), "0.0.0.0");

    if (starts_with(uri, "ipc://") || starts_with(uri, "unix://"))
        return {ListenUri::Kind::LocalSocket, {}, {}};

    return tcp_target(uri, "127.0.0.1");
}

uint16_t port_from_text(const std::string &text)
{
    int value = 0;
    // std::stoi's own messages vary between standard libraries, so both exceptions are thrown
    // anew, of the same type but with the fixed texts the header promises.
    try
    {
        value = std::stoi(text);
    }
    catch (const std::invalid_argument &)
    {
        throw std::invalid_argument("invalid stoi argument");
    }
    catch (const std::out_of_range &)
    {
        throw std::out_of_range("stoi argument out of range");
    }
    // taken modulo 65536, 99999 would listen on 34463 and -5 on 65531
    if (value < 0 || value > 65535)
        throw std::out_of_range("port " + std::to_string(value) + " is outside 0-65535");
    // The range check makes this cast lossless. Port 0 passes as well.
    return static_cast<uint16_t>(value);
}

std::string endpoint_to_string(const sockaddr *address)
{
    char host[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    const char *scheme = nullptr;

    if (address && address->sa_family == AF_INET)
    {
        auto in4 = reinterpret_cast<const sockaddr_in *>(address);
        ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof(host));
        port = ntohs(in4->sin_port);
        scheme = "tcp4";
    }
    else if (address && address->sa_family == AF_INET6)
    {
        auto in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        port = ntohs(in6->sin6_port);
        scheme = "tcp6";
    }

    if (!scheme)
        return "unknown://";
    return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

// With the present constants an idle connection to a vanished peer fails after about 2 + 4 * 2 =
// 10 seconds, in step with the 10000 ms allowed for unacknowledged data.
void configure_client_socket(int fd)
{
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(ClientKeepaliveIdle.count()));
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(ClientKeepaliveInterval.count()));
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, ClientKeepaliveCount);
    // This option counts in milliseconds, the keepalive ones above in seconds. count() passes the
    // bare number, so the units of the constants must stay as they are.
    set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(ClientUserTimeout.count()));
}

} // namespace tarvolk::vexl::stream
