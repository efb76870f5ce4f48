// Tests of the stand-alone data pipe readout and of the USB frame alignment it shares.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/bounded_wait.h"
#include "scripted_transport.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/standalone_readout.h"

namespace tarvolk::vexl
{
namespace
{

using namespace std::chrono_literals;
using test::ScriptedEthTransport;
using test::ScriptedTransport;
using test::ScriptedUsbTransport;
using test::to_bytes;

// Feeds hand-built stack frames to fixup_usb_buffer() and, through scripted transports, to
// readout(). On USB whole frames stay in the destination, while an incomplete tail goes to the
// carry-over buffer and is put in front of the data of the next call. On Ethernet whole packets
// are handed out and nothing is carried over. The tests compare the bytes in both buffers and
// count the read calls, which shows whether the transport was touched at all.
constexpr size_t MiB = 0x100000;

// A stack frame header of the given length followed by that many counter words.
std::vector<uint32_t> stack_frame(uint16_t length, uint32_t type = 0xF3)
{
    // The type goes into the top byte and the length into the low 16 bits: stack_frame(2) gives
    // 0xF3010002, 0x1000 and 0x1001. The length leaves out the header, so a frame takes 4 *
    // (length + 1) bytes, 12 in this case.
    std::vector<uint32_t> words{type << 24 | 0x10000u | length};
    for (uint16_t i = 0; i < length; ++i)
        words.push_back(0x1000u + i);
    return words;
}

std::vector<uint32_t> concat(std::vector<uint32_t> a, const std::vector<uint32_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> held(const ReadoutBuffer &buffer)
{
    return {buffer.data(), buffer.data() + buffer.used()};
}

// n must not exceed the size, since the iterators are not checked; the same holds for from in
// suffix().
std::vector<uint8_t> prefix(const std::vector<uint8_t> &bytes, size_t n)
{
    return {bytes.begin(), bytes.begin() + n};
}

std::vector<uint8_t> suffix(const std::vector<uint8_t> &bytes, size_t from)
{
    return {bytes.begin() + from, bytes.end()};
}

struct FixupCase
{
    const char *name;
    std::vector<uint8_t> input;
    // Bytes that stay in the input buffer. Whatever follows them is expected in the carry-over
    // buffer, so each case describes both outputs.
    size_t expectedBytes;
};

// Found by GoogleTest through argument-dependent lookup. Without it a failing case would be
// printed as a dump of the struct's raw bytes.
void PrintTo(const FixupCase &c, std::ostream *os)
{
    *os << c.name;
}

class FixupUsbBuffer: public ::testing::TestWithParam<FixupCase>
{
};

TEST_P(FixupUsbBuffer, KeepsWholeFramesAndCarriesTheTail)
{
    // A copy, because the function takes a mutable span; the untouched parameter serves as the
    // reference for the tail.
    auto input = GetParam().input;
    ReadoutBuffer tmp;   // no capacity: the tail must make room for itself
    const auto out = fixup_usb_buffer(util::span<uint8_t>(input), tmp);
    // The result is a shortened view of the same memory, not a new buffer.
    EXPECT_EQ(out.data(), input.data());
    ASSERT_EQ(out.size(), GetParam().expectedBytes);
    EXPECT_EQ(held(tmp), suffix(GetParam().input, GetParam().expectedBytes));
}

std::vector<uint8_t> with_stray_bytes(size_t n)
{
    // The two frames take 12 + 8 = 20 bytes. Up to three bytes added after them cannot form a
    // header word, so they count as tail.
    auto bytes = to_bytes(concat(stack_frame(2), stack_frame(1, 0xFA)));
    bytes.insert(bytes.end(), n, 0xAB);
    return bytes;
}

// The sizes follow from the frame lengths: 12 + 16 = 28 for two whole frames, and 8 + 4 + 8 = 20
// with a stray word between two frames, which is kept in place. The partial case cuts 12 + 24
// bytes at 20, so 12 stay and 8 are carried. A header that announces four words with none behind
// it is carried whole.
INSTANTIATE_TEST_SUITE_P(
    FrameWalk, FixupUsbBuffer,
    ::testing::Values(FixupCase{"TwoCompleteFrames", to_bytes(concat(stack_frame(2), stack_frame(3, 0xF9))), 28},
                      FixupCase{"OneStrayByte", with_stray_bytes(1), 20},
                      FixupCase{"ThreeStrayBytes", with_stray_bytes(3), 20},
                      FixupCase{"NonHeaderWordAtABoundaryIsKept",
                                to_bytes(concat(concat(stack_frame(1), {0x12345678}), stack_frame(1))), 20},
                      FixupCase{"PartialFrameCarriedOver",
                                prefix(to_bytes(concat(stack_frame(2), stack_frame(5))), 20), 12},
                      FixupCase{"HeaderAloneIsPartial", to_bytes({0xF3010004}), 0},
                      FixupCase{"Empty", {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FixupUsbBuffer, ReplacesWhatTheCarryOverBufferHeld)
{
    ReadoutBuffer tmp(16);
    // Marks 12 bytes as left over from before. The input is one whole frame without a tail, so the
    // buffer must end up empty and not keep or extend the old content.
    tmp.setUsed(12);
    auto input = to_bytes(stack_frame(2));
    const auto out = fixup_usb_buffer(util::span<uint8_t>(input), tmp);
    EXPECT_EQ(out.size(), 12u);
    EXPECT_TRUE(tmp.empty());
}

// A controller handle around a scripted transport; readout() needs no connection.
template <typename Transport>
struct ScriptedController
{
    // Not owning: the transport belongs to vexl, and this pointer lets a test script it after the
    // handover.
    Transport *transport;
    VEXL vexl;

    ScriptedController()
        : ScriptedController(std::make_unique<Transport>())
    {
    }

    // Members are initialised in the order of their declaration, so transport must stay declared
    // before vexl; otherwise get() would run on a pointer already moved from.
    explicit ScriptedController(std::unique_ptr<Transport> owned)
        : transport(owned.get())
        , vexl(std::move(owned))
    {
    }
};

class StandaloneUsbReadout: public ::testing::Test
{
  protected:
    ScriptedController<ScriptedUsbTransport> ctrl;
    // Kept in the fixture, so a tail left by one read() is there for the next.
    ReadoutBuffer tmp;
    std::vector<uint8_t> dest = std::vector<uint8_t>(2 * MiB);

    // Long enough that a loaded machine still makes the read of the queued data and an idle one after it
    // within the time; idle reads of 20 ms each fill the rest.
    std::pair<std::error_code, size_t> read(std::chrono::milliseconds timeout = 500ms)
    {
        return readout(ctrl.vexl, tmp, util::span<uint8_t>(dest), timeout);
    }
};

TEST_F(StandaloneUsbReadout, PartialFrameIsCarriedIntoTheNextCall)
{
    const auto frames = to_bytes(concat(stack_frame(2), stack_frame(5)));
    // The frames take 12 and 24 bytes. The first 20 bytes hold the first frame and 8 bytes of the
    // second.
    ctrl.transport->queueRead({prefix(frames, 20), {}});

    auto [ec, bytes] = read();
    EXPECT_EQ(ec, ErrorType::Timeout);   // the last read made was idle
    ASSERT_EQ(bytes, 12u);
    EXPECT_EQ(prefix(dest, 12), prefix(frames, 12));
    EXPECT_EQ(held(tmp), std::vector<uint8_t>(frames.begin() + 12, frames.begin() + 20));

    ctrl.transport->queueRead({suffix(frames, 20), {}});
    std::tie(ec, bytes) = read();
    // The 8 carried bytes and the 16 new ones make up the second frame, which starts at the front
    // of the destination.
    ASSERT_EQ(bytes, 24u);
    EXPECT_EQ(prefix(dest, 24), suffix(frames, 12));
    EXPECT_TRUE(tmp.empty());
}

TEST_F(StandaloneUsbReadout, SmallDestinationOrNoTimeReadsNothing)
{
    const auto partial = prefix(to_bytes(stack_frame(5)), 8);
    struct Case
    {
        size_t destSize;
        std::chrono::milliseconds timeout;
    };
    // One byte less than 1 MiB of room is too little for a USB read, and a time of zero leaves
    // none for one. Neither counts as an error.
    for (const auto &c : {Case{MiB - 1, 60ms}, Case{2 * MiB, 0ms}})
    {
        tmp.clear();
        tmp.ensureFreeSpace(partial.size());
        std::copy(partial.begin(), partial.end(), tmp.data());
        tmp.setUsed(partial.size());
        // Zeroed, so the partial frame found here afterwards must have been put there by this
        // call.
        dest.assign(c.destSize, 0);

        const auto [ec, bytes] = read(c.timeout);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(prefix(dest, partial.size()), partial);   // moved to the start, walked, carried back
        EXPECT_EQ(held(tmp), partial);
    }
    EXPECT_EQ(ctrl.transport->readCalls(), 0u);
}

TEST_F(StandaloneUsbReadout, CarryOverLargerThanTheDestinationIsKeptAndReported)
{
    tmp = ReadoutBuffer(64);
    // 40 carried bytes do not fit into the 32 of the destination. They must stay in place, so that
    // no data is lost.
    tmp.setUsed(40);
    dest.assign(32, 0);
    const auto [ec, bytes] = read();
    EXPECT_EQ(ec, std::errc::no_buffer_space);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(tmp.used(), 40u);
    EXPECT_EQ(ctrl.transport->readCalls(), 0u);
}

TEST_F(StandaloneUsbReadout, ErrorOtherThanTimeoutEndsTheCallWithTheWholeFramesSoFar)
{
    const auto frames = to_bytes(concat(stack_frame(1), stack_frame(4)));
    // Data and error arrive in the same read. Of the 16 bytes the first 8 are a whole frame and
    // are handed out; the other 8 are the start of a 20-byte frame and are carried over.
    ctrl.transport->queueRead({prefix(frames, 16), make_error_code(VEXLErrorCode::IsDisconnected)});
    // The long time shows that the error ends the call, not the clock.
    const auto [ec, bytes] = read(10s);
    EXPECT_EQ(ec, VEXLErrorCode::IsDisconnected);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(tmp.used(), 8u);
    EXPECT_EQ(ctrl.transport->readCalls(), 1u);
}

TEST_F(StandaloneUsbReadout, WaitsForAndHoldsTheDataLock)
{
    auto &dataLock = ctrl.vexl.getLocks().dataLock;
    std::unique_lock<FairTicketLock> guard(dataLock);
    auto call = std::async(std::launch::async, [this] { return read(10s); });
    EXPECT_FALSE(ctrl.transport->waitForReadCalls(1, 100ms));   // blocked behind the lock holder
    guard.unlock();
    ASSERT_TRUE(ctrl.transport->waitForReadCalls(1, vexl_test::WaitLimit));

    // Another user of the data pipe, such as a readout worker's read step, waits while reads go on.
    auto other = std::async(std::launch::async, [&dataLock] { std::lock_guard<FairTicketLock> g(dataLock); });
    // Three more reads are made while the other thread still waits, so the lock is held for the
    // whole call and not taken anew for each read.
    ASSERT_TRUE(ctrl.transport->waitForReadCalls(ctrl.transport->readCalls() + 3, vexl_test::WaitLimit));
    EXPECT_EQ(other.wait_for(0ms), std::future_status::timeout);

    // The error ends the call well before its 10 s are over, and with that the lock passes to the
    // other thread.
    ctrl.transport->queueRead({{}, make_error_code(VEXLErrorCode::IsDisconnected)});
    EXPECT_EQ(vexl_test::await(call).first, VEXLErrorCode::IsDisconnected);
    vexl_test::await(other);
}

class StandaloneEthReadout: public ::testing::Test
{
  protected:
    ScriptedController<ScriptedEthTransport> ctrl;
    ReadoutBuffer tmp;
    // Room for three packets of 9000 bytes. After two small datagrams more than 9000 bytes are
    // still free, so a third read is made.
    std::vector<uint8_t> dest = std::vector<uint8_t>(3 * 9000);

    std::pair<std::error_code, size_t> read(std::chrono::milliseconds timeout = 5s)
    {
        return readout(ctrl.vexl, tmp, util::span<uint8_t>(dest), timeout);
    }
};

TEST_F(StandaloneEthReadout, ReadsWholePacketsUntilTheFirstError)
{
    const auto first = test::make_datagram({0xF3010001, 1});
    const auto second = test::make_datagram({0xF3010002, 1, 2});
    ctrl.transport->queueRead(first);
    ctrl.transport->queueRead(second);
    // Idle: the socket's receive time-out ends the call.
    const auto [ec, bytes] = read();
    // Unlike on USB, where idle reads go on until the time is up, the first read without data ends
    // the call.
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
    ASSERT_EQ(bytes, first.bytes.size() + second.bytes.size());
    EXPECT_EQ(prefix(dest, first.bytes.size()), first.bytes);
    EXPECT_EQ(std::vector<uint8_t>(dest.begin() + first.bytes.size(), dest.begin() + bytes), second.bytes);
    EXPECT_TRUE(tmp.empty());
}

TEST_F(StandaloneEthReadout, RejectedDatagramIsNotHandedOut)
{
    for (auto code : {VEXLErrorCode::ShortRead, VEXLErrorCode::UDPDataWordCountExceedsPacketLength})
    {
        const auto good = test::make_datagram({0xF3010001, 1});
        ctrl.transport->queueRead(good);
        // The rejected bytes come along with the error but are not counted in the result, unlike
        // data that arrives with an error on USB.
        ctrl.transport->queueRead({to_bytes({5, 0, 0xF3010004}), make_error_code(code)});
        const auto [ec, bytes] = read();
        EXPECT_EQ(ec, code);
        EXPECT_EQ(bytes, good.bytes.size());
    }
}

TEST_F(StandaloneEthReadout, DestinationWithoutRoomForAJumboPacketReadsNothing)
{
    // A packet is waiting, so it is the missing room, one byte short of 9000, that keeps the read
    // from being made.
    ctrl.transport->queueRead(test::make_datagram({0xF3010000}));
    dest.assign(8999, 0);
    const auto [ec, bytes] = read();
    EXPECT_FALSE(ec);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(ctrl.transport->readCalls(), 0u);
}

TEST(StandaloneReadout, TransportOfNeitherKindIsRefused)
{
    ScriptedController<ScriptedTransport> ctrl(
        std::make_unique<ScriptedTransport>(std::error_code{}, std::chrono::milliseconds(1)));
    ReadoutBuffer tmp(16);
    tmp.setUsed(4);
    // Large enough for a USB read, so the refusal comes from the kind of transport and not from
    // the room.
    std::vector<uint8_t> dest(2 * MiB);
    const auto [ec, bytes] = readout(ctrl.vexl, tmp, util::span<uint8_t>(dest), 100ms);
    EXPECT_EQ(ec, std::errc::argument_out_of_domain);
    // 33 is the number of EDOM on Linux.
    EXPECT_EQ(ec.value(), 33);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(tmp.used(), 4u);
    EXPECT_EQ(ctrl.transport->readCalls(), 0u);
}

} // namespace
} // namespace tarvolk::vexl
