// Loopback UDP sockets and hand-made controller datagrams for the Ethernet transport tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tarvolk/vexl/eth_header.h"
#include "tarvolk/vexl/eth_sockets.h"

namespace tarvolk::vexl::test
{

// A receiving socket and a socket connected to it, on 127.0.0.1.
struct LoopbackLink
{
    LoopbackLink()
    {
        std::error_code ec;
        receiver = eth::bind_udp_socket(0, &ec);
        EXPECT_GE(receiver, 0) << ec.message();
        sender = eth::connect_udp_socket("127.0.0.1", eth::get_local_socket_port(receiver), &ec);
        EXPECT_GE(sender, 0) << ec.message();
    }
    ~LoopbackLink()
    {
        eth::close_socket(sender);
        eth::close_socket(receiver);
    }
    LoopbackLink(const LoopbackLink &) = delete;
    LoopbackLink &operator=(const LoopbackLink &) = delete;

    void send(const std::vector<uint8_t> &bytes) const
    {
        size_t sent = 0;
        ASSERT_FALSE(eth::write_to_socket(sender, bytes.data(), bytes.size(), sent));
        ASSERT_EQ(sent, bytes.size());
    }

    int receiver = -1;
    int sender = -1;
};

inline uint32_t eth_header0(uint16_t channel, uint16_t packetNumber, uint16_t dataWordCount)
{
    return uint32_t(channel) << eth::header0::PacketChannelShift
        | uint32_t(packetNumber & eth::header0::PacketNumberMask) << eth::header0::PacketNumberShift
        | (dataWordCount & eth::header0::DataWordCountMask);
}

inline uint32_t eth_header1(uint16_t nextHeaderPointer, uint32_t timestamp = 0)
{
    return timestamp << eth::header1::TimestampShift | (nextHeaderPointer & eth::header1::HeaderPointerMask);
}

// The two header words, the payload words and `extraBytes` zero bytes, as one datagram.
inline std::vector<uint8_t> make_raw_datagram(uint32_t header0, uint32_t header1, const std::vector<uint32_t> &payload,
    size_t extraBytes = 0)
{
    std::vector<uint32_t> words = {header0, header1};
    words.insert(words.end(), payload.begin(), payload.end());
    std::vector<uint8_t> bytes(words.size() * sizeof(uint32_t) + extraBytes);
    std::memcpy(bytes.data(), words.data(), words.size() * sizeof(uint32_t));
    return bytes;
}

// A datagram of channel `channel` whose header announces exactly its payload, without frame header.
inline std::vector<uint8_t> make_plain_datagram(uint16_t channel, uint16_t packetNumber,
    const std::vector<uint32_t> &payload)
{
    return make_raw_datagram(eth_header0(channel, packetNumber, payload.size()), eth_header1(eth::NoHeaderPointerPresent),
        payload);
}

// Words first, first + 1, ...
inline std::vector<uint32_t> counting_words(size_t count, uint32_t first = 0)
{
    std::vector<uint32_t> words(count);
    for (size_t i = 0; i < count; ++i)
        words[i] = first + i;
    return words;
}

} // namespace tarvolk::vexl::test
