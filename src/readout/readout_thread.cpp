// The readout thread: one run of the worker, from Starting back to Idle, with the listfile writer,
// the plugins, the requests and the stop sequence. The data pipe is not read yet: a running pass
// passes on what the plugins wrote and waits for the next request.
#include "readout_worker_private.h"

#include <exception>

#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/listfile.h"

namespace tarvolk::vexl
{

namespace
{

using State = ReadoutWorker::State;

constexpr std::chrono::milliseconds RequestWait{100};

void call_plugins_start(ReadoutWorker::Private &d)
{
    listfile::ReadoutBufferWriteHandle handle(*d.getOutputBuffer());
    auto args = d.pluginArguments(handle);
    for (auto &plugin: d.plugins)
        plugin->readoutStart(args);
}

void call_plugins_stop(ReadoutWorker::Private &d)
{
    listfile::ReadoutBufferWriteHandle handle(*d.getOutputBuffer());
    auto args = d.pluginArguments(handle);
    for (auto &plugin: d.plugins)
        plugin->readoutStop(args);
}

// False when a plugin asks the run to stop; the plugins after it are not called in this pass.
bool call_plugins_pass(ReadoutWorker::Private &d)
{
    listfile::ReadoutBufferWriteHandle handle(*d.getOutputBuffer());
    auto args = d.pluginArguments(handle);
    for (auto &plugin: d.plugins)
    {
        if ((*plugin)(args) == ReadoutLoopPlugin::Result::Stop)
        {
            d.logger->info("VEXL readout requested to stop by plugin '{}'", plugin->pluginName());
            return false;
        }
    }
    return true;
}

// A Pause or Resume section, flushed at once.
void write_timestamp_section(ReadoutWorker::Private &d, uint8_t subtype)
{
    listfile::ReadoutBufferWriteHandle handle(*d.getOutputBuffer());
    listfile::listfile_write_timestamp_section(handle, d.crateId, subtype);
    d.flushOutputBuffer();
}

void store_exception(ReadoutWorker::Private &d)
{
    try
    {
        throw;
    }
    catch (const std::exception &e)
    {
        d.logger->error("Exception in VEXL readout loop: {}. Terminating readout.", e.what());
    }
    catch (...)
    {
        d.logger->error("Unknown exception in VEXL readout loop. Terminating readout.");
    }
    d.counters.access()->eptr = std::current_exception();
}

void copy_writer_counters(ReadoutWorker::Private &d)
{
    const auto writerCounters = d.listfileWriter.counters();
    d.counters.access()->listfileWriterCounters = writerCounters;
}

// One pass of the loop; false when the run is to stop.
bool loop_pass(ReadoutWorker::Private &d)
{
    if (!call_plugins_pass(d))
        return false;
    copy_writer_counters(d);

    const State current = d.state.access().ref();
    const State desired = d.desiredState;
    if (desired == State::Stopping)
    {
        d.logger->debug("VEXL readout requested to stop");
        return false;
    }
    if (current == State::Running && desired == State::Paused)
    {
        write_timestamp_section(d, system_event::subtype::Pause);
        d.setState(State::Paused);
        d.logger->debug("VEXL readout paused");
    }
    else if (current == State::Paused && desired == State::Running)
    {
        write_timestamp_section(d, system_event::subtype::Resume);
        d.setState(State::Running);
        d.logger->debug("VEXL readout resumed");
    }
    else
    {
        d.flushOutputBuffer();
        // Requests are stored under the state's lock, whose release wakes this wait.
        d.state.wait_for(RequestWait, [&d, desired](const State &) { return d.desiredState != desired; });
    }

    if (auto writerError = d.listfileWriter.counters().eptr)
        std::rethrow_exception(writerError);
    return true;
}

void stop_sequence(ReadoutWorker::Private &d, const std::error_code &runResult)
{
    d.logger->debug("VEXL readout stopping");
    d.setState(State::Stopping);
    try
    {
        call_plugins_stop(d);
    }
    catch (...)
    {
        store_exception(d);
    }
    d.flushOutputBuffer();
    d.releaseOutputBuffer();
    d.listfileWriter.stop();
    copy_writer_counters(d);
    {
        auto access = d.counters.access();
        access->tEnd = std::chrono::steady_clock::now();
        access->ec = runResult;
    }
    // A later run of this worker records nothing through the handle.
    d.listfileHandle.reset();
    d.setState(State::Idle);
    d.logger->info("VEXL readout stopped");
}

} // namespace

void ReadoutWorker::Private::readoutLoop(std::promise<std::error_code> startPromise)
{
    logger->debug("readout_worker thread starting");
    *counters.access() = Counters{};
    listfileWriter.start(listfileHandle.get());

    const std::error_code runResult;
    bool promiseSet = false;
    try
    {
        call_plugins_start(*this);
        counters.access()->tStart = std::chrono::steady_clock::now();
        setState(State::Running);
        startPromise.set_value(runResult);
        promiseSet = true;
        logger->info("Entering readout loop");
        while (loop_pass(*this))
        {
        }
    }
    catch (...)
    {
        store_exception(*this);
    }
    // The start future never stays unset: a run that failed before it began hands on its exception.
    if (!promiseSet)
        startPromise.set_exception(counters.access()->eptr);
    stop_sequence(*this, runResult);
}

} // namespace tarvolk::vexl
