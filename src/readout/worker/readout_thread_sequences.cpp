// The start and stop sequences of data taking: triggers, the MCST DAQ command lists and the DAQ mode
// register, run while a drain task goes on reading the data pipe.
#include "readout/worker/readout_worker_private.h"

#include <algorithm>
#include <future>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "readout/worker/readout_init_internal.h"
#include "tarvolk/vexl/controller_state.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/super_commands.h"

namespace tarvolk::vexl
{

namespace
{

using Clock = std::chrono::steady_clock;

constexpr uint16_t DaqModeRegister = 0x1300;
constexpr uint32_t DaqModeOn = 0xF;
// A controller that goes on sending after DAQ mode went off would keep the drain, and so the stop,
// waiting for ever. Longer than one idle USB read step.
constexpr auto DrainTimeLimit = std::chrono::seconds(10);

// What a drain task does: read on while its sequence runs, then end in one of three ways.
enum class DrainMode
{
    Reading,
    EndAfterStep,         // after the read step under way
    EndWhenEmpty,         // at the first read step that reads nothing
    EndAfterQueuedData,   // after the step under way, once what the data socket holds has been read
};

// Reads the data pipe on a task of its own while the readout thread runs controller commands. Only
// the task touches the output buffer and the read-step state until it has ended.
class DrainTask
{
  public:
    explicit DrainTask(ReadoutWorker::Private &d)
        : d_(d)
        , task_(std::async(std::launch::async, &DrainTask::run, this))
    {
    }

    // An abandoned drain (the sequence threw) ends after its current read step.
    ~DrainTask()
    {
        if (task_.valid())
        {
            mode_ = DrainMode::EndAfterStep;
            task_.wait();
        }
    }

    DrainTask(const DrainTask &) = delete;
    DrainTask &operator=(const DrainTask &) = delete;

    // Ends the drain in the way `end` says; rethrows what ended the task.
    void finish(DrainMode end)
    {
        mode_ = end;
        task_.get();
    }

  private:
    void run()
    {
        std::optional<Clock::time_point> emptyingSince;
        for (;;)
        {
            const DrainMode mode = mode_;
            if (mode == DrainMode::EndAfterStep)
                return;
            if (mode == DrainMode::EndAfterQueuedData)
            {
                d_.readQueuedData();
                return;
            }
            size_t bytes = 0;
            d_.readoutStep(bytes);
            if (mode != DrainMode::EndWhenEmpty)
                continue;
            if (bytes == 0)
                return;
            if (!emptyingSince)
                emptyingSince = Clock::now();
            else if (Clock::now() - *emptyingSince >= DrainTimeLimit)
            {
                d_.logger->warn("Data still arriving {}s after DAQ mode was disabled, ending the drain",
                                std::chrono::duration_cast<std::chrono::seconds>(DrainTimeLimit).count());
                return;
            }
        }
    }

    ReadoutWorker::Private &d_;
    std::atomic<DrainMode> mode_{DrainMode::Reading};
    std::future<void> task_;
};

// The texts of one of the two MCST command lists.
struct McstTexts
{
    const char *running;         // with the command count
    const char *connectionError; // with the error's message
    const char *commandError;    // with the command and the error's message
    const char *done;
};

constexpr McstTexts McstStartTexts{
    "Running MCST DAQ start commands ({} commands to run)", "ConnectionError while running MCST DAQ start commands: {}",
    "Error running MCST DAQ start command '{}': {}", "Done with MCST DAQ start commands"};
constexpr McstTexts McstStopTexts{
    "Running MCST DAQ stop commands ({} command to run)", "ConnectionError from running MCST DAQ stop commands: {}",
    "Error running MCST DAQ stop command '{}': {}", "Done with MCST DAQ stop commands"};

// Runs the list, going on after VME errors. Returns only a connection error: after other errors
// data taking goes on, and they are logged.
std::error_code run_mcst_commands(ReadoutWorker::Private &d, const StackCommandBuilder &commands,
                                  const McstTexts &texts)
{
    if (commands.commandCount() == 0)
        return {};
    d.logger->info(fmt::runtime(texts.running), commands.commandCount());
    CommandExecOptions options;
    options.continueOnVMEError = true;
    const auto results = run_commands(d.vexl, commands.getCommands(), options);
    for (const auto &result: results)
    {
        if (!result.ec)
            d.logger->info("  {}: {}", to_string(result.cmd), result.ec.message());
    }

    const auto ec = first_error_code(results);
    if (ec == ErrorType::ConnectionError)
    {
        d.logger->error(fmt::runtime(texts.connectionError), ec.message());
        return ec;
    }
    if (ec)
    {
        for (const auto &result: results)
        {
            if (result.ec)
                d.logger->warn(fmt::runtime(texts.commandError), to_string(result.cmd), result.ec.message());
        }
    }
    else
        d.logger->info(texts.done);
    return {};
}

std::error_code start_data_taking(ReadoutWorker::Private &d)
{
    if (!d.stackTriggers.empty())
    {
        std::array<uint32_t, 15> triggers{};
        std::copy_n(d.stackTriggers.begin(), std::min(triggers.size(), d.stackTriggers.size()), triggers.begin());
        if (auto ec = setup_readout_triggers(d.vexl, triggers))
        {
            d.logger->error("Error from setup_readout_triggers(): {}", ec.message());
            return ec;
        }
        d.logger->info("setup_readout_triggers() done");
    }
    if (auto ec = run_mcst_commands(d, d.mcstDaqStart, McstStartTexts))
        return ec;
    const auto ec = d.vexl.writeRegister(DaqModeRegister, DaqModeOn);
    if (ec)
        d.logger->error("Error enabling VEXL DAQ mode: {}", ec.message());
    else
        d.logger->info("enable_daq_mode done");
    return ec;
}

// Writes 0 to the DAQ mode register. With daqModeLeft the same transaction reads the register just
// before, so that finding out costs a controller that no longer answers no time of its own; it tells
// whether the register read 0 (off, compared as the connect's in-use check does). A failed transaction
// tells nothing, and neither does a retried one: the controller may have run an attempt whose answer
// was lost, and the next attempt's read then finds that attempt's write.
std::error_code switch_daq_mode_off(ReadoutWorker::Private &d, bool *daqModeLeft)
{
    if (!daqModeLeft)
        return d.vexl.writeRegister(DaqModeRegister, 0);
    auto commands = referenced_builder();
    commands.addReadLocal(DaqModeRegister).addWriteLocal(DaqModeRegister, 0);
    // The frame header and the reference's echo, then two words per command: the read's value is the
    // fourth word.
    constexpr size_t ResponseWords = 6;
    constexpr size_t ReadValueWord = 3;
    std::vector<uint32_t> response;
    const auto retriesBefore = d.vexl.getCmdPipeCounters().superTransactionRetries;
    if (auto ec = d.vexl.superTransaction(commands, response))
        return ec;
    if (response.size() != ResponseWords)
        return make_error_code(VEXLErrorCode::UnexpectedResponseSize);
    const bool firstAttempt = d.vexl.getCmdPipeCounters().superTransactionRetries == retriesBefore;
    *daqModeLeft = firstAttempt && response[ReadValueWord] == 0;
    return {};
}

std::error_code stop_data_taking(ReadoutWorker::Private &d, bool *daqModeLeft)
{
    if (auto ec = run_mcst_commands(d, d.mcstDaqStop, McstStopTexts))
        return ec;
    d.logger->info("Disabling DAQ mode");
    const auto ec = switch_daq_mode_off(d, daqModeLeft);
    if (ec == ErrorType::ConnectionError)
        d.logger->error("ConnectionError while disabling DAQ mode: {}", ec.message());
    else if (ec)
        d.logger->error("Error disabling DAQ mode: {}", ec.message());
    else
        d.logger->info("Done disabling DAQ mode");
    return ec;
}

// Logs an exception of a sequence on its way out.
void log_sequence_exception(ReadoutWorker::Private &d, const char *sequence, const char *unknownText)
{
    try
    {
        throw;
    }
    catch (const std::exception &e)
    {
        d.logger->error("Caught exception in {}(): {}", sequence, e.what());
    }
    catch (...)
    {
        d.logger->error(unknownText);
    }
}

// Runs one of the sequences while a drain task reads the data pipe; the drain ends as the
// sequence's result asks.
template <typename Sequence>
std::error_code run_draining(ReadoutWorker::Private &d, Sequence &&sequence, const char *name,
                             const char *unknownText, DrainMode onSuccess, DrainMode onFailure)
{
    DrainTask drain(d);
    std::error_code result;
    try
    {
        result = sequence();
    }
    catch (...)
    {
        log_sequence_exception(d, name, unknownText);
        throw;
    }
    drain.finish(result ? onFailure : onSuccess);
    return result;
}

} // namespace

std::error_code ReadoutWorker::Private::startReadout()
{
    return run_draining(
        *this, [this] { return start_data_taking(*this); }, "startReadout",
        "Caught unknown exception in startReadout()", DrainMode::EndAfterStep, DrainMode::EndAfterStep);
}

std::error_code ReadoutWorker::Private::terminateReadout()
{
    bool unused = false;
    return endReadout(false, unused);
}

// After a clean stop the drain reads until the controller's buffers are empty. After a failed one
// the controller may still be sending: the drain reads what has reached the host, without waiting
// for more, so that the recording keeps it.
std::error_code ReadoutWorker::Private::endReadout(bool checkDaqMode, bool &daqModeLeft)
{
    daqModeLeft = false;
    return run_draining(
        *this, [&] { return stop_data_taking(*this, checkDaqMode ? &daqModeLeft : nullptr); }, "terminateReadout",
        "Caught unhandled exception in terminateReadout()", DrainMode::EndWhenEmpty, DrainMode::EndAfterQueuedData);
}

} // namespace tarvolk::vexl
