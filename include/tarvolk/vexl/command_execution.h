// Running stack commands from the host: each VME command becomes one direct controller access.
#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/stack_commands.h"

namespace tarvolk::vexl
{

struct CommandExecOptions
{
    // Software delay commands are skipped instead of slept.
    bool ignoreDelays = false;
    // run_commands goes on after a command that failed with a VME error (init_readout also goes on
    // after failed module init commands).
    bool continueOnVMEError = false;
};

// The outcome of one command.
struct CommandExecResult
{
    // A full copy of the command that was run.
    StackCommand cmd;
    // The controller access's result; success when the command succeeded or was not executed.
    std::error_code ec;
    // One word for a single read, the transferred words for a block read, empty otherwise.
    std::vector<uint32_t> response;
};

// Runs one command on the calling thread: reads, block reads and writes as single controller
// accesses, software delays as a sleep; commands that only make sense inside an uploaded stack
// (markers, accumulator commands, waits, custom words) are skipped with success. Never throws by
// itself; exceptions of the controller handle pass through.
TARVOLK_VEXL_EXPORT CommandExecResult run_command(VEXL &vexl, const StackCommand &cmd,
                                                  const CommandExecOptions &options);

// Runs the commands in order, one result per command run. Stops after the first failed command,
// unless it failed with a VME error and options.continueOnVMEError is set; the failed command's
// result is then the last one.
TARVOLK_VEXL_EXPORT std::vector<CommandExecResult> run_commands(VEXL &vexl, const std::vector<StackCommand> &commands,
                                                                const CommandExecOptions &options);

} // namespace tarvolk::vexl
