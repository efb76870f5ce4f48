// Ethernet datagram framing of the controller emulator.
#include "eth_packetizer.h"

#include <algorithm>

namespace tarvolk::vexl::test
{

EthPacketizer::EthPacketizer(uint8_t channel, uint8_t ctrlId)
    : channel_(channel)
    , ctrlId_(ctrlId)
{
}

void EthPacketizer::push(const Frame &frame)
{
    for (size_t i = 0; i < frame.size(); ++i)
    {
        words_.push_back(frame[i]);
        frameStarts_.push_back(i == 0);
    }
}

std::vector<uint32_t> EthPacketizer::nextDatagram(uint16_t maxPayloadWords, bool oneFrame)
{
    size_t count = std::min<size_t>({words_.size(), maxPayloadWords, 0x1FFF});
    if (oneFrame)
        count = std::find(frameStarts_.begin() + std::min<size_t>(count, 1), frameStarts_.begin() + count, true)
            - frameStarts_.begin();
    uint16_t headerPointer = NoHeaderPointer;
    for (size_t i = 0; i < count && i < NoHeaderPointer; ++i)
    {
        if (frameStarts_[i])
        {
            headerPointer = static_cast<uint16_t>(i);
            break;
        }
    }

    std::vector<uint32_t> datagram;
    datagram.reserve(count + 2);
    datagram.push_back(make_payload_header0(channel_, packetNumber_, ctrlId_, static_cast<uint16_t>(count)));
    datagram.push_back(make_payload_header1(timestamp_, headerPointer));
    datagram.insert(datagram.end(), words_.begin(), words_.begin() + count);
    words_.erase(words_.begin(), words_.begin() + count);
    frameStarts_.erase(frameStarts_.begin(), frameStarts_.begin() + count);
    packetNumber_ = (packetNumber_ + 1) & 0xFFF;
    timestamp_ = (timestamp_ + 1) & 0xFFFFF;
    return datagram;
}

} // namespace tarvolk::vexl::test
