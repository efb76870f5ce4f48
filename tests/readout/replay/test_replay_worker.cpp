// Tests of the replay worker: requests per state, the format check, cutting the listfile into
// buffers, pause and resume, stopping, restarts, failing handles and destruction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <future>
#include <sstream>
#include <string>

#include "core/bounded_wait.h"
#include "readout/buffer_conservation.h"
#include "readout/replay_test_support.h"
#include "readout/replay/replay_worker_harness.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/replay_worker.h"

using namespace tarvolk::vexl;
using namespace vexl_test;
using namespace std::chrono_literals;
using State = ReplayWorker::State;

namespace
{

// More data than the ten 1 MiB snoop buffers hold, so that a replay without a consumer stalls.
constexpr size_t StallingSize = 23 * MiB / 2;
// A read size that is not a multiple of 4, so that reads end inside words as well as inside frames.
constexpr size_t OddChunk = 77777;

// The static local builds the 11.5 MiB recording on the first call and keeps it for the rest of
// the run, so the returned reference stays valid and the many tests that stall a replay don't
// generate the data again.
const Bytes &stalling_listfile()
{
    static const Bytes file = listfile_with(ConnectionType::USB, usb_frames(StallingSize));
    return file;
}

// With the default maxChunk of SIZE_MAX the handle sets no practical limit on a read; a smaller
// value such as OddChunk splits the same data over more reads.
std::unique_ptr<MemoryReadHandle> usb_listfile(size_t bytes, size_t maxChunk = SIZE_MAX)
{
    if (bytes == StallingSize)
        return std::make_unique<MemoryReadHandle>(stalling_listfile(), maxChunk);
    return std::make_unique<MemoryReadHandle>(listfile_with(ConnectionType::USB, usb_frames(bytes)), maxChunk);
}

// Gets the message by rethrowing and catching. A null pointer gives an empty string, so comparing
// the result with an expected message also fails when no exception was stored.
std::string what(std::exception_ptr eptr)
{
    try
    {
        // std::rethrow_exception requires a non-null pointer, so the check must stay in front of
        // it.
        if (eptr)
            std::rethrow_exception(eptr);
    }
    catch (const std::exception &e)
    {
        return e.what();
    }
    return {};
}

// Brings a fresh worker over a stalling listfile into the given state.
void bring_to(ReplayHarness &h, State state)
{
    if (state == State::Idle)
        return;
    // A failed ASSERT leaves only this helper, not the calling test, which is also why the helper
    // returns void.
    ASSERT_FALSE(h.start());
    // Ten buffers of 1 MiB can't hold the 11.5 MiB, so at least 1.5 MiB is still unread here. The
    // replay therefore can't reach its end and fall back to Idle before the test makes its
    // request.
    ASSERT_TRUE(h.starved());
    if (state == State::Paused)
    {
        // An accepted pause is only a request. The replay thread carries it out later, hence the
        // separate wait for the state.
        ASSERT_FALSE(h.worker->pause());
        ASSERT_TRUE(h.reaches(State::Paused));
    }
}

TEST(ReplayWorker, AnswersEachRequestAsItsStateAllows)
{
    using Request = std::function<std::error_code(ReplayWorker &)>;
    // The readiness check comes before get(), because get() would simply block until a late answer
    // arrived and hide the delay.
    const Request start = [](ReplayWorker &w) {
        auto future = w.start();
        EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "a refused start answers at once";
        return future.get();
    };
    const Request stop = [](ReplayWorker &w) { return w.stop(); };
    const Request pause = [](ReplayWorker &w) { return w.pause(); };
    const Request resume = [](ReplayWorker &w) { return w.resume(); };
    // A default-constructed error_code means success and converts to false, which is what the
    // check of row.expected below relies on.
    const std::error_code ok;
    const struct
    {
        State state;
        const char *name;
        // Held by reference, so the std::function objects above must be declared before the table
        // and outlive it.
        const Request &request;
        std::error_code expected;
    } table[] = {
        {State::Idle, "stop", stop, ReplayWorkerError::ReplayNotRunning},
        {State::Idle, "pause", pause, ReplayWorkerError::ReplayNotRunning},
        {State::Idle, "resume", resume, ReplayWorkerError::ReplayNotPaused},
        {State::Running, "start", start, ReplayWorkerError::ReplayNotIdle},
        {State::Running, "stop", stop, ok},
        {State::Running, "pause", pause, ok},
        {State::Running, "resume", resume, ReplayWorkerError::ReplayNotPaused},
        {State::Paused, "start", start, ReplayWorkerError::ReplayNotIdle},
        {State::Paused, "stop", stop, ok},
        {State::Paused, "pause", pause, ReplayWorkerError::ReplayNotRunning},
        {State::Paused, "resume", resume, ok},
    };
    for (const auto &row: table)
    {
        SCOPED_TRACE(std::string(readout_worker_state_to_string(row.state)) + " " + row.name);
        // Each row gets its own worker, so a request accepted in one row can't affect the state
        // the next one starts from.
        ReplayHarness h(usb_listfile(StallingSize));
        bring_to(h, row.state);
        EXPECT_EQ(row.request(*h.worker), row.expected);
        // Only refusals have their state checked. An accepted request is carried out by the replay
        // thread, so the state right after the call could be the old or the new one.
        if (row.expected)
        {
            EXPECT_EQ(h.worker->state(), row.state) << "a refused request changes nothing";
        }
    }
}

TEST(ReplayWorker, FreshWorkerIsIdleWithZeroCounters)
{
    ReplayHarness h(usb_listfile(1024));
    EXPECT_EQ(h.worker->state(), State::Idle);
    EXPECT_EQ(h.worker->snoopQueues(), &h.queues);
    const auto counters = h.worker->counters();
    EXPECT_EQ(counters.state, State::Idle);
    // One sum covers three counters; a failure shows that one of them is not zero but not which.
    EXPECT_EQ(counters.buffersRead + counters.buffersFlushed + counters.bytesRead, 0u);
    EXPECT_FALSE(counters.ec);
    EXPECT_FALSE(counters.eptr);
}

// A listfile is cut into buffers that end on frame (USB) or packet (Ethernet) boundaries; together
// they hold every byte after the magic, in order, and carry the numbers 1, 2, 3, ...
TEST(ReplayWorker, BuffersEndOnUnitBoundariesAndTogetherHoldTheListfile)
{
    const struct
    {
        const char *name;
        ConnectionType type;
        size_t maxChunk;
    } table[] = {
        {"USB", ConnectionType::USB, SIZE_MAX},
        {"USB, odd reads", ConnectionType::USB, OddChunk},
        {"ETH", ConnectionType::ETH, SIZE_MAX},
        {"ETH, odd reads", ConnectionType::ETH, OddChunk},
    };
    for (const auto &row: table)
    {
        SCOPED_TRACE(row.name);
        // 2.5 MiB of data needs at least three 1 MiB buffers, which the check on the number of
        // buffers below depends on.
        const Words data = row.type == ConnectionType::USB ? usb_frames(5 * MiB / 2) : eth_packets(5 * MiB / 2);
        ReplayHarness h(std::make_unique<MemoryReadHandle>(listfile_with(row.type, data), row.maxChunk));
        const Bytes &file = h.handle->data();

        ASSERT_FALSE(h.start());
        ReplayDelivery delivery;
        ASSERT_TRUE(h.drainToEnd(delivery));

        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of buffer
        // contents. The 8 subtracted bytes are the magic, which is checked at the start but not
        // delivered.
        EXPECT_TRUE(delivery.bytes == after_magic(file)) << delivery.bytes.size() << " of " << file.size() - 8;
        EXPECT_EQ(delivery.buffersNotOnBoundary, 0u);
        ASSERT_GE(delivery.numbers.size(), 3u) << "the data must straddle buffers";
        for (size_t i = 0; i < delivery.numbers.size(); ++i)
        {
            // The numbers count from 1 because the worker is fresh; after an earlier replay they
            // would go on from its last number.
            EXPECT_EQ(delivery.numbers[i], i + 1);
            EXPECT_EQ(delivery.types[i], static_cast<int>(row.type));
        }
        const auto counters = h.worker->counters();
        EXPECT_EQ(counters.bytesRead, file.size() - 8);
        EXPECT_EQ(counters.buffersFlushed, delivery.numbers.size());
        // Whole reads: one per buffer; odd reads: one per chunk of the file.
        const size_t reads = row.maxChunk == SIZE_MAX ? delivery.numbers.size() : (file.size() - 8 + OddChunk - 1) / OddChunk;
        // The division rounds up: 200000 bytes would give (200000 + 77776) / 77777 = 3 reads. That
        // is the smallest count possible with this chunk size, so reads cut short by a nearly full
        // buffer, or a counted read that returns nothing, would break the equality.
        EXPECT_EQ(counters.buffersRead, reads);
        EXPECT_EQ(counters.state, State::Idle);
        EXPECT_FALSE(counters.eptr);
        // Equal times are accepted, since a short replay may start and end within one clock tick.
        EXPECT_GE(counters.tEnd, counters.tStart);
        EXPECT_TRUE(buffers_conserved(h.queues));
    }
}

TEST(ReplayWorker, IncompleteTrailingFrameIsDropped)
{
    Words data = usb_frames(MiB + 4096);
    // Taken before the broken frame is appended, so it counts the bytes of whole frames only.
    const size_t complete = data.size() * 4;
    data.push_back(0xF3010010u);   // announces 16 words, of which 3 follow
    data.insert(data.end(), {1, 2, 3});
    ReplayHarness h(std::make_unique<MemoryReadHandle>(listfile_with(ConnectionType::USB, data)));

    ASSERT_FALSE(h.start());
    ReplayDelivery delivery;
    ASSERT_TRUE(h.drainToEnd(delivery));
    const Bytes file = after_magic(h.handle->data());
    // The header and its 3 words make 4 words, or 16 bytes. This has to be an ASSERT, because
    // std::equal below takes its length from the delivery and would read past the file if the
    // delivery were longer.
    ASSERT_EQ(delivery.bytes.size(), file.size() - 16);
    EXPECT_TRUE(std::equal(delivery.bytes.begin(), delivery.bytes.end(), file.begin()));
    // Reaches the same size from the other side: the start of the listfile without its 8-byte
    // magic, plus the complete frames.
    EXPECT_EQ(delivery.bytes.size(), listfile_start(ConnectionType::USB).size() - 8 + complete);
    EXPECT_TRUE(buffers_conserved(h.queues));
}

TEST(ReplayWorker, UnknownMagicEndsTheStartIdleWithNothingQueued)
{
    Bytes file = listfile_with(ConnectionType::USB, usb_frames(4096));
    // Only the 8 magic bytes change and the rest stays well formed, so the refusal can come from
    // nothing but the magic.
    std::memcpy(file.data(), "VEXL_XYZ", 8);
    ReplayHarness h(std::make_unique<MemoryReadHandle>(file));
    EXPECT_EQ(h.start(), ReplayWorkerError::UnknownListfileFormat);
    EXPECT_EQ(h.worker->state(), State::Idle);
    EXPECT_TRUE(h.queues.filledBufferQueue().empty());
    EXPECT_EQ(h.worker->counters().buffersRead, 0u);
    EXPECT_TRUE(buffers_conserved(h.queues));
}

// A preamble that cannot be read is reported through the start future and the counters; no exception
// leaves the replay thread.
TEST(ReplayWorker, UnreadablePreambleEndsTheStartIdleWithTheException)
{
    // The limit of 0 makes the very first read fail. The error code is the same as for an unknown
    // magic; the stored exception is what tells the two cases apart.
    ReplayHarness h(std::make_unique<FailingReadHandle>(listfile_with(ConnectionType::USB, usb_frames(4096)), 0));
    EXPECT_EQ(h.start(), ReplayWorkerError::UnknownListfileFormat);
    EXPECT_EQ(h.worker->state(), State::Idle);
    EXPECT_EQ(what(h.worker->counters().eptr), "read failed");
    EXPECT_TRUE(buffers_conserved(h.queues));
}

// Captures what the replay's logger writes while it lives, as "<level> <message>" lines.
class ReplayLog
{
  public:
    ReplayLog() { logger_->sinks().push_back(sink_); }
    // Removes the last sink, whichever it is, so objects of this class must end in reverse order
    // of creation and no one else may leave a sink added in between.
    ~ReplayLog() { logger_->sinks().pop_back(); }
    // The sink's lock covers its writes but not this read, so call it once the replay has finished
    // logging, as the tests do.
    std::string text() const { return out_.str(); }

  private:
    // Must be declared before sink_: members are initialised in declaration order, and the sink
    // keeps a reference to this stream.
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_ = get_logger("replay");
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ = [this] {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        return sink;
    }();
};

TEST(ReplayWorker, EmptyListfileIsAnUnknownFormatAndSaysSo)
{
    // Declared before the harness so that it is destroyed after it. The logger's list of sinks is
    // not locked, so it must not change while a replay thread may be logging.
    ReplayLog log;
    ReplayHarness h(std::make_unique<MemoryReadHandle>(Bytes{}));
    EXPECT_EQ(h.start(), ReplayWorkerError::UnknownListfileFormat);
    EXPECT_EQ(h.worker->state(), State::Idle);
    EXPECT_THAT(log.text(), ::testing::HasSubstr("warning The listfile is empty"));
}

TEST(ReplayWorker, FailingReadEndsTheReplayIdleWithTheException)
{
    ReplayLog log;
    const Bytes file = listfile_with(ConnectionType::USB, usb_frames(3 * MiB));
    // The preamble lies well before the 2 MiB limit, so the start succeeds and the failure falls
    // into the running replay. It can then be reported only through the counters and the log.
    ReplayHarness h(std::make_unique<FailingReadHandle>(file, 2 * MiB, OddChunk));
    ASSERT_FALSE(h.start());
    ReplayDelivery delivery;
    ASSERT_TRUE(h.drainToEnd(delivery));
    EXPECT_THAT(log.text(), ::testing::HasSubstr("error The replay ends early: read failed"));
    const auto counters = h.worker->counters();
    EXPECT_EQ(what(counters.eptr), "read failed");
    EXPECT_EQ(counters.state, State::Idle);
    EXPECT_LT(delivery.bytes.size(), 2 * MiB);
    // What arrived before the failure must be an unbroken beginning of the file after its magic.
    // Fewer than 2 MiB delivered keeps the comparison inside the 3 MiB file.
    EXPECT_TRUE(std::equal(delivery.bytes.begin(), delivery.bytes.end(), file.begin() + 8));
    EXPECT_TRUE(buffers_conserved(h.queues));
}

// The thread is held inside its preamble read, in state Starting, while stop is requested: the
// request must survive the thread's change to Running.
TEST(ReplayWorker, StopDuringStartingIsCarriedOut)
{
    auto gated = std::make_unique<GatedReadHandle>(stalling_listfile());
    // Taken before the move. The handle then belongs to the harness, and the reference stays valid
    // because the object itself doesn't move.
    GatedReadHandle &gate = *gated;
    ReplayHarness h(std::move(gated));

    // Arming must come before the start, or the thread could get through its preamble read before
    // the gate closes.
    gate.arm();
    auto future = h.worker->start();
    // Once the thread is known to be inside the read it can't leave Starting, so the state check
    // that follows doesn't race with it.
    ASSERT_TRUE(gate.waitEntered());
    EXPECT_EQ(h.worker->state(), State::Starting);
    EXPECT_FALSE(h.worker->stop());
    // The start future is answered only after the preamble read, so waiting for it before this
    // release would never succeed.
    gate.release();

    // The start still reports success; the stop takes effect afterwards, before the first buffer
    // is read.
    EXPECT_FALSE(await(future));
    EXPECT_TRUE(h.reaches(State::Idle));
    EXPECT_EQ(h.worker->counters().buffersRead, 0u);
    EXPECT_TRUE(h.queues.filledBufferQueue().empty());
    EXPECT_TRUE(buffers_conserved(h.queues));
}

TEST(ReplayWorker, StopWhileStarvedEndsIdleWithAllBuffersFilled)
{
    ReplayHarness h(usb_listfile(StallingSize));
    bring_to(h, State::Running);
    EXPECT_FALSE(h.worker->stop());
    EXPECT_TRUE(h.reaches(State::Idle));
    EXPECT_EQ(h.worker->stop(), ReplayWorkerError::ReplayNotRunning);
    // All ten buffers were filled and flushed before the stop, and with no consumer giving one
    // back there was none left for an eleventh.
    EXPECT_EQ(h.worker->counters().buffersFlushed, 10u);
    EXPECT_TRUE(buffers_conserved(h.queues));
}

TEST(ReplayWorker, PausedReplayReadsNothingUntilResumed)
{
    ReplayHarness h(usb_listfile(StallingSize));
    bring_to(h, State::Paused);
    ReplayDelivery delivery;
    // Giving the buffers back removes the other cause of a standstill. From here on the worker has
    // empty buffers, so only the pause can keep it from reading.
    while (auto *buffer = h.queues.filledBufferQueue().tryDequeue(nullptr))
    {
        // The data must be taken before the buffer goes back, since an empty buffer may be filled
        // again.
        delivery.take(*buffer);
        h.queues.emptyBufferQueue().enqueue(buffer);
    }
    const auto readWhilePaused = h.worker->counters().buffersRead;
    EXPECT_EQ(h.queues.filledBufferQueue().dequeue(250, nullptr), nullptr);
    EXPECT_EQ(h.worker->counters().buffersRead, readWhilePaused);
    EXPECT_EQ(h.worker->state(), State::Paused);
    EXPECT_EQ(h.worker->counters().state, State::Paused);

    EXPECT_FALSE(h.worker->resume());
    ASSERT_TRUE(h.drainToEnd(delivery));
    // The same delivery collects the data from before and after the pause, so a byte lost or
    // repeated at the resume would show here.
    EXPECT_TRUE(delivery.bytes == after_magic(h.handle->data()));
    EXPECT_EQ(delivery.buffersNotOnBoundary, 0u);
}

// Requests made from a second thread against a starved replay: the results do not depend on when the
// thread carries them out, and the replay ends up as the last accepted request says.
TEST(ReplayWorker, PauseAndResumeFromASecondThreadAreHonouredInTheOrderGiven)
{
    enum Request { Pause, Resume, Stop };
    const std::error_code ok;
    const std::error_code notRunning = ReplayWorkerError::ReplayNotRunning;
    const std::error_code notPaused = ReplayWorkerError::ReplayNotPaused;
    const struct
    {
        State from;
        std::vector<Request> requests;
        // One result per request, in the same order. For Pause, Pause the second is refused even
        // if the thread has not yet reached Paused, so the answers follow the last accepted
        // request rather than the thread's progress.
        std::vector<std::error_code> results;
        State ends;
    } table[] = {
        {State::Running, {Pause, Resume, Resume}, {ok, ok, notPaused}, State::Running},
        {State::Running, {Pause, Pause}, {ok, notRunning}, State::Paused},
        {State::Running, {Pause, Resume, Pause}, {ok, ok, ok}, State::Paused},
        {State::Paused, {Resume, Pause}, {ok, ok}, State::Paused},
        {State::Paused, {Resume, Resume, Pause}, {ok, notPaused, ok}, State::Paused},
        {State::Running, {Pause, Stop, Resume}, {ok, ok, notPaused}, State::Idle},
    };
    for (size_t i = 0; i < std::size(table); ++i)
    {
        const auto &row = table[i];
        SCOPED_TRACE("row " + std::to_string(i));
        ReplayHarness h(usb_listfile(StallingSize));
        bring_to(h, row.from);
        auto made = std::async(std::launch::async, [&] {
            std::vector<std::error_code> results;
            for (Request r: row.requests)
                results.push_back(r == Pause ? h.worker->pause() : r == Resume ? h.worker->resume() : h.worker->stop());
            return results;
        });
        // Waiting here also ends the second thread's use of the worker before this thread goes on
        // with it.
        EXPECT_EQ(await(made), row.results);
        ASSERT_TRUE(h.reaches(row.ends));
        // A running replay goes on to the end of the listfile; a paused one still takes a stop.
        if (row.ends == State::Running)
        {
            ReplayDelivery delivery;
            // Reaching Running proves little, as the replay may never have left it. Draining to
            // the end shows that no pause was left behind.
            ASSERT_TRUE(h.drainToEnd(delivery));
            EXPECT_TRUE(delivery.bytes == after_magic(h.handle->data()));
        }
        else if (row.ends == State::Paused)
        {
            ASSERT_FALSE(h.worker->stop());
            ASSERT_TRUE(h.reaches(State::Idle));
        }
        EXPECT_TRUE(buffers_conserved(h.queues));
    }
}

// A second replay reads the listfile again from its start; buffer numbers go on from the first.
TEST(ReplayWorker, RestartAfterTheEndReplaysTheWholeListfileAgain)
{
    ReplayHarness h(usb_listfile(3 * MiB, OddChunk));
    ReplayDelivery first, second;
    ASSERT_FALSE(h.start());
    ASSERT_TRUE(h.drainToEnd(first));
    ASSERT_FALSE(h.start());
    ASSERT_TRUE(h.drainToEnd(second));
    EXPECT_TRUE(second.bytes == after_magic(h.handle->data()));
    // Calling front() on an empty vector is undefined, so the test must stop here if nothing
    // arrived.
    ASSERT_FALSE(second.numbers.empty());
    // If the first replay ended with buffer 4, the second begins with 5.
    EXPECT_EQ(second.numbers.front(), first.numbers.back() + 1);
    EXPECT_EQ(h.worker->counters().bytesRead, h.handle->data().size() - 8) << "counters restart with the replay";
}

// Reads of odd size leave a partial frame behind when the replay is stopped; it must not reappear in
// front of the next replay.
TEST(ReplayWorker, RestartAfterAStopStartsWithoutTheOldPartialFrame)
{
    ReplayHarness h(usb_listfile(StallingSize, OddChunk));
    bring_to(h, State::Running);
    ASSERT_FALSE(h.worker->stop());
    ASSERT_TRUE(h.reaches(State::Idle));
    // Buffers left from the stopped replay would come first in the next delivery, and while they
    // stay filled the new replay has no empty ones to use.
    h.discardFilled();

    ASSERT_FALSE(h.start());
    ReplayDelivery delivery;
    ASSERT_TRUE(h.drainToEnd(delivery));
    EXPECT_TRUE(delivery.bytes == after_magic(h.handle->data()));
    EXPECT_EQ(delivery.buffersNotOnBoundary, 0u);
    EXPECT_TRUE(buffers_conserved(h.queues));
}

TEST(ReplayWorker, DestroyingAStarvedOrPausedWorkerReturns)
{
    for (State state: {State::Running, State::Paused})
    {
        SCOPED_TRACE(readout_worker_state_to_string(state));
        ReplayHarness h(usb_listfile(StallingSize));
        bring_to(h, state);
        // The reset runs on a second thread so that this one waits through await instead of being
        // stuck inside the destructor. Only the worker goes; the queues belong to the harness and
        // can still be checked.
        auto destroyed = std::async(std::launch::async, [&] { h.worker.reset(); });
        await(destroyed);
        EXPECT_TRUE(buffers_conserved(h.queues));
    }
}

} // namespace
