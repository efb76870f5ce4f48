// Helpers of the Ethernet socket layer that are not part of the library's interface.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace tarvolk::vexl::eth
{

// Dotted decimal text of an IPv4 address given in host byte order.
std::string format_ipv4(uint32_t address);

// Fill of a socket's receive queue, in the kernel's own accounting (datagrams with their overhead).
struct ReceiveQueueInfo
{
    // Bytes the queued datagrams take; compare with size, not with the payload sizes.
    uint32_t used = 0;
    // Receive buffer size in effect (what SO_RCVBUF reads back).
    uint32_t size = 0;
    // Datagrams the kernel dropped because the queue was full, since the socket was made.
    uint32_t drops = 0;
};

// The whole receive queue of sock (on Linux FIONREAD gives only the next datagram's size for UDP).
std::error_code get_receive_queue_info(int sock, ReceiveQueueInfo &info);

// Has the kernel hand every datagram received on sock its count of the datagrams the socket dropped,
// for receive_counting_drops.
std::error_code enable_drop_counts(int sock);

// receive_one_packet without the sender's address, with the socket's drop count as it stood when the
// datagram arrived: the datagrams the kernel dropped since the socket was made, modulo 2^32. It is 0
// for a socket without enable_drop_counts. Written, like bytesTransferred, only on success.
std::error_code receive_counting_drops(
    int sock, uint8_t *dest, size_t size, size_t &bytesTransferred, int timeout_ms, uint32_t &dropCount);

} // namespace tarvolk::vexl::eth
