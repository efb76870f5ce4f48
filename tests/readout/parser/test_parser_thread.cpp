// Tests of the parser thread's loop over a pair of snoop queues and of the counters report.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <sstream>
#include <functional>

#include "controller/log_capture.h"
#include "core/bounded_wait.h"
#include "readout/buffer_conservation.h"
#include "readout/parser/readout_parser_internal.h"
#include "readout/replay_test_support.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/parser_thread.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::readout_parser;
using namespace vexl_test;
using namespace std::chrono_literals;

namespace
{

constexpr uint8_t Timetick = system_event::subtype::UnixTimetick;

// A parser thread over its own queues with callbacks that count what they see; onSystemEvent runs
// inside every system event callback.
class ParserThreadTest: public ::testing::Test
{
  protected:
    // Both callbacks are set before any thread can run, and both must be callable: calling an
    // empty std::function throws std::bad_function_call.
    ParserThreadTest()
    {
        callbacks.eventData = [](void *, int, int, const ModuleData *, unsigned) {};
        callbacks.systemEvent = [this](void *, int, const uint32_t *header, uint32_t) {
            // The order matters: the subtype is stored before the count goes up, and the count
            // goes up before the hook runs. A test can thus wait for the count while the hook
            // still holds the parser inside the callback.
            seenSubtypes.push_back(system_event::extract_subtype(*header));
            systemEvents.bump();
            if (onSystemEvent)
                onSystemEvent();
        };
    }

    // The thread uses the members through references, so it has to end before they are destroyed.
    ~ParserThreadTest() override { stopThread(); }

    void startThread()
    {
        thread = std::async(std::launch::async,
                            [this] { run_readout_parser(state, counters, queues, callbacks, quit); });
    }

    // quit is set first, or the wait would be for a loop that goes on. The valid() check covers a
    // thread that was not started.
    void stopThread()
    {
        quit = true;
        if (thread.valid())
            await(thread);
    }

    // Puts a buffer holding the words on the filled queue.
    void feed(const Words &words, uint64_t number)
    {
        // Takes a free buffer without waiting. A failed ASSERT leaves feed() only; the calling
        // test runs on.
        ReadoutBuffer *buffer = queues.emptyBufferQueue().dequeue(0, nullptr);
        ASSERT_NE(buffer, nullptr);
        buffer->clear();
        buffer->setType(ConnectionType::USB);
        buffer->setBufferNumber(number);
        buffer->setUsed(words.size() * 4);
        // data() of an empty vector may be null, which memcpy must not be given even for zero
        // bytes.
        if (!words.empty())
            std::memcpy(buffer->data(), words.data(), words.size() * 4);
        queues.filledBufferQueue().enqueue(buffer);
    }

    // True once the empty queue holds the full number of buffers again, so the parser has let go
    // of what was fed.
    bool allBuffersBack()
    {
        return eventually([this] { return queues.emptyBufferQueue().size() == queues.bufferCount(); });
    }

    // The null buffer message comes at trace level, so the capture has to go down that far.
    // Declared first, it is destroyed after the other members.
    test::LogCapture log{{"readout_parser"}, spdlog::level::trace};
    ReadoutBufferQueues queues{4096, 10};
    ReadoutParserState state;
    Protected<ReadoutParserCounters> counters;
    ReadoutParserCallbacks callbacks;
    std::atomic<bool> quit{false};
    std::future<void> thread;
    // Set it before startThread(): the parser thread reads it without a lock.
    std::function<void()> onSystemEvent;
    std::vector<uint8_t> seenSubtypes;   // written by the parser thread only
    EventCounter systemEvents;
};

// A buffer of two timetick system events.
Words two_ticks()
{
    // Each header announces two words, so the buffer holds 6 words and gives two callbacks.
    return {system_event_header(Timetick, 2), 1, 0, system_event_header(Timetick, 2), 2, 0};
}

TEST_F(ParserThreadTest, IdleThreadLogsEachEmptyWaitAndEndsAfterQuit)
{
    startThread();
    // A second message shows that the loop went on after the first empty wait.
    EXPECT_TRUE(eventually([this] { return log.count("run_readout_parser(): got a null buffer, skipping") >= 2; }));
    stopThread();
    EXPECT_EQ(log.count("run_readout_parser() entering loop", spdlog::level::debug), 1u);
    // The count without a level equals the one at trace level, so the message came at no other
    // level.
    EXPECT_EQ(log.count("run_readout_parser(): got a null buffer, skipping", spdlog::level::trace),
              log.count("got a null buffer"));
    EXPECT_EQ(log.count("run_readout_parser(): quit is set, leaving loop", spdlog::level::debug), 1u);
    EXPECT_EQ(log.count("run_readout_parser() left loop", spdlog::level::debug), 1u);
    EXPECT_FALSE(state.eptr);
}

TEST_F(ParserThreadTest, EmptyBufferIsReturnedUnparsed)
{
    startThread();
    feed({}, 1);
    ASSERT_TRUE(allBuffersBack());
    stopThread();
    EXPECT_EQ(log.count("run_readout_parser(): got an empty buffer, skipping", spdlog::level::warn), 1u);
    // The loop sorts the empty buffer out before the parse, which would have counted it as
    // processed.
    EXPECT_EQ(counters.copy().buffersProcessed, 0u);
    EXPECT_TRUE(buffers_conserved(queues));
}

TEST_F(ParserThreadTest, ParsesBuffersInOrderAndReturnsThem)
{
    startThread();
    feed(two_ticks(), 1);
    feed({system_event_header(system_event::subtype::EndRun, 0)}, 2);
    // The third callback still runs inside the second buffer, so the return of the buffers is
    // awaited as well before the thread is stopped.
    ASSERT_TRUE(systemEvents.waitFor(3));
    ASSERT_TRUE(allBuffersBack());
    stopThread();
    EXPECT_EQ(seenSubtypes, (std::vector<uint8_t>{Timetick, Timetick, system_event::subtype::EndRun}));
    const auto c = counters.copy();
    EXPECT_EQ(c.buffersProcessed, 2u);
    EXPECT_EQ(c.internalBufferLoss, 0u);
    EXPECT_EQ(c.systemEventTypes[Timetick], 2u);
    EXPECT_TRUE(buffers_conserved(queues));
}

// quit set while a buffer is being parsed: that buffer is finished, no further one is taken.
TEST_F(ParserThreadTest, AfterQuitNoFurtherBufferIsParsed)
{
    CallbackGate gate;
    onSystemEvent = [&] { gate.wait(); };
    // All three buffers are queued before the thread starts, so there is more to take when quit is
    // seen.
    feed(two_ticks(), 1);
    feed(two_ticks(), 2);
    feed(two_ticks(), 3);
    startThread();
    ASSERT_TRUE(systemEvents.waitFor(1));
    quit = true;
    gate.open();
    stopThread();
    // Both ticks of buffer 1 arrive although quit was set during the first; buffers 2 and 3 stay
    // on the filled queue.
    EXPECT_EQ(systemEvents.count(), 2u);
    EXPECT_EQ(counters.copy().buffersProcessed, 1u);
    EXPECT_EQ(queues.filledBufferQueue().size(), 2u);
    EXPECT_TRUE(buffers_conserved(queues));
}

// A copy of the counters taken while a callback holds the parser inside a buffer waits for the end
// of that buffer and then shows all of it.
TEST_F(ParserThreadTest, CountersCopyWaitsForTheBufferInHand)
{
    CallbackGate gate;
    onSystemEvent = [&] { gate.wait(); };
    feed(two_ticks(), 1);
    startThread();
    ASSERT_TRUE(systemEvents.waitFor(1));

    // The copy blocks, so it runs in a thread of its own. The parser stands in the first of two
    // events; a copy that did not wait would show one timetick instead of two.
    auto copy = std::async(std::launch::async, [this] { return counters.copy(); });
    EXPECT_EQ(copy.wait_for(100ms), std::future_status::timeout) << "the copy must wait for the buffer";
    gate.open();
    const auto c = await(copy);
    EXPECT_EQ(c.buffersProcessed, 1u);
    EXPECT_EQ(c.systemEventTypes[Timetick], 2u);
    EXPECT_EQ(systemEvents.count(), 2u);
}

// A system event announcing more words than the buffer holds ends the thread with the exception in
// eptr; the buffer goes back, the next one stays queued.
TEST_F(ParserThreadTest, OverrunningSystemEventEndsTheThreadWithTheException)
{
    // The header announces 10 words and 2 follow.
    feed({system_event_header(Timetick, 10), 1, 2}, 1);
    feed(two_ticks(), 2);
    startThread();
    await(thread);   // ends by itself
    ASSERT_TRUE(state.eptr);
    std::string what;
    try
    {
        std::rethrow_exception(state.eptr);
    }
    catch (const end_of_buffer &e)
    {
        // The text is kept to check that the log line carries the same message as the exception.
        what = e.what();
    }
    EXPECT_NE(what.find("exceeds input buffer size"), std::string::npos) << what;
    EXPECT_EQ(log.count("run_readout_parser(): caught an exception; rethrowing", spdlog::level::warn), 1u);
    EXPECT_EQ(log.count("run_readout_parser() caught a std::runtime_error: " + what, spdlog::level::err), 1u);
    EXPECT_EQ(log.count("run_readout_parser() left loop"), 1u);
    EXPECT_EQ(queues.filledBufferQueue().size(), 1u);
    EXPECT_EQ(counters.copy().parserExceptions, 1u);
    EXPECT_TRUE(buffers_conserved(queues));
}

TEST_F(ParserThreadTest, CallbackThrowingANonStandardValueEndsTheThread)
{
    // An int is no std::exception, so it takes the path for unknown exceptions; eptr must still
    // hold the int itself.
    onSystemEvent = [] { throw 42; };
    feed(two_ticks(), 1);
    startThread();
    await(thread);
    ASSERT_TRUE(state.eptr);
    EXPECT_THROW(std::rethrow_exception(state.eptr), int);
    EXPECT_EQ(log.count("run_readout_parser caught an unknown exception", spdlog::level::err), 1u);
    EXPECT_TRUE(buffers_conserved(queues));
}

std::string report(const ReadoutParserCounters &counters)
{
    std::ostringstream out;
    // The same stream has to come back so that calls can be chained.
    EXPECT_EQ(&print_counters(out, counters), &out);
    return out.str();
}

const std::string ZeroScalars = "internalBufferLoss=0\nbuffersProcessed=0\nbytesProcessed=0\nunusedBytes=0\n"
                                "ethPacketsProcessed=0\nethPacketLoss=0\n";

TEST(PrintCounters, DefaultCountersGiveNineLines)
{
    // Counts of zero in parseResults and systemEventTypes and empty module maps give no line,
    // while eventHits is printed even when empty: 6 scalar lines and 3 more.
    EXPECT_EQ(report(ReadoutParserCounters{}),
              ZeroScalars + "parserExceptions=0\nemptyStackFrames=0\neventHits: \n");
}

TEST(PrintCounters, ParseResultLinesComeBetweenTheScalarsAndTheExceptions)
{
    ReadoutParserCounters counters;
    counters.parseResults[static_cast<size_t>(ParseResult::Ok)] = 1;
    EXPECT_EQ(report(counters),
              ZeroScalars + "parseResult=Ok, count=1\nparserExceptions=0\nemptyStackFrames=0\neventHits: \n");
}

TEST(PrintCounters, FullReport)
{
    ReadoutParserCounters c;
    c.internalBufferLoss = 1;
    c.buffersProcessed = 2;
    c.bytesProcessed = 3;
    c.unusedBytes = 4;
    c.ethPacketsProcessed = 5;
    c.ethPacketLoss = 6;
    // A subtype with a known name is printed by name, another one as custom with its hex value.
    c.systemEventTypes[system_event::subtype::BeginRun] = 1;
    c.systemEventTypes[0x20] = 7;
    c.parseResults[static_cast<size_t>(ParseResult::NoStackFrameFound)] = 3;
    c.parseResults[static_cast<size_t>(ParseResult::UnknownBufferType)] = 2;
    c.parserExceptions = 8;
    c.emptyStackFrames = 9;
    c.eventHits[0] = 10;
    c.groupHits[{0, 1}] = 3;
    // Minimum, maximum and sum. The average divides the sum by the hits under the same key: 17 / 3
    // = 5.67.
    c.groupSizes[{0, 1}] = GroupReadoutSizes{2, 9, 17};
    EXPECT_EQ(report(c), "internalBufferLoss=1\nbuffersProcessed=2\nbytesProcessed=3\nunusedBytes=4\n"
                         "ethPacketsProcessed=5\nethPacketLoss=6\n"
                         "systemEventType BeginRun, count=1\n"
                         "systemEventType custom (0x20), count=7\n"
                         "parseResult=NoStackFrameFound, count=3\n"
                         "parseResult=UnknownBufferType, count=2\n"
                         "parserExceptions=8\nemptyStackFrames=9\n"
                         "eventHits: ei=0, hits=10, \n"
                         "module hits: eventIndex=0, group/moduleIndex=1, hits=3; \n"
                         "module data sizes: eventIndex=0, group/moduleIndex=1, min=2, max=9, avg=5.67; \n");
}

TEST(PrintCounters, SizesOfAModuleWithoutHitsThrow)
{
    ReadoutParserCounters c;
    // The average needs the hits of the same key; without that entry the report throws instead of
    // printing a made-up value.
    c.groupSizes[{1, 0}] = GroupReadoutSizes{1, 1, 1};
    std::ostringstream out;
    EXPECT_THROW(print_counters(out, c), std::out_of_range);
}

} // namespace
