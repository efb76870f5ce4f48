// Tests of the blocking replay and of the monitor that ends a blocking run: every item once and in
// order, items that stay valid while the consumer is slow, the end marker, early destruction, and
// no processor time spent while either side waits.
#include <gtest/gtest.h>
#include <time.h>

#include <future>

#include "core/bounded_wait.h"
#include "readout/blocking/blocking_handover.h"
#include "readout/replay_recording.h"
#include "readout/replay_test_support.h"
#include "tarvolk/vexl/blocking.h"
#include "tarvolk/vexl/replay_worker.h"

using namespace tarvolk::vexl;
using namespace vexl_test;
using namespace std::chrono_literals;
namespace subtype = system_event::subtype;

namespace
{

RecordedEvent to_recorded(const EventContainer &item)
{
    RecordedEvent event;
    if (item.readout.moduleCount != 2)
        return event;
    const auto &adc = item.readout.moduleData[0];
    event.adc.assign(adc.data.data, adc.data.data + adc.prefixSize + adc.dynamicSize + adc.suffixSize);
    const auto &scaler = item.readout.moduleData[1];
    event.scaler.assign(scaler.data.data, scaler.data.data + scaler.prefixSize);
    return event;
}

// What a consumer took from a blocking object, up to and including the end marker.
struct Taken
{
    std::vector<uint8_t> systemSubtypes;
    std::vector<RecordedEvent> events;
    std::vector<int> eventIndexes;
    size_t items = 0;

    template <typename Blocking>
    void takeAll(Blocking &blocking)
    {
        while (auto item = next_event(blocking))
            take(item);
    }

    void take(const EventContainer &item)
    {
        ++items;
        if (item.type == EventContainer::Type::System)
        {
            EXPECT_EQ(item.readout.moduleData, nullptr);
            ASSERT_GE(item.system.size, 1u);
            systemSubtypes.push_back(system_event::extract_subtype(*item.system.header));
        }
        else
        {
            EXPECT_EQ(item.system.header, nullptr);
            events.push_back(to_recorded(item));
            eventIndexes.push_back(item.readout.eventIndex);
        }
    }
};

// Takes every item on a thread of its own, so that a hang fails the test instead of blocking it.
Taken take_all(BlockingReplay &replay)
{
    auto consumer = std::async(std::launch::async, [&] {
        Taken taken;
        taken.takeAll(replay);
        return taken;
    });
    return await(consumer);
}

const std::vector<uint8_t> RecordedSystemEvents{subtype::EndianMarker, subtype::VEXLCrateConfig, subtype::BeginRun,
                                                 subtype::EndRun, subtype::EndOfFile};

class BlockingReplayTest: public ::testing::Test
{
  protected:
    // More data than the snoop buffers hold: the parser waits on the consumer with every buffer full.
    static const std::vector<RecordedEvent> &recordedEvents()
    {
        static const auto recorded = make_events(16000, 400);
        return recorded;
    }
    static const Bytes &recording()
    {
        static const auto file = record_listfile(two_module_config(), recordedEvents());
        return file;
    }

    const std::vector<RecordedEvent> &events = recordedEvents();
    MemoryReadHandle handle{recording()};
    BlockingReplay replay = make_vexl_replay_blocking(&handle);

    // Runs the consumer on a thread of its own, so that a hang fails the test instead of blocking it.
    Taken takeAll()
    {
        auto consumer = std::async(std::launch::async, [this] {
            Taken taken;
            taken.takeAll(replay);
            return taken;
        });
        return await(consumer);
    }
};

TEST_F(BlockingReplayTest, HandsOutEveryEventAndSystemEventOnceThenNone)
{
    ASSERT_FALSE(replay.start());
    // A late consumer still gets the stream from its first system event on.
    std::this_thread::sleep_for(200ms);
    const auto taken = takeAll();
    EXPECT_EQ(taken.systemSubtypes, RecordedSystemEvents);
    ASSERT_EQ(taken.events.size(), events.size());
    EXPECT_TRUE(taken.events == events);
    EXPECT_EQ(taken.items, events.size() + RecordedSystemEvents.size());
    EXPECT_EQ(taken.eventIndexes, std::vector<int>(events.size(), 0));
    EXPECT_EQ(replay.crateConfig().crateId, two_module_config().crateId);
    // Once the end marker was taken, every further call returns None at once.
    EXPECT_EQ(next_event(replay).type, EventContainer::Type::None);
    EXPECT_FALSE(next_event(replay));
    EXPECT_EQ(replay.runError(), nullptr) << "the replay read the whole listfile";
}

TEST_F(BlockingReplayTest, ItemStaysValidWhileTheConsumerTakesItsTime)
{
    ASSERT_FALSE(replay.start());
    auto consumer = std::async(std::launch::async, [this] {
        size_t checked = 0;
        for (auto item = next_event(replay); item; item = next_event(replay))
        {
            if (item.type != EventContainer::Type::Readout || checked >= 5)
                continue;
            const auto before = to_recorded(item);
            std::this_thread::sleep_for(30ms);   // the parser could run ahead here, if it did not wait
            EXPECT_TRUE(to_recorded(item) == before);
            EXPECT_TRUE(before == events[checked]);
            ++checked;
        }
        return checked;
    });
    EXPECT_EQ(await(consumer), 5u);
}

TEST_F(BlockingReplayTest, NextEventBeforeStartReturnsNoneAndTakesNothing)
{
    EXPECT_FALSE(next_event(replay));
    ASSERT_FALSE(replay.start());
    const auto taken = takeAll();
    EXPECT_EQ(taken.items, events.size() + RecordedSystemEvents.size());
    EXPECT_EQ(taken.systemSubtypes.front(), subtype::EndianMarker);
}

TEST_F(BlockingReplayTest, SecondStartIsRefusedAndTheRunGoesOn)
{
    ASSERT_FALSE(replay.start());
    EXPECT_EQ(replay.start(), make_error_code(ReplayWorkerError::ReplayNotIdle));
    EXPECT_EQ(takeAll().events.size(), events.size());
    EXPECT_EQ(replay.start(), make_error_code(ReplayWorkerError::ReplayNotIdle));
}

TEST_F(BlockingReplayTest, DestroyingBeforeTheEndStopsTheReplay)
{
    const struct
    {
        const char *name;
        size_t itemsTaken;
        bool start;
    } table[] = {{"unstarted", 0, false}, {"started, nothing taken", 0, true}, {"in the middle", 1000, true}};
    for (const auto &row: table)
    {
        SCOPED_TRACE(row.name);
        MemoryReadHandle rowHandle(handle.data());
        auto destroyed = std::async(std::launch::async, [&] {
            auto blocking = make_vexl_replay_blocking(&rowHandle);
            if (row.start)
            {
                EXPECT_FALSE(blocking.start());
            }
            for (size_t i = 0; i < row.itemsTaken; ++i)
                EXPECT_TRUE(next_event(blocking));
        });
        await(destroyed);
    }
}

TEST_F(BlockingReplayTest, MoveTakesTheRunOver)
{
    ASSERT_FALSE(replay.start());
    BlockingReplay moved(std::move(replay));
    EXPECT_FALSE(next_event(replay));   // the moved-from object is inert
    Taken taken;
    auto consumer = std::async(std::launch::async, [&] { taken.takeAll(moved); });
    await(consumer);
    EXPECT_EQ(taken.events.size(), events.size());
}

TEST(BlockingReplay, DamagedEndIsDroppedAndTheRunStillEnds)
{
    const auto config = two_module_config();
    const auto events = make_events(300);
    const Bytes whole = record_listfile(config, events);
    const size_t trailer = 4 * (3 + 1);   // EndRun (header and two words) and EndOfFile
    MemoryReadHandle handle(Bytes(whole.begin(), whole.end() - trailer - 12));
    auto replay = make_vexl_replay_blocking(&handle);
    ASSERT_FALSE(replay.start());
    const auto taken = take_all(replay);
    EXPECT_EQ(taken.events.size(), events.size() - 1);
    EXPECT_EQ(taken.systemSubtypes.back(), subtype::BeginRun);
}

// A memory handle that hands out its bytes up to holdAt and then blocks in read until release(): the
// replay has read everything before that point and waits for more, as on a slow source.
class HeldReadHandle: public MemoryReadHandle
{
  public:
    HeldReadHandle(Bytes data, size_t holdAt)
        : MemoryReadHandle(std::move(data))
        , holdAt_(holdAt)
    {
    }

    size_t read(uint8_t *dest, size_t maxSize) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (held_ && position() == holdAt_)
        {
            reached_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !held_; });
        }
        return MemoryReadHandle::read(dest, held_ ? std::min(maxSize, holdAt_ - position()) : maxSize);
    }

    // Waits until the replay has read everything up to holdAt and asks for more.
    bool waitReached()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, WaitLimit, [this] { return reached_; });
    }

    void release()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }

  private:
    const size_t holdAt_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = true;
    bool reached_ = false;
};

// Where a recording of these events stops for a HeldReadHandle after its preamble and the first half
// of its events, and what a replay hands out up to there.
struct HalfwayHold
{
    size_t holdAt = 0;
    size_t itemsBefore = 0;   // EndianMarker, VEXLCrateConfig, BeginRun and the first half's events
};

HalfwayHold halfway_hold(const CrateConfig &config, const std::vector<RecordedEvent> &events)
{
    listfile::BufferedWriteHandle preamble;
    write_preamble(preamble, config);
    ReadoutBuffer firstHalf;
    const std::vector<RecordedEvent> firstEvents(events.begin(), events.begin() + events.size() / 2);
    write_events(firstHalf, config.crateId, firstEvents);
    return {preamble.getBuffer().size() + firstHalf.used(), 3 + firstEvents.size()};
}

std::chrono::nanoseconds process_cpu_time()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The processor time in milliseconds of all threads while the caller waits a second for `pending`,
// which must not become ready meanwhile.
template <typename T>
double cpu_ms_of_idle_second(std::future<T> &pending)
{
    const auto before = process_cpu_time();
    EXPECT_EQ(pending.wait_for(1s), std::future_status::timeout);
    return std::chrono::duration<double, std::milli>(process_cpu_time() - before).count();
}

// While nothing moves neither side uses the processor: not the parser that waits with its next item
// for a consumer that does not ask, nor the consumer that waits in next_event for data that does not
// come. Afterwards the run goes on and hands out everything.
TEST(BlockingReplayIdle, WaitingSidesUseNoProcessor)
{
    const auto config = two_module_config();
    const auto events = make_events(2000, 400);
    const Bytes file = record_listfile(config, events);
    // Where the data stops in the second case: after the preamble and the first half of the events.
    const auto halfway = halfway_hold(config, events);

    const struct
    {
        const char *name;
        size_t holdAt;
        size_t itemsBefore;   // what the consumer takes before the idle second
        bool consumerPauses;  // else it waits in next_event
    } table[] = {
        {"consumer does not ask", file.size(), 1, true},
        {"parser waits for data", halfway.holdAt, halfway.itemsBefore, false},
    };
    for (const auto &row: table)
    {
        SCOPED_TRACE(row.name);
        HeldReadHandle handle(file, row.holdAt);
        auto replay = make_vexl_replay_blocking(&handle);
        ASSERT_FALSE(replay.start());
        std::promise<void> reached;
        CallbackGate resume;
        auto consumer = std::async(std::launch::async, [&] {
            Taken taken;
            while (taken.items < row.itemsBefore)
                taken.take(next_event(replay));
            reached.set_value();
            if (row.consumerPauses)
                resume.wait();
            taken.takeAll(replay);
            return taken;
        });
        const bool settled =
            reached.get_future().wait_for(WaitLimit) == std::future_status::ready && handle.waitReached();
        EXPECT_TRUE(settled);
        if (settled)
        {
            EXPECT_LT(cpu_ms_of_idle_second(consumer), 50.0);
        }
        resume.open();
        handle.release();
        const auto taken = await(consumer);
        EXPECT_EQ(taken.systemSubtypes, RecordedSystemEvents);
        EXPECT_TRUE(taken.events == events);
    }
}

// The owner destroys the replay while another thread waits in next_event for data that does not
// come: the consumer leaves with None, and the destructor returns, within the bound, once it has.
TEST(BlockingReplayDestroyed, WhileAnotherThreadWaitsInNextEventEndsBoth)
{
    const auto config = two_module_config();
    const auto events = make_events(2000, 400);
    const auto halfway = halfway_hold(config, events);
    HeldReadHandle handle(record_listfile(config, events), halfway.holdAt);
    auto replay = std::make_unique<BlockingReplay>(make_vexl_replay_blocking(&handle));
    ASSERT_FALSE(replay->start());
    auto &handover = detail::BlockingAccess::handover(*replay);

    std::atomic<size_t> taken{0};
    // The consumer holds a reference to the object, not the owner's pointer, which reset() changes.
    auto consumer = std::async(std::launch::async, [&taken, &handle, &blocking = *replay] {
        EventContainer item;
        while ((item = next_event(blocking)))
            ++taken;
        // The replay thread waits in the held read; the destructor joins it.
        handle.release();
        return item.type;
    });
    // Everything before the hold was taken, and the consumer waits in next_event for more.
    ASSERT_TRUE(eventually([&] { return taken == halfway.itemsBefore && handover.consumerInside; }))
        << taken << " of " << halfway.itemsBefore << " items taken";
    ASSERT_TRUE(handle.waitReached());

    auto destroyed = std::async(std::launch::async, [&] { replay.reset(); });
    EXPECT_EQ(destroyed.wait_for(WaitLimit), std::future_status::ready) << "the destructor did not return";
    await(destroyed);
    EXPECT_EQ(await(consumer), EventContainer::Type::None);
    EXPECT_EQ(taken, halfway.itemsBefore);
}

// A read error ends the run after the events read before it; runError() gives it once the end item
// was handed out.
TEST(BlockingReplay, ReadErrorIsTheRunErrorAfterTheEventsBeforeIt)
{
    // the replay reads 1 MiB at a time: the reads up to the middle of the file succeed
    const auto events = make_events(12000);
    const Bytes whole = record_listfile(two_module_config(), events);
    ASSERT_GT(whole.size(), 6 * MiB);
    FailingReadHandle handle(whole, whole.size() / 2);
    auto replay = make_vexl_replay_blocking(&handle);
    ASSERT_FALSE(replay.start());
    const auto taken = take_all(replay);
    EXPECT_GT(taken.events.size(), events.size() / 4);
    EXPECT_LT(taken.events.size(), events.size() / 2 + 1);
    EXPECT_TRUE(std::equal(taken.events.begin(), taken.events.end(), events.begin()));
    ASSERT_NE(replay.runError(), nullptr);
    EXPECT_THROW(
        try { std::rethrow_exception(replay.runError()); } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "read failed");
            throw;
        },
        std::runtime_error);
}

// The monitor over a stand-in run whose parser thread has ended on an exception: it must stop the
// producer, which would otherwise wait for buffers for ever, and still hand out the end marker.
TEST(BlockingMonitor, EndedParserThreadStopsTheProducerAndEndsTheRun)
{
    std::atomic<bool> stopRequested{false};
    detail::ParserPipeline parser;   // its thread has ended already
    detail::MonitoredRun run;
    run.waitProducerIdle = [&](std::chrono::milliseconds) { return stopRequested.load(); };
    run.parserCaughtUp = [] { return false; };   // buffers stay queued: nobody parses them
    run.parserEnded = [] { return true; };
    run.stopProducer = [&] { stopRequested = true; };
    run.parser = &parser;

    EventHandover handover;
    std::thread monitor(detail::monitor, run, std::ref(handover));
    auto consumer = std::async(std::launch::async, [&] { return detail::take_next_item(handover); });
    EXPECT_FALSE(await(consumer));
    monitor.join();
    EXPECT_TRUE(stopRequested);
    EXPECT_TRUE(parser.quit);
    EXPECT_FALSE(detail::take_next_item(handover));
}

} // namespace
