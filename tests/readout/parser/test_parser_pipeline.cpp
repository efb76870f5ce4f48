// Tests of the parser pipeline that a readout and a replay own: its end, a parser that ends by itself,
// and when it counts as finished.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "core/bounded_wait.h"
#include "readout/parser/parser_pipeline.h"
#include "readout/parser_test_encoder.h"
#include "tarvolk/vexl/frame_headers.h"

using namespace tarvolk::vexl;
using namespace vexl_test;
using namespace parser_test;

namespace
{

// A pipeline without readout stacks whose callbacks take everything; afterEnd counts its calls.
class ParserPipelineTest: public ::testing::Test
{
  protected:
    ParserPipelineTest()
    {
        pipeline.callbacks.eventData = [](void *, int, int, const readout_parser::ModuleData *, unsigned) {};
        pipeline.callbacks.systemEvent = [](void *, int, const uint32_t *, uint32_t) {};
    }

    void start()
    {
        pipeline.start({}, nullptr, [this] { afterEndCalls.bump(); });
    }

    // Puts a USB buffer holding the words on the filled queue.
    void feed(const Words &words)
    {
        ReadoutBuffer *buffer = pipeline.snoopQueues.emptyBufferQueue().dequeue(0, nullptr);
        ASSERT_NE(buffer, nullptr);
        buffer->clear();
        buffer->setType(ConnectionType::USB);
        buffer->ensureFreeSpace(words.size() * 4);
        std::memcpy(buffer->data(), words.data(), words.size() * 4);
        buffer->setUsed(words.size() * 4);
        pipeline.snoopQueues.filledBufferQueue().enqueue(buffer);
    }

    detail::ParserPipeline pipeline;
    EventCounter afterEndCalls;
};

TEST_F(ParserPipelineTest, EndStopsAParserWaitingForABufferAndJoinsIt)
{
    start();
    auto ended = std::async(std::launch::async, [this] { pipeline.end(); });
    await(ended);
    EXPECT_TRUE(pipeline.quit);
    EXPECT_FALSE(pipeline.thread.joinable());
    EXPECT_TRUE(pipeline.ended);
    EXPECT_EQ(afterEndCalls.count(), 1u);
    EXPECT_EQ(pipeline.exception(), nullptr);
    pipeline.end();   // a second end finds nothing to join
}

TEST_F(ParserPipelineTest, EndOfAPipelineThatNeverStartedOnlySetsQuit)
{
    pipeline.end();
    EXPECT_TRUE(pipeline.quit);
    EXPECT_FALSE(pipeline.ended);
    EXPECT_EQ(afterEndCalls.count(), 0u);
}

// A system event announcing more words than its buffer holds ends the parser on its own: the thread
// runs afterEnd, the pipeline is finished whatever the producer does, and the exception is kept.
TEST_F(ParserPipelineTest, AParserThatEndsByItselfRunsAfterEndAndIsFinished)
{
    start();
    feed({system_event_header(system_event::subtype::UnixTimetick, 10), 1, 2});
    ASSERT_TRUE(afterEndCalls.waitFor(1));
    EXPECT_TRUE(pipeline.finished([] { return false; }));
    EXPECT_NE(pipeline.exception(), nullptr);
    pipeline.end();
    EXPECT_EQ(afterEndCalls.count(), 1u);
}

TEST_F(ParserPipelineTest, FinishedOnceTheProducerIsIdleAndEveryBufferIsBack)
{
    EXPECT_TRUE(pipeline.finished([] { return true; }));
    EXPECT_FALSE(pipeline.finished([] { return false; }));
    ReadoutBuffer *held = pipeline.snoopQueues.emptyBufferQueue().dequeue(0, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(pipeline.finished([] { return true; }));
    pipeline.snoopQueues.emptyBufferQueue().enqueue(held);
    EXPECT_TRUE(pipeline.finished([] { return true; }));
}

} // namespace
