// Helpers of the stream server that need no networking library: listen URIs, port numbers, address
// texts and the options of client sockets.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tarvolk::vexl::stream
{

// What a listen URI asks for. For Tcp, host and port are the texts to listen on.
struct ListenUri
{
    enum class Kind
    {
        Invalid,     // empty, or no ':' between host and port
        LocalSocket, // "ipc://" or "unix://", which are refused
        Tcp,
    };

    Kind kind = Kind::Invalid;
    std::string host;
    std::string port;
};

ListenUri parse_listen_uri(const std::string &uri);

// Converts the port text as std::stoi does (leading blanks and a sign accepted, trailing characters
// ignored). Throws std::invalid_argument("invalid stoi argument") when there are no digits,
// std::out_of_range("stoi argument out of range") on overflow and std::out_of_range naming the port
// when it is outside 0-65535.
uint16_t port_from_text(const std::string &text);

// "tcp4://127.0.0.1:55333" for IPv4, "tcp6://::1:55333" for IPv6, "unknown://" for other families.
std::string endpoint_to_string(const sockaddr *address);

// How long a client's data may stay unacknowledged before its connection fails, and the keepalive
// timing that notices a vanished peer while no data is in flight.
inline constexpr std::chrono::milliseconds ClientUserTimeout{10000};
inline constexpr std::chrono::seconds ClientKeepaliveIdle{2};
inline constexpr std::chrono::seconds ClientKeepaliveInterval{2};
inline constexpr int ClientKeepaliveCount = 4;

// How long an acceptor rests after an accept error (for example at the descriptor limit) before it
// accepts again, so that a lasting error does not spin the network thread.
inline constexpr std::chrono::milliseconds AcceptRetryDelay{100};

// Sets SO_KEEPALIVE with the timing above and TCP_USER_TIMEOUT on a connected TCP socket, so that a
// write to a peer whose host has vanished fails instead of waiting for the kernel's retransmissions.
// Throws std::system_error when an option cannot be set.
void configure_client_socket(int fd);

} // namespace tarvolk::vexl::stream
