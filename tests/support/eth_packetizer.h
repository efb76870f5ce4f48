// Cuts the controller's output frames into Ethernet datagram payloads with the two payload header words.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "emulator_frames.h"

namespace tarvolk::vexl::test
{

// Largest payloads: a 1472-byte datagram, and an 8972-byte datagram with jumbo frames (both fit the
// host's 9000-byte reads).
constexpr uint16_t NormalPayloadWords = (1472 - 8) / 4;
constexpr uint16_t JumboPayloadWords = (8972 - 8) / 4;
constexpr uint16_t NoHeaderPointer = 0xFFF;

constexpr uint32_t make_payload_header0(uint8_t channel, uint16_t packetNumber, uint8_t ctrlId, uint16_t words)
{
    return (uint32_t(channel & 0x3) << 28) | (uint32_t(packetNumber & 0xFFF) << 16) | (uint32_t(ctrlId & 0x7) << 13)
        | (words & 0x1FFF);
}

constexpr uint32_t make_payload_header1(uint32_t timestamp, uint16_t nextHeaderPointer)
{
    return ((timestamp & 0xFFFFF) << 12) | (nextHeaderPointer & 0xFFF);
}

// One packet channel: frames go in, datagrams (header0, header1, payload) come out. Frames may be cut
// across datagrams and several frames may share one; the next-header pointer is the payload index of the
// first frame header that starts in the datagram. Packet numbers count per channel and wrap after 4095;
// the time stamp counts datagrams.
class EthPacketizer
{
public:
    EthPacketizer(uint8_t channel, uint8_t ctrlId);

    void push(const Frame &frame);
    bool empty() const { return queuedWords() == 0; }
    size_t queuedWords() const { return words_.size() - head_; }
    // Takes up to `maxPayloadWords` queued words into one datagram (possibly none: an empty datagram);
    // with `oneFrame` the datagram ends where the next frame would start.
    std::vector<uint32_t> nextDatagram(uint16_t maxPayloadWords, bool oneFrame = false);

    // Controller id of the following datagrams' header0.
    void setCtrlId(uint8_t ctrlId) { ctrlId_ = ctrlId & 0x7; }
    uint16_t nextPacketNumber() const { return packetNumber_; }
    void setNextPacketNumber(uint16_t number) { packetNumber_ = number & 0xFFF; }

private:
    uint8_t channel_;
    uint8_t ctrlId_;
    uint16_t packetNumber_ = 0;
    uint32_t timestamp_ = 0;
    std::vector<uint32_t> words_;     // queued words from head_ on
    size_t head_ = 0;
    uint64_t headNumber_ = 0;         // stream position of words_[head_]
    std::deque<uint64_t> frameStarts_; // stream positions of the queued frame headers
};

} // namespace tarvolk::vexl::test
