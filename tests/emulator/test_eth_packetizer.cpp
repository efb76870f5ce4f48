// Tests of the emulator's Ethernet datagram framing: payload headers, frames cut across datagrams and
// packet numbers.
#include <gtest/gtest.h>

#include "eth_packetizer.h"

using namespace tarvolk::vexl::test;

namespace
{

using Words = std::vector<uint32_t>;

TEST(EthPacketizer, FrameFittingOneDatagram)
{
    EthPacketizer packetizer(1, 5);
    packetizer.push({0xF1000002, 0xA, 0xB});
    // The first header word packs the first constructor argument into bits 28 and up, the packet
    // number from bit 16, the second argument from bit 13 and the payload length in the low bits:
    // 1 << 28 | 0 << 16 | 5 << 13 | 3 gives 0x1000A003.
    EXPECT_EQ(packetizer.nextDatagram(NormalPayloadWords), (Words{0x1000A003, 0x00000000, 0xF1000002, 0xA, 0xB}));
    EXPECT_TRUE(packetizer.empty());
}

TEST(EthPacketizer, FramesCutAcrossDatagramsPointAtTheirHeaders)
{
    EthPacketizer packetizer(0, 0);
    packetizer.push({0xF3000004, 1, 2, 3, 4});
    packetizer.push({0xF3000001, 5});

    EXPECT_EQ(packetizer.nextDatagram(3), (Words{0x00000003, 0x00000000, 0xF3000004, 1, 2}));
    // This payload holds only the tail of the first frame, so the low 12 bits of the second word
    // are 0xFFF, which means no frame starts here. The bits above them rise by one per datagram: 1
    // << 12 | 0xFFF is 0x1FFF.
    EXPECT_EQ(packetizer.nextDatagram(2), (Words{0x00010002, 0x00001FFF, 3, 4}));
    EXPECT_EQ(packetizer.nextDatagram(3), (Words{0x00020002, 0x00002000, 0xF3000001, 5}));
    EXPECT_EQ(packetizer.nextDatagram(3), (Words{0x00030000, 0x00003FFF})) << "an empty datagram";
}

TEST(EthPacketizer, HeaderPointerSkipsTheTailOfTheFrameBefore)
{
    EthPacketizer packetizer(2, 0);
    packetizer.push({0xF3000003, 1, 2, 3});
    packetizer.push({0xF3000000});
    packetizer.nextDatagram(2);
    // The words 2 and 3 left from the first frame fill payload positions 0 and 1, so the header
    // pointer is 2 and the second word is 1 << 12 | 2.
    EXPECT_EQ(packetizer.nextDatagram(10), (Words{0x20010003, 0x00001002, 2, 3, 0xF3000000}));
}

TEST(EthPacketizer, OneFrameDatagramsEndAtTheNextFrame)
{
    EthPacketizer packetizer(0, 0);
    packetizer.push({0xF1000001, 1});
    packetizer.push({0xF3000000});
    EXPECT_EQ(packetizer.nextDatagram(10, true), (Words{0x00000002, 0x00000000, 0xF1000001, 1}));
    EXPECT_EQ(packetizer.nextDatagram(10, true), (Words{0x00010001, 0x00001000, 0xF3000000}));
}

TEST(EthPacketizer, PacketNumbersWrapAfter4095)
{
    EthPacketizer packetizer(0, 0);
    packetizer.setNextPacketNumber(4095);
    // With both constructor arguments zero the shift leaves the packet number alone. Datagrams
    // made from an empty queue use up numbers too, so no frame needs to be pushed.
    EXPECT_EQ(packetizer.nextDatagram(1)[0] >> 16, 0x0FFFu);
    EXPECT_EQ(packetizer.nextDatagram(1)[0] >> 16, 0x0000u);
    EXPECT_EQ(packetizer.nextPacketNumber(), 1);
}

} // namespace
