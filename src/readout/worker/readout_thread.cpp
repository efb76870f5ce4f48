// The readout thread: one run of the worker, from Starting back to Idle: the transport, the listfile
// writer, the plugins, the start sequence, the read loop with its requests, and the stop sequence.
#include "readout/worker/readout_worker_private.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/eth_transport.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/listfile.h"

namespace tarvolk::vexl
{

namespace
{

using State = ReadoutWorker::State;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds PausedPoll{100};

// Where a failure on the controller's side came from, ahead of the error's message.
constexpr const char *LinkLostText = "the link to the controller was lost during the run";
constexpr const char *EndFailedText = "ending the run on the controller failed, it may still be in DAQ mode";
constexpr const char *ResumeFailedText = "resuming the run on the controller failed, it may have taken no data since";
constexpr const char *DaqModeLeftText = "the controller left DAQ mode during the run (it was reset, or another program "
                                        "ended its run): the recording lacks the data from then on";
// Firmware before this revision does not keep the DAQ mode register reliably: the end of a run does not
// judge it by that register (as the Ethernet connect does not).
constexpr uint32_t DaqModeRegisterTrustedFrom = eth::InUseCheckMinFirmware;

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

// Logs the exception being handled and keeps it in the counters.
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

// The text of the exception being handled.
std::string current_exception_text()
{
    try
    {
        throw;
    }
    catch (const std::exception &e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

// Keeps the run's first failure on the controller's side for the run's owner: what follows it (the
// end sequence of a run whose link was lost) adds nothing.
void record_controller_failure(ReadoutWorker::Private &d, std::exception_ptr failure)
{
    auto access = d.counters.access();
    if (!access->controllerFailure)
        access->controllerFailure = std::move(failure);
}

void record_controller_failure(ReadoutWorker::Private &d, const std::error_code &ec, const char *where)
{
    record_controller_failure(d, std::make_exception_ptr(std::system_error(ec, where)));
}

bool has_controller_failure(ReadoutWorker::Private &d)
{
    return static_cast<bool>(d.counters.access()->controllerFailure);
}

// Switches DAQ mode on; whether that succeeded decides whether the end of the run asks the controller
// if it is still in DAQ mode.
std::error_code switch_data_taking_on(ReadoutWorker::Private &d)
{
    const auto ec = d.startReadout();
    d.daqModeOn = !ec;
    return ec;
}

void copy_writer_counters(ReadoutWorker::Private &d)
{
    const auto writerCounters = d.listfileWriter.counters();
    d.counters.access()->listfileWriterCounters = writerCounters;
}

// Finds the transport's data pipe reader. On Ethernet the controller is also told to send its data
// to this host; that error, or the lack of a reader, is returned.
std::error_code prepare_transport(ReadoutWorker::Private &d)
{
    d.ethInterface = nullptr;
    d.usbInterface = nullptr;
    if (d.vexl.connectionType() == ConnectionType::ETH)
    {
        d.ethInterface = dynamic_cast<eth::VEXL_ETH_Interface *>(d.vexl.getImpl());
        if (!d.ethInterface)
            return make_error_code(VEXLErrorCode::IsDisconnected);
        d.ethInterface->resetPipeAndChannelStats();
        return redirect_eth_data_stream(d.vexl);
    }
    d.usbInterface = dynamic_cast<usb::VEXL_USB_Interface *>(d.vexl.getImpl());
    return d.usbInterface ? std::error_code{} : make_error_code(VEXLErrorCode::IsDisconnected);
}

// Carries out a pause or resume request; false when the run is to stop.
bool handle_request(ReadoutWorker::Private &d, State current, State desired, std::error_code &runResult)
{
    if (desired == State::Stopping)
    {
        d.logger->debug("VEXL readout requested to stop");
        return false;
    }
    if (current == State::Running && desired == State::Running)
    {
        size_t bytesTransferred = 0;
        runResult = d.readoutStep(bytesTransferred);
        if (runResult == ErrorType::ConnectionError)
        {
            d.logger->error("Lost connection to VEXL, leaving readout loop. Error={}", runResult.message());
            record_controller_failure(d, runResult, LinkLostText);
            d.vexl.disconnect();
            return false;
        }
    }
    else if (current == State::Running && desired == State::Paused)
    {
        d.daqModeOn = false;
        d.terminateReadout();
        write_timestamp_section(d, system_event::subtype::Pause);
        d.setState(State::Paused);
        d.logger->debug("VEXL readout paused");
    }
    else if (current == State::Paused && desired == State::Running)
    {
        // The run goes on regardless; its owner learns at its end that it may lack data from here on.
        if (const auto ec = switch_data_taking_on(d))
            record_controller_failure(d, ec, ResumeFailedText);
        write_timestamp_section(d, system_event::subtype::Resume);
        d.setState(State::Running);
        d.logger->debug("VEXL readout resumed");
    }
    else if (current == State::Paused)
    {
        d.logger->debug("VEXL readout paused");
        // Requests are stored under the state's lock, whose release wakes this wait.
        d.state.wait_for(PausedPoll, [&d, desired](const State &) { return d.desiredState != desired; });
    }
    return true;
}

// One pass of the loop; false when the run is to stop.
bool loop_pass(ReadoutWorker::Private &d, std::error_code &runResult)
{
    if (runResult == ErrorType::ConnectionError)
        return false;
    if (!call_plugins_pass(d))
        return false;
    copy_writer_counters(d);

    const State current = d.state.access().ref();
    if (!handle_request(d, current, d.desiredState, runResult))
        return false;

    if (auto writerError = d.listfileWriter.counters().eptr)
        std::rethrow_exception(writerError);
    return true;
}

// After the writer has ended: a failure of its last writes, which no loop pass saw, becomes the
// run's error (the writer has logged it), and so does a failure of the owner's end of the recording,
// unless the run has an error already (a failed write makes the listfile's close fail as well).
void end_recording(ReadoutWorker::Private &d, bool stopRequested)
{
    if (auto writerError = d.listfileWriter.counters().eptr)
    {
        auto access = d.counters.access();
        if (!access->eptr)
            access->eptr = writerError;
    }
    if (!d.endOfRun)
        return;
    try
    {
        d.endOfRun(stopRequested);
    }
    catch (...)
    {
        bool first = false;
        {
            auto access = d.counters.access();
            first = !access->eptr;
            if (first)
                access->eptr = std::current_exception();
        }
        if (first)
            d.logger->error("Error ending the listfile: {}", current_exception_text());
        else
            d.logger->debug("Error ending the listfile after the run's error: {}", current_exception_text());
    }
}

// The run's final Ethernet statistics, and one warning with the data pipe's loss if it lost packets.
void report_packet_loss(ReadoutWorker::Private &d)
{
    if (!d.ethInterface)
        return;
    const auto stats = d.ethInterface->getPipeStats();
    d.counters.access()->ethStats = stats;
    if (const uint64_t lost = stats[static_cast<size_t>(Pipe::Data)].lostPackets)
        d.logger->warn("VEXL readout lost {} packets on the data pipe during this run", lost);
}

void stop_sequence(ReadoutWorker::Private &d, const std::error_code &runResult)
{
    d.logger->debug("VEXL readout stopping");
    // Requests are refused from here on: a stop request still pending is the one stop() was granted.
    const bool stopRequested = d.setState(State::Stopping) == State::Stopping;
    try
    {
        // A run whose DAQ mode this worker switched on (not paused, not failed to start or resume)
        // and that failed on the controller's side in no other way: one found out of DAQ mode at
        // its end lost it during the run. A failure kept already is reason enough (and the read
        // would only make the end of a controller that stopped answering longer).
        const bool checkDaqMode = d.daqModeOn && !has_controller_failure(d)
            && d.vexl.firmwareRevision() >= DaqModeRegisterTrustedFrom;
        d.daqModeOn = false;
        bool daqModeLeft = false;
        const auto t0 = Clock::now();
        const auto endResult = d.endReadout(checkDaqMode, daqModeLeft);
        const auto t1 = Clock::now();
        if (daqModeLeft)
        {
            d.logger->error("{}", DaqModeLeftText);
            record_controller_failure(d, std::make_exception_ptr(std::runtime_error(DaqModeLeftText)));
        }
        // A failed end may leave DAQ mode on, whatever ended the run: after a stop request too.
        if (endResult)
            record_controller_failure(d, endResult, EndFailedText);
        {
            auto access = d.counters.access();
            access->tTerminateStart = t0;
            access->tTerminateEnd = t1;
        }
        d.logger->debug("terminateReadout() took {}ms to complete",
                        std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count());
        call_plugins_stop(d);
        // A writer that has ended takes no more; the parser still gets its buffer.
        d.flushOutputBuffer();
        report_packet_loss(d);
    }
    catch (...)
    {
        store_exception(d);
    }
    d.releaseOutputBuffer();
    d.listfileWriter.stop();
    copy_writer_counters(d);
    end_recording(d, stopRequested);
    {
        auto access = d.counters.access();
        access->tEnd = Clock::now();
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
    daqModeOn = false;
    if (auto ec = prepare_transport(*this))
    {
        startPromise.set_value(ec);
        setState(State::Idle);
        return;
    }
    vexl.resetStackErrorCounters();
    listfileWriter.start(listfileHandle.get());

    std::error_code runResult;
    bool promiseSet = false;
    try
    {
        call_plugins_start(*this);
        counters.access()->tStart = Clock::now();
        setState(State::Running);
        runResult = switch_data_taking_on(*this);
        logger->debug("startReadout() returned: {}", runResult.message());
        startPromise.set_value(runResult);
        promiseSet = true;
        if (!runResult)
        {
            logger->info("Entering readout loop");
            while (loop_pass(*this, runResult))
            {
            }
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
