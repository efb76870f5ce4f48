// The crate initialisation sequence and its steps: DAQ mode and triggers, registers, command lists,
// readout stack upload and stack triggers.
#include "tarvolk/vexl/readout_init.h"

#include <algorithm>
#include <utility>
#include <cstdlib>

#include "controller/registers.h"
#include "readout/worker/readout_init_internal.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/stack_encoding.h"
#include "tarvolk/vexl/super_commands.h"

namespace tarvolk::vexl
{

namespace
{

// Counts stack 0 too, so disabling clears one register more than the 15 readout triggers that can
// be set.
constexpr unsigned TriggerRegisterCount = 16;
// The bounds are byte addresses; the division turns their distance into 32-bit words, the unit in
// which upload_readout_stacks counts its offset.
constexpr size_t StackMemoryWords = (registers::StackMemoryEnd - registers::StackMemoryBegin) / sizeof(uint32_t);
// Words a stack occupies beyond its commands: its start and end words and one free word.
constexpr size_t StackFrameWords = 3;
constexpr uint8_t DataPipeOutput = 1;
constexpr uint8_t NoPipeOutput = 2;

// Stack 0 has the base address and each further stack lies one stride higher, so stack 3 is at the
// base plus three strides. The number is not range-checked here; callers keep it within the
// existing stacks.
uint16_t trigger_register(unsigned stack)
{
    return static_cast<uint16_t>(registers::Stack0Trigger + registers::StackRegisterStride * stack);
}

uint16_t offset_register(unsigned stack)
{
    return static_cast<uint16_t>(registers::Stack0Offset + registers::StackRegisterStride * stack);
}

// Returns end() when no command failed. The iterator points into the caller's vector, so it must
// be used while that vector lives and is unchanged.
std::vector<CommandExecResult>::const_iterator find_failed(const std::vector<CommandExecResult> &results)
{
    return std::find_if(results.begin(), results.end(), [](const auto &result) { return bool(result.ec); });
}

// The sequence's state: what init_readout was given, its logger and the results so far. Each step
// returns false when the sequence ends there.
class InitSequence
{
  public:
    // The arguments are kept as references, not copies, so they have to outlive run().
    // init_readout satisfies this by running a temporary sequence while its own parameters are
    // still alive.
    InitSequence(VEXL &vexl, const CrateConfig &config, const CommandExecOptions &options,
                 const InitCallback &callback, void *userContext)
        : vexl_(vexl)
        , config_(config)
        , options_(options)
        , callback_(callback)
        , userContext_(userContext)
        , logger_(get_logger("init_readout"))
    {
    }

    ReadoutInitResults run()
    {
        // Each step is followed by the stage call of its name, unless the step ended the sequence.
        using Step = bool (InitSequence::*)();
        // The table order is the execution order. Triggers come last, so that no stack is armed
        // before the modules are initialised and the stacks uploaded. The names are what the user
        // callback receives, so renaming one changes what callbacks see.
        static const std::pair<Step, const char *> Steps[] = {
            {&InitSequence::writeInitRegisters, "init_registers"},
            {&InitSequence::runTriggerIOInit, "init_trigger_io"},
            {&InitSequence::runModuleInit, "init_modules"},
            {&InitSequence::uploadStacks, "upload_readout_stacks"},
            {&InitSequence::setupTriggers, "setup_readout_triggers"},
        };

        // These two steps have no stage call, so the callback first runs after the init registers
        // were written. results_ is a member and would be copied without the move; since the move
        // empties it, a sequence can run only once.
        if (!disableDaqMode() || !setCrateId())
            return std::move(results_);
        for (const auto &[step, stageName]: Steps)
        {
            if (!(this->*step)())
                return std::move(results_);
            stage(stageName);
        }
        // Comes after the last stage call, so the callback never sees the changed frame setting
        // from this run. Connections other than ETH skip it.
        if (vexl_.connectionType() == ConnectionType::ETH)
            applyJumboFrames();
        return std::move(results_);
    }

  private:
    bool disableDaqMode()
    {
        logger_->info("begin disable_daq_mode_and_triggers");
        // The assignment inside the condition is intended: it stores the code for the caller and
        // tests it at once. Triggers have to be off before the later steps change registers and
        // stack memory.
        if ((results_.ec = disable_daq_mode_and_triggers(vexl_)))
            logger_->error("init_readout(): Error disabling stack triggers and DAQ mode: {}", results_.ec.message());
        return !results_.ec;
    }

    bool setCrateId()
    {
        logger_->info("begin set_crate_id");
        if ((results_.ec = vexl_.writeRegister(registers::CrateId, config_.crateId)))
            logger_->error("init_readout(crateId={}): Error setting crate: {}", config_.crateId, results_.ec.message());
        return !results_.ec;
    }

    // Failed writes are logged and passed over.
    bool writeInitRegisters()
    {
        logger_->info("begin init_registers");
        for (const auto &[address, value]: config_.initRegisters)
        {
            if (auto ec = vexl_.writeRegister(address, value))
            {
                results_.ec = ec;
                logger_->error("init_readout(crateId={}): Error writing register 0x{:04x}=0x{:08x}: {}",
                               config_.crateId, address, value, ec.message());
            }
        }
        return true;
    }

    bool runTriggerIOInit()
    {
        // A failed command ends the sequence here even if continueOnVMEError let run_commands go
        // on past it. The results of the commands that ran are kept, and the first failure is the
        // one reported.
        results_.triggerIOResults = run_commands(vexl_, config_.initTriggerIO.getCommands(), options_);
        const auto failed = first_failed_result(results_.triggerIOResults);
        if (!failed.ec)
            return true;
        results_.ec = failed.ec;
        logger_->error("init_readout(): Error running VEXL Trigger/IO init commands: cmd='{}', error={}",
                       to_string(failed.cmd), failed.ec.message());
        return false;
    }

    bool runModuleInit()
    {
        results_.initResults = run_commands(vexl_, config_.initCommands.getCommands(), options_);
        const auto ec = first_error_code(results_.initResults);
        if (!ec)
            return true;
        results_.ec = ec;
        logger_->error("init_readout(): Error running DAQ init commands: {}", ec.message());
        // Unlike the trigger I/O step, this one can be passed with a failed command: with
        // continueOnVMEError the stage call and the stack upload follow, without it the sequence
        // ends here.
        return options_.continueOnVMEError;
    }

    bool uploadStacks()
    {
        if ((results_.ec = upload_readout_stacks(vexl_, config_.stacks)))
            logger_->error("init_readout(): Error uploading readout stacks: {}", results_.ec.message());
        return !results_.ec;
    }

    bool setupTriggers()
    {
        // Entry i belongs to controller stack i + 1, as stack 0 is not a readout stack. Entries
        // the configuration lacks stay zero, and those past the fifteenth are dropped: three
        // configured triggers leave entries 3 to 14 at zero.
        std::array<uint32_t, 15> triggers{};
        const size_t count = std::min(triggers.size(), config_.triggers.size());
        std::copy_n(config_.triggers.begin(), count, triggers.begin());
        warnIdleStacks(triggers);
        if ((results_.ec = setup_readout_triggers(vexl_, triggers)))
            logger_->error("init_readout(): Error setting up stack triggers: {}", results_.ec.message());
        return !results_.ec;
    }

    // A readout stack without a trigger never runs; a trigger of a stack without readout commands
    // brings stack buffers that no readout stack accounts for. The sequence goes on.
    void warnIdleStacks(const std::array<uint32_t, 15> &triggers)
    {
        for (size_t i = 0; i < triggers.size(); ++i)
        {
            // With two stacks and the triggers {0, 5, 7}, index 0 is reported as a stack without
            // trigger and index 2 as a trigger without stack. The flag also guards the access to
            // config_.stacks[i], which must not happen past its end.
            const bool stack = i < config_.stacks.size();
            if (stack && !triggers[i])
                logger_->warn("init_readout(): readout stack {} ('{}') has no trigger: it never runs", i,
                              config_.stacks[i].getName());
            else if (triggers[i] && (!stack || config_.stacks[i].commandCount() == 0))
                logger_->warn("init_readout(): stack trigger {} (0x{:x}) arms readout stack {}, which {}", i,
                              triggers[i], i, stack ? "has no readout commands" : "the configuration does not have");
        }
    }

    // Also called when the configuration has jumbo frames off, so that they are then switched off
    // explicitly instead of keeping the controller's previous setting.
    void applyJumboFrames()
    {
        const bool enable = config_.ethJumboEnable;
        if ((results_.ec = vexl_.enableJumboFrames(enable)))
            logger_->error("init_readout(): Error {} jumbo frames: {}", enable ? "enabling" : "disabling",
                           results_.ec.message());
    }

    // Errors and exceptions of the callback are recorded; the sequence goes on in either case.
    void stage(const std::string &name)
    {
        // The callback is optional; without one, the steps run the same way and no stage is
        // announced.
        if (!callback_)
            return;
        logger_->debug("init_readout(crateId={}): invoking user callback with stage='{}'", config_.crateId, name);
        try
        {
            if (auto ec = callback_(userContext_, name, vexl_, config_, options_))
            {
                results_.ec = ec;
                logger_->error("init_readout(crateId={}): Error returned from the user callback function in stage "
                               "'{}': {}",
                               config_.crateId, name, ec.message());
            }
        }
        catch (const std::exception &e)
        {
            logger_->error("init_readout(crateId={}): Exception from the user callback function in stage '{}': {}",
                           config_.crateId, name, e.what());
            // Only the first exception is kept: if two stages throw, both are logged but the
            // caller gets the earlier one.
            if (!results_.eptr)
                results_.eptr = std::current_exception();
        }
    }

    VEXL &vexl_;
    const CrateConfig &config_;
    const CommandExecOptions &options_;
    const InitCallback &callback_;
    void *const userContext_;
    std::shared_ptr<spdlog::logger> logger_;
    ReadoutInitResults results_;
};

} // namespace

SuperCommandBuilder referenced_builder()
{
    SuperCommandBuilder builder;
    // The modulo gives values from 0 to 0xFFFE. The reference word goes in before the register
    // writes, so it is the first command of each transaction built on this.
    builder.addReferenceWord(static_cast<uint16_t>(std::rand() % 0xFFFF));
    return builder;
}

std::error_code disable_daq_mode_and_triggers(VEXL &vexl)
{
    // DAQ mode and all trigger registers, stack 0 included, are cleared in a single super
    // transaction, with DAQ mode written first.
    auto builder = referenced_builder();
    builder.addWriteLocal(registers::DaqMode, 0);
    for (unsigned stack = 0; stack < TriggerRegisterCount; ++stack)
        builder.addWriteLocal(trigger_register(stack), 0);

    std::vector<uint32_t> response;
    const auto ec = vexl.superTransaction(builder, response);
    // Logged before the error is returned, so the trace also shows what came back from a failed
    // transaction.
    log_buffer(get_logger("dialog_util"), spdlog::level::trace, response,
               "response from disable_daq_mode_and_triggers()");
    return ec;
}

std::error_code setup_readout_triggers(VEXL &vexl, const std::array<uint32_t, 15> &triggers)
{
    auto builder = referenced_builder();
    // Bounds the loop by both the controller and the array. With a stack count of 8, stacks 1 to 7
    // get triggers[0] to triggers[6] and the rest is ignored. Zero entries are written too, which
    // leaves those stacks disarmed.
    const auto stackCount = std::min<size_t>(vexl.getStackCount(), triggers.size() + 1);
    for (size_t stack = 1; stack < stackCount; ++stack)
        builder.addWriteLocal(trigger_register(stack), triggers[stack - 1]);

    std::vector<uint32_t> response;
    return vexl.superTransaction(builder, response);
}

// Places the stacks one after another in stack memory, the first as controller stack 1. An error
// returns at once and undoes nothing: stacks handled before it stay uploaded, with their offset
// registers set.
std::error_code upload_readout_stacks(VEXL &vexl, const std::vector<StackCommandBuilder> &readoutStacks)
{
    size_t offset = ReadoutStackFirstWord;
    unsigned stack = 1;

    for (const auto &builder: readoutStacks)
    {
        // Stack 0 takes up one of the counted stacks, so a count of 8 admits seven readout stacks;
        // the eighth is refused before anything of it is sent.
        if (stack >= vexl.getStackCount())
            return VEXLErrorCode::StackCountExceeded;

        const auto words = make_stack_buffer(builder);
        if (offset + words.size() >= StackMemoryWords)
            return VEXLErrorCode::StackMemoryExceeded;

        // The controller is given bytes while the layout counts words, so word 10 becomes byte 40.
        // The upload and the offset register must get the same value, or the stack would be
        // started from the wrong place.
        const auto byteOffset = static_cast<uint16_t>(offset * sizeof(uint32_t));
        const uint8_t pipe = builder.suppressPipeOutput() ? NoPipeOutput : DataPipeOutput;
        if (auto ec = vexl.uploadStack(pipe, byteOffset, words))
            return ec;
        // Written after the upload, so that the register does not point to a stack whose upload
        // failed.
        if (auto ec = vexl.writeRegister(offset_register(stack), byteOffset))
            return ec;

        ++stack;
        // A stack of 10 words moves the next one 13 words further.
        offset += words.size() + StackFrameWords;
    }
    return {};
}

std::error_code first_error_code(const std::vector<CommandExecResult> &results)
{
    // Without a failure the result is a default error code, which tests as false. The callers rely
    // on this instead of checking for an empty list.
    const auto it = find_failed(results);
    return it == results.end() ? std::error_code{} : it->ec;
}

// Returns a copy, default-constructed if nothing failed; its cmd means something only when ec is
// set.
CommandExecResult first_failed_result(const std::vector<CommandExecResult> &results)
{
    const auto it = find_failed(results);
    return it == results.end() ? CommandExecResult{} : *it;
}

ReadoutInitResults init_readout(VEXL &vexl, const CrateConfig &config, CommandExecOptions options,
                                InitCallback initCallback, void *userContext)
{
    // options and initCallback are by-value parameters, so the references the sequence holds to
    // them stay valid until run() returns.
    return InitSequence(vexl, config, options, initCallback, userContext).run();
}

} // namespace tarvolk::vexl
