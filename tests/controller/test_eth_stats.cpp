// Tests of the Ethernet packet read result's accessors and the statistics records' defaults.
#include <cstring>

#include <gtest/gtest.h>

#include "tarvolk/vexl/eth_stats.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::eth;

namespace
{

// Checks how a PacketReadResult decodes a received datagram and that the statistics records start
// out empty. Datagram lays out 32-bit words plus optional trailing bytes in memory and points its
// result at them, so the accessors run without a socket. The tests compare header fields, payload
// bounds and leftover bytes with values worked out by hand. Since the result refers to the
// vector's storage, a Datagram must outlive every use of its result, and a copy's result would
// still point into the original.
struct Datagram
{
    explicit Datagram(std::vector<uint32_t> words, size_t extraBytes = 0)
        : bytes(words.size() * 4 + extraBytes, 0xEE)
    {
        // Overwrites only the whole words; the extra bytes keep the 0xEE fill. The words are
        // copied in host byte order.
        std::memcpy(bytes.data(), words.data(), words.size() * 4);
        result.buffer = bytes.data();
        result.bytesTransferred = static_cast<uint16_t>(bytes.size());
    }

    std::vector<uint8_t> bytes;
    PacketReadResult result;
};

TEST(PacketReadResult, DefaultIsEmpty)
{
    // With a null buffer and no bytes, the two size queries below must answer without reading
    // header words.
    const PacketReadResult result;
    EXPECT_FALSE(result.ec);
    EXPECT_EQ(result.buffer, nullptr);
    EXPECT_EQ(result.bytesTransferred, 0u);
    EXPECT_EQ(result.lostPackets, 0);
    EXPECT_FALSE(result.hasHeaders());
    EXPECT_EQ(result.availablePayloadWords(), 0u);
}

TEST(PacketReadResult, DecodesTheHeaderWords)
{
    // In 0x1234A005 the first digit is channel 1 and 0x234 is packet number 564. The top three
    // bits of 0xA005 give controller 5, the remaining 13 a count of 5 words. In 0x12345003 the low
    // 12 bits are the pointer 3 and the 16 bits above them the timestamp 0x2345.
    Datagram d({0x1234A005, 0x12345003, 0xF1000000, 0, 0, 0, 0});
    const auto &r = d.result;
    ASSERT_TRUE(r.hasHeaders());
    EXPECT_EQ(r.header0(), 0x1234A005u);
    EXPECT_EQ(r.header1(), 0x12345003u);
    EXPECT_EQ(r.packetChannel(), 1u);
    EXPECT_EQ(r.packetNumber(), 564u);
    EXPECT_EQ(r.controllerId(), 5u);
    EXPECT_EQ(r.dataWordCount(), 5u);
    EXPECT_EQ(r.udpTimestamp(), 0x2345u);
    EXPECT_EQ(r.nextHeaderPointer(), 3u);
    EXPECT_EQ(r.availablePayloadWords(), 5u);
    EXPECT_EQ(r.payloadBegin(), reinterpret_cast<uint32_t *>(d.bytes.data() + 8));
    EXPECT_EQ(r.payloadEnd(), r.payloadBegin() + 5);
}

TEST(PacketReadResult, CountsWholePayloadWordsAndLeftoverBytes)
{
    // Three words and 2 bytes make 14 bytes. Without the 8 header bytes 6 remain: one whole word
    // and 2 left over, although the header announces 2 words.
    Datagram d({0x00000002, 0x00000000, 0x1}, 2);
    EXPECT_EQ(d.result.bytesTransferred, 14u);
    EXPECT_EQ(d.result.availablePayloadWords(), 1u);
    EXPECT_EQ(d.result.leftoverBytes(), 2u);

    // 7 bytes, one short of the two header words; the leftover is still counted modulo 4, giving
    // 3.
    Datagram shortOne({0x1}, 3);
    EXPECT_FALSE(shortOne.result.hasHeaders());
    EXPECT_EQ(shortOne.result.availablePayloadWords(), 0u);
    EXPECT_EQ(shortOne.result.leftoverBytes(), 3u);
}

struct PointerCase
{
    uint32_t header1;
    std::vector<uint32_t> payload;
    bool present;
    bool valid;
};

TEST(PacketReadResult, NextHeaderPointerIsCheckedAgainstTheWordsReceived)
{
    // Three payload words allow the pointers 0 to 2, and 0xFFF means that there is none. A pointer
    // can thus be present and still invalid.
    const PointerCase cases[] = {
        {0x00000FFF, {1, 2, 3}, false, false},
        {0x00000002, {1, 2, 3}, true, true},
        {0x00000003, {1, 2, 3}, true, false},
        // The header announces 5 words, 3 arrived: a pointer of 4 is fine by the header, not here.
        {0x00000004, {1, 2, 3}, true, false},
    };
    for (const auto &c: cases)
    {
        std::vector<uint32_t> words{0x00000005, c.header1};
        words.insert(words.end(), c.payload.begin(), c.payload.end());
        Datagram d(words);
        EXPECT_EQ(d.result.hasNextHeaderPointer(), c.present) << std::hex << c.header1;
        EXPECT_EQ(d.result.isNextHeaderPointerValid(), c.valid) << std::hex << c.header1;
    }

    Datagram d({0x00000005, 0x00000004, 1, 2, 3});
    // PayloadHeaderInfo sees only the two header words, so it judges the pointer 4 by the
    // announced 5 words and accepts it.
    EXPECT_TRUE((PayloadHeaderInfo{d.result.header0(), d.result.header1()}.isNextHeaderPointerValid()));
}

TEST(EthStatistics, DefaultsAreZeroWithEmptyHistograms)
{
    const PipeStats pipe;
    // One check on the sum covers the counters, but its failure does not tell which of them was
    // set.
    EXPECT_EQ(pipe.receiveAttempts + pipe.receivedPackets + pipe.receivedBytes + pipe.shortPackets
                  + pipe.packetsWithResidue + pipe.noHeader + pipe.headerOutOfRange + pipe.packetChannelOutOfRange
                  + pipe.lostPackets,
              0u);
    EXPECT_TRUE(pipe.packetSizes.empty());
    EXPECT_TRUE(pipe.headerTypes.empty());

    const PacketChannelStats channel;
    EXPECT_EQ(channel.receivedPackets + channel.receivedBytes + channel.lostPackets + channel.noHeader
                  + channel.headerOutOfRange,
              0u);
    EXPECT_TRUE(channel.packetSizes.empty());
    EXPECT_TRUE(channel.headerTypes.empty());

    const EthThrottleCounters throttle;
    EXPECT_EQ(throttle.rcvBufferSize + throttle.rcvBufferUsed + throttle.currentDelay + throttle.maxDelay, 0u);
    EXPECT_EQ(throttle.avgDelay, 0.0f);
}

} // namespace
