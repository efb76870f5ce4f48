// Results of reading one Ethernet packet, and the Ethernet transport's statistics records.
#pragma once

#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "tarvolk/vexl/eth_header.h"

namespace tarvolk::vexl::eth
{

// Outcome of reading one UDP datagram whose two payload header words start at buffer.
// The header accessors are meaningful only when hasHeaders() is true.
struct PacketReadResult
{
    std::error_code ec;
    uint8_t *buffer = nullptr;
    // Length of the datagram, cut to what its header announces.
    uint16_t bytesTransferred = 0;
    // Packets missing on this packet channel before this one.
    int32_t lostPackets = 0;

    bool hasHeaders() const { return bytesTransferred >= HeaderBytes; }
    uint32_t header0() const { return word_at(0); }
    uint32_t header1() const { return word_at(1); }

    uint16_t packetChannel() const { return headerInfo().packetChannel(); }
    uint16_t packetNumber() const { return headerInfo().packetNumber(); }
    uint16_t controllerId() const { return headerInfo().controllerId(); }
    uint16_t dataWordCount() const { return headerInfo().dataWordCount(); }
    uint16_t udpTimestamp() const { return headerInfo().udpTimestamp(); }
    uint16_t nextHeaderPointer() const { return headerInfo().nextHeaderPointer(); }

    // Whole payload words actually received.
    uint16_t availablePayloadWords() const
    {
        return hasHeaders() ? (bytesTransferred - HeaderBytes) / sizeof(uint32_t) : 0;
    }
    uint16_t leftoverBytes() const { return bytesTransferred % sizeof(uint32_t); }
    uint32_t *payloadBegin() const { return reinterpret_cast<uint32_t *>(buffer + HeaderBytes); }
    uint32_t *payloadEnd() const { return payloadBegin() + availablePayloadWords(); }

    bool hasNextHeaderPointer() const { return nextHeaderPointer() != NoHeaderPointerPresent; }
    // Unlike PayloadHeaderInfo, compares with the words actually received.
    bool isNextHeaderPointerValid() const
    {
        return hasNextHeaderPointer() && hasHeaders()
            && nextHeaderPointer() < availablePayloadWords();
    }

  private:
    static constexpr uint16_t HeaderBytes = 2 * sizeof(uint32_t);

    uint32_t word_at(size_t index) const
    {
        uint32_t word = 0;
        std::memcpy(&word, buffer + index * sizeof(uint32_t), sizeof(word));
        return word;
    }

    PayloadHeaderInfo headerInfo() const { return PayloadHeaderInfo{header0(), header1()}; }
};

// Receive statistics of one pipe.
struct PipeStats
{
    uint64_t receiveAttempts = 0;
    uint64_t receivedPackets = 0;
    // As received, header words included.
    uint64_t receivedBytes = 0;
    // Shorter than the two header words.
    uint64_t shortPackets = 0;
    // Valid length not a multiple of 4.
    uint64_t packetsWithResidue = 0;
    // Next-header pointer 0xFFF: no frame header inside.
    uint64_t noHeader = 0;
    uint64_t headerOutOfRange = 0;
    // Packet channel 3.
    uint64_t packetChannelOutOfRange = 0;
    uint64_t lostPackets = 0;
    // Datagrams per length in bytes, as received.
    std::unordered_map<uint16_t, size_t> packetSizes;
    // Datagrams per frame type of the frame header the next-header pointer points at.
    std::unordered_map<uint8_t, size_t> headerTypes;
};

// Receive statistics of one packet channel (0, 1 or 2) of the payload header.
struct PacketChannelStats
{
    uint64_t receivedPackets = 0;
    // Valid lengths, after cutting a datagram to what its header announces.
    uint64_t receivedBytes = 0;
    uint64_t lostPackets = 0;
    uint64_t noHeader = 0;
    uint64_t headerOutOfRange = 0;
    // Datagrams per valid length.
    std::unordered_map<uint16_t, size_t> packetSizes;
    std::unordered_map<uint8_t, size_t> headerTypes;
};

// Counters of the Ethernet throttler, all 0 after connect.
struct EthThrottleCounters
{
    // Receive buffer size of the data socket, as granted at connect.
    uint32_t rcvBufferSize = 0;
    // Bytes waiting in that buffer at the last pass.
    uint32_t rcvBufferUsed = 0;
    uint16_t currentDelay = 0;
    uint16_t maxDelay = 0;
    float avgDelay = 0.0;
};

} // namespace tarvolk::vexl::eth
