// Tests of the damage functions over encoded controller output: each makes exactly the damage it names.
#include <gtest/gtest.h>

#include "stream_damage.h"

using namespace tarvolk::vexl::test;

namespace
{

using Words = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

// Two events of stack 1: a 0xF3 continued by a 0xF9, then a single 0xF3.
const Words Stream = {0xF3810002, 1, 2, 0xF9010001, 3, 0xF3010001, 4};

TEST(UsbStreamDamage, FindsOuterFramesByTheirLengths)
{
    // Each header's low 13 bits give the step to the next: 0 + 1 + 2 = 3, then 3 + 1 + 1 = 5, and
    // the last frame ends at 7, the stream's size.
    EXPECT_EQ(frame_offsets(Stream), (std::vector<size_t>{0, 3, 5}));
}

TEST(UsbStreamDamage, ChangesNameTheirFrame)
{
    // The second argument counts frames, not words: frame 1 is the 0xF9 at word 3.
    EXPECT_EQ(insert_before_frame(Stream, 1, {0xDEAD, 0xBEEF}),
        (Words{0xF3810002, 1, 2, 0xDEAD, 0xBEEF, 0xF9010001, 3, 0xF3010001, 4}));
    // An index equal to the number of frames appends after the last one.
    EXPECT_EQ(insert_before_frame(Stream, 3, {0xDEAD}), (Words{0xF3810002, 1, 2, 0xF9010001, 3, 0xF3010001, 4, 0xDEAD}))
        << "a stray word last";
    EXPECT_EQ(set_frame_stack(Stream, 1, 2), (Words{0xF3810002, 1, 2, 0xF9020001, 3, 0xF3010001, 4}))
        << "continuation of another stack";
    EXPECT_EQ(set_frame_stack(Stream, 2, 0), (Words{0xF3810002, 1, 2, 0xF9010001, 3, 0xF3000001, 4}));
    EXPECT_EQ(set_frame_type(Stream, 1, 0xF3), (Words{0xF3810002, 1, 2, 0xF3010001, 3, 0xF3010001, 4}));
    // Unlike the calls above, this one takes a word index, so it can hit payload: word 6 is the 4
    // of the last frame.
    EXPECT_EQ(overwrite_word(Stream, 6, 0xF5000000), (Words{0xF3810002, 1, 2, 0xF9010001, 3, 0xF3010001, 0xF5000000}));
}

TEST(UsbStreamDamage, CutsReadsAnywhere)
{
    const Bytes bytes = bytes_from_words(Stream);
    // The numbers are read lengths in bytes, and 0 takes whatever is left. The 28 bytes become 3,
    // 6 and 19, with both cuts falling inside a word.
    const auto reads = cut_into_reads(bytes, {3, 6, 0});
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0], Bytes(bytes.begin(), bytes.begin() + 3));
    EXPECT_EQ(reads[1], Bytes(bytes.begin() + 3, bytes.begin() + 9));
    EXPECT_EQ(reads[2], Bytes(bytes.begin() + 9, bytes.end()));
}

class EthDamage: public testing::Test
{
protected:
    // Payloads of 3 words: 0xF3 header, 1, 2 | 0xF9, 3, 0xF3 | 4.
    std::vector<Words> datagrams = make_datagrams({{0xF3810002, 1, 2}, {0xF9010001, 3}, {0xF3010001, 4}}, 1, 2, 3, 7);
};

TEST_F(EthDamage, DatagramsCarryPayloadHeadersAndHeaderPointers)
{
    // First header word: channel from bit 28, packet number from bit 16, controller id from bit
    // 13, payload word count below. The low 12 bits of the second word point to the first frame
    // header in the payload, or are 0xFFF if none starts there, as in the third datagram. The bits
    // above them count up per datagram.
    EXPECT_EQ(datagrams, (std::vector<Words>{{0x10074003, 0x00000000, 0xF3810002, 1, 2},
        {0x10084003, 0x00001000, 0xF9010001, 3, 0xF3010001}, {0x10094001, 0x00002FFF, 4}}));
}

TEST_F(EthDamage, HeaderFieldChanges)
{
    // The changes pile up on one copy, so each expected value also shows that the fields set
    // before were kept.
    Words d = datagrams[1];
    set_packet_channel(d, 3);
    EXPECT_EQ(d[0], 0x30084003u);
    set_packet_ctrl_id(d, 5);
    EXPECT_EQ(d[0], 0x3008A003u);
    set_packet_number(d, 0xFFF);
    EXPECT_EQ(d[0], 0x3FFFA003u);
    // The delta is unsigned and wraps: 3 + 0xFFFFFFFF gives 2.
    add_to_word_count(d, uint32_t(-1));
    EXPECT_EQ(d[0], 0x3FFFA002u);
    set_next_header_pointer(d, 0xFFF);
    EXPECT_EQ(d[1], 0x00001FFFu);
    EXPECT_EQ(Words(d.begin() + 2, d.end()), Words(datagrams[1].begin() + 2, datagrams[1].end())) << "payload kept";
}

TEST_F(EthDamage, DatagramOrderChanges)
{
    // The names refer to the fixture's datagrams, which stay unchanged because the damage
    // functions return altered copies.
    const auto &[a, b, c] = std::tie(datagrams[0], datagrams[1], datagrams[2]);
    EXPECT_EQ(drop_datagram(datagrams, 1), (std::vector<Words>{a, c}));
    EXPECT_EQ(duplicate_datagram(datagrams, 0), (std::vector<Words>{a, a, b, c}));
    // Swaps the datagram at the index with the one after it.
    EXPECT_EQ(swap_datagrams(datagrams, 1), (std::vector<Words>{a, c, b}));
    EXPECT_EQ(swap_datagrams(datagrams, 2), datagrams) << "no next datagram";
}

TEST_F(EthDamage, SizeChanges)
{
    const auto bytes = datagram_bytes(datagrams);
    // Two header words and three payload words of 4 bytes each.
    ASSERT_EQ(bytes[0].size(), 20u);
    // 12 bytes leave one payload word, while the header still announces three.
    EXPECT_EQ(truncate_datagram(bytes, 0, 12)[0], Bytes(bytes[0].begin(), bytes[0].begin() + 12))
        << "shorter than its word count";
    EXPECT_EQ(truncate_datagram(bytes, 0, 6)[0].size(), 6u) << "under 8 bytes";
    // Grows datagram 2 by 2 bytes, which is not a whole word; the bytes already there must stay as
    // they were.
    const auto grown = append_bytes(bytes, 2, 2);
    EXPECT_EQ(grown[2].size(), bytes[2].size() + 2);
    EXPECT_EQ(Bytes(grown[2].begin(), grown[2].end() - 2), bytes[2]);
}

} // namespace
