// Tests of the command pipe reader: framing, matching, counting and ending, over scripted reads.
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/cmd_pipe_reader.h"
#include "controller_fixture.h"
#include "log_capture.h"
#include "scripted_transport.h"
#include "tarvolk/vexl/error.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

// Runs cmd_pipe_reader on a thread of its own against scripted transports and checks the futures,
// destination buffers, counters and log messages that result. The fixture starts the reader before
// each test body and stops it afterwards through context.quit. Tests that expect a response
// install the request first and queue the words after it, since a response that finds nothing
// pending is dropped. Before looking at counters they wait until the scripted data was consumed or
// the reader ended. The tests at the end cover the pending response slot itself, partly without a
// reader.
constexpr auto ReaderBound = vexl_test::WaitLimit;

bool ready(std::future<std::error_code> &f, std::chrono::milliseconds timeout = 0ms)
{
    // With the default of 0 ms this only polls, which suits checks that a future is already, or
    // not yet, completed.
    return f.wait_for(timeout) == std::future_status::ready;
}

// Runs the reader on a scripted transport; the test installs requests itself.
template <typename Transport>
class ReaderFixture: public ::testing::Test
{
  protected:
    ReaderFixture()
        : context(&transport)
    {
    }

    void SetUp() override { start(); }

    void TearDown() override
    {
        // The reader sees the flag only between reads, so stopping can take as long as one idle
        // read. Waiting on readerDone does not consume it, so a test may have checked readerEnded
        // before and this check still works.
        context.quit = true;
        if (readerDone.valid())
        {
            EXPECT_TRUE(readerEnded(ReaderBound));
        }
    }

    // The context goes by reference because the test and the reader thread share its slots,
    // counters and quit flag.
    void start() { readerDone = std::async(std::launch::async, cmd_pipe_reader, std::ref(context)); }
    bool readerEnded(std::chrono::milliseconds timeout)
    {
        return readerDone.wait_for(timeout) == std::future_status::ready;
    }

    CmdPipeCounters counters() { return context.cmdPipeCounters.copy(); }

    // Attached before the reader starts and detached after it ended.
    LogCapture log{{"cmd_pipe_reader"}};
    // Declared before context, which is constructed with its address.
    Transport transport;
    ReaderContext context;
    // Declared last and so destroyed first: the destructor of a future from std::async blocks
    // until the thread has ended, which keeps the context, transport and log alive for as long as
    // the reader uses them.
    std::future<void> readerDone;
};

using UsbReader = ReaderFixture<ScriptedUsbTransport>;
using EthReader = ReaderFixture<ScriptedEthTransport>;

// Frame-level counters, for comparing what the reader made of its input.
struct FrameCounts
{
    uint64_t invalidHeaders = 0, wordsSkipped = 0, errorBuffers = 0, superBuffers = 0, stackBuffers = 0,
             shortSuperBuffers = 0, superFormatErrors = 0, superRefMismatches = 0, stackRefMismatches = 0,
             orphanedContinuations = 0, badContinuations = 0;

    // The values are matched to the fields by position. All have the same type, so a changed order
    // would still compile and compare the wrong counters.
    static FrameCounts of(const CmdPipeCounters &c)
    {
        return {c.invalidHeaders,     c.wordsSkipped,       c.errorBuffers,       c.superBuffers,
                c.stackBuffers,       c.shortSuperBuffers,  c.superFormatErrors,  c.superRefMismatches,
                c.stackRefMismatches, c.orphanedContinuations, c.badContinuations};
    }

    bool operator==(const FrameCounts &o) const
    {
        // A new field has to be added to both lists, otherwise rows that differ only in that field
        // compare equal.
        return std::tie(invalidHeaders, wordsSkipped, errorBuffers, superBuffers, stackBuffers, shortSuperBuffers,
                        superFormatErrors, superRefMismatches, stackRefMismatches, orphanedContinuations,
                        badContinuations)
            == std::tie(o.invalidHeaders, o.wordsSkipped, o.errorBuffers, o.superBuffers, o.stackBuffers,
                        o.shortSuperBuffers, o.superFormatErrors, o.superRefMismatches, o.stackRefMismatches,
                        o.orphanedContinuations, o.badContinuations);
    }
};

// Found by GoogleTest through argument-dependent lookup, so a failed comparison names the
// counters.
void PrintTo(const FrameCounts &c, std::ostream *os)
{
    *os << "{invalidHeaders=" << c.invalidHeaders << " wordsSkipped=" << c.wordsSkipped
        << " errorBuffers=" << c.errorBuffers << " superBuffers=" << c.superBuffers
        << " stackBuffers=" << c.stackBuffers << " shortSuperBuffers=" << c.shortSuperBuffers
        << " superFormatErrors=" << c.superFormatErrors << " superRefMismatches=" << c.superRefMismatches
        << " stackRefMismatches=" << c.stackRefMismatches << " orphanedContinuations=" << c.orphanedContinuations
        << " badContinuations=" << c.badContinuations << "}";
}

// Selects the slot a row's request waits in, and with it the reference used: SuperRef or StackRef.
enum class Slot
{
    Super,
    Stack
};

// Matches the low 16 bits of the reference word that follows a super frame header: 0x01011234
// fits, 0x01011235 is a mismatch.
constexpr uint32_t SuperRef = 0x1234;
// Compared with the whole first word after the stack frame header.
constexpr uint32_t StackRef = 0xCAFE0001;

// One row: the words of each read, the request waiting for them, and what the reader makes of it.
struct FramingCase
{
    const char *name;
    // Each inner vector is one read. The reader has handled it before the next is queued, so a
    // split in the table is a split for the reader.
    std::vector<std::vector<uint32_t>> reads;
    Slot slot;
    VEXLErrorCode result;
    // Includes the frame headers, and stays empty when the frame is refused.
    std::vector<uint32_t> delivered;
    // The comparison covers every field, so counters a row does not set are expected to be 0.
    FrameCounts counts;
};

FrameCounts super_frames(uint64_t n) { FrameCounts c; c.superBuffers = n; return c; }
FrameCounts stack_frames(uint64_t n) { FrameCounts c; c.stackBuffers = n; return c; }

// The top byte of a header is the frame type, 0x00800000 announces a continuation and the low bits
// count the words that follow: 0xF3800002 is a stack frame with 2 words and more to come. In the
// bad continuation row its 3 words are dropped and 0xDEADBEEF is skipped after them, so
// wordsSkipped is 4 while invalidHeaders is 1. In the short super frame row the length is 0, so
// the next word is read as a header again and the error frame behind it is counted.
const FramingCase FramingCases[] = {
    {"super response split over two reads",
     {{0xF1000003, 0x01011234}, {0x01026008, 0x00005008}},
     Slot::Super, VEXLErrorCode::Ok, {0xF1000003, 0x01011234, 0x01026008, 0x00005008}, super_frames(1)},
    {"stack response of three parts delivered as one block",
     {{0xF3800002, StackRef, 0x11, 0xF9800001, 0x22, 0xF9000001, 0x33}},
     Slot::Stack, VEXLErrorCode::Ok, {0xF3800002, StackRef, 0x11, 0xF9800001, 0x22, 0xF9000001, 0x33},
     stack_frames(1)},
    {"garbage words before a frame are skipped",
     {{0x00000000, 0x12345678, 0xF1000001, 0x01011234}},
     Slot::Super, VEXLErrorCode::Ok, {0xF1000001, 0x01011234},
     [] { auto c = super_frames(1); c.invalidHeaders = 2; c.wordsSkipped = 2; return c; }()},
    {"short super frame consumes only its header",
     {{0xF1000000, 0xF7030001, 0x00000007}},
     Slot::Super, VEXLErrorCode::ShortSuperFrame, {},
     [] { auto c = super_frames(1); c.shortSuperBuffers = 1; c.errorBuffers = 1; return c; }()},
    {"super frame without a reference word",
     {{0xF1000002, 0x01026008, 0x00005008}},
     Slot::Super, VEXLErrorCode::SuperFormatError, {},
     [] { auto c = super_frames(1); c.superFormatErrors = 1; return c; }()},
    {"super reference mismatch",
     {{0xF1000001, 0x01011235}},
     Slot::Super, VEXLErrorCode::SuperReferenceMismatch, {},
     [] { auto c = super_frames(1); c.superRefMismatches = 1; return c; }()},
    {"stack frame of length 0",
     {{0xF3000000}},
     Slot::Stack, VEXLErrorCode::StackFormatError, {}, stack_frames(1)},
    {"stack reference mismatch",
     {{0xF3000001, StackRef + 1}},
     Slot::Stack, VEXLErrorCode::StackReferenceMismatch, {},
     [] { auto c = stack_frames(1); c.stackRefMismatches = 1; return c; }()},
    {"bad continuation drops the frame, then the bad word is skipped",
     {{0xF3800002, StackRef, 0x11, 0xDEADBEEF, 0xF3000001, StackRef}},
     Slot::Stack, VEXLErrorCode::Ok, {0xF3000001, StackRef},
     [] { auto c = stack_frames(1); c.badContinuations = 1; c.wordsSkipped = 4; c.invalidHeaders = 1; return c; }()},
    {"orphaned continuations are dropped",
     {{0xF2000001, 0x1, 0xF9800000, 0xF9000001, 0x2, 0xF1000001, 0x01011234}},
     Slot::Super, VEXLErrorCode::Ok, {0xF1000001, 0x01011234},
     [] { auto c = super_frames(1); c.orphanedContinuations = 2; return c; }()},
    {"stack error notification between responses is counted",
     {{0xF7230001, 0x00010005, 0xF3000002, StackRef, 0x42}},
     Slot::Stack, VEXLErrorCode::Ok, {0xF3000002, StackRef, 0x42},
     [] { auto c = stack_frames(1); c.errorBuffers = 1; return c; }()},
};

// Shows the row's name in test output instead of a dump of the struct.
void PrintTo(const FramingCase &row, std::ostream *os) { *os << row.name; }

class FramingTest: public UsbReader, public ::testing::WithParamInterface<FramingCase>
{
};

TEST_P(FramingTest, DeliversAndCounts)
{
    const auto &row = GetParam();
    std::vector<uint32_t> dest;
    auto &slot = row.slot == Slot::Super ? context.pendingSuper : context.pendingStack;
    // Installed before any words are queued: the reader is already running and would drop a
    // response that nobody waits for.
    auto future = set_pending_response(slot, dest, row.slot == Slot::Super ? SuperRef : StackRef);

    for (const auto &words: row.reads)
    {
        transport.queueWords(words);
        ASSERT_TRUE(transport.waitUntilConsumed());
    }

    // The bounded wait keeps a response that never comes from blocking get() forever. The counters
    // compared below are settled, because the loop waited until the reader had handled each read.
    ASSERT_TRUE(ready(future, ReaderBound));
    EXPECT_EQ(future.get(), expected_code(row.result));
    EXPECT_EQ(dest, row.delivered);
    EXPECT_EQ(FrameCounts::of(counters()), row.counts);
}

INSTANTIATE_TEST_SUITE_P(Reader, FramingTest, ::testing::ValuesIn(FramingCases),
                         [](const auto &info) {
                             // GoogleTest does not accept spaces or commas in parameter names, so
                             // "stack frame of length 0" becomes stack_frame_of_length_0. Row
                             // names must stay unique after this replacement.
                             std::string name = info.param.name;
                             for (auto &c: name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST_F(UsbReader, SplitResponseIsDeliveredOnlyAfterItsLastPart)
{
    std::vector<uint32_t> dest;
    auto future = set_pending_response(context.pendingSuper, dest, SuperRef);

    // The header announces 2 words but only one arrives. Waiting for consumption proves that the
    // reader has seen the incomplete frame, so the checks below do not pass merely because it was
    // slow.
    transport.queueWords({0xF1000002, 0x01011234});
    ASSERT_TRUE(transport.waitUntilConsumed());
    EXPECT_FALSE(ready(future));
    EXPECT_TRUE(dest.empty());

    transport.queueWords({0x00000001});
    ASSERT_TRUE(ready(future, ReaderBound));
    // An error code converts to false when it means success.
    EXPECT_FALSE(future.get());
    EXPECT_EQ(dest, (std::vector<uint32_t>{0xF1000002, 0x01011234, 0x00000001}));
}

TEST_F(UsbReader, LateResponsesWithNothingPendingAreDropped)
{
    // One complete super frame and one complete stack frame, with both slots still unused.
    transport.queueWords({0xF1000001, 0x01011234, 0xF3000001, StackRef});
    ASSERT_TRUE(transport.waitUntilConsumed());

    EXPECT_EQ(log.count("received stack buffer without an active stack transaction!", spdlog::level::err), 1u);
    // The super reference is checked against the slot's last reference even with nothing pending.
    EXPECT_EQ(counters().superRefMismatches, 1u);

    // The slots are still usable afterwards.
    std::vector<uint32_t> dest;
    // The same reference word that was a mismatch above is accepted now that a request has set the
    // slot's reference.
    auto future = set_pending_response(context.pendingSuper, dest, SuperRef);
    transport.queueWords({0xF1000001, 0x01011234});
    ASSERT_TRUE(ready(future, ReaderBound));
    EXPECT_FALSE(future.get());
}

TEST_F(UsbReader, LogsSkippedWordsAndBadContinuations)
{
    // Of the 5 words the first is no header and is skipped, which leaves 4. The stack frame then
    // covers offsets 0 to 2 (header and 2 words), so its continuation is expected at offset 3,
    // where 0xDEADBEEF stands. The log checks match the reader's message texts literally.
    transport.queueWords({0x00000000, 0xF3800002, StackRef, 0x11, 0xDEADBEEF});
    ASSERT_TRUE(transport.waitUntilConsumed());

    EXPECT_TRUE(log.contains("cmd_pipe_reader: skipped over non-good header word 0x00000000"));
    EXPECT_TRUE(log.contains("cmd_pipe_reader: skipped 1 non-good header words, words left in buffer: 4"));
    EXPECT_TRUE(log.contains(
        "cmd_pipe_reader: bad continuation header 0xdeadbeef at offset 3, dropping frame 0xf3800002 (3 words)"));
    EXPECT_TRUE(log.contains("cmd_pipe_reader: skipped over non-good header word 0xdeadbeef"));
}

TEST_F(UsbReader, CountsStackErrorNotifications)
{
    // In 0xF7230001 the digit 3 selects the stack and the digit 2 becomes the second value of
    // ErrorInfo. The first value comes from the low half of the data word, so 0x00010005 and
    // 0x00020005 both count for ErrorInfo{5, 2}.
    transport.queueWords({0xF7230001, 0x00010005, 0xF7230001, 0x00020005, 0xF7030001, 0x00000005,
                          // with two data words: not of the expected shape
                          0xF7010002, 0x1, 0x2,
                          // with a continuation: the first part is counted, the rest is an orphan
                          0xF7810001, 0x00000009, 0xF9000001, 0x3});
    ASSERT_TRUE(transport.waitUntilConsumed());

    const auto errors = context.stackErrorCounters.copy();
    EXPECT_EQ(errors.stackErrors[3].size(), 2u);
    EXPECT_EQ(errors.stackErrors[3].at(ErrorInfo{5, 2}), 2u);
    EXPECT_EQ(errors.stackErrors[3].at(ErrorInfo{5, 0}), 1u);
    EXPECT_EQ(errors.stackErrors[1].at(ErrorInfo{9, 8}), 1u);
    EXPECT_EQ(errors.nonErrorFrames, 1u);
    EXPECT_EQ(errors.nonErrorHeaderCounts.at(0xF7010002), 1u);

    const auto c = counters();
    // Three notifications for stack 3, the frame with two data words and the one with a
    // continuation make 5: a frame of unexpected shape still counts as an error buffer.
    EXPECT_EQ(c.errorBuffers, 5u);
    EXPECT_EQ(c.orphanedContinuations, 1u);
}

TEST_F(UsbReader, CountsReadsBytesAndTimeouts)
{
    transport.queueWords({0xF7000001, 0x1});
    // Three bytes do not make a word, yet they count as read: 8 + 3 = 11 bytes in total.
    transport.queueRead({{0x01, 0x02, 0x03}, {}, 0});
    ASSERT_TRUE(transport.waitUntilConsumed());
    // When the second further call has started, at least one idle read has run into its time-out.
    ASSERT_TRUE(transport.waitForReadCalls(transport.readCalls() + 2, ReaderBound));

    context.quit = true;
    // Only after the reader has ended do its own count and the transport's stand still, so that
    // they can be compared exactly.
    ASSERT_TRUE(readerEnded(ReaderBound));
    const auto c = counters();
    EXPECT_EQ(c.reads, transport.readCalls());
    EXPECT_EQ(c.bytesRead, 11u);
    // Every read but the two scripted ones timed out.
    EXPECT_EQ(c.timeouts, c.reads - 2);
    EXPECT_EQ(c.errorBuffers, 1u);
}

TEST_F(UsbReader, ChainLongerThanTheInputBufferArrivesIntact)
{
    // 40 parts of 8192 words, headers included, are 327680 words or 1310720 bytes. That is more
    // than one read of 1 MiB (262144 words) can carry, so the chain has to be put together from
    // several reads.
    constexpr size_t Parts = 40;
    constexpr uint16_t PartWords = 8191;
    std::vector<uint32_t> frame;
    for (size_t part = 0; part < Parts; ++part)
    {
        const uint32_t type = part == 0 ? 0xF3000000 : 0xF9000000;
        // Every part but the last announces a continuation.
        const uint32_t cont = part + 1 < Parts ? 0x00800000 : 0;
        frame.push_back(type | cont | PartWords);
        // Each data word holds its part and index, such as 0x00020005 for part 2, word 5, so lost,
        // repeated or swapped words show up in the comparison. The very first one has to be the
        // reference instead.
        for (uint32_t i = 0; i < PartWords; ++i)
            frame.push_back(part == 0 && i == 0 ? StackRef : static_cast<uint32_t>(part << 16 | i));
    }
    // Guards the premise of the test in case the constants above are changed.
    ASSERT_GT(frame.size(), 262144u);

    std::vector<uint32_t> dest;
    auto future = set_pending_response(context.pendingStack, dest, StackRef);
    // One large transfer, handed out in reads of at most 1 MiB.
    transport.queueWords(frame);

    ASSERT_TRUE(ready(future, ReaderBound));
    EXPECT_FALSE(future.get());
    EXPECT_EQ(dest, frame);
}

TEST_F(UsbReader, ConnectionErrorCompletesThePendingRequestAndEndsTheReader)
{
    std::vector<uint32_t> dest;
    auto future = set_pending_response(context.pendingStack, dest, StackRef);
    const std::error_code lost = VEXLErrorCode::IsDisconnected;
    // Words that come with the error are not looked at.
    transport.queueWords({0xF3000001, StackRef}, lost);

    ASSERT_TRUE(ready(future, ReaderBound));
    EXPECT_EQ(future.get(), lost);
    EXPECT_TRUE(dest.empty());
    EXPECT_TRUE(readerEnded(ReaderBound));
    // The test never sets the flag here; the reader raises it itself when the connection is lost.
    EXPECT_TRUE(context.quit);
}

TEST_F(UsbReader, StopWithARequestPendingCompletesItWithTheLastReadResult)
{
    std::vector<uint32_t> dest;
    auto future = set_pending_response(context.pendingSuper, dest, SuperRef);
    // The last read timed out: that is the request's result.
    ASSERT_TRUE(transport.waitForReadCalls(2, ReaderBound));
    // The second read call has started, so the first has returned with the idle code and the
    // reader has a last result to hand on.
    context.quit = true;
    ASSERT_TRUE(readerEnded(ReaderBound));
    // A poll is enough, because the reader completes open requests before it returns.
    ASSERT_TRUE(ready(future));
    EXPECT_EQ(future.get(), make_error_code(VEXLErrorCode::SocketReadTimeout));
}

TEST_F(UsbReader, StopAfterAGoodReadCompletesPendingRequestsWithIsDisconnected)
{
    // Idle reads now wait until the test hands out a read.
    const size_t calls = transport.setIdleTimeout(ReaderBound);
    // Call number calls + 1 is the first that surely uses the long time-out. Without this wait a
    // short idle read could still expire and leave its time-out as the last result.
    ASSERT_TRUE(transport.waitForReadCalls(calls + 1, ReaderBound));

    std::vector<uint32_t> superDest;
    std::vector<uint32_t> stackDest;
    auto super = set_pending_response(context.pendingSuper, superDest, SuperRef);
    auto stack = set_pending_response(context.pendingStack, stackDest, StackRef);
    // Set before the read is handed out. In the other order the reader could miss the flag and
    // begin another idle read as long as the bound of the wait below.
    context.quit = true;
    // An empty read without an error wakes the reader and makes success its last result. Success
    // cannot be reported for requests that got no response, so both end with IsDisconnected.
    transport.queueRead({});
    ASSERT_TRUE(readerEnded(ReaderBound));

    ASSERT_TRUE(ready(super));
    ASSERT_TRUE(ready(stack));
    EXPECT_EQ(super.get(), make_error_code(VEXLErrorCode::IsDisconnected));
    EXPECT_EQ(stack.get(), make_error_code(VEXLErrorCode::IsDisconnected));
}

TEST_F(EthReader, UsesDatagramPayloadsAndCountsWholeDatagrams)
{
    std::vector<uint32_t> dest;
    auto future = set_pending_response(context.pendingSuper, dest, SuperRef);
    // A datagram shorter than its two header words adds nothing.
    transport.queueRead({{0xF1, 0x00, 0x00}, {}, 0});
    // The frame needs 2 words but this datagram holds only one of them; the other comes first in
    // the next payload, so the payloads must be joined without their header words.
    transport.queueRead(make_datagram({0xF1000002, 0x01011234}));
    transport.queueRead(make_datagram({0x00000007}, 0xFFF));

    ASSERT_TRUE(ready(future, ReaderBound));
    EXPECT_FALSE(future.get());
    EXPECT_EQ(dest, (std::vector<uint32_t>{0xF1000002, 0x01011234, 0x00000007}));

    // This needs a fourth read call after the three scripted ones, which the check that c.reads
    // exceeds 3 relies on.
    ASSERT_TRUE(transport.waitUntilConsumed());
    context.quit = true;
    ASSERT_TRUE(readerEnded(ReaderBound));
    const auto c = counters();
    // The short datagram counts with its 3 bytes, the others with their two header words: (2 + 2)
    // * 4 = 16 and (2 + 1) * 4 = 12.
    EXPECT_EQ(c.bytesRead, 3u + 16u + 12u);
    EXPECT_EQ(c.invalidHeaders, 0u);
    // Idle Ethernet reads report the socket's receive time-out, which is not a time-out here.
    EXPECT_GT(c.reads, 3u);
    EXPECT_EQ(c.timeouts, 0u);
}

TEST_F(EthReader, WarnsOfBadHeaderPointersAndLostPacketsButUsesThePayload)
{
    std::vector<uint32_t> dest;
    auto future = set_pending_response(context.pendingSuper, dest, SuperRef);
    // Pointer 2 lies just behind a payload of 2 words, whose valid indexes are 0 and 1. The last
    // argument is the number of lost packets.
    transport.queueRead(make_datagram({0xF1000001, 0x01011234}, 2, 3));

    ASSERT_TRUE(ready(future, ReaderBound));
    EXPECT_FALSE(future.get());
    // Checked right after the future, without another wait, so the reader must log these warnings
    // before it completes the request.
    EXPECT_TRUE(log.contains("cmd_pipe_reader: invalid nextHeaderPointer (2) in packet containing 2 data words (2 "
                             "payload words, ec=Success, packetTotalBytes=16)"));
    EXPECT_TRUE(log.contains("cmd_pipe_reader: lost 3 packets"));
}

TEST_F(EthReader, PayloadThatCameWithAnErrorIsStillUsed)
{
    std::vector<uint32_t> dest;
    auto future = set_pending_response(context.pendingSuper, dest, SuperRef);
    auto datagram = make_datagram({0xF1000001, 0x01011234});
    // The request is expected to succeed and its future to carry no trace of this code, unlike
    // over USB, where words that come with a connection error are ignored.
    datagram.ec = VEXLErrorCode::UDPPacketChannelOutOfRange;
    transport.queueRead(datagram);

    ASSERT_TRUE(ready(future, ReaderBound));
    EXPECT_FALSE(future.get());
    EXPECT_EQ(dest.size(), 2u);
}

TEST(CmdPipeReader, TransportWithoutAReadInterfaceEndsAtOnce)
{
    // The base class has a plain read(), but the reader does not fall back to it: the call count
    // stays 0 and the waiting request is completed with IsDisconnected. No quit flag is needed to
    // end it.
    ScriptedTransport transport(VEXLErrorCode::SocketReadTimeout, 20ms);
    ReaderContext context(&transport);
    std::vector<uint32_t> dest;
    auto future = set_pending_response(context.pendingStack, dest, StackRef);

    auto done = std::async(std::launch::async, cmd_pipe_reader, std::ref(context));
    ASSERT_EQ(done.wait_for(ReaderBound), std::future_status::ready);
    ASSERT_TRUE(ready(future));
    EXPECT_EQ(future.get(), make_error_code(VEXLErrorCode::IsDisconnected));
    EXPECT_EQ(transport.readCalls(), 0u);
}

TEST(PendingResponse, SpanConsumerCopiesAtMostTheSpansSize)
{
    ScriptedUsbTransport transport;
    ReaderContext context(&transport);
    std::vector<uint32_t> storage(2, 0);
    util::span<uint32_t> dest(storage.data(), storage.size());
    auto future = set_pending_response(context.pendingStack, dest, StackRef);

    auto done = std::async(std::launch::async, cmd_pipe_reader, std::ref(context));
    // The frame has 4 words and the span room for 2, so header and reference are stored, 0x1 and
    // 0x2 are left out, and the request still succeeds.
    transport.queueWords({0xF3000003, StackRef, 0x1, 0x2});
    ASSERT_TRUE(ready(future, ReaderBound));
    EXPECT_FALSE(future.get());
    EXPECT_EQ(storage, (std::vector<uint32_t>{0xF3000003, StackRef}));
    // The caller's span itself must keep its size and start, although words were copied through
    // it.
    EXPECT_EQ(dest.size(), 2u);
    EXPECT_EQ(dest.data(), storage.data());

    context.quit = true;
    EXPECT_EQ(done.wait_for(ReaderBound), std::future_status::ready);
}

TEST(PendingResponse, InstallingWaitsForAFreeSlot)
{
    WaitableProtected<PendingResponse> slot;
    std::vector<uint32_t> first;
    std::vector<uint32_t> second;
    auto firstFuture = set_pending_response(slot, first, 1);

    // Runs on another thread because set_pending_response blocks while the slot holds an
    // unfinished request.
    auto installer = std::async(std::launch::async, [&] { return set_pending_response(slot, second, 2); });
    // A thread that starts slowly cannot make this check fail; it fails only if the second request
    // gets in early.
    EXPECT_EQ(installer.wait_for(50ms), std::future_status::timeout);

    const std::error_code ec = VEXLErrorCode::SuperCommandTimeout;
    // Completing the first request frees the slot, which lets the waiting installer go on.
    EXPECT_EQ(fulfil_pending_response(slot, ec), ec);
    ASSERT_EQ(installer.wait_for(ReaderBound), std::future_status::ready);
    auto secondFuture = installer.get();
    EXPECT_EQ(firstFuture.get(), ec);
    // The code given to the first request must not reach the second, which now owns the slot with
    // its own reference.
    EXPECT_FALSE(ready(secondFuture));
    EXPECT_EQ(slot.access()->reference, 2u);
}

TEST(PendingResponse, FulfilOnAFreeSlotOnlyReturnsTheCode)
{
    WaitableProtected<PendingResponse> slot;
    const std::error_code ec = VEXLErrorCode::StackCommandTimeout;
    // No request was installed yet, so there is no future to complete and the code is simply
    // passed through.
    EXPECT_EQ(fulfil_pending_response(slot, ec), ec);

    std::vector<uint32_t> dest{0xAA};
    auto future = set_pending_response(slot, dest, 7);
    EXPECT_EQ(fulfil_pending_response(slot, ec), ec);
    EXPECT_EQ(future.get(), ec);
    // The appending consumer was called without words; earlier contents stay.
    EXPECT_EQ(dest, std::vector<uint32_t>{0xAA});
    // The request above was already completed and the slot is free again, so a further call must
    // not try to complete it twice.
    EXPECT_EQ(fulfil_pending_response(slot, {}), std::error_code{});
}

} // namespace
