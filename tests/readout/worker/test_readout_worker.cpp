// Tests of the readout worker: a fresh worker, its error category, the requests in every state and in a
// row, pending requests across state changes, one run from start to stop on the readout thread, and
// pause and resume from a second thread against a readout of the emulated crate.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <typeinfo>

#include "core/bounded_wait.h"
#include "readout/init_fixture.h"
#include "readout/readout_run_support.h"
#include "readout/readout_worker_test_support.h"
#include "tarvolk/vexl/readout.h"
#include "tarvolk/vexl/readout_worker.h"

using namespace tarvolk::vexl;
using namespace vexl_test;
using namespace worker_test;
using State = ReadoutWorker::State;

namespace
{

// Checks the worker's state machine at three depths. WorkerStateFixture is driven by hand through
// setState() and the request calls, WorkerTest runs a ReadoutWorker on an emulated USB controller,
// and the live test sends requests from a second thread while events flow. Throughout, a request
// changes the desired state at once, while the actual state follows when the change is carried
// out. Tests that start a run therefore wait for a state or for events before they rely on a
// request having taken effect.
struct WorkerTest: public ::testing::Test
{
    test::EmuController controller{test::TransportKind::Usb};
    // A worker keeps the address of these queues, as the first test checks. As fixture members
    // they outlast the workers made inside a test body.
    ReadoutBufferQueues snoopQueues{ReadoutBufferQueuesBufferSize, ReadoutBufferQueuesBufferCount};

    // A run's start sequence talks to the controller.
    void SetUp() override { ASSERT_FALSE(controller.vexl.connect()); }

    // Waits until the worker's state satisfies pred; false after the bounded wait.
    static bool wait_state(ReadoutWorker &worker, State expected)
    {
        // The access comes back after a time-out as well, so the state it holds is compared once
        // more. This suits states the run stays in until the next request; one that passes quickly
        // could be over before the waiting thread wakes.
        auto access = worker.waitableState().wait_for(WaitLimit, [=](const State &s) { return s == expected; });
        return *access == expected;
    }
};

TEST_F(WorkerTest, FreshWorkerIsIdleWithDefaultCountersAndTheThreeDefaultPlugins)
{
    ReadoutWorker worker(controller.vexl, snoopQueues, nullptr, 2);

    EXPECT_EQ(worker.state(), State::Idle);
    EXPECT_EQ(worker.snoopQueues(), &snoopQueues);
    const auto counters = worker.counters();
    EXPECT_EQ(counters.state, State::Idle);
    // Counts are not negative, so a zero sum means that each one is zero. A failure shows that one
    // of the group is off, not which.
    EXPECT_EQ(counters.buffersRead + counters.buffersFlushed + counters.bytesRead + counters.snoopMissedBuffers, 0u);
    EXPECT_EQ(counters.usbFramingErrors + counters.usbTempMovedBytes + counters.ethShortReads + counters.readTimeouts,
              0u);
    // The outer parentheses keep the comma between the template arguments from splitting the macro
    // argument in two.
    EXPECT_EQ(counters.stackHits, (std::array<size_t, 16>{}));
    EXPECT_FALSE(counters.ec);
    EXPECT_FALSE(counters.eptr);
    EXPECT_EQ(counters.listfileWriterCounters.state, ListfileWriterCounters::Idle);

    const auto plugins = worker.readoutLoopPlugins();
    // An assertion, because the lines below index the list. Type and name are checked by position,
    // so the order of the defaults is part of what is pinned here; the count of three also
    // underlies the four plugins expected after a registration in the run test.
    ASSERT_EQ(plugins.size(), 3u);
    EXPECT_NE(std::dynamic_pointer_cast<ReadoutDurationPlugin>(plugins[0]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<TimetickPlugin>(plugins[1]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<StackErrorsPlugin>(plugins[2]), nullptr);
    EXPECT_EQ(plugins[0]->pluginName(), "ReadoutDurationPlugin");
    EXPECT_EQ(plugins[1]->pluginName(), "TimetickPlugin");
    EXPECT_EQ(plugins[2]->pluginName(), "StackErrorsPlugin");
}

TEST_F(WorkerTest, OnlyTheSnoopQueueConstructorsKeepSnoopQueues)
{
    // The worker is a temporary that is gone at the end of the expression. The pointer it returned
    // is compared with the fixture's own queues, which are still alive.
    EXPECT_EQ(ReadoutWorker(controller.vexl, std::array<uint32_t, 15>{}, snoopQueues, nullptr, 0).snoopQueues(),
              &snoopQueues);
    EXPECT_EQ(ReadoutWorker(controller.vexl, std::vector<uint32_t>{1, 2}, snoopQueues, nullptr, 0).snoopQueues(),
              &snoopQueues);
    EXPECT_EQ(ReadoutWorker(controller.vexl, nullptr, 0).snoopQueues(), nullptr);
    EXPECT_EQ(ReadoutWorker(controller.vexl, std::vector<uint32_t>{1}, nullptr, 0).snoopQueues(), nullptr);
}

TEST(ReadoutErrorCategory, NamesItsCodesAndMapsEveryValueToTheGenericZeroCondition)
{
    // 9 and -1 match no enumerator and show that the fallback message carries the number itself.
    const std::pair<int, std::string> messages[] = {
        {0, "Ok"},
        {1, "Readout not idle"},
        {2, "Readout not running"},
        {3, "Readout not paused"},
        {9, "unrecognized ReadoutWorkerError (code=9)"},
        {-1, "unrecognized ReadoutWorkerError (code=-1)"},
    };
    for (const auto &[value, message]: messages)
    {
        const std::error_code ec = make_error_code(static_cast<ReadoutWorkerError>(value));
        EXPECT_STREQ(ec.category().name(), "readout_error");
        EXPECT_EQ(ec.message(), message);
        // Failures map to the generic condition 0 too, so success has to be read from the code's
        // own value, as the bool test of an error_code does, and not from its default condition.
        EXPECT_EQ(ec.default_error_condition(), std::error_condition(0, std::generic_category())) << value;
    }
    // Initialising the code straight from the enumerator compiles only while the enum is
    // registered with std::is_error_code_enum.
    const std::error_code notIdle = ReadoutWorkerError::ReadoutNotIdle;
    EXPECT_EQ(notIdle, ReadoutWorkerError::ReadoutNotIdle);
    // Error codes are equal only if their categories are the same object, so each
    // make_error_code() call must refer to one shared category instance.
    EXPECT_EQ(&notIdle.category(), &make_error_code(ReadoutWorkerError::ReadoutNotPaused).category());
    EXPECT_STREQ(readout_worker_state_to_string(static_cast<State>(7)), "unknown");
}

// Each request against each state: the result, and the desired state stored (or left alone).
TEST(ReadoutWorkerRequests, AreAcceptedOnlyInTheirStates)
{
    using E = ReadoutWorkerError;
    // The failure text prints the request as a number: 0 is Stop, 1 is Pause, 2 is Resume.
    enum class Request { Stop, Pause, Resume };
    struct Case
    {
        State state;
        Request request;
        E result;
    };
    // Five states times three requests give the fifteen rows. Stop is accepted in Starting,
    // Running and Paused, pause in Running alone and resume in Paused alone. A new state or
    // request needs its own rows.
    const Case cases[] = {
        {State::Idle, Request::Stop, E::ReadoutNotRunning},
        {State::Starting, Request::Stop, E::NoError},
        {State::Running, Request::Stop, E::NoError},
        {State::Paused, Request::Stop, E::NoError},
        {State::Stopping, Request::Stop, E::ReadoutNotRunning},
        {State::Idle, Request::Pause, E::ReadoutNotRunning},
        {State::Starting, Request::Pause, E::ReadoutNotRunning},
        {State::Running, Request::Pause, E::NoError},
        {State::Paused, Request::Pause, E::ReadoutNotRunning},
        {State::Stopping, Request::Pause, E::ReadoutNotRunning},
        {State::Idle, Request::Resume, E::ReadoutNotPaused},
        {State::Starting, Request::Resume, E::ReadoutNotPaused},
        {State::Running, Request::Resume, E::ReadoutNotPaused},
        {State::Paused, Request::Resume, E::NoError},
        {State::Stopping, Request::Resume, E::ReadoutNotPaused},
    };
    for (const auto &c: cases)
    {
        // A new fixture for each row, so no request accepted in one row is still pending in the
        // next.
        WorkerStateFixture f;
        // With nothing pending, setState() brings the desired state along. That is why a refused
        // request is expected to leave it equal to c.state further down.
        f.d.setState(c.state);
        std::error_code ec;
        State desired = c.state;
        switch (c.request)
        {
        // The comma operator makes the call and also notes the state that an accepted request
        // would store; for a refused one that note is ignored.
        case Request::Stop: ec = f.d.requestStop(), desired = State::Stopping; break;
        case Request::Pause: ec = f.d.requestPause(), desired = State::Paused; break;
        case Request::Resume: ec = f.d.requestResume(), desired = State::Running; break;
        }
        const std::string what = std::string(readout_worker_state_to_string(c.state)) + " request "
            + std::to_string(static_cast<int>(c.request));
        if (c.result == E::NoError)
        {
            // Equality covers the category as well as the value, so a zero code of the
            // readout_error category would fail here. Success must be a default-constructed
            // error_code.
            EXPECT_EQ(ec, std::error_code()) << what;
            EXPECT_EQ(ec.category(), std::system_category()) << what;
        }
        else
        {
            EXPECT_EQ(ec, make_error_code(c.result)) << what;
            EXPECT_STREQ(ec.category().name(), "readout_error") << what;
        }
        // A pause in Running leaves Paused as the desired state while the actual state still reads
        // Running. A pause in Starting is refused and leaves both at Starting.
        EXPECT_EQ(f.d.desiredState, c.result == E::NoError ? desired : c.state) << what;
        EXPECT_EQ(f.d.state.access().ref(), c.state) << what;
    }
}

TEST(ReadoutWorkerStates, AStopAcceptedWhileStartingSurvivesTheChangeToRunning)
{
    WorkerStateFixture f;
    f.d.setState(State::Starting);
    ASSERT_FALSE(f.d.requestStop());
    // Entering a state with nothing pending would set the desired state to it. Here the accepted
    // stop must win, or the run would go on as if it had not been asked to end.
    f.d.setState(State::Running);
    EXPECT_EQ(f.d.desiredState, State::Stopping);
    // setState() also updates the state in the counters, which show where the worker is and not
    // where it is heading.
    EXPECT_EQ(f.d.counters.copy().state, State::Running);

    // Entering Stopping carries the request out, entering Paused a pause.
    f.d.setState(State::Stopping);
    EXPECT_EQ(f.d.desiredState, State::Stopping);
    // Going through Idle and Running clears the finished stop, so the pause below starts with
    // nothing pending.
    f.d.setState(State::Idle);
    f.d.setState(State::Running);
    ASSERT_FALSE(f.d.requestPause());
    f.d.setState(State::Paused);
    EXPECT_EQ(f.d.desiredState, State::Paused);
}

// Requests in a row, none carried out by the thread meanwhile: each is judged on the state the
// worker heads for, so they are honoured in the order given.
TEST(ReadoutWorkerRequests, InARowAreHonouredInTheOrderGiven)
{
    using E = ReadoutWorkerError;
    enum Request { Stop, Pause, Resume };
    struct Case
    {
        State state;
        std::vector<std::pair<Request, E>> requests;
        // The desired state after the last request. The actual state is expected to stay at the
        // row's first field.
        State heading;
    };
    // In the third row the pause turns the heading from Running to Paused, so the first resume is
    // accepted and turns it back to Running, and the second resume is refused. A stop is final:
    // pause and resume after it are refused. A repeated stop is still accepted while the actual
    // state is Running, unlike one made in Stopping.
    const Case cases[] = {
        {State::Running, {{Pause, E::NoError}, {Resume, E::NoError}}, State::Running},
        {State::Running, {{Pause, E::NoError}, {Pause, E::ReadoutNotRunning}}, State::Paused},
        {State::Running, {{Pause, E::NoError}, {Resume, E::NoError}, {Resume, E::ReadoutNotPaused}}, State::Running},
        {State::Running, {{Pause, E::NoError}, {Resume, E::NoError}, {Pause, E::NoError}}, State::Paused},
        {State::Paused, {{Resume, E::NoError}, {Pause, E::NoError}}, State::Paused},
        {State::Paused, {{Resume, E::NoError}, {Resume, E::ReadoutNotPaused}}, State::Running},
        {State::Running, {{Stop, E::NoError}, {Pause, E::ReadoutNotRunning}, {Stop, E::NoError}}, State::Stopping},
        {State::Paused, {{Stop, E::NoError}, {Resume, E::ReadoutNotPaused}}, State::Stopping},
        {State::Running, {{Pause, E::NoError}, {Stop, E::NoError}, {Resume, E::ReadoutNotPaused}}, State::Stopping},
    };
    WorkerStateFixture f;
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const auto &c = cases[i];
        // Entering Idle ends whatever the case before left pending.
        f.d.setState(State::Idle);
        f.d.setState(c.state);
        for (size_t r = 0; r < c.requests.size(); ++r)
        {
            const auto [request, expected] = c.requests[r];
            const std::error_code ec = request == Stop ? f.d.requestStop()
                : request == Pause                    ? f.d.requestPause()
                                                      : f.d.requestResume();
            EXPECT_EQ(ec, expected == E::NoError ? std::error_code() : make_error_code(expected))
                << "case " << i << ", request " << r;
        }
        EXPECT_EQ(f.d.desiredState, c.heading) << "case " << i;
        EXPECT_EQ(f.d.state.access().ref(), c.state) << "case " << i;
    }
}

// The thread has read the pause and carries it out when the resume comes: entering Paused keeps the
// resume, which the next pass carries out. Likewise a pause made while that resume is carried out.
TEST(ReadoutWorkerStates, ARequestMadeWhileAnotherIsCarriedOutSurvivesTheChange)
{
    WorkerStateFixture f;
    f.d.setState(State::Running);
    ASSERT_FALSE(f.d.requestPause());
    // The desired state is now Running, the same as the actual one, so comparing the two does not
    // reveal that requests are pending. Entering Paused must still keep the resume, or the readout
    // would stay paused.
    ASSERT_FALSE(f.d.requestResume());
    f.d.setState(State::Paused);
    EXPECT_EQ(f.d.desiredState, State::Running);
    // The state is Paused, yet the worker already heads for Running, so one more resume is
    // refused.
    EXPECT_EQ(f.d.requestResume(), make_error_code(ReadoutWorkerError::ReadoutNotPaused));

    ASSERT_FALSE(f.d.requestPause());
    f.d.setState(State::Running);
    EXPECT_EQ(f.d.desiredState, State::Paused);
    // This change carries the last request out; the actual and the desired state agree again.
    f.d.setState(State::Paused);
    EXPECT_EQ(f.d.desiredState, State::Paused);
}

TEST_F(WorkerTest, ARunStartsPausesResumesAndStopsAndRefusesPluginsMeanwhile)
{
    ReadoutWorker worker(controller.vexl, snoopQueues, std::make_shared<listfile::BufferedWriteHandle>(), 0);
    // Zero seconds sets no time limit, so this run lasts until it is asked to stop.
    auto started = worker.start(std::chrono::seconds(0));
    // The future must not become ready before the run has left Starting, since the pause() below
    // would be refused there.
    EXPECT_EQ(await(started), std::error_code());

    auto second = worker.start(std::chrono::seconds(0));
    // A refused start has to answer at once, hence the wait of zero seconds.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(second.get(), make_error_code(ReadoutWorkerError::ReadoutNotIdle));
    EXPECT_FALSE(worker.registerReadoutLoopPlugin(std::make_shared<TimetickPlugin>()));
    // During a run the plugin list reads as empty. Once the worker is Idle again it holds the
    // three defaults, and the one registered then makes four.
    EXPECT_TRUE(worker.readoutLoopPlugins().empty());

    ASSERT_FALSE(worker.pause());
    // Requests return before the readout thread has acted on them, so each accepted one is
    // followed by a wait that shows it was carried out.
    ASSERT_TRUE(wait_state(worker, State::Paused));
    EXPECT_EQ(worker.pause(), make_error_code(ReadoutWorkerError::ReadoutNotRunning));
    ASSERT_FALSE(worker.resume());
    ASSERT_TRUE(wait_state(worker, State::Running));
    ASSERT_FALSE(worker.stop());
    // Plugins are refused during a run, so the registration below depends on having reached Idle.
    ASSERT_TRUE(wait_state(worker, State::Idle));

    EXPECT_EQ(worker.counters().state, State::Idle);
    EXPECT_TRUE(worker.registerReadoutLoopPlugin(std::make_shared<TimetickPlugin>()));
    EXPECT_EQ(worker.readoutLoopPlugins().size(), 4u);
}

// A plugin that holds the run in Starting until the test has made its stop request.
class HoldingPlugin: public ReadoutLoopPlugin
{
  public:
    // Tells the test that the run is in its start sequence, then blocks the thread that called it
    // until the gate opens. A promise can be set once, so an instance serves a single run; a
    // second start with it would throw.
    void readoutStart(Arguments &) override
    {
        entered.set_value();
        release.pass();
    }
    void readoutStop(Arguments &) override {}
    Result operator()(Arguments &) override { return Result::Continue; }
    std::string pluginName() const override { return "HoldingPlugin"; }

    std::promise<void> entered;
    Gate release;
};

TEST_F(WorkerTest, AStopMadeWhileStartingEndsTheRun)
{
    ReadoutWorker worker(controller.vexl, snoopQueues, nullptr, 0);
    auto plugin = std::make_shared<HoldingPlugin>();
    ASSERT_TRUE(worker.registerReadoutLoopPlugin(plugin));
    auto started = worker.start(std::chrono::seconds(0));
    auto entered = plugin->entered.get_future();
    // From here on the run is held inside readoutStart(), which makes Starting a state the test
    // can rely on.
    await(entered);

    // These are expectations and not assertions, because leaving the test before open() would keep
    // the run held.
    EXPECT_EQ(worker.state(), State::Starting);
    EXPECT_FALSE(worker.stop());
    plugin->release.open();
    // The start itself still reports success; the stop shows in the run going to Idle without a
    // further request.
    EXPECT_EQ(await(started), std::error_code());
    EXPECT_TRUE(wait_state(worker, State::Idle));
}

TEST_F(WorkerTest, DestroyingAWorkerDuringAnUnlimitedRunEndsTheRun)
{
    auto worker = std::make_unique<ReadoutWorker>(controller.vexl, snoopQueues, nullptr, 0);
    auto started = worker->start(std::chrono::seconds(0));
    ASSERT_EQ(await(started), std::error_code());
    // The destructor runs on another thread, so its end can be awaited through a future. The
    // lambda holds worker by reference, which is fine as the await comes before the variable goes
    // out of scope.
    auto destroyed = std::async(std::launch::async, [&] { worker.reset(); });
    await(destroyed);
}

// Whether events fired now reach the parser, once the readout has carried out whatever pause and
// resume were still under way.
bool events_arrive(test::EmuCrate &crate, readout_run::EventLog &live)
{
    // The size is taken before firing, as an event logged between the fire and a later reading
    // would be missed.
    const size_t before = live.size();
    // The fire is repeated until one stack is reported as fired, and only then does the wait for
    // the log to grow begin.
    return eventually([&] { return crate.model().fireStack(1, 1) == 1; })
        && eventually([&] { return live.size() > before; });
}

// Requests made from a second thread while the readout thread runs: the results do not depend on
// when the thread carries them out, and the readout ends up as the last accepted request says.
TEST(ReadoutWorkerLive, PauseAndResumeFromASecondThreadAreHonouredInTheOrderGiven)
{
    test::EmuCrate crate{test::CrateLink::Usb};
    readout_run::add_event_module(crate.model());
    // Declared before the readout, whose callbacks get its address, so it is destroyed after the
    // readout.
    readout_run::EventLog live;
    auto readout = make_vexl_readout(crate.vexl(), readout_run::crate_config(ConnectionType::USB),
                                     std::make_shared<listfile::BufferedWriteHandle>(),
                                     readout_run::EventLog::callbacks(), &live);
    ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
    ASSERT_TRUE(events_arrive(crate, live));

    enum Request { Pause, Resume };
    const std::error_code ok;
    const std::error_code notRunning = ReadoutWorkerError::ReadoutNotRunning;
    const std::error_code notPaused = ReadoutWorkerError::ReadoutNotPaused;
    // The rows build on each other: each starts in the state in which the one before ended, the
    // first in Running. Row 2, for instance, resumes first because row 1 leaves the readout
    // paused. Reordering them changes the expected results.
    const struct
    {
        std::vector<Request> requests;
        std::vector<std::error_code> results;
        State ends;
    } rows[] = {
        {{Pause, Resume}, {ok, ok}, State::Running},
        {{Pause, Pause}, {ok, notRunning}, State::Paused},
        {{Resume, Pause}, {ok, ok}, State::Paused},
        {{Resume, Resume}, {ok, notPaused}, State::Running},
        {{Pause, Resume, Resume}, {ok, ok, notPaused}, State::Running},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        const auto &row = rows[i];
        // The requests of a row are made back to back with no wait between, so the readout thread
        // may or may not have acted on one before the next arrives.
        auto made = std::async(std::launch::async, [&] {
            std::vector<std::error_code> results;
            for (Request r: row.requests)
                results.push_back(r == Pause ? readout.pause() : readout.resume());
            return results;
        });
        EXPECT_EQ(await(made), row.results) << "row " << i;
        // After a pause and a resume the state may read Running before either was carried out, so
        // arriving events are the proof here, not the state.
        if (row.ends == State::Running)
        {
            ASSERT_TRUE(events_arrive(crate, live)) << "row " << i;
        }
        else
        {
            ASSERT_TRUE(eventually([&] { return readout.workerState() == State::Paused; })) << "row " << i;
        }
    }
    ASSERT_FALSE(readout.stop());
    // stop() is a request as well, so the end of the readout is polled for.
    EXPECT_TRUE(eventually([&] { return readout.finished(); }));
}

} // namespace
