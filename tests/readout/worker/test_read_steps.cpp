// Tests of the data pipe read steps over scripted transports: USB frame checks and carry-over,
// Ethernet datagram handling and the free-space rule, and count_stack_hits.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log_capture.h"
#include "readout/readout_worker_test_support.h"
#include "scripted_transport.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/readout_stack_hits.h"

using namespace tarvolk::vexl;
using namespace worker_test;
using test::ScriptedRead;

namespace
{

// Builds a frame header word: type in bits 24 to 31, stack number in bits 16 to 23, and in the low
// 16 bits the number of words that follow. stack_frame(1, 2) gives 0xF3010002, which needs two
// more words to be whole.
constexpr uint32_t stack_frame(uint8_t stack, uint16_t length, uint8_t type = 0xF3)
{
    return (uint32_t{type} << 24) | (uint32_t{stack} << 16) | length;
}

// A worker state reading from one scripted transport; what it flushes is recorded by `handle`.
template <typename Transport>
struct StepFixture
{
    StepFixture()
    {
        // The raw pointer has to be taken before the move, because vexl owns the transport from
        // then on. It stays usable for scripting reads as long as vexl lives.
        auto owned = std::make_unique<Transport>();
        transport = owned.get();
        vexl = VEXL(std::move(owned));
        d = std::make_unique<ReadoutWorker::Private>(nullptr, vexl, std::vector<uint32_t>{}, nullptr, nullptr, 0);
        if constexpr (std::is_base_of_v<usb::VEXL_USB_Interface, Transport>)
            d->usbInterface = transport;
        else
            d->ethInterface = transport;
        // Flushed buffers reach the handle through the writer thread, so it has to run before the
        // first step.
        d->listfileWriter.start(handle.get());
    }

    // May be the second stop, since recorded() stops the writer too; tests that never call
    // recorded() rely on this one.
    ~StepFixture() { d->listfileWriter.stop(); }

    std::error_code step()
    {
        size_t bytes = 0;
        return d->readoutStep(bytes);
    }

    // What was recorded, one entry per flushed buffer.
    std::vector<Words> recorded()
    {
        // Stopping first lets the writer finish what is queued and leaves the handle to this
        // thread. Call it after the last step: nothing starts the writer again.
        d->listfileWriter.stop();
        std::vector<Words> buffers;
        for (const auto &bytes: handle->writes())
            buffers.push_back(words_of(bytes));
        return buffers;
    }

    ReadoutWorker::Counters counters() { return d->counters.copy(); }

    // Declared first so that it captures from before the worker state is built until after it is
    // gone.
    test::LogCapture logs{{"readout_worker"}};
    Transport *transport = nullptr;
    VEXL vexl;
    std::shared_ptr<ScriptedWriteHandle> handle = std::make_shared<ScriptedWriteHandle>();
    // Declared last and so destroyed first, while the transport it points into and the handle its
    // writer was started with still exist.
    std::unique_ptr<ReadoutWorker::Private> d;
};

using UsbSteps = StepFixture<test::ScriptedUsbTransport>;
using EthSteps = StepFixture<test::ScriptedEthTransport>;

TEST(UsbReadStep, CarriesAPartialFrameIntoTheNextStep)
{
    UsbSteps f;
    const Words whole{stack_frame(1, 2), 0x11, 0x12};
    const Words partial{stack_frame(2, 5), 0x21, 0x22, 0x23, 0x24, 0x25};
    Words first = whole;
    // The read ends inside the second frame: its header and one of five payload words. With the
    // three words of the whole frame that makes 20 bytes, of which the last 8 must be carried.
    first.insert(first.end(), partial.begin(), partial.begin() + 2);
    f.transport->queueWords(first);
    ASSERT_FALSE(f.step());

    EXPECT_EQ(f.d->previousData.used(), 8u);
    EXPECT_EQ(f.counters().usbTempMovedBytes, 8u);
    EXPECT_EQ(f.counters().bytesRead, 20u);

    f.transport->queueWords({partial.begin() + 2, partial.end()});
    ASSERT_FALSE(f.step());
    // The carried 8 bytes come out ahead of the newly read 16, so the split frame is contiguous in
    // the second buffer. The first buffer ends at the frame boundary.
    EXPECT_EQ(f.recorded(), (std::vector<Words>{whole, partial}));
    EXPECT_EQ(f.d->previousData.used(), 0u);
    EXPECT_EQ(f.counters().stackHits[1], 1u);
    // The frame counts once, although it arrived over two steps.
    EXPECT_EQ(f.counters().stackHits[2], 1u);
}

TEST(UsbReadStep, CarriesStrayBytesThatMakeNoWholeWord)
{
    UsbSteps f;
    // Eight bytes of whole frame and three stray ones: too few for a header word, so they are
    // carried instead of being counted as framing errors.
    auto bytes = test::to_bytes({stack_frame(1, 1), 0x11});
    bytes.insert(bytes.end(), {0xAA, 0xBB, 0xCC});
    f.transport->queueRead({bytes, {}});
    ASSERT_FALSE(f.step());

    EXPECT_EQ(f.d->previousData.used(), 3u);
    EXPECT_EQ(f.counters().usbTempMovedBytes, 3u);
    EXPECT_EQ(f.recorded(), (std::vector<Words>{{stack_frame(1, 1), 0x11}}));
}

TEST(UsbReadStep, CountsSkippedWordsAndWarnsOnlyWhenSkippingReachesTheEnd)
{
    struct Case
    {
        const char *name;
        Words data;
        uint64_t framingErrors;
        size_t warnings;
    };
    // Each case holds exactly one stack 3 frame, so a hit shows that the walk found it before or
    // after the other words. In the last case the length 1 of 0xFA000001 covers 0x5, which is
    // therefore not skipped as garbage.
    const Case cases[] = {
        {"garbage before a frame", {0x1, 0x2, stack_frame(3, 1), 0x31}, 2, 0},
        {"garbage last", {stack_frame(3, 1), 0x31, 0xABCD}, 1, 1},
        {"system event is a frame", {0xFA000001, 0x5, stack_frame(3, 0)}, 0, 0},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        UsbSteps f;
        f.transport->queueWords(c.data);
        ASSERT_FALSE(f.step());
        EXPECT_EQ(f.counters().usbFramingErrors, c.framingErrors);
        EXPECT_EQ(f.counters().stackHits[3], 1u);
        EXPECT_EQ(f.logs.count("usb: invalid readout frame"), c.warnings);
        // Skipped words stay in the data.
        EXPECT_EQ(f.recorded(), std::vector<Words>{c.data});
    }
    // A lone bad word reaches the end at once; the warning prints it padded to eight hex digits.
    UsbSteps f;
    f.transport->queueWords({0xABCD});
    f.step();
    EXPECT_TRUE(f.logs.contains("usb: invalid readout frame: frameHeader=0x0000abcd"));
}

TEST(UsbReadStep, AnIdleStepReadsNothingAndCountsTheTimeout)
{
    UsbSteps f;
    const auto ec = f.step();
    EXPECT_EQ(ec, ErrorType::Timeout);
    // More than one call shows that the step polls again after an empty read before it reports the
    // timeout.
    EXPECT_GT(f.transport->readCalls(), 1u);
    const auto counters = f.counters();
    EXPECT_EQ(counters.buffersRead, 0u);
    EXPECT_EQ(counters.readTimeouts, 1u);
    EXPECT_EQ(counters.buffersFlushed, 0u);
    // The empty buffer keeps its number for the next step.
    EXPECT_EQ(f.d->outputBuffer->bufferNumber(), 1u);
}

TEST(UsbReadStep, AConnectionErrorEndsTheStepWithTheFramesReadSoFar)
{
    UsbSteps f;
    // The scripted read delivers data and an error together. The data must still be walked and
    // flushed, and the error must prevent a second read.
    f.transport->queueWords({stack_frame(1, 1), 0x11}, make_error_code(VEXLErrorCode::IsDisconnected));
    EXPECT_EQ(f.step(), ErrorType::ConnectionError);
    EXPECT_EQ(f.transport->readCalls(), 1u);
    EXPECT_TRUE(f.logs.contains("connection error from usb::Impl::read_unbuffered(): VEXL is disconnected"));
    EXPECT_EQ(f.counters().stackHits[1], 1u);
    EXPECT_EQ(f.recorded(), (std::vector<Words>{{stack_frame(1, 1), 0x11}}));
}

TEST(EthReadStep, KeepsWholeWordsOfDatagramsAndTakesBackRejectedOnes)
{
    EthSteps f;
    const Words good{0x2, 0x0, stack_frame(1, 1), 0x11};
    auto residue = test::to_bytes({0x5, 0x0, stack_frame(2, 4), 1, 2, 3, 4});
    residue.insert(residue.end(), {0xEE, 0xEE}); // 30 bytes: 28 kept
    f.transport->queueRead({test::to_bytes(good), {}});
    // Both rejected datagrams carry bytes that must not stay in the buffer. The short read is
    // counted in ethShortReads, the one with the wrong word count is not.
    f.transport->queueRead({{0x1, 0x2, 0x3}, make_error_code(VEXLErrorCode::ShortRead)});
    f.transport->queueRead({test::to_bytes({0x9, 0x0, 0x1}),
                            make_error_code(VEXLErrorCode::UDPDataWordCountExceedsPacketLength)});
    f.transport->queueRead({residue, {}});
    f.transport->queueRead({test::to_bytes(good), {}});
    f.step();

    const Words kept = words_of({residue.begin(), residue.end() - 2});
    // One step collects the three accepted datagrams in a single buffer: 16 + 28 + 16 = 60 bytes,
    // without gaps where the rejected ones were.
    Words expected = good;
    expected.insert(expected.end(), kept.begin(), kept.end());
    expected.insert(expected.end(), good.begin(), good.end());
    const auto counters = f.counters();
    EXPECT_EQ(counters.ethShortReads, 1u);
    EXPECT_EQ(counters.stackHits[1], 2u);
    EXPECT_EQ(counters.stackHits[2], 1u);
    EXPECT_EQ(f.recorded(), std::vector<Words>{expected});
}

TEST(EthReadStep, ReadsAnotherDatagramOnlyWhileMoreThan8999BytesAreFree)
{
    for (const size_t freeBytes: {9000u, 8999u})
    {
        SCOPED_TRACE(freeBytes);
        EthSteps f;
        auto *buffer = f.d->getOutputBuffer();
        // Only the fill level matters here. With 9000 bytes free one datagram of 12 bytes is read,
        // which leaves 8988, so the loop ends after one call; with 8999 free it reads nothing and
        // returns no error.
        buffer->setUsed(buffer->capacity() - freeBytes);
        f.transport->queueRead(test::make_datagram({stack_frame(1, 0)}));
        size_t bytes = 0;
        // Called directly instead of through step(), so that the artificially filled buffer is not
        // flushed.
        const auto ec = f.d->readout_eth(f.transport, bytes);
        EXPECT_EQ(f.transport->readCalls(), freeBytes == 9000 ? 1u : 0u);
        EXPECT_EQ(bytes, freeBytes == 9000 ? 12u : 0u);
        if (freeBytes == 8999)
        {
            EXPECT_FALSE(ec);
        }
        f.d->releaseOutputBuffer();
    }
}

TEST(EthReadStep, AConnectionErrorIsReturnedAtOnceWithoutAddingStackHits)
{
    EthSteps f;
    f.transport->queueRead(test::make_datagram({stack_frame(1, 1), 0x11}));
    f.transport->queueRead({{}, make_error_code(VEXLErrorCode::SocketError)});
    f.transport->queueRead(test::make_datagram({stack_frame(1, 1), 0x11}));
    EXPECT_EQ(f.step(), ErrorType::ConnectionError);
    EXPECT_EQ(f.transport->readCalls(), 2u);
    // Unlike the USB step, which counts frames that came with the error, this one drops the hit of
    // the first datagram. Its data is flushed all the same, and the third datagram is never read.
    EXPECT_EQ(f.counters().stackHits[1], 0u);
    EXPECT_EQ(f.recorded().size(), 1u);
}

// The packet points into the caller's vector, which must outlive it and not be resized meanwhile.
// The size has to fit 16 bits.
eth::PacketReadResult packet_of(std::vector<uint8_t> &bytes)
{
    eth::PacketReadResult packet;
    packet.buffer = bytes.data();
    packet.bytesTransferred = static_cast<uint16_t>(bytes.size());
    return packet;
}

TEST(CountStackHits, WalksTheFramesFromTheNextHeaderPointer)
{
    struct Case
    {
        const char *name;
        std::vector<uint8_t> bytes;
        // False means that the walk met a word that is no stack frame; hits counted before that
        // word remain. Having nothing to walk, or a frame that runs past the packet, gives true.
        bool result;
        std::array<size_t, 16> hits;
    };
    std::array<size_t, 16> none{}, oneEach{}, onlySecond{}, first{};
    oneEach[1] = oneEach[2] = 1;
    onlySecond[2] = 1;
    first[4] = 1;
    // The second header word is an index into the payload behind the two headers. Index 1 in {0x3,
    // 0x1, 0x7, frame, 0x0} skips 0x7 and lands on the stack 2 frame; the 0x0 after it then ends
    // the walk with false. Index 2 with two payload words is already past the end.
    Case cases[] = {
        {"no header in the packet", test::to_bytes({0x2, 0xFFF, stack_frame(1, 0), 0}), true, none},
        {"shorter than the headers", {0x1, 0x0, 0x0, 0x0, 0x0}, true, none},
        {"pointer past the payload", test::to_bytes({0x2, 0x2, stack_frame(1, 0), 0}), true, none},
        {"system event at the pointer", test::to_bytes({0x2, 0x0, 0xFA000000, stack_frame(1, 0)}), false, none},
        {"stack frame and continuation",
         test::to_bytes({0x5, 0x0, stack_frame(1, 2), 1, 2, stack_frame(2, 1, 0xF9), 3}), true, oneEach},
        {"pointer skips the tail of an earlier frame", test::to_bytes({0x3, 0x1, 0x7, stack_frame(2, 0), 0x0}),
         false, onlySecond},
        {"frame running into the next packet", test::to_bytes({0x2, 0x0, stack_frame(4, 9), 1}), true, first},
    };
    for (auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        std::array<size_t, 16> hits{};
        EXPECT_EQ(count_stack_hits(packet_of(c.bytes), hits), c.result);
        EXPECT_EQ(hits, c.hits);
    }
}

} // namespace
