// Tests of the listfile writer: its loop over scripted queues (writes, counters, the sentinel, null
// handles and throwing handles) and the writer thread of a run (sentinel, hand-over, dead writers).
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <stdexcept>

#include "controller/log_capture.h"
#include "core/bounded_wait.h"
#include "readout/buffer_conservation.h"
#include "readout/worker/listfile_writer_thread.h"
#include "readout/readout_worker_test_support.h"
#include "tarvolk/vexl/listfile_writer.h"

using namespace tarvolk::vexl;
using namespace vexl_test;
using namespace worker_test;

namespace
{

constexpr size_t SmallBuffer = 64;

// Queues whose filled queue holds buffers of the given sizes (0 is the sentinel), in this order;
// each buffer's bytes are its position in the list, repeated.
struct ScriptedQueues
{
    explicit ScriptedQueues(const std::vector<size_t> &sizes)
        : queues(SmallBuffer, sizes.size())
    {
        for (size_t i = 0; i < sizes.size(); ++i)
        {
            auto *buffer = queues.emptyBufferQueue().dequeueBlocking();
            std::fill_n(buffer->data(), sizes[i], static_cast<uint8_t>(i + 1));
            buffer->setUsed(sizes[i]);
            queues.filledBufferQueue().enqueue(buffer);
            order.push_back(buffer);
        }
    }

    ReadoutBufferQueues queues;
    std::vector<ReadoutBuffer *> order;
};

std::vector<ReadoutBuffer *> drain(ReadoutBufferQueues::QueueType &queue)
{
    std::vector<ReadoutBuffer *> buffers;
    while (auto *buffer = queue.tryDequeue(nullptr))
        buffers.push_back(buffer);
    return buffers;
}

struct WriterCase
{
    const char *name;
    std::vector<size_t> sizes;     // the filled queue, sentinel included
    bool nullHandle;
    int throwingWrite;             // index of the write that throws, -1 for none
    bool runtimeError;             // what it throws: std::runtime_error or std::logic_error
    uint64_t writes;
    size_t leftFilled;             // buffers still in the filled queue at the end
    const char *logLine;
};

void PrintTo(const WriterCase &c, std::ostream *os)
{
    *os << c.name;
}

class ListfileWriterLoop: public ::testing::TestWithParam<WriterCase>
{
};

TEST_P(ListfileWriterLoop, WritesCountsAndGivesBuffersBack)
{
    const auto &c = GetParam();
    test::LogCapture logs({"listfile_writer"});
    ScriptedQueues s(c.sizes);
    ScriptedWriteHandle handle;
    // Half of each size, so that bytesWritten is seen to add up what the handle returned.
    handle.result = [](size_t size) { return size / 2; };
    handle.before = [&c](size_t index) {
        if (static_cast<int>(index) != c.throwingWrite)
            return;
        if (c.runtimeError)
            throw std::runtime_error("disk full");
        throw std::logic_error("not a runtime error");
    };
    Protected<ListfileWriterCounters> counters;

    listfile_buffer_writer(c.nullHandle ? nullptr : &handle, s.queues, counters);

    const auto result = counters.copy();
    EXPECT_EQ(result.writes, c.writes);
    uint64_t expectedBytes = 0;
    for (size_t i = 0; i < c.writes; ++i)
        expectedBytes += c.sizes[i] / 2;
    EXPECT_EQ(result.bytesWritten, expectedBytes);
    EXPECT_EQ(result.state, ListfileWriterCounters::Idle);
    EXPECT_EQ(result.queuedBuffers, 0u);
    EXPECT_EQ(result.bufferCount, c.sizes.size());
    EXPECT_LE(result.tStart, result.tEnd);
    // A write that threw recorded nothing.
    EXPECT_EQ(handle.writeCount(), c.writes);
    for (size_t i = 0; i < c.writes; ++i)
        EXPECT_EQ(handle.writes()[i], std::vector<uint8_t>(c.sizes[i], static_cast<uint8_t>(i + 1)));

    // The failing buffer went back to the empty queue; the ones after it were not taken.
    const auto left = drain(s.queues.filledBufferQueue());
    EXPECT_EQ(left, std::vector<ReadoutBuffer *>(s.order.end() - c.leftFilled, s.order.end()));
    EXPECT_EQ(drain(s.queues.emptyBufferQueue()).size(), c.sizes.size() - c.leftFilled);

    if (c.throwingWrite >= 0)
        EXPECT_EQ(what(result.eptr), c.runtimeError ? "disk full" : "not a runtime error");
    else
        EXPECT_FALSE(result.eptr);
    EXPECT_EQ(logs.count(c.logLine), 1u) << c.logLine;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListfileWriterLoop,
    ::testing::Values(
        WriterCase{"ThreeBuffersAndTheSentinel", {40, 12, 64, 0}, false, -1, false, 3, 0,
                   "listfile_writer left write loop, #writes=3, bytesWritten=58"},
        WriterCase{"NullHandle", {40, 12, 0}, true, -1, false, 0, 0,
                   "listfile_writer left write loop, #writes=0, bytesWritten=0"},
        WriterCase{"RuntimeErrorInTheSecondWrite", {40, 12, 64, 0}, false, 1, true, 1, 2,
                   "listfile_writer caught a std::runtime_error: disk full"},
        WriterCase{"OtherExceptionInTheSecondWrite", {40, 12, 64, 0}, false, 1, false, 1, 2,
                   "listfile_writer caught an unknown exception."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListfileWriterLoopEnd, ANullBufferPointerEndsTheLoop)
{
    ReadoutBufferQueues queues(SmallBuffer, 2);
    queues.filledBufferQueue().enqueue(nullptr);
    ScriptedWriteHandle handle;
    Protected<ListfileWriterCounters> counters;
    listfile_buffer_writer(&handle, queues, counters);
    EXPECT_EQ(handle.writeCount(), 0u);
    EXPECT_EQ(counters.copy().state, ListfileWriterCounters::Idle);
    EXPECT_TRUE(buffers_conserved(queues));
}

TEST(ListfileWriterCountersCopy, CopiesEveryField)
{
    ListfileWriterCounters a;
    a.state = ListfileWriterCounters::Running;
    a.writes = 3;
    a.bytesWritten = 99;
    a.bufferCount = 10;
    a.queuedBuffers = 2;
    a.eptr = std::make_exception_ptr(std::runtime_error("x"));
    const ListfileWriterCounters b = a;
    EXPECT_EQ(b.state, a.state);
    EXPECT_EQ(b.writes + b.bytesWritten + b.bufferCount + b.queuedBuffers, 114u);
    EXPECT_EQ(b.eptr, a.eptr);
}

// Hands a buffer of the given bytes to the writer thread as the readout's flush does.
bool hand_over(ListfileWriterThread &writer, ReadoutBufferQueues &queues, const Words &words)
{
    auto *buffer = writer.takeFreeBuffer();
    if (!buffer)
        return false;
    buffer->clear();
    append_words(*buffer, words);
    queues.filledBufferQueue().enqueue(buffer);
    return true;
}

TEST(ListfileWriterThread, WritesWhatItIsHandedInOrderAndEndsOnTheSentinel)
{
    ReadoutBufferQueues queues(SmallBuffer, 3);
    ScriptedWriteHandle handle;
    ListfileWriterThread writer(queues);
    writer.start(&handle);
    EXPECT_TRUE(writer.running());
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_TRUE(hand_over(writer, queues, {i, i + 100}));

    auto stopped = std::async(std::launch::async, [&] { writer.stop(); });
    await(stopped);
    EXPECT_FALSE(writer.running());
    Words expected;
    for (uint32_t i = 0; i < 20; ++i)
        expected.insert(expected.end(), {i, i + 100});
    EXPECT_EQ(words_of(handle.bytes()), expected);
    EXPECT_EQ(writer.counters().writes, 20u);
    EXPECT_TRUE(buffers_conserved(queues));
}

// Stopped right after its start, before its thread may have run: the writer still gets the sentinel.
TEST(ListfileWriterThread, AWriterStoppedAtOnceStillEnds)
{
    ReadoutBufferQueues queues(SmallBuffer, 2);
    for (int run = 0; run < 50; ++run)
    {
        ListfileWriterThread writer(queues);
        writer.start(nullptr);
        auto stopped = std::async(std::launch::async, [&] { writer.stop(); });
        await(stopped);
        EXPECT_EQ(writer.counters().state, ListfileWriterCounters::Idle);
    }
    EXPECT_TRUE(buffers_conserved(queues));
}

// A started writer thread over bufferCount buffers whose first write waits at the gate failing and
// then throws.
struct FailingWriter
{
    explicit FailingWriter(size_t bufferCount)
        : queues(SmallBuffer, bufferCount)
    {
        handle.before = [this](size_t) {
            failing.pass();
            throw std::runtime_error("archive write failed");
        };
        writer.start(&handle);
    }

    ReadoutBufferQueues queues;
    ScriptedWriteHandle handle;
    Gate failing;
    ListfileWriterThread writer{queues};
    OpenAtExit release{failing};   // destroyed first: the writer's stop may wait for the gate
};

TEST(ListfileWriterThread, ADeadWriterTakesNoMoreBuffersAndItsLeftoversComeBack)
{
    FailingWriter w(3);
    auto &queues = w.queues;
    auto &writer = w.writer;
    // The writer holds the first buffer in its write; two more wait behind it.
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(hand_over(writer, queues, {i}));
    w.failing.open();
    ASSERT_TRUE(eventually([&] { return !writer.running(); }));

    auto after = std::async(std::launch::async, [&] { return writer.takeFreeBuffer(); });
    EXPECT_EQ(await(after), nullptr);
    auto stopped = std::async(std::launch::async, [&] { writer.stop(); });
    await(stopped);
    EXPECT_EQ(what(writer.counters().eptr), "archive write failed");
    EXPECT_EQ(queues.emptyBufferQueue().size(), 3u);
    EXPECT_TRUE(buffers_conserved(queues));
}

// Two hand-overs wait for the one buffer, which the writer holds in a write that fails: both return
// once the writer has ended, at most one of them with the buffer (a hand-over that starts only after
// the writer's end returns empty-handed at once), and no buffer is lost.
TEST(ListfileWriterThread, AHandOverWaitingWhenTheWriterEndsReturns)
{
    FailingWriter w(1);
    auto &queues = w.queues;
    auto &writer = w.writer;
    ASSERT_TRUE(hand_over(writer, queues, {7}));

    auto first = std::async(std::launch::async, [&] { return writer.takeFreeBuffer(); });
    auto second = std::async(std::launch::async, [&] { return writer.takeFreeBuffer(); });
    w.failing.open();
    auto *a = await(first);
    auto *b = await(second);
    EXPECT_FALSE(a && b);
    for (auto *held: {a, b})
        if (held)
            queues.emptyBufferQueue().enqueue(held);
    auto stopped = std::async(std::launch::async, [&] { writer.stop(); });
    await(stopped);
    EXPECT_EQ(queues.emptyBufferQueue().size(), 1u);
    EXPECT_TRUE(buffers_conserved(queues));
}

} // namespace
