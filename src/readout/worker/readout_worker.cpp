// The readout worker: its error category, construction, requests, state changes and plugin list.
#include "readout/worker/readout_worker_private.h"

#include <string>

#include <fmt/format.h>

#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl
{

namespace
{

class ReadoutErrorCategory: public WorkerErrorCategory
{
  public:
    const char *name() const noexcept override { return "readout_error"; }

    // A value outside the enumeration matches no case and falls through to the formatted text, so
    // the caller still sees the number.
    std::string message(int value) const override
    {
        switch (static_cast<ReadoutWorkerError>(value))
        {
        case ReadoutWorkerError::NoError: return "Ok";
        case ReadoutWorkerError::ReadoutNotIdle: return "Readout not idle";
        case ReadoutWorkerError::ReadoutNotRunning: return "Readout not running";
        case ReadoutWorkerError::ReadoutNotPaused: return "Readout not paused";
        }
        return fmt::format("unrecognized ReadoutWorkerError (code={})", value);
    }
};

const ReadoutErrorCategory &readout_error_category()
{
    // Error categories compare by address, so every code has to refer to this one instance; a
    // second one would make equal errors compare unequal.
    static const ReadoutErrorCategory instance;
    return instance;
}

// Copies all 15 entries, zeros included. A worker built from an array therefore never has an empty
// trigger list, and its start sequence runs setup_readout_triggers even when every trigger is 0.
std::vector<uint32_t> to_vector(const std::array<uint32_t, 15> &triggers)
{
    return {triggers.begin(), triggers.end()};
}

} // namespace

std::error_code make_error_code(ReadoutWorkerError error)
{
    return {static_cast<int>(error), readout_error_category()};
}

ReadoutWorker::Private::Private(ReadoutWorker *owner, VEXL vexl_, std::vector<uint32_t> stackTriggers_,
                                ReadoutBufferQueues_<ReadoutBuffer> *snoopQueues_,
                                const std::shared_ptr<listfile::WriteHandle> &listfileHandle_, uint8_t crateId_)
    : q(owner)
    , vexl(std::move(vexl_))
    , crateId(crateId_)
    , snoopQueues(snoopQueues_)
    , stackTriggers(std::move(stackTriggers_))
    , listfileHandle(listfileHandle_)
    , logger(get_logger("readout_worker"))
    , durationPlugin(std::make_shared<ReadoutDurationPlugin>())
{
    // The duration plugin is held twice: in the list with the other plugins, and through its own
    // pointer so that start() can set the run time without searching the list.
    plugins = {durationPlugin, std::make_shared<TimetickPlugin>(), std::make_shared<StackErrorsPlugin>()};
}

ReadoutWorker::State ReadoutWorker::Private::setState(State s)
{
    // The mirror first: whoever sees the new state, for example Idle at the end of a run, finds the
    // counters already saying so.
    counters.access()->state = s;
    // Held until the function returns, so the state and the desired state change together as far
    // as requests can see. The counters' lock has already been released by then; the two are not
    // nested.
    auto access = state.access();
    *access = s;
    // Reading desiredState and exchanging it are two steps. They fit together only because
    // requests and start() write it under the state lock held here.
    return desiredState.exchange(desired_state_after(desiredState, s));
}

// Judges and stores under one state lock, so no state change can slip in between. An accepted
// request only records where to go: the state itself is left for the readout thread to change. A
// refused one leaves the desired state untouched.
std::error_code ReadoutWorker::Private::request(State desired, bool (*accepts)(State current, State heading),
                                               ReadoutWorkerError refusal)
{
    auto access = state.access();
    if (!accepts(*access, desiredState))
        return make_error_code(refusal);
    desiredState = desired;
    return {};
}

// Judged on the state alone, so a stop also overrides a pending pause: with the state Running and
// Paused desired, the desired state becomes Stopping. Repeating the stop before the thread has
// reacted is accepted again.
std::error_code ReadoutWorker::Private::requestStop()
{
    return request(
        State::Stopping, [](State s, State) { return s != State::Idle && s != State::Stopping; },
        ReadoutWorkerError::ReadoutNotRunning);
}

// Judged on the heading, so a pause cannot replace a stop that is still pending, although the
// state may still read Running.
std::error_code ReadoutWorker::Private::requestPause()
{
    return request(
        State::Paused, [](State, State heading) { return accepts_pause(heading); },
        ReadoutWorkerError::ReadoutNotRunning);
}

// Also takes back a pause the thread has not carried out yet: with the state Running and the
// heading Paused, the heading returns to Running.
std::error_code ReadoutWorker::Private::requestResume()
{
    return request(
        State::Running, [](State, State heading) { return accepts_resume(heading); },
        ReadoutWorkerError::ReadoutNotPaused);
}

// The result keeps a pointer to outputHandle, so the handle must outlive the arguments.
ReadoutLoopPlugin::Arguments ReadoutWorker::Private::pluginArguments(listfile::ReadoutBufferWriteHandle &outputHandle)
{
    return {q, &outputHandle, crateId};
}

ReadoutWorker::ReadoutWorker(VEXL vexl, const std::array<uint32_t, 15> &stackTriggers,
                             ReadoutBufferQueues_<ReadoutBuffer> &snoopQueues,
                             const std::shared_ptr<listfile::WriteHandle> &listfileHandle, uint8_t crateId)
    : d(std::make_unique<Private>(this, std::move(vexl), to_vector(stackTriggers), &snoopQueues, listfileHandle,
                                  crateId))
{
}

ReadoutWorker::ReadoutWorker(VEXL vexl, const std::vector<uint32_t> &stackTriggers,
                             ReadoutBufferQueues_<ReadoutBuffer> &snoopQueues,
                             const std::shared_ptr<listfile::WriteHandle> &listfileHandle, uint8_t crateId)
    : d(std::make_unique<Private>(this, std::move(vexl), stackTriggers, &snoopQueues, listfileHandle, crateId))
{
}

// The empty trigger list makes the start sequence skip setup_readout_triggers altogether, unlike
// an array of zeros.
ReadoutWorker::ReadoutWorker(VEXL vexl, ReadoutBufferQueues_<ReadoutBuffer> &snoopQueues,
                             const std::shared_ptr<listfile::WriteHandle> &listfileHandle, uint8_t crateId)
    : d(std::make_unique<Private>(this, std::move(vexl), std::vector<uint32_t>{}, &snoopQueues, listfileHandle,
                                  crateId))
{
}

// Without snoop queues the output buffer is always the local one, and snoopQueues() returns null.
ReadoutWorker::ReadoutWorker(VEXL vexl, const std::shared_ptr<listfile::WriteHandle> &listfileHandle,
                             uint8_t crateId)
    : d(std::make_unique<Private>(this, std::move(vexl), std::vector<uint32_t>{}, nullptr, listfileHandle,
                                  crateId))
{
}

ReadoutWorker::ReadoutWorker(VEXL vexl, const std::vector<uint32_t> &stackTriggers,
                             const std::shared_ptr<listfile::WriteHandle> &listfileHandle, uint8_t crateId)
    : d(std::make_unique<Private>(this, std::move(vexl), stackTriggers, nullptr, listfileHandle, crateId))
{
}

// The thread runs on the object d owns, so it has to be joined before d goes. A refused stop
// request does no harm here: the run is then already stopping or Idle, and the join only waits for
// its end.
ReadoutWorker::~ReadoutWorker()
{
    if (d->readoutThread.joinable())
    {
        // Without the request an unlimited run would never end and the join would hang.
        d->requestStop();
        d->readoutThread.join();
    }
}

VEXL &ReadoutWorker::vexl()
{
    return d->vexl;
}

// Stored without a lock while the start sequence reads the list on the readout thread, so set it
// before start().
void ReadoutWorker::setMcstDaqStartCommands(const StackCommandBuilder &commands)
{
    d->mcstDaqStart = commands;
}

// Read by the stop sequence on the readout thread, again without a lock, so it must not change
// during a run.
void ReadoutWorker::setMcstDaqStopCommands(const StackCommandBuilder &commands)
{
    d->mcstDaqStop = commands;
}

ReadoutWorker::State ReadoutWorker::state()
{
    return d->state.access().ref();
}

WaitableProtected<ReadoutWorker::State> &ReadoutWorker::waitableState()
{
    return d->state;
}

// A snapshot taken under the counters' lock; it does not follow later changes.
ReadoutWorker::Counters ReadoutWorker::counters()
{
    return d->counters.copy();
}

ReadoutBufferQueues_<ReadoutBuffer> *ReadoutWorker::snoopQueues()
{
    return d->snoopQueues;
}

// The state lock stays held while the list grows. start() needs the same lock to leave Idle, so no
// run can begin halfway through the change.
bool ReadoutWorker::registerReadoutLoopPlugin(const std::shared_ptr<ReadoutLoopPlugin> &plugin)
{
    auto access = d->state.access();
    if (*access != State::Idle)
        return false;
    d->plugins.push_back(plugin);
    return true;
}

// An empty result means that a run is on: the constructor already puts three plugins into the
// list.
std::vector<std::shared_ptr<ReadoutLoopPlugin>> ReadoutWorker::readoutLoopPlugins()
{
    auto access = d->state.access();
    if (*access != State::Idle)
        return {};
    return d->plugins;
}

// The future reports how the start went, not the end of the run. A refusal makes it ready at once;
// otherwise the promise moves to the readout thread, which has to fulfil it.
std::future<std::error_code> ReadoutWorker::start(const std::chrono::seconds &timeToRun)
{
    std::promise<std::error_code> promise;
    auto future = promise.get_future();
    {
        // Checked and changed under one lock: of two concurrent starts only one gets the run.
        auto access = d->state.access();
        if (*access != State::Idle)
        {
            promise.set_value(make_error_code(ReadoutWorkerError::ReadoutNotIdle));
            return future;
        }
        *access = State::Starting;
        d->desiredState = State::Starting;
    }
    // Set after the state lock is released, so for a moment the counters may still show the
    // previous state.
    d->counters.access()->state = State::Starting;
    d->durationPlugin->setTimeToRun(timeToRun);
    // The thread of the last run has reached Idle and only finishes its last steps.
    if (d->readoutThread.joinable())
        d->readoutThread.join();
    // Assigning to a std::thread that is still joinable terminates the program, which is why the
    // old one is joined first. Duration and state are set by now, so the new thread finds them
    // ready.
    d->readoutThread = std::thread(&Private::readoutLoop, d.get(), std::move(promise));
    return future;
}

// Returns once the request is stored, with the run possibly still going on. To wait for the end,
// wait for Idle on waitableState(), as stop_worker does.
std::error_code ReadoutWorker::stop()
{
    return d->requestStop();
}

std::error_code ReadoutWorker::pause()
{
    return d->requestPause();
}

std::error_code ReadoutWorker::resume()
{
    return d->requestResume();
}

} // namespace tarvolk::vexl
