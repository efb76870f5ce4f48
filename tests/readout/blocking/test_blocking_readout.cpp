// Tests of the blocking readout over an emulated crate: the items of a timed run from BeginRun on,
// the module data the emulator sent, the end marker after the run's time, a stop asked for from
// another thread, the error of an archive that cannot be written, a failing start, a second start
// and destruction during a run, also while another thread waits in next_event, a parser that dies
// during the run, the buffers a held consumer missed; and what moved-from blocking readouts and
// replays give.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <utility>

#include "controller_fixture.h"
#include "core/bounded_wait.h"
#include "listfile/zip_test_support.h"
#include "readout/blocking/blocking_handover.h"
#include "readout/readout_access.h"
#include "readout/readout_run_support.h"
#include "readout/readout_worker_test_support.h"
#include "readout/replay_recording.h"
#include "readout/replay_test_support.h"
#include "tarvolk/vexl/blocking.h"

using namespace tarvolk::vexl;
using namespace std::chrono_literals;
namespace subtype = system_event::subtype;

namespace
{

constexpr uint32_t AdcBase = 0x01000000;
constexpr uint32_t McstBase = 0xbb000000;
constexpr uint8_t A32 = 0x09;
constexpr uint8_t A32Blt = 0x0B;
constexpr uint16_t TimerStackTriggerRegister = test::reg::Stack0Trigger + 4;   // stack 1's

test::ModuleEvents adc_events()
{
    test::ModuleEvents events;
    events.words = 12;
    events.mcstBase = McstBase;
    return events;
}

// One readout stack on timer 0: a block read of the module's event FIFO.
CrateConfig timer_crate()
{
    CrateConfig config;
    config.connectionType = ConnectionType::USB;
    StackCommandBuilder stack("timer_stack");
    stack.beginGroup("adc");
    stack.addVMEBlockRead(AdcBase, A32Blt, 0xFFFF, true);
    config.stacks.push_back(stack);
    stacks::Trigger trigger{};
    trigger.type = static_cast<uint16_t>(stacks::TriggerType::TriggerIO);
    trigger.subtype = static_cast<uint16_t>(stacks::TriggerSubtype::Timer0);
    config.triggers = {trigger.value};
    config.mcstDaqStart.addVMEWrite(McstBase | 0x603A, 1, A32, VMEDataWidth::D16);
    config.mcstDaqStop.addVMEWrite(McstBase | 0x603A, 0, A32, VMEDataWidth::D16);
    return config;
}

// The number of the module event that gave these words (the event's bits of its first word).
uint64_t event_number(const std::vector<uint32_t> &words)
{
    return (words.at(0) >> 12) & 0xFFF;
}

// Per item: the subtype of a system event, or the words of the event's one module.
struct Items
{
    std::vector<uint8_t> systemSubtypes;
    std::vector<std::vector<uint32_t>> events;   // those with data
    size_t emptyEvents = 0;
    EventContainer::Type firstType = EventContainer::Type::None;

    template <typename Blocking>
    void takeAll(Blocking &blocking)
    {
        for (auto item = next_event(blocking); item; item = next_event(blocking))
        {
            if (systemSubtypes.empty() && events.empty())
                firstType = item.type;
            if (item.type == EventContainer::Type::System)
            {
                systemSubtypes.push_back(system_event::extract_subtype(*item.system.header));
                continue;
            }
            EXPECT_EQ(item.readout.eventIndex, 0);
            ASSERT_EQ(item.readout.moduleCount, 1u);
            const auto &data = item.readout.moduleData[0].data;
            // Triggers between the modules' stop and the end of DAQ mode read empty FIFOs.
            if (data.size == 0)
            {
                ++emptyEvents;
                continue;
            }
            events.emplace_back(data.data, data.data + data.size);
        }
    }
};

// A consumer on a thread of its own that takes the first item and holds it until release(), then
// takes the rest. It is released when it goes away at the latest, so that a failed assertion does
// not leave it waiting.
class HeldConsumer
{
  public:
    explicit HeldConsumer(BlockingReadout &readout)
        : result_(std::async(std::launch::async, [&readout, this] {
            const auto first = next_event(readout).type;
            gate_.pass();
            Items items;
            items.takeAll(readout);
            return std::pair{first, items};
        }))
    {
    }
    ~HeldConsumer() { gate_.open(); }
    HeldConsumer(const HeldConsumer &) = delete;
    HeldConsumer &operator=(const HeldConsumer &) = delete;

    void release() { gate_.open(); }
    // The type of the first item and the items after it.
    std::pair<EventContainer::Type, Items> take() { return vexl_test::await(result_); }

  private:
    worker_test::Gate gate_;
    std::future<std::pair<EventContainer::Type, Items>> result_;
};

class BlockingReadoutTest: public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ctl.model->addModule(test::VmeModule(AdcBase).setEvents(adc_events()));
        ctl.model->setTimerRate(0, 200);
        ctl.model->startTriggerClock();
    }

    void TearDown() override { ctl.model->stopTriggerClock(); }

    BlockingReadout make(const std::shared_ptr<listfile::WriteHandle> &handle = {})
    {
        return make_vexl_readout_blocking(ctl.vexl, timer_crate(), handle);
    }

    // The consumer runs on a thread of its own so that a hang fails the test instead of blocking it.
    Items takeAll(BlockingReadout &readout)
    {
        auto consumer = std::async(std::launch::async, [&readout] {
            Items items;
            items.takeAll(readout);
            return items;
        });
        return vexl_test::await(consumer);
    }

    // Connects and starts a readout that records into a new `recording`.
    BlockingReadout startRecording(std::shared_ptr<listfile::BufferedWriteHandle> &recording,
                                   std::chrono::seconds timeToRun)
    {
        EXPECT_FALSE(ctl.vexl.connect());
        recording = std::make_shared<listfile::BufferedWriteHandle>();
        auto readout = make(recording);
        EXPECT_FALSE(readout.start(timeToRun));
        return readout;
    }

    // The items of the recording's replay.
    static Items replayed(const listfile::BufferedWriteHandle &recording)
    {
        vexl_test::MemoryReadHandle file(recording.getBuffer());
        auto replay = make_vexl_replay_blocking(&file);
        EXPECT_FALSE(replay.start());
        Items items;
        auto consumer = std::async(std::launch::async, [&] { items.takeAll(replay); });
        vexl_test::await(consumer);
        return items;
    }

    test::EmuController ctl{test::TransportKind::Usb};
};

TEST_F(BlockingReadoutTest, TimedRunHandsOutWhatTheCrateSentThenNoneAfterItsTime)
{
    ASSERT_FALSE(ctl.vexl.connect());
    auto recording = std::make_shared<listfile::BufferedWriteHandle>();
    auto readout = make(recording);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_FALSE(readout.start(2s));
    // A late consumer still starts at the run's first system event.
    std::this_thread::sleep_for(300ms);
    const auto items = takeAll(readout);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 10s);

    EXPECT_EQ(items.firstType, EventContainer::Type::System);
    ASSERT_FALSE(items.systemSubtypes.empty());
    EXPECT_EQ(items.systemSubtypes.front(), subtype::BeginRun);
    EXPECT_EQ(items.systemSubtypes.back(), subtype::EndRun);
    // While the consumer sleeps the snoop buffers fill up and later ones reach only the recording:
    // the events handed out are some of the crate's, each whole and in order.
    ASSERT_FALSE(items.events.empty());
    uint64_t previous = 0;
    for (size_t i = 0; i < items.events.size(); ++i)
    {
        const uint64_t n = event_number(items.events[i]);
        ASSERT_TRUE(i == 0 || n > previous) << "item " << i << ": event " << n << " after " << previous;
        ASSERT_EQ(items.events[i], test::event_data(AdcBase, adc_events(), n)) << "event " << n;
        previous = n;
    }
    EXPECT_FALSE(next_event(readout));

    // The recording holds every event the crate sent, and its replay gives them back in full.
    const auto replayed = BlockingReadoutTest::replayed(*recording);
    ASSERT_GT(replayed.events.size(), 300u);   // 200 per second for 2 s
    for (size_t n = 0; n < replayed.events.size(); ++n)
        ASSERT_EQ(replayed.events[n], test::event_data(AdcBase, adc_events(), n)) << "event " << n;
    EXPECT_GE(replayed.events.size(), previous + 1);
    EXPECT_GE(replayed.emptyEvents, items.emptyEvents);
    const std::vector<uint8_t> preamble{subtype::EndianMarker, subtype::VEXLCrateConfig, subtype::BeginRun};
    ASSERT_GE(replayed.systemSubtypes.size(), preamble.size() + 1);
    EXPECT_TRUE(std::equal(preamble.begin(), preamble.end(), replayed.systemSubtypes.begin()));
    EXPECT_EQ(replayed.systemSubtypes.back(), subtype::EndRun);
}

// Asked for on another thread while the consumer waits in next_event for an item that does not come
// (the crate makes no events), a stop ends an unlimited run as its time would, with the end of a
// stop: the consumer gets EndRun and then None, only once the stop's end sequence has switched DAQ
// mode and the stack's trigger off; the recording ends with EndOfFile; the run has no error.
TEST_F(BlockingReadoutTest, StopFromAnotherThreadWhileTheConsumerWaitsEndsTheRunAsAStop)
{
    ctl.model->stopTriggerClock();
    ASSERT_FALSE(ctl.vexl.connect());
    auto recording = std::make_shared<listfile::BufferedWriteHandle>();
    auto readout = make(recording);
    ASSERT_FALSE(readout.start(0s));
    const auto &handover = detail::BlockingAccess::handover(readout);
    auto consumer = std::async(std::launch::async, [&readout] {
        Items items;
        items.takeAll(readout);
        return items;
    });
    ASSERT_TRUE(vexl_test::eventually([&] { return handover.consumerInside.load(); }));
    EXPECT_FALSE(readout.stop());
    EXPECT_EQ(readout.stop(), make_error_code(ReadoutWorkerError::ReadoutNotRunning));
    const auto items = vexl_test::await(consumer);
    EXPECT_EQ(ctl.model->registerValue(test::reg::DaqMode), 0u);
    EXPECT_EQ(ctl.model->registerValue(TimerStackTriggerRegister), 0u);
    EXPECT_FALSE(readout.runError());
    EXPECT_FALSE(next_event(readout));

    ASSERT_FALSE(items.systemSubtypes.empty());
    EXPECT_EQ(items.systemSubtypes.front(), subtype::BeginRun);
    EXPECT_EQ(items.systemSubtypes.back(), subtype::EndRun);
    const auto replayed = BlockingReadoutTest::replayed(*recording);
    ASSERT_GE(replayed.systemSubtypes.size(), 2u);
    EXPECT_EQ(replayed.systemSubtypes.back(), subtype::EndOfFile);
    EXPECT_EQ(replayed.systemSubtypes[replayed.systemSubtypes.size() - 2], subtype::EndRun);
}

// The consumer holds the first item while the crate sends, so that the parser waits and the buffers
// queue up (later ones reach only the recording); the run is stopped and has ended before the
// consumer goes on. It still gets every event of the queued buffers: the recording's first events,
// in full and in order.
TEST_F(BlockingReadoutTest, StopHandsOutTheBuffersQueuedBeforeIt)
{
    std::shared_ptr<listfile::BufferedWriteHandle> recording;
    auto readout = startRecording(recording, 0s);
    HeldConsumer consumer(readout);
    ASSERT_TRUE(vexl_test::eventually([&] { return ctl.model->triggerCounters().runs >= 100; }));
    EXPECT_FALSE(readout.stop());
    // The stack's trigger goes off once the readout is Idle, as the last step of the stop.
    ASSERT_TRUE(vexl_test::eventually([&] { return ctl.model->registerValue(TimerStackTriggerRegister) == 0; }));
    consumer.release();
    const auto [first, items] = consumer.take();
    EXPECT_FALSE(readout.runError());

    EXPECT_EQ(first, EventContainer::Type::System);
    const auto replayed = BlockingReadoutTest::replayed(*recording);
    ASSERT_FALSE(items.events.empty()) << "the queued buffers were not handed out";
    ASSERT_LE(items.events.size(), replayed.events.size());
    EXPECT_TRUE(std::equal(items.events.begin(), items.events.end(), replayed.events.begin()));
    EXPECT_EQ(replayed.systemSubtypes.back(), subtype::EndOfFile);
}

// The consumer holds the first item through the whole of a timed run: the parser waits, the snoop
// buffers fill up and the later ones reach only the recording. Once None is handed out,
// missedBuffers() counts those buffers (none before): the recording holds more events than came out.
TEST_F(BlockingReadoutTest, MissedBuffersCountsTheBuffersOnlyTheRecordingHolds)
{
    std::shared_ptr<listfile::BufferedWriteHandle> recording;
    auto readout = startRecording(recording, 2s);
    HeldConsumer consumer(readout);
    // The end of the run's time switches DAQ mode off, which start switched on.
    ASSERT_TRUE(vexl_test::eventually([&] { return ctl.model->registerValue(test::reg::DaqMode) == 0; }));
    EXPECT_EQ(readout.missedBuffers(), 0u) << "before the end item";
    consumer.release();
    const auto items = consumer.take().second;
    EXPECT_FALSE(readout.runError());

    EXPECT_GT(readout.missedBuffers(), 0u);
    const auto replayed = BlockingReadoutTest::replayed(*recording);
    EXPECT_GT(replayed.events.size(), items.events.size());
}

// Nothing to stop: before a start, after a failed one, and once the run has ended by its time.
TEST_F(BlockingReadoutTest, StopIsRefusedWithoutARunGoingOn)
{
    const auto notRunning = make_error_code(ReadoutWorkerError::ReadoutNotRunning);
    auto failed = make();   // the controller is not connected yet: the initialisation fails
    EXPECT_EQ(failed.stop(), notRunning);
    EXPECT_TRUE(failed.start(1s));
    EXPECT_EQ(failed.stop(), notRunning);

    ASSERT_FALSE(ctl.vexl.connect());
    auto timed = make();
    ASSERT_FALSE(timed.start(1s));
    EXPECT_EQ(takeAll(timed).systemSubtypes.back(), subtype::EndRun);
    EXPECT_EQ(timed.stop(), notRunning);
}

TEST_F(BlockingReadoutTest, AnArchiveThatCannotBeWrittenIsTheRunsErrorAfterTheEndItem)
{
    ASSERT_FALSE(ctl.vexl.connect());
    readout_run::ScratchDir dir;
    for (const auto &fault: zip_test::WriteFaults)
    {
        SCOPED_TRACE(fault.name);
        ListfileParams params;
        params.archivePath = (dir / (std::string(fault.name) + ".zip")).string();
        // Room for the entry's header: the run's data reach the file when the entry closes.
        zip_test::WriteLimit limit(100, fault.error);
        auto readout = detail::make_blocking_readout(
            [&](readout_parser::ReadoutParserCallbacks callbacks, EventHandover *handover) {
                auto inner = detail::VEXLReadoutAccess::make(ctl.vexl, timer_crate(), &params, {}, std::move(callbacks),
                                                             handover, zip_test::limited_stream(limit, params.archivePath));
                // a clock that stands still: however long the run takes, no timed flush puts its data into
                // the file before the entry closes
                listfile::detail::ZipCreatorAccess::setClock(detail::VEXLReadoutAccess::zipCreator(inner),
                                                             [] { return std::chrono::steady_clock::time_point{}; });
                return inner;
            });
        ASSERT_FALSE(readout.start(1s));
        EXPECT_FALSE(readout.runError());
        const auto items = takeAll(readout);
        EXPECT_EQ(items.systemSubtypes.back(), subtype::EndRun);
        EXPECT_TRUE(limit.reached());
        const auto error = worker_test::what(readout.runError());
        EXPECT_EQ(error.rfind("mz_zip_writer_entry_", 0), 0u) << error;
        uint32_t daqMode = 1;
        ASSERT_FALSE(ctl.vexl.readRegister(0x1300, daqMode));
        EXPECT_EQ(daqMode, 0u);
    }
}

TEST_F(BlockingReadoutTest, FailingStartGivesTheErrorAndHandsOutNothing)
{
    auto readout = make();   // the controller was never connected: the initialisation fails
    const auto ec = readout.start(1s);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(next_event(readout));   // at once: no run, no monitor
}

TEST_F(BlockingReadoutTest, SecondStartIsRefused)
{
    ASSERT_FALSE(ctl.vexl.connect());
    auto readout = make();
    ASSERT_FALSE(readout.start(1s));
    EXPECT_EQ(readout.start(1s), make_error_code(ReadoutWorkerError::ReadoutNotIdle));
    EXPECT_EQ(takeAll(readout).systemSubtypes.front(), subtype::BeginRun);
    EXPECT_EQ(readout.start(1s), make_error_code(ReadoutWorkerError::ReadoutNotIdle));
}

TEST_F(BlockingReadoutTest, DestroyingDuringAnUnlimitedRunStopsIt)
{
    ASSERT_FALSE(ctl.vexl.connect());
    auto destroyed = std::async(std::launch::async, [this] {
        auto readout = make();
        ASSERT_FALSE(readout.start(0s));
        // The parser waits in a callback while the consumer holds this item.
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(next_event(readout));
    });
    vexl_test::await(destroyed);
    uint32_t daqMode = 1;
    ASSERT_FALSE(ctl.vexl.readRegister(0x1300, daqMode));
    EXPECT_EQ(daqMode, 0u) << "the run was not stopped";
}

// The owner destroys an unlimited run while another thread waits in next_event: the consumer leaves
// with None, and the destructor returns, within the bound, once it has and the run has stopped.
TEST_F(BlockingReadoutTest, DestroyingWhileAnotherThreadWaitsInNextEventEndsBoth)
{
    ctl.model->stopTriggerClock();   // no events: the consumer waits after BeginRun until the first tick
    ASSERT_FALSE(ctl.vexl.connect());
    auto readout = std::make_unique<BlockingReadout>(make());
    ASSERT_FALSE(readout->start(0s));
    auto &handover = detail::BlockingAccess::handover(*readout);

    std::atomic<size_t> taken{0};
    // The consumer holds a reference to the object, not the owner's pointer, which reset() changes.
    auto consumer = std::async(std::launch::async, [&taken, &blocking = *readout] {
        EventContainer item;
        while ((item = next_event(blocking)))
            ++taken;
        return item.type;
    });
    ASSERT_TRUE(vexl_test::eventually([&] { return taken >= 1 && handover.consumerInside; }));

    auto destroyed = std::async(std::launch::async, [&] { readout.reset(); });
    EXPECT_EQ(destroyed.wait_for(vexl_test::WaitLimit), std::future_status::ready) << "the destructor did not return";
    vexl_test::await(destroyed);
    EXPECT_EQ(vexl_test::await(consumer), EventContainer::Type::None);
    uint32_t daqMode = 1;
    ASSERT_FALSE(ctl.vexl.readRegister(0x1300, daqMode));
    EXPECT_EQ(daqMode, 0u) << "the run was not stopped";
}

// A fault on the parser's side ends the parser thread during an unlimited run: the run is stopped,
// the consumer gets what the parser handed out and then None, and the parser's exception is the run's
// error.
TEST_F(BlockingReadoutTest, AParserThatDiesStopsTheRunAndIsItsError)
{
    ASSERT_FALSE(ctl.vexl.connect());
    auto readout = detail::make_blocking_readout(
        [&](readout_parser::ReadoutParserCallbacks callbacks, EventHandover *handover) {
            return make_vexl_readout(ctl.vexl, timer_crate(), std::shared_ptr<listfile::WriteHandle>{},
                                     vexl_test::failing_after_each_event(std::move(callbacks), "parser fault"),
                                     handover);
        });
    ASSERT_FALSE(readout.start(0s));
    const auto items = takeAll(readout);
    EXPECT_EQ(items.systemSubtypes.front(), subtype::BeginRun);
    EXPECT_EQ(items.events.size() + items.emptyEvents, 1u);
    EXPECT_EQ(worker_test::what(readout.runError()), "parser fault");
    uint32_t daqMode = 1;
    ASSERT_FALSE(ctl.vexl.readRegister(0x1300, daqMode));
    EXPECT_EQ(daqMode, 0u) << "the run was not stopped";
}

// The blocking objects as the moved-from test makes and drives them: a readout over a controller
// that is never connected, a replay of a small recording.
struct ReadoutCase
{
    BlockingReadout make() { return make_vexl_readout_blocking(timer_crate(), std::shared_ptr<listfile::WriteHandle>{}); }
    static std::error_code start(BlockingReadout &blocking) { return blocking.start(1s); }
    static void expectTheOthersDefined(BlockingReadout &blocking)
    {
        EXPECT_EQ(blocking.stop(), std::make_error_code(std::errc::invalid_argument));
        EXPECT_EQ(blocking.missedBuffers(), 0u);
    }
};

struct ReplayCase
{
    vexl_test::MemoryReadHandle handle{vexl_test::record_listfile(vexl_test::two_module_config(),
                                                                   vexl_test::make_events(10))};
    BlockingReplay make() { return make_vexl_replay_blocking(&handle); }
    static std::error_code start(BlockingReplay &blocking) { return blocking.start(); }
    static void expectTheOthersDefined(BlockingReplay &blocking) { EXPECT_EQ(blocking.crateConfig(), CrateConfig{}); }
};

template <typename Case>
class MovedFromBlocking: public ::testing::Test
{
  protected:
    Case blockingCase;
};

using BlockingCases = ::testing::Types<ReadoutCase, ReplayCase>;
TYPED_TEST_SUITE(MovedFromBlocking, BlockingCases);

// Moved from by construction or by assignment, the object carries no run: its operations give an
// error code, an empty value or null, as next_event gives None, and the object moved to has the run.
TYPED_TEST(MovedFromBlocking, GivesDefinedResults)
{
    for (const bool byAssignment: {false, true})
    {
        SCOPED_TRACE(byAssignment ? "move assignment" : "move construction");
        auto from = this->blockingCase.make();
        auto &handover = detail::BlockingAccess::handover(from);
        std::optional<decltype(from)> to;
        if (byAssignment)
        {
            to.emplace(this->blockingCase.make());
            *to = std::move(from);
        }
        else
            to.emplace(std::move(from));
        EXPECT_EQ(&detail::BlockingAccess::handover(*to), &handover);

        EXPECT_EQ(TypeParam::start(from), std::make_error_code(std::errc::invalid_argument));
        EXPECT_EQ(from.runError(), nullptr);
        EXPECT_FALSE(next_event(from));
        TypeParam::expectTheOthersDefined(from);
    }
}

} // namespace
