// Tests of ReadoutBuffer growth, consumption, views, copies and moves.
#include <gtest/gtest.h>

#include <numeric>

#include "tarvolk/vexl/readout_buffer.h"

using namespace tarvolk::vexl;

namespace
{

// A buffer of the given capacity whose first `used` bytes are 0, 1, 2, ...
ReadoutBuffer counting_buffer(size_t capacity, size_t used)
{
    ReadoutBuffer buf(capacity);
    // Writing through data() does not change the used count, so use() has to follow. The capacity
    // must be at least `used`, and the values wrap to 0 after 255.
    std::iota(buf.data(), buf.data() + used, uint8_t(0));
    buf.use(used);
    return buf;
}

TEST(ReadoutBuffer, DefaultsAndFirstGrowth)
{
    ReadoutBuffer buf;
    EXPECT_EQ(buf.capacity(), 0u);
    EXPECT_EQ(buf.used(), 0u);
    // Not the USB type, which the copy test below reads back as 0.
    EXPECT_EQ(buf.type(), 1);
    EXPECT_EQ(buf.bufferNumber(), 0u);
    EXPECT_TRUE(buf.empty());

    buf.ensureFreeSpace(4);
    EXPECT_EQ(buf.capacity(), 4u);
    // buffer() spans the whole capacity and not just the used part, and bytes gained by growing
    // are zero.
    EXPECT_EQ(buf.buffer(), std::vector<uint8_t>(4, 0));
}

TEST(ReadoutBuffer, EnsureFreeSpaceGrowsToExactlyUsedPlusRequest)
{
    auto buf = counting_buffer(16, 10);
    // Six bytes are free (16 - 10), so a request for 4 changes nothing.
    buf.ensureFreeSpace(4);
    EXPECT_EQ(buf.capacity(), 16u);
    buf.ensureFreeSpace(8);
    // 10 used plus 8 requested gives 18. The buffer is not doubled and gets no reserve.
    EXPECT_EQ(buf.capacity(), 18u);
    EXPECT_EQ(buf.free(), 8u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(buf.data()[i], i);
    EXPECT_EQ(buf.data()[10], 0);
}

TEST(ReadoutBuffer, ConsumeMovesRemainingBytesToFront)
{
    auto buf = counting_buffer(16, 10);
    // Bytes 3 to 9 move to positions 0 to 6, and only the used count shrinks.
    buf.consume(3);
    EXPECT_EQ(buf.used(), 7u);
    EXPECT_EQ(buf.capacity(), 16u);
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(buf.data()[i], i + 3);

    buf.consume(buf.used());
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.data()[0], 3) << "consuming everything moves nothing";
}

TEST(ReadoutBuffer, ViewsAndClear)
{
    auto buf = counting_buffer(16, 7);
    EXPECT_EQ(buf.viewU8().size(), 7u);
    // Seven bytes hold one whole word. The last three are left out of the word view.
    EXPECT_EQ(buf.viewU32().size(), 1u);
    // The bytes 0, 1, 2, 3 read as a little-endian word.
    EXPECT_EQ(buf.viewU32()[0], 0x03020100u);
    EXPECT_EQ(buf.writePtr(), buf.data() + 7);

    buf.clear();
    EXPECT_EQ(buf.capacity(), 16u);
    EXPECT_EQ(buf.free(), 16u);
    EXPECT_EQ(buf.data()[6], 6) << "clear keeps the bytes";
}

TEST(ReadoutBuffer, CopyAndMove)
{
    auto src = counting_buffer(32, 12);
    src.setType(ConnectionType::USB);
    src.setBufferNumber(42);

    ReadoutBuffer copy(src);
    EXPECT_EQ(copy.type(), 0);
    EXPECT_EQ(copy.bufferNumber(), 42u);
    EXPECT_EQ(copy.used(), 12u);
    EXPECT_EQ(copy.capacity(), 32u);
    EXPECT_EQ(copy.buffer(), src.buffer());
    // The copy needs storage of its own, or changes to one buffer would show in the other.
    EXPECT_NE(copy.data(), src.data());

    ReadoutBuffer target;
    target = std::move(src);
    EXPECT_EQ(target.capacity(), 32u);
    EXPECT_EQ(target.used(), 12u);
    EXPECT_EQ(target.bufferNumber(), 42u);
    EXPECT_EQ(target.buffer(), copy.buffer());
    // The move takes the storage away, so the source is left with no capacity and needs
    // ensureFreeSpace before its next use.
    EXPECT_EQ(src.capacity(), 0u); // NOLINT(bugprone-use-after-move): the moved-from state is specified

    ReadoutBuffer constructed(std::move(target));
    EXPECT_EQ(constructed.buffer(), copy.buffer());
    EXPECT_EQ(target.capacity(), 0u); // NOLINT(bugprone-use-after-move)
}

TEST(ReadoutBuffer, EndOfStreamConstant)
{
    EXPECT_EQ(ReadoutBuffer::EndOfStream, -1);
}

} // namespace
