// Tests of the readout thread on a worker over the emulated crate: a failing start sequence, a
// throwing write handle, a plugin's stop request, buffer numbers across runs, and stops that race a
// start, a request storm, a controller that does not stop sending or one that stops answering; the
// failures on the controller's side that the worker keeps for its owner, among them a controller that
// the end of a run finds out of DAQ mode.
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <stdexcept>

#include "controller/eth_sockets_internal.h"
#include "core/bounded_wait.h"
#include "readout/buffer_conservation.h"
#include "readout/init_fixture.h"
#include "readout/readout_run_support.h"
#include "readout/readout_worker_test_support.h"
#include "tarvolk/vexl/eth_sockets.h"
#include "tarvolk/vexl/eth_transport.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/readout_init.h"
#include "tarvolk/vexl/readout_worker.h"

using namespace readout_run;
using namespace vexl_test;
using State = ReadoutWorker::State;

namespace
{

// The super command word that writes stack 1's trigger register.
constexpr uint32_t WriteStack1Trigger = 0x02041104;

struct ThreadTest: public ::testing::Test
{
    ThreadTest() { add_event_module(crate.model()); }

    std::unique_ptr<ReadoutWorker> makeWorker(std::shared_ptr<listfile::WriteHandle> handle)
    {
        const auto config = crate_config(ConnectionType::USB);
        auto worker = std::make_unique<ReadoutWorker>(crate.vexl(), config.triggers, snoopQueues, handle, 0);
        worker->setMcstDaqStartCommands(config.mcstDaqStart);
        worker->setMcstDaqStopCommands(config.mcstDaqStop);
        return worker;
    }

    static bool waitIdle(ReadoutWorker &worker)
    {
        auto access = worker.waitableState().wait_for(WaitLimit, [](const State &s) { return s == State::Idle; });
        return *access == State::Idle;
    }

    std::vector<std::string> journal() const { return crate.journal(); }

    bool journalHas(const std::string &text) const
    {
        const auto lines = journal();
        return std::any_of(lines.begin(), lines.end(), [&](const auto &l) { return l.find(text) != std::string::npos; });
    }

    LogCapture workerLog{{"readout_worker"}};
    EmuCrate crate{CrateLink::Usb};
    ReadoutBufferQueues snoopQueues{ReadoutBufferQueuesBufferSize, ReadoutBufferQueuesBufferCount};
};

TEST_F(ThreadTest, AFailingStartSequenceStillRunsTheStopSequence)
{
    crate.transport()->setWriteFilter([](const std::vector<uint32_t> &words) {
        return std::find(words.begin(), words.end(), WriteStack1Trigger) != words.end();
    });
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    auto worker = makeWorker(handle);
    auto started = worker->start(std::chrono::seconds(0));
    const auto ec = await(started);
    ASSERT_TRUE(ec);
    ASSERT_TRUE(waitIdle(*worker));

    EXPECT_FALSE(workerLog.contains("Entering readout loop"));
    EXPECT_TRUE(workerLog.contains("Error from setup_readout_triggers()"));
    EXPECT_FALSE(journalHas("value=0x00000001")) << "MCST start ran";
    EXPECT_FALSE(journalHas("reg 0x1300=0x0000000f"));
    EXPECT_TRUE(journalHas("vme write 0xbb00603a amod=0x09 width=1 value=0x00000000"));
    EXPECT_TRUE(journalHas("reg 0x1300=0x00000000"));
    const auto counters = worker->counters();
    EXPECT_EQ(counters.ec, ec);
    const auto sections = split_listfile(handle->getBuffer(), ConnectionType::USB, 0).sections;
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections.front(), system_event::subtype::BeginRun);
    EXPECT_EQ(sections.back(), system_event::subtype::EndRun);
}

// Stack trigger values given to a worker and the trigger register writes its start makes.
struct TriggerCase
{
    const char *name;
    std::vector<uint32_t> triggers;
    std::vector<std::string> writes;
};

std::vector<std::string> trigger_writes(size_t count, uint32_t firstValue)
{
    std::vector<std::string> writes;
    for (size_t i = 0; i < 15; ++i)
        writes.push_back(fmt::format("reg 0x{:04x}=0x{:08x}", 0x1104 + 4 * i, i < count ? firstValue + i : 0));
    return writes;
}

std::vector<uint32_t> counting_values(size_t count)
{
    std::vector<uint32_t> values(count);
    std::iota(values.begin(), values.end(), 0x41u);
    return values;
}

const TriggerCase TriggerCases[] = {
    {"None", {}, {}},
    {"One", {0x42}, trigger_writes(1, 0x42)},
    {"Fifteen", counting_values(15), trigger_writes(15, 0x41)},
    {"SixteenUseTheFirstFifteen", counting_values(16), trigger_writes(15, 0x41)},
};

struct StartOrder: ThreadTest, ::testing::WithParamInterface<TriggerCase>
{
};

TEST_P(StartOrder, TriggersThenMcstStartThenDaqModeThenTheLoop)
{
    auto worker = std::make_unique<ReadoutWorker>(crate.vexl(), GetParam().triggers, snoopQueues, nullptr, 0);
    worker->setMcstDaqStartCommands(crate_config(ConnectionType::USB).mcstDaqStart);
    auto started = worker->start(std::chrono::seconds(0));
    ASSERT_FALSE(await(started));
    ASSERT_TRUE(workerLog.waitFor("Entering readout loop", std::chrono::milliseconds(WaitLimit)));
    ASSERT_FALSE(worker->stop());
    ASSERT_TRUE(waitIdle(*worker));

    auto expected = GetParam().writes;
    expected.push_back("vme write 0xbb00603a amod=0x09 width=1 value=0x00000001 ok");
    expected.push_back("reg 0x1300=0x0000000f");
    const auto lines = journal();
    const auto daqOn = std::find(lines.begin(), lines.end(), "reg 0x1300=0x0000000f");
    ASSERT_NE(daqOn, lines.end());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), daqOn + 1), expected);

    std::vector<std::string> texts;
    for (const auto &message: workerLog.messages())
        texts.push_back(message.text);
    auto at = [&](const std::string &text) { return std::find(texts.begin(), texts.end(), text) - texts.begin(); };
    EXPECT_EQ(at("setup_readout_triggers() done") < at("Done with MCST DAQ start commands"),
              !GetParam().triggers.empty());
    EXPECT_LT(at("Done with MCST DAQ start commands"), at("enable_daq_mode done"));
    EXPECT_LT(at("enable_daq_mode done"), at("Entering readout loop"));
}

INSTANTIATE_TEST_SUITE_P(Triggers, StartOrder, ::testing::ValuesIn(TriggerCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ThreadTest, AThrowingWriteHandleEndsTheRunWithItsException)
{
    auto handle = std::make_shared<worker_test::ScriptedWriteHandle>();
    handle->before = [](size_t) { throw std::runtime_error("disk full"); };
    auto worker = makeWorker(handle);
    auto started = worker->start(std::chrono::seconds(0));
    EXPECT_FALSE(await(started));
    ASSERT_TRUE(waitIdle(*worker));

    const auto counters = worker->counters();
    EXPECT_EQ(worker_test::what(counters.eptr), "disk full");
    EXPECT_EQ(counters.listfileWriterCounters.state, ListfileWriterCounters::Idle);
    EXPECT_TRUE(workerLog.contains("Exception in VEXL readout loop: disk full. Terminating readout."));
}

class StopPlugin: public ReadoutLoopPlugin
{
  public:
    void readoutStart(Arguments &) override {}
    void readoutStop(Arguments &) override {}
    Result operator()(Arguments &) override { return Result::Stop; }
    std::string pluginName() const override { return "StopPlugin"; }
};

TEST_F(ThreadTest, APluginsStopRequestEndsTheRun)
{
    auto worker = makeWorker(nullptr);
    ASSERT_TRUE(worker->registerReadoutLoopPlugin(std::make_shared<StopPlugin>()));
    auto started = worker->start(std::chrono::seconds(0));
    EXPECT_FALSE(await(started));
    ASSERT_TRUE(waitIdle(*worker));
    EXPECT_TRUE(workerLog.contains("VEXL readout requested to stop by plugin 'StopPlugin'"));
    EXPECT_TRUE(journalHas("reg 0x1300=0x00000000"));
}

TEST_F(ThreadTest, BufferNumbersGoOnAcrossRunsAndTheHandleIsReleased)
{
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    auto worker = makeWorker(handle);
    std::vector<uint32_t> numbers;
    for (int run = 0; run < 2; ++run)
    {
        auto started = worker->start(std::chrono::seconds(0));
        ASSERT_FALSE(await(started));
        ASSERT_EQ(crate.model().fireStack(1, 3), 3u);
        ASSERT_TRUE(eventually([&] { return !snoopQueues.filledBufferQueue().empty(); }));
        ASSERT_FALSE(worker->stop());
        ASSERT_TRUE(waitIdle(*worker));
        while (auto *buffer = snoopQueues.filledBufferQueue().tryDequeue(nullptr))
        {
            numbers.push_back(buffer->bufferNumber());
            snoopQueues.emptyBufferQueue().enqueue(buffer);
        }
        EXPECT_EQ(handle.use_count(), 1) << "the worker keeps no share after run " << run;
    }
    ASSERT_GE(numbers.size(), 2u);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_TRUE(buffers_conserved(snoopQueues));
}

// How a run with an end-of-run step of its owner ends, and what the step is told and throws.
struct EndOfRunCase
{
    const char *name;
    bool stoppedByRequest;   // stop() ends the run, else a plugin does
    bool stepThrows;
    bool writerFails;        // every write of the handle throws "disk full" beforehand
    const char *error;       // what the run's error says, "" for none
};

const EndOfRunCase EndOfRunCases[] = {
    {"StopRequest", true, false, false, ""},
    {"PluginStop", false, false, false, ""},
    {"FailingStep", true, true, false, "entry close failed"},
    {"FailingStepAfterAFailedWrite", false, true, true, "disk full"},
};

class EndOfRun: public ThreadTest, public ::testing::WithParamInterface<EndOfRunCase>
{
};

TEST_P(EndOfRun, RunsOnceAfterTheWriterEndedAndItsFailureIsTheRunsOneError)
{
    const auto &c = GetParam();
    auto handle = std::make_shared<worker_test::ScriptedWriteHandle>();
    if (c.writerFails)
        handle->before = [](size_t) { throw std::runtime_error("disk full"); };
    auto worker = makeWorker(handle);
    if (!c.stoppedByRequest)
    {
        ASSERT_TRUE(worker->registerReadoutLoopPlugin(std::make_shared<StopPlugin>()));
    }
    std::vector<bool> calls;
    ListfileWriterCounters::State writerState = ListfileWriterCounters::Running;
    ReadoutWorker::Private::of(*worker).endOfRun = [&](bool stopRequested) {
        calls.push_back(stopRequested);
        writerState = worker->counters().listfileWriterCounters.state;
        if (c.stepThrows)
            throw std::runtime_error("entry close failed");
    };

    auto started = worker->start(std::chrono::seconds(0));
    ASSERT_FALSE(await(started));
    if (c.stoppedByRequest)
    {
        ASSERT_FALSE(worker->stop());
    }
    ASSERT_TRUE(waitIdle(*worker));

    EXPECT_EQ(calls, std::vector<bool>{c.stoppedByRequest});
    EXPECT_EQ(writerState, ListfileWriterCounters::Idle);
    EXPECT_EQ(worker_test::what(worker->counters().eptr), c.error);
    EXPECT_EQ(workerLog.count("Error ending the listfile", spdlog::level::err), c.stepThrows && !c.writerFails ? 1u : 0u);
    EXPECT_TRUE(journalHas("reg 0x1300=0x00000000"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EndOfRun, ::testing::ValuesIn(EndOfRunCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ThreadTest, AWriteThatFailsInTheStopSequenceIsTheRunsError)
{
    // The writer's writes wait until the run is stopping and then fail: no pass of the loop sees it.
    LogCapture writerLog{{"listfile_writer"}};
    worker_test::Gate stopping;
    worker_test::OpenAtExit release(stopping);
    auto handle = std::make_shared<worker_test::ScriptedWriteHandle>();
    handle->before = [&](size_t) {
        stopping.pass();
        throw std::runtime_error("disk full");
    };
    auto worker = makeWorker(handle);
    auto started = worker->start(std::chrono::seconds(0));
    ASSERT_FALSE(await(started));
    ASSERT_EQ(crate.model().fireStack(1, 3), 3u);
    ASSERT_FALSE(worker->stop());
    worker->waitableState().wait_for(WaitLimit, [](const State &s) { return s != State::Running; });
    stopping.open();
    ASSERT_TRUE(waitIdle(*worker));

    EXPECT_EQ(worker_test::what(worker->counters().eptr), "disk full");
    // Logged once, by the writer.
    EXPECT_EQ(writerLog.count("disk full", spdlog::level::err), 1u);
    EXPECT_FALSE(workerLog.contains("disk full"));
}

TEST_F(ThreadTest, AStopRightAfterAFastFailingStartEndsIdle)
{
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    auto worker = makeWorker(handle);
    // The trigger setup's writes fail at once, attempts included.
    crate.transport()->failWrites(make_error_code(VEXLErrorCode::ShortWrite), 3);
    auto started = worker->start(std::chrono::seconds(0));
    worker->stop();
    EXPECT_TRUE(await(started));
    ASSERT_TRUE(waitIdle(*worker));
    EXPECT_EQ(split_listfile(handle->getBuffer(), ConnectionType::USB, 0).sections.back(),
              system_event::subtype::EndRun);
}

TEST_F(ThreadTest, AControllerThatKeepsSendingAfterDaqOffDelaysTheStopByTenSecondsAtMost)
{
    add_event_module(crate.model(), 200);
    auto knobs = crate.model().knobs();
    knobs.triggersAfterDaqOff = true;
    crate.model().setKnobs(knobs);
    crate.model().startTriggerClock();
    ASSERT_FALSE(init_readout(crate.vexl(), crate_config(ConnectionType::USB)).ec);
    auto worker = makeWorker(nullptr);
    worker->setMcstDaqStopCommands({}); // the module goes on raising its IRQ
    auto started = worker->start(std::chrono::seconds(0));
    ASSERT_FALSE(await(started));
    ASSERT_TRUE(eventually([&] { return worker->counters().stackHits[1] > 0; }));

    ASSERT_FALSE(worker->stop());
    auto idle = worker->waitableState().wait_for(std::chrono::seconds(30), [](const State &s) { return s == State::Idle; });
    ASSERT_EQ(*idle, State::Idle);
    EXPECT_TRUE(workerLog.contains("Data still arriving 10s after DAQ mode was disabled, ending the drain"));
    EXPECT_TRUE(journalHas("reg 0x1300=0x00000000"));
    EXPECT_FALSE(worker->counters().eptr);
    crate.model().stopTriggerClock();
}

TEST_F(ThreadTest, RequestsInQuickSuccessionEndInAConsistentIdleWorker)
{
    auto worker = makeWorker(nullptr);
    auto started = worker->start(std::chrono::seconds(0));
    for (int i = 0; i < 20; ++i)
    {
        worker->pause();
        worker->resume();
    }
    ASSERT_TRUE(eventually([&] { return !worker->stop() || worker->state() == State::Idle; }));
    EXPECT_FALSE(await(started));
    ASSERT_TRUE(waitIdle(*worker));
    EXPECT_EQ(worker->counters().state, State::Idle);
    EXPECT_TRUE(journalHas("reg 0x1300=0x00000000"));
}

// How a run fails on the controller's side, and what the worker keeps of it beside ec and eptr.
struct ControllerFailureCase
{
    const char *name;
    void (*fault)(EmuTransport &transport);   // while the run goes on
    bool stopRequested;                      // stop() ends the run, else the fault does
    const char *where;                       // the failure's text before the error's; "" for none
    std::error_code error;                   // the error it carries
};

// The device is gone: every transfer answers "VEXL is disconnected" from now on.
void unplug(EmuTransport &transport) { transport.disconnect(); }

// Every command write fails from now on.
void fail_commands(EmuTransport &transport)
{
    transport.failWrites(make_error_code(VEXLErrorCode::SocketWriteTimeout), 1000);
}

const ControllerFailureCase ControllerFailureCases[] = {
    {"Stopped", nullptr, true, "", {}},
    {"LinkLost", unplug, false, "the link to the controller was lost during the run",
     make_error_code(VEXLErrorCode::IsDisconnected)},
    // A stop does not excuse an end that failed: the controller may have stayed in DAQ mode.
    {"EndFailedAfterAStop", fail_commands, true, "ending the run on the controller failed, it may still be in DAQ mode",
     make_error_code(VEXLErrorCode::SocketWriteTimeout)},
};

class ControllerFailure: public ThreadTest, public ::testing::WithParamInterface<ControllerFailureCase>
{
};

TEST_P(ControllerFailure, IsKeptWithWhereItCameFromBesideTheRunsErrorCode)
{
    const auto &c = GetParam();
    auto worker = makeWorker(nullptr);
    auto started = worker->start(std::chrono::seconds(0));
    ASSERT_FALSE(await(started));
    if (c.fault)
        c.fault(*crate.transport());
    if (c.stopRequested)
    {
        ASSERT_FALSE(worker->stop());
    }
    ASSERT_TRUE(waitIdle(*worker));
    crate.transport()->failWrites({}, 0);

    const auto counters = worker->counters();
    EXPECT_FALSE(counters.eptr);
    const std::string where = c.where;
    if (where.empty())
    {
        EXPECT_FALSE(counters.controllerFailure) << worker_test::what(counters.controllerFailure);
        return;
    }
    ASSERT_TRUE(counters.controllerFailure);
    EXPECT_EQ(worker_test::what(counters.controllerFailure), where + ": " + c.error.message());
    EXPECT_EQ(worker_test::code_of(counters.controllerFailure), c.error) << "not a std::system_error, or another code";
    // The run's result keeps its meaning: the connection error that ended the loop, else the last
    // read step's, which a failed end does not change.
    EXPECT_EQ(counters.ec == ErrorType::ConnectionError, !c.stopRequested) << counters.ec.message();
}

INSTANTIATE_TEST_SUITE_P(Cases, ControllerFailure, ::testing::ValuesIn(ControllerFailureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The end of a run asks the controller whether it is still in DAQ mode, and only where the answer
// tells: each case's run is stopped after `during` did its part, with the controller's DAQ mode
// register switched off under it unless `daqModeKept`.
struct DaqModeAtEndCase
{
    const char *name;
    uint32_t firmware;
    void (*during)(ReadoutWorker &worker, EmuCrate &crate);
    bool daqModeKept;
    std::string failure;   // the controller failure's text; "" for none
    bool mcstStop = true;  // false: the stop runs no MCST commands, the switch-off is its first transaction
};

constexpr const char *DaqModeLeftText = "the controller left DAQ mode during the run (it was reset, or another "
                                        "program ended its run): the recording lacks the data from then on";

void wait_state(ReadoutWorker &worker, State state)
{
    ASSERT_EQ(*worker.waitableState().wait_for(WaitLimit, [state](const State &s) { return s == state; }), state);
}

void pause_run(ReadoutWorker &worker, EmuCrate &)
{
    ASSERT_FALSE(worker.pause());
    wait_state(worker, State::Paused);
}

// The resume's first command (the trigger setup) fails, attempts included: DAQ mode stays off.
void fail_resume(ReadoutWorker &worker, EmuCrate &crate)
{
    pause_run(worker, crate);
    crate.transport()->failWrites(make_error_code(VEXLErrorCode::SocketWriteTimeout), 3);
    ASSERT_FALSE(worker.resume());
    wait_state(worker, State::Running);
}

// The transaction that reads the DAQ mode register and switches it off is lost on the way: it times out.
void lose_daq_mode_read(ReadoutWorker &, EmuCrate &crate)
{
    crate.transport()->setWriteFilter([](const std::vector<uint32_t> &words) {
        constexpr uint32_t ReadDaqMode = 0x01021300;
        return std::find(words.begin(), words.end(), ReadDaqMode) != words.end();
    });
}

// The answer to the transaction that reads the DAQ mode register and switches it off is lost: the
// controller has run it, and runs it again on the retry, whose read then finds the first run's write.
void lose_daq_mode_answer(ReadoutWorker &, EmuCrate &crate)
{
    crate.model().addFault(test::Fault{test::ResponseKind::SuperResponse, test::FaultAction::Drop});
}

const DaqModeAtEndCase DaqModeAtEndCases[] = {
    {"KeptInOrder", 0x48, nullptr, true, ""},
    {"LeftDuringTheRun", 0x48, nullptr, false, DaqModeLeftText},
    {"FirmwareBefore0x35IsNotAsked", 0x34, nullptr, false, ""},
    {"APausedRunIsNotAsked", 0x48, pause_run, false, ""},
    {"AFailedResumeIsItsOwnReason", 0x48, fail_resume, false,
     "resuming the run on the controller failed, it may have taken no data since: " +
         make_error_code(VEXLErrorCode::SocketWriteTimeout).message()},
    {"AReadThatTimesOutIsNoEvidence", 0x48, lose_daq_mode_read, false,
     "ending the run on the controller failed, it may still be in DAQ mode: " +
         make_error_code(VEXLErrorCode::SuperCommandTimeout).message()},
    {"ARetriedSwitchOffIsNoEvidence", 0x48, lose_daq_mode_answer, true, "", false},
};

class DaqModeAtEnd: public ::testing::TestWithParam<DaqModeAtEndCase>
{
};

TEST_P(DaqModeAtEnd, FailsOnlyARunningRunFoundOutOfDaqModeByARead)
{
    const auto &c = GetParam();
    ModelConfig config;
    config.firmwareRevision = c.firmware;
    EmuCrate crate(CrateLink::Usb, config);
    add_event_module(crate.model());
    const auto crateConfig = crate_config(ConnectionType::USB);
    ReadoutWorker worker(crate.vexl(), crateConfig.triggers, nullptr, 0);
    if (c.mcstStop)
        worker.setMcstDaqStopCommands(crateConfig.mcstDaqStop);
    ASSERT_FALSE(worker.start(std::chrono::seconds(0)).get());
    if (c.during)
    {
        ASSERT_NO_FATAL_FAILURE(c.during(worker, crate));
    }
    if (!c.daqModeKept)
        crate.model().setRegister(reg::DaqMode, 0);
    ASSERT_FALSE(worker.stop());
    ASSERT_TRUE(ThreadTest::waitIdle(worker));

    const auto failure = worker.counters().controllerFailure;
    EXPECT_EQ(worker_test::what(failure), c.failure);
    EXPECT_EQ(crate.model().registerValue(reg::DaqMode), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DaqModeAtEnd, ::testing::ValuesIn(DaqModeAtEndCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A controller that stops answering commands while it floods the data pipe: the stop sequence
// fails. The drain still records every datagram the data socket held at the failure (the run leaves
// the socket empty when nothing arrives after the failure), and the loss is what the recording lacks:
// at the run's end when nothing arrives after it, once the socket has closed when data goes on
// arriving.
TEST(FailedStop, RecordsWhatTheDataSocketHeldAndCountsTheRestAsLost)
{
    // Frames that fill a datagram each: the emulator's count of datagrams is its count of frames.
    const std::vector<uint16_t> frameWords{NormalPayloadWords - 1};
    constexpr size_t DatagramBytes = 8 + 4 * NormalPayloadWords;
    // Datagrams beyond what the data socket's queue can hold.
    constexpr uint64_t Overflow = 2000;
    const struct
    {
        const char *name;
        uint64_t after;   // datagrams sent once the stop has failed
    } table[] = {{"the flood is over when the stop fails", 0}, {"data goes on arriving after the failure", 2000}};
    for (const auto &row: table)
    {
        SCOPED_TRACE(row.name);
        LogCapture workerLog({"readout_worker"});
        EmuCrate crate(CrateLink::Udp);
        auto &frontend = crate.frontend();
        auto &transport = dynamic_cast<eth::Impl &>(*crate.vexl().getImpl());
        const int dataSocket = transport.getSocket(Pipe::Data);
        auto handle = std::make_shared<listfile::BufferedWriteHandle>();
        ReadoutWorker worker(crate.vexl(), handle, 0);
        ASSERT_FALSE(worker.start(std::chrono::seconds(0)).get());
        const uint64_t before = frontend.stats().dataDatagramsOut;
        uint64_t flood = 0;
        uint64_t queuedAtFailure = 0;   // unless the machine dropped datagrams before the socket
        {
            // The stop sequence waits to send its command, its drain to read: the data socket's queue
            // fills and overflows. The queue is cut to a third of the size the throttler compares it
            // with, which then sends no delays.
            auto &locks = crate.vexl().getLocks();
            std::unique_lock<FairTicketLock> commands(locks.cmdLock);
            ASSERT_FALSE(worker.stop());
            ASSERT_EQ(*worker.waitableState().wait_for(WaitLimit, [](const State &s) { return s == State::Stopping; }),
                      State::Stopping);
            std::unique_lock<FairTicketLock> data(locks.dataLock);
            int queueBytes = 0;
            ASSERT_FALSE(eth::set_socket_receive_buffer_size(
                dataSocket, static_cast<int>(transport.getReceiveBufferSize(Pipe::Data) / 6), &queueBytes));
            flood = static_cast<uint64_t>(queueBytes) / DatagramBytes + Overflow;
            eth::ReceiveQueueInfo queue;
            ASSERT_FALSE(eth::get_receive_queue_info(dataSocket, queue));
            const uint32_t dropsBefore = queue.drops;
            frontend.startDataSource({frameWords, 0, flood});
            ASSERT_TRUE(frontend.waitFor([&](const auto &s) { return s.dataDatagramsOut == before + flood; }, WaitLimit));

            frontend.addPacketFault({Pipe::Command, test::PacketFaultAction::Drop, 0, 0, 0});
            commands.unlock();
            ASSERT_TRUE(workerLog.waitFor("Error disabling DAQ mode", WaitLimit));
            ASSERT_FALSE(eth::get_receive_queue_info(dataSocket, queue));
            queuedAtFailure = flood - (queue.drops - dropsBefore);
            if (row.after)
                frontend.startDataSource({frameWords, 0, row.after});
        }
        ASSERT_TRUE(ThreadTest::waitIdle(worker));
        eth::ReceiveQueueInfo queueAfterRun;
        ASSERT_FALSE(eth::get_receive_queue_info(dataSocket, queueAfterRun));
        const uint64_t runLoss = worker.counters().ethStats[1].lostPackets;
        const uint64_t recorded = split_listfile(handle->getBuffer(), ConnectionType::ETH, 0).packets;
        const uint64_t sent = flood + row.after;
        ASSERT_TRUE(frontend.waitFor([&](const auto &s) { return s.dataDatagramsOut == before + sent; }, WaitLimit));
        ASSERT_FALSE(crate.vexl().disconnect());

        const uint64_t lost = transport.getPipeStats()[1].lostPackets;
        const uint64_t lacking = sent - recorded;
        const std::string rowKey = row.after ? "_after" : "";
        ::testing::Test::RecordProperty("queuedAtFailure" + rowKey, std::to_string(queuedAtFailure));
        ::testing::Test::RecordProperty("lost" + rowKey, std::to_string(lost));
        ::testing::Test::RecordProperty("lacking" + rowKey, std::to_string(lacking));
        EXPECT_GE(lacking, Overflow);
        EXPECT_NEAR(static_cast<double>(lost), static_cast<double>(lacking), 0.05 * lacking) << recorded << " recorded";
        if (row.after)
            continue;
        EXPECT_EQ(queueAfterRun.used, 0u) << recorded << " recorded of " << queuedAtFailure << " queued";
        EXPECT_GE(recorded, queuedAtFailure);
        EXPECT_EQ(runLoss, lost);
        EXPECT_EQ(workerLog.count(fmt::format("VEXL readout lost {} packets on the data pipe", runLoss)), 1u);
    }
}

} // namespace
