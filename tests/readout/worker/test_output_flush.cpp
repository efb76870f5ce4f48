// Tests of the readout worker's output buffer and flush: buffer numbers, empty steps, snoop buffers
// that are missing, a parser that does not keep up, a listfile writer that is slow or dead.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <stdexcept>

#include "core/bounded_wait.h"
#include "readout/buffer_conservation.h"
#include "readout/readout_worker_test_support.h"
#include "tarvolk/vexl/parser_thread.h"

using namespace tarvolk::vexl;
using namespace vexl_test;
using namespace worker_test;

namespace
{

constexpr size_t SnoopBufferSize = 256;

// A USB system event frame of a subtype no one else uses, whose one payload word is n.
Words marker(uint32_t n)
{
    return {0xFA000000u | (0x20u << 13) | 1u, n};
}

// One read step as the read steps do it: data behind what is there, then the flush.
void step(ReadoutWorker::Private &d, const Words &data)
{
    append_words(*d.getOutputBuffer(), data);
    d.flushOutputBuffer();
}

// The marker payloads in recorded bytes, in order.
std::vector<uint32_t> markers_in(const std::vector<uint8_t> &bytes)
{
    std::vector<uint32_t> found;
    const auto words = words_of(bytes);
    for (size_t i = 0; i + 1 < words.size(); i += 2)
        found.push_back(words[i + 1]);
    return found;
}

struct FlushTest: public ::testing::Test
{
    // Outlives the writer, which may wait at it.
    Gate writerGate;
    ReadoutBufferQueues snoop{SnoopBufferSize, 4};
    std::shared_ptr<ScriptedWriteHandle> handle = std::make_shared<ScriptedWriteHandle>();
    WorkerStateFixture f{&snoop, handle};
    ReadoutWorker::Private &d = f.d;

    void startWriter() { d.listfileWriter.start(handle.get()); }
    void stopWriter()
    {
        auto stopped = std::async(std::launch::async, [this] { d.listfileWriter.stop(); });
        await(stopped);
    }
    std::vector<ReadoutBuffer *> parserInput()
    {
        std::vector<ReadoutBuffer *> buffers;
        while (auto *b = snoop.filledBufferQueue().tryDequeue(nullptr))
            buffers.push_back(b);
        return buffers;
    }
    // Takes the buffers handed to the parser, gives them back and returns their markers.
    std::vector<uint32_t> parse()
    {
        std::vector<uint32_t> markers;
        for (auto *b: parserInput())
        {
            markers.push_back(b->viewU32()[1]);
            snoop.emptyBufferQueue().enqueue(b);
        }
        return markers;
    }
};

TEST_F(FlushTest, FlushedBuffersCarryConsecutiveNumbersAndTheControllersType)
{
    startWriter();
    for (uint32_t n = 1; n <= 6; ++n)
        step(d, marker(n));
    stopWriter();

    // The first four were snoop buffers, the rest local ones: all six are in the listfile, in order.
    EXPECT_EQ(markers_in(handle->bytes()), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    const auto snooped = parserInput();
    ASSERT_EQ(snooped.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(snooped[i]->bufferNumber(), i + 1);
        EXPECT_EQ(snooped[i]->type(), static_cast<int>(ConnectionType::USB));
        EXPECT_EQ(snooped[i]->viewU32()[1], i + 1);
    }
    const auto c = d.counters.copy();
    EXPECT_EQ(c.buffersFlushed, 6u);
    EXPECT_EQ(c.snoopMissedBuffers, 2u);
    EXPECT_EQ(d.nextBufferNumber, 7u);
}

TEST_F(FlushTest, AnEmptyStepKeepsTheBufferAndItsNumber)
{
    auto *buffer = d.getOutputBuffer();
    const auto number = buffer->bufferNumber();
    d.flushOutputBuffer();

    EXPECT_EQ(d.getOutputBuffer(), buffer);
    EXPECT_EQ(buffer->bufferNumber(), number);
    EXPECT_EQ(d.listfileQueues.emptyBufferQueue().size(), ReadoutBufferQueuesBufferCount);
    EXPECT_TRUE(d.listfileQueues.filledBufferQueue().empty());
    const auto c = d.counters.copy();
    EXPECT_EQ(c.buffersFlushed + c.snoopMissedBuffers, 0u);
    d.releaseOutputBuffer();
    EXPECT_TRUE(buffers_conserved(snoop));
}

TEST(FlushWithoutSnoopQueues, CountsEveryBufferAsMissed)
{
    auto handle = std::make_shared<ScriptedWriteHandle>();
    WorkerStateFixture f(nullptr, handle);
    f.d.listfileWriter.start(handle.get());
    for (uint32_t n = 1; n <= 3; ++n)
        step(f.d, marker(n));
    auto stopped = std::async(std::launch::async, [&] { f.d.listfileWriter.stop(); });
    await(stopped);
    EXPECT_EQ(markers_in(handle->bytes()), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(f.d.counters.copy().snoopMissedBuffers, 3u);
}

// The parser on its own thread over the snoop queues, counting the buffer numbers it did not see.
struct ParserRig
{
    explicit ParserRig(ReadoutBufferQueues &queues)
        : queues(queues)
    {
        callbacks.eventData = [](void *, int, int, const readout_parser::ModuleData *, unsigned) {};
        callbacks.systemEvent = [](void *, int, const uint32_t *, uint32_t) {};
    }
    ~ParserRig() { stop(); }

    void start()
    {
        quit = false;
        thread = std::async(std::launch::async,
                            [this] { readout_parser::run_readout_parser(state, counters, queues, callbacks, quit); });
    }
    void stop()
    {
        quit = true;
        if (thread.valid())
            await(thread);
    }
    // Lets the parser take every buffer handed to it and waits until it has given them all back.
    bool catchUp()
    {
        start();
        const bool back = eventually([this] { return queues.emptyBufferQueue().size() == queues.bufferCount(); });
        stop();
        return back;
    }

    ReadoutBufferQueues &queues;
    readout_parser::ReadoutParserState state = readout_parser::make_readout_parser({}, nullptr);
    Protected<readout_parser::ReadoutParserCounters> counters;
    readout_parser::ReadoutParserCallbacks callbacks;
    std::atomic<bool> quit{false};
    std::future<void> thread;
};

// Buffers flushed while the parser held every snoop buffer went to the listfile only; the parser
// counts exactly those as lost, and the listfile holds everything.
TEST_F(FlushTest, TheParserCountsAsLostExactlyTheBuffersThatReachedOnlyTheListfile)
{
    ParserRig parser(snoop);
    startWriter();
    uint32_t n = 0;
    for (int round = 0; round < 3; ++round)
    {
        // The parser is behind: four steps take the four snoop buffers, two more find none.
        for (int i = 0; i < 6; ++i)
            step(d, marker(++n));
        ASSERT_TRUE(parser.catchUp());
    }
    step(d, marker(++n));
    ASSERT_TRUE(parser.catchUp());
    stopWriter();

    const auto c = d.counters.copy();
    EXPECT_EQ(c.snoopMissedBuffers, 6u);
    EXPECT_EQ(c.buffersFlushed, n);
    const auto parsed = parser.counters.copy();
    EXPECT_EQ(parsed.internalBufferLoss, c.snoopMissedBuffers);
    EXPECT_EQ(parsed.buffersProcessed, n - c.snoopMissedBuffers);
    std::vector<uint32_t> all(n);
    std::iota(all.begin(), all.end(), 1u);
    EXPECT_EQ(markers_in(handle->bytes()), all);
    EXPECT_TRUE(buffers_conserved(snoop));
    EXPECT_TRUE(buffers_conserved(d.listfileQueues));
}

// A writer held inside its first write: the flushes fill the free listfile buffers and the next one
// waits, losing nothing, until the writer goes on.
TEST_F(FlushTest, ASlowWriterMakesTheFlushWaitAndLosesNothing)
{
    handle->before = [this](size_t) { writerGate.pass(); };
    startWriter();
    const uint32_t total = ReadoutBufferQueuesBufferCount + 3;
    std::atomic<uint32_t> flushed{0};
    auto flushing = std::async(std::launch::async, [&] {
        for (uint32_t n = 1; n <= total; ++n, ++flushed)
            step(d, marker(n));
    });
    // Opened at the latest before the flushing task is waited for.
    OpenAtExit release(writerGate);
    // One buffer in the writer's hand and nine queued behind it: the eleventh flush waits.
    ASSERT_TRUE(eventually([&] { return flushed == ReadoutBufferQueuesBufferCount; }));
    EXPECT_EQ(flushing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(flushed, ReadoutBufferQueuesBufferCount);
    writerGate.open();
    await(flushing);
    stopWriter();

    std::vector<uint32_t> all(total);
    std::iota(all.begin(), all.end(), 1u);
    EXPECT_EQ(markers_in(handle->bytes()), all);
    EXPECT_EQ(d.counters.copy().buffersFlushed, total);
}

// Flushes of more bytes than a listfile buffer holds, then of more still and of fewer: the listfile
// buffers grow for them and never shrink, and the listfile gets every byte in order.
TEST_F(FlushTest, ListfileBuffersGrowForLargeFlushesAndNeverShrink)
{
    const size_t large = ReadoutBufferQueuesBufferSize / 8 + 1;   // markers of 8 bytes: one over
    // Marker counts by round of ReadoutBufferQueuesBufferCount flushes, for even and odd flushes.
    const size_t counts[][2] = {{large, 1}, {large + 100, large}, {1, 1}};
    startWriter();
    uint32_t n = 0;
    for (const auto &round: counts)
    {
        for (size_t i = 0; i < ReadoutBufferQueuesBufferCount; ++i)
        {
            Words data;
            for (size_t k = 0; k < round[i % 2]; ++k)
            {
                const auto m = marker(++n);
                data.insert(data.end(), m.begin(), m.end());
            }
            step(d, data);
            parse();
        }
    }
    stopWriter();

    std::vector<uint32_t> all(n);
    std::iota(all.begin(), all.end(), 1u);
    EXPECT_EQ(markers_in(handle->bytes()), all);
    auto &empty = d.listfileQueues.emptyBufferQueue();
    for (size_t i = empty.size(); i > 0; --i)
    {
        auto *buffer = empty.tryDequeue(nullptr);
        ASSERT_NE(buffer, nullptr);
        EXPECT_GE(buffer->capacity(), large * 8);   // every buffer had a large flush in the second round
        empty.enqueue(buffer);
    }
    EXPECT_TRUE(buffers_conserved(d.listfileQueues));
}

// After the writer died, flushes neither wait nor count a listfile buffer, and the parser still gets
// its snoop buffers.
TEST_F(FlushTest, ADeadWriterDoesNotBlockTheFlush)
{
    handle->before = [](size_t) { throw std::runtime_error("archive write failed"); };
    startWriter();
    step(d, marker(1));
    ASSERT_TRUE(eventually([&] { return !d.listfileWriter.running(); }));
    EXPECT_EQ(parse(), (std::vector<uint32_t>{1}));

    const uint32_t more = ReadoutBufferQueuesBufferCount + 5;
    std::vector<uint32_t> snooped;
    auto flushing = std::async(std::launch::async, [&] {
        for (uint32_t n = 2; n <= more + 1; ++n)
        {
            step(d, marker(n));
            for (auto m: parse())
                snooped.push_back(m);
        }
    });
    await(flushing);
    stopWriter();

    std::vector<uint32_t> all(more);
    std::iota(all.begin(), all.end(), 2u);
    EXPECT_EQ(snooped, all);
    const auto c = d.counters.copy();
    EXPECT_EQ(c.buffersFlushed, 1u);
    EXPECT_EQ(what(d.listfileWriter.counters().eptr), "archive write failed");
    EXPECT_TRUE(buffers_conserved(d.listfileQueues));
}

} // namespace
