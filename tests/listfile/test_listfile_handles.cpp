// Tests of the in-memory listfile write handles.
#include <gtest/gtest.h>

#include <cstring>

#include "tarvolk/vexl/listfile_handles.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::listfile;

namespace
{

const uint8_t *bytes(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

TEST(BufferedWriteHandle, AppendsInOrderAndCopiesOnRequest)
{
    BufferedWriteHandle handle;
    EXPECT_EQ(handle.write(bytes("VEXL_USB"), 8), 8u);
    EXPECT_EQ(handle.write(bytes("\x01\x02\x03\x04"), 4), 4u);
    EXPECT_EQ(handle.write(nullptr, 0), 0u);

    const auto &view = static_cast<const BufferedWriteHandle &>(handle).getBuffer();
    ASSERT_EQ(view.size(), 12u);
    EXPECT_EQ(std::memcmp(view.data(), "VEXL_USB\x01\x02\x03\x04", 12), 0);

    auto copy = handle.getBuffer();
    copy[0] = 'X';
    EXPECT_EQ(view[0], 'V') << "the non-const getBuffer returns an independent copy";

    BufferedWriteHandle moved(std::move(handle));
    EXPECT_EQ(moved.getBuffer().size(), 12u);
    EXPECT_TRUE(static_cast<const BufferedWriteHandle &>(handle).getBuffer().empty()); // NOLINT
}

TEST(ReadoutBufferWriteHandle, GrowsExactlyAndKeepsOldBytes)
{
    ReadoutBuffer buf(16);
    std::memset(buf.data(), 0xAB, 12);
    buf.use(12);
    buf.setBufferNumber(7);

    ReadoutBufferWriteHandle handle(buf);
    EXPECT_EQ(handle.write(bytes("0123456789"), 10), 10u);
    EXPECT_EQ(buf.capacity(), 22u);
    EXPECT_EQ(buf.used(), 22u);
    EXPECT_EQ(buf.bufferNumber(), 7u);
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(buf.data()[i], 0xAB);
    EXPECT_EQ(std::memcmp(buf.data() + 12, "0123456789", 10), 0);

    EXPECT_EQ(handle.write(nullptr, 0), 0u);
    EXPECT_EQ(buf.used(), 22u);
    EXPECT_EQ(buf.capacity(), 22u);
}

} // namespace
