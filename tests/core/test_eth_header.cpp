// Tests of the Ethernet payload header fields and their log texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tarvolk/vexl/eth_header.h"

using namespace tarvolk::vexl::eth;

namespace
{

// Names table cases by their header word, e.g. "x1234a005".
std::string hex_word_name(uint32_t word)
{
    // The text takes ten bytes, 'x', eight hex digits and the terminating zero, so it fits
    // whatever the word is.
    char name[16];
    std::snprintf(name, sizeof name, "x%08x", word);
    return name;
}

// Expected fields of the first header word. From the top, the decoded fields are the channel (bits
// 28-29), packet number (16-27), controller id (13-15) and word count (0-12). In 0x1234A005 the
// packet number is 0x234 = 564, and 0xA005 splits into controller 5 and count 5.
struct Header0Case
{
    uint32_t header0;
    uint16_t packetChannel, packetNumber, controllerId, dataWordCount;
    const char *text;
};

void PrintTo(const Header0Case &c, std::ostream *os) { *os << hex_word_name(c.header0); }

class EthHeader0: public testing::TestWithParam<Header0Case> {};

TEST_P(EthHeader0, DecodesFieldsAndText)
{
    const auto &c = GetParam();
    // The second word stays 0 because the fields checked here come from the first one alone.
    const PayloadHeaderInfo info{c.header0, 0};
    EXPECT_EQ(info.packetChannel(), c.packetChannel);
    EXPECT_EQ(info.packetNumber(), c.packetNumber);
    EXPECT_EQ(info.controllerId(), c.controllerId);
    EXPECT_EQ(info.dataWordCount(), c.dataWordCount);
    // The text function takes the raw word, so it is checked apart from the accessors.
    EXPECT_EQ(eth_header0_to_string(c.header0), c.text);
}

// Bits 30-31 are not decoded: 0xD234A005 only differs from 0x1234A005 in the printed word.
INSTANTIATE_TEST_SUITE_P(Table, EthHeader0, testing::Values(
    Header0Case{0x1234A005, 1, 564, 5, 5,
                "header0=0x1234a005, packetChannel=1, packetNumber=564, controllerId=5, dataWordCount=5"},
    Header0Case{0xD234A005, 1, 564, 5, 5,
                "header0=0xd234a005, packetChannel=1, packetNumber=564, controllerId=5, dataWordCount=5"},
    Header0Case{0x3FFFFFFF, 3, 4095, 7, 8191,
                "header0=0x3fffffff, packetChannel=3, packetNumber=4095, controllerId=7, dataWordCount=8191"},
    Header0Case{0xC0000000, 0, 0, 0, 0,
                "header0=0xc0000000, packetChannel=0, packetNumber=0, controllerId=0, dataWordCount=0"},
    Header0Case{0x2001E000, 2, 1, 7, 0,
                "header0=0x2001e000, packetChannel=2, packetNumber=1, controllerId=7, dataWordCount=0"}),
    [](const auto &info) { return hex_word_name(info.param.header0); });

// Expected fields of the second header word: the time stamp lies in bits 12-31 and the pointer in
// bits 0-11. The pointer value 0xFFF means that no header follows, while pointer 0 counts as
// present.
struct Header1Case
{
    uint32_t header1;
    uint16_t udpTimestamp, nextHeaderPointer, present;
    const char *text;
};

void PrintTo(const Header1Case &c, std::ostream *os) { *os << hex_word_name(c.header1); }

class EthHeader1: public testing::TestWithParam<Header1Case> {};

TEST_P(EthHeader1, DecodesFieldsAndText)
{
    const auto &c = GetParam();
    // Word and pointer checks are independent here: the first word is 0, yet presence is still
    // reported, because it depends on the pointer bits only.
    const PayloadHeaderInfo info{0, c.header1};
    EXPECT_EQ(info.udpTimestamp(), c.udpTimestamp);
    EXPECT_EQ(info.nextHeaderPointer(), c.nextHeaderPointer);
    EXPECT_EQ(info.isNextHeaderPointerPresent(), c.present);
    EXPECT_EQ(eth_header1_to_string(c.header1), c.text);
}

// The 20-bit time stamp 0x12345 is returned and printed as its low 16 bits, 0x2345 = 9029.
INSTANTIATE_TEST_SUITE_P(Table, EthHeader1, testing::Values(
    Header1Case{0x12345003, 9029, 3, 1, "header1=0x12345003, udpTimestamp=9029, nextHeaderPointer=3"},
    Header1Case{0xFFFFFFFF, 65535, 4095, 0, "header1=0xffffffff, udpTimestamp=65535, nextHeaderPointer=4095"},
    Header1Case{0x00000000, 0, 0, 1, "header1=0x00000000, udpTimestamp=0, nextHeaderPointer=0"},
    Header1Case{0x10000FFE, 0, 4094, 1, "header1=0x10000ffe, udpTimestamp=0, nextHeaderPointer=4094"}),
    [](const auto &info) { return hex_word_name(info.param.header1); });

TEST(EthPayloadHeader, PresentIsAWordAndValidNeedsPointerInsidePayload)
{
    // Pins the return type, since a change to bool would still pass the value comparisons with 0
    // and 1.
    static_assert(std::is_same_v<decltype(PayloadHeaderInfo{}.isNextHeaderPointerPresent()), uint16_t>);

    // Both numbers sit in the lowest bits of their words, so they can serve as whole header words.
    // A valid pointer must be below the word count: with 5 words, 4 is the last valid index, and
    // an empty payload has none. In the last row 4095 is below 8191, so only its meaning of "no
    // header" makes it invalid.
    const struct
    {
        uint32_t dataWordCount, pointer;
        bool valid;
    } cases[] = {
        {5, 4, true}, {5, 5, false}, {5, 0, true}, {0, 0, false}, {8191, 0xFFE, true}, {8191, 0xFFF, false},
    };
    for (const auto &c: cases)
    {
        const PayloadHeaderInfo info{c.dataWordCount, c.pointer};
        EXPECT_EQ(info.isNextHeaderPointerValid(), c.valid) << c.dataWordCount << " / " << c.pointer;
    }
}

TEST(EthPayloadHeader, HeadersTextJoinsBothWords)
{
    const char *expected = "header0=0x1234a005, packetChannel=1, packetNumber=564, controllerId=5, dataWordCount=5, "
                           "header1=0x12345003, udpTimestamp=9029, nextHeaderPointer=3";
    EXPECT_EQ(eth_headers_to_string(0x1234A005, 0x12345003), expected);
    // The overload for the struct must give the same text as the one for two raw words.
    EXPECT_EQ(eth_headers_to_string(PayloadHeaderInfo{0x1234A005, 0x12345003}), expected);
}

} // namespace
