// UDP socket helpers of the Ethernet transport: lookup, create, bind, connect, time-outs, send, receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include <netinet/in.h>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::eth
{

// Largest datagram the library sends.
constexpr size_t MaxOutgoingPayloadSize = 1472;
// Receive and send time-out of the sockets made by connect_udp_socket and bind_udp_socket.
constexpr unsigned DefaultSocketTimeout_ms = 500;

// Resolves host (name or dotted IPv4 text) and port (host byte order) into dest.
TARVOLK_VEXL_EXPORT std::error_code lookup(const std::string &host, uint16_t port, sockaddr_in &dest);

// UDP socket connected to host:port with the default time-outs; -1 on failure.
TARVOLK_VEXL_EXPORT int connect_udp_socket(const std::string &host, uint16_t port, std::error_code *ec = nullptr);

// UDP socket bound to localPort on every local address with the default time-outs; -1 on failure.
TARVOLK_VEXL_EXPORT int bind_udp_socket(uint16_t localPort, std::error_code *ec = nullptr);

TARVOLK_VEXL_EXPORT std::error_code close_socket(int sock);

TARVOLK_VEXL_EXPORT std::error_code set_socket_read_timeout(int sock, unsigned ms);
TARVOLK_VEXL_EXPORT std::error_code set_socket_write_timeout(int sock, unsigned ms);
TARVOLK_VEXL_EXPORT std::error_code set_socket_timeouts(int sock, unsigned readMs, unsigned writeMs);

// Local port of sock in host byte order; 0 on failure (with *ec set).
TARVOLK_VEXL_EXPORT uint16_t get_local_socket_port(int sock, std::error_code *ec = nullptr);

// Sends buffer as one datagram on a connected socket.
TARVOLK_VEXL_EXPORT std::error_code write_to_socket(
    int sock, const uint8_t *buffer, size_t size, size_t &bytesTransferred);

// Waits up to timeout_ms for a datagram, then receives it. bytesTransferred is written only on success.
TARVOLK_VEXL_EXPORT std::error_code receive_one_packet(
    int sock, uint8_t *dest, size_t size, size_t &bytesTransferred, int timeout_ms, sockaddr_in *src = nullptr);

TARVOLK_VEXL_EXPORT std::error_code get_socket_receive_buffer_size(int sock, int &size);
TARVOLK_VEXL_EXPORT std::error_code set_socket_receive_buffer_size(int sock, int size, int *sizeGranted = nullptr);

} // namespace tarvolk::vexl::eth
