// Host-side execution of stack commands against a connected controller.
#include "tarvolk/vexl/command_execution.h"

#include <chrono>
#include <thread>

#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl
{

namespace
{

using CommandType = StackCommand::CommandType;

using BlockRead = std::error_code (VEXL::*)(uint32_t, uint8_t, uint16_t, std::vector<uint32_t> &, bool);
using EsstBlockRead = std::error_code (VEXL::*)(uint32_t, const Blk2eSSTRate &, uint16_t,
                                                std::vector<uint32_t> &, bool);

// Commands that only mean something inside an uploaded stack: run_command returns at once for them,
// without a log line.
bool is_stack_only(CommandType type)
{
    switch (type)
    {
    case CommandType::Invalid:
    case CommandType::VMEReadToAccu:
    case CommandType::WriteSpecial:
    case CommandType::WriteMarker:
    case CommandType::Wait:
    case CommandType::MaskShiftAccu:
    case CommandType::SignalAccu:
    case CommandType::CompareLoopAccu:
    case CommandType::SetAccu:
    case CommandType::Custom:
    case CommandType::StackStart:
    case CommandType::StackEnd:
        return true;
    // Types not listed above count as host commands. One that execute has no case for either still
    // ends there as a success, without an access to the controller.
    default:
        return false;
    }
}

// A block read for BLT, MBLT and 2eSST modifiers, else a single read (never swapped) whose D16
// value keeps only its low half.
std::error_code run_read(VEXL &vexl, const StackCommand &cmd, std::vector<uint32_t> &response)
{
    // The two flags are independent: the type alone decides both, and together they select one of
    // four block read variants. VMEReadMemSwapped, for example, gives swapped = true and fifo =
    // false. Single reads use neither flag.
    const bool swapped = cmd.type == CommandType::VMEReadSwapped || cmd.type == CommandType::VMEReadMemSwapped;
    const bool fifo = cmd.type == CommandType::VMERead || cmd.type == CommandType::VMEReadSwapped;

    if (vme_amods::is_esst64_mode(cmd.amod))
    {
        // vmeBlockRead and vmeBlockReadSwapped are overloaded, so the cast to EsstBlockRead picks
        // the signature that takes a rate in place of the address modifier. Without it the
        // conditional expression could not resolve the overload.
        const auto read = swapped ? EsstBlockRead(&VEXL::vmeBlockReadSwapped) : EsstBlockRead(&VEXL::vmeBlockRead);
        return (vexl.*read)(cmd.address, cmd.rate, cmd.transfers, response, fifo);
    }
    if (vme_amods::is_blt_mode(cmd.amod) || vme_amods::is_mblt_mode(cmd.amod))
    {
        const auto read = swapped ? BlockRead(&VEXL::vmeBlockReadSwapped) : BlockRead(&VEXL::vmeBlockRead);
        return (vexl.*read)(cmd.address, cmd.amod, cmd.transfers, response, fifo);
    }

    // The word is appended even when the read fails, so a response of one word does not prove
    // success; callers have to look at the error code. For D16, 0x1234ABCD is stored as 0xABCD.
    uint32_t value = 0;
    const auto ec = vexl.vmeRead(cmd.address, value, cmd.amod, cmd.dataWidth);
    if (cmd.dataWidth == VMEDataWidth::D16)
        value &= 0xFFFFu;
    response.push_back(value);
    return ec;
}

std::error_code execute(VEXL &vexl, const StackCommand &cmd, const CommandExecOptions &options,
                        std::vector<uint32_t> &response)
{
    switch (cmd.type)
    {
    case CommandType::VMERead:
    case CommandType::VMEReadSwapped:
    case CommandType::VMEReadMem:
    case CommandType::VMEReadMemSwapped:
        return run_read(vexl, cmd, response);
    case CommandType::VMEWrite:
        return vexl.vmeWrite(cmd.address, cmd.value, cmd.amod, cmd.dataWidth);
    case CommandType::SoftwareDelay:
        // The delay blocks the calling thread for cmd.value milliseconds. With ignoreDelays set,
        // the command succeeds at once.
        if (!options.ignoreDelays)
            std::this_thread::sleep_for(std::chrono::milliseconds(cmd.value));
        return {};
    default:
        return {};
    }
}

} // namespace

CommandExecResult run_command(VEXL &vexl, const StackCommand &cmd, const CommandExecOptions &options)
{
    // A stack-only command returns this initial result: no error and an empty response, which
    // looks the same as a write that succeeded.
    CommandExecResult result{cmd, {}, {}};
    if (is_stack_only(cmd.type))
        return result;

    result.ec = execute(vexl, cmd, options, result.response);
    TARVOLK_VEXL_LOG_TRACE(default_logger(), "run_command: cmd={}, ec={}", to_string(cmd), result.ec.message());
    return result;
}

// Results are in command order and may be fewer than the commands: a command that ends the run
// contributes the last entry, and later commands have none.
std::vector<CommandExecResult> run_commands(VEXL &vexl, const std::vector<StackCommand> &commands,
                                            const CommandExecOptions &options)
{
    std::vector<CommandExecResult> results;
    results.reserve(commands.size());

    for (const auto &cmd: commands)
    {
        results.push_back(run_command(vexl, cmd, options));
        const auto &ec = results.back().ec;
        // If the third of five commands fails with a VME error, three results come back, or all
        // five with continueOnVMEError set. Errors of other kinds end the run whatever the option
        // says.
        if (ec && !(ec == ErrorType::VMEError && options.continueOnVMEError))
            break;
    }
    return results;
}

} // namespace tarvolk::vexl
