// Ethernet datagram framing of the controller emulator.
#include "eth_packetizer.h"

#include <algorithm>

namespace tarvolk::vexl::test
{

// Queues frames as one word stream and cuts it into datagrams. Positions in frameStarts_ count
// from the start of the stream, so they stay valid when push() drops sent words from the vector.
EthPacketizer::EthPacketizer(uint8_t channel, uint8_t ctrlId)
    : channel_(channel)
    , ctrlId_(ctrlId)
{
}

void EthPacketizer::push(const Frame &frame)
{
    if (frame.empty())
        return;
    // Sent words are erased only once they fill half the vector, so a push seldom has to move the
    // rest.
    if (head_ > 0 && head_ >= words_.size() / 2)
    {
        words_.erase(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    frameStarts_.push_back(headNumber_ + queuedWords());
    words_.insert(words_.end(), frame.begin(), frame.end());
}

std::vector<uint32_t> EthPacketizer::nextDatagram(uint16_t maxPayloadWords, bool oneFrame)
{
    size_t count = std::min<size_t>({queuedWords(), maxPayloadWords, 0x1FFF});
    // Frame headers before the end of this datagram, as offsets into it.
    auto startsIn = std::find_if(frameStarts_.begin(), frameStarts_.end(),
        [&](uint64_t start) { return start >= headNumber_; });
    if (oneFrame && count > 0)
    {
        // Also works in mid-frame: at position 103 with the next header at 110, the datagram ends
        // after 7 words.
        auto next = std::find_if(startsIn, frameStarts_.end(), [&](uint64_t start) { return start > headNumber_; });
        if (next != frameStarts_.end())
            count = std::min<size_t>(count, *next - headNumber_);
    }
    uint16_t headerPointer = NoHeaderPointer;
    // An offset of 0xFFF or more cannot be told from "no header", so such a start is not reported.
    if (startsIn != frameStarts_.end() && *startsIn < headNumber_ + std::min<size_t>(count, NoHeaderPointer))
        headerPointer = static_cast<uint16_t>(*startsIn - headNumber_);

    std::vector<uint32_t> datagram(count + 2);
    datagram[0] = make_payload_header0(channel_, packetNumber_, ctrlId_, static_cast<uint16_t>(count));
    datagram[1] = make_payload_header1(timestamp_, headerPointer);
    std::copy_n(words_.begin() + static_cast<std::ptrdiff_t>(head_), count, datagram.begin() + 2);
    head_ += count;
    headNumber_ += count;
    // Starts behind the new head are sent; the front of the deque must be the next unsent header.
    while (!frameStarts_.empty() && frameStarts_.front() < headNumber_)
        frameStarts_.pop_front();
    packetNumber_ = (packetNumber_ + 1) & 0xFFF;
    timestamp_ = (timestamp_ + 1) & 0xFFFFF;
    return datagram;
}

} // namespace tarvolk::vexl::test
