// Crate initialisation: brings a connected controller and its crate from the configuration to a
// readout-ready state.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "tarvolk/vexl/command_execution.h"
#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl
{

struct ReadoutInitResults
{
    // Success, or the error that ended the sequence (a later step's result replaces an earlier
    // error that did not end it).
    std::error_code ec;
    // The exception the user callback threw, if any.
    std::exception_ptr eptr;
    // Results of the module init commands ("init_commands").
    std::vector<CommandExecResult> initResults;
    // Results of the trigger I/O init commands ("init_trigger_io").
    std::vector<CommandExecResult> triggerIOResults;
};

// Called between the stages with the stage's name: "init_registers", "init_trigger_io",
// "init_modules", "upload_readout_stacks", "setup_readout_triggers". A returned error is stored and
// logged; a thrown std::exception is kept in ReadoutInitResults::eptr. Neither ends the sequence.
using InitCallback = std::function<std::error_code(void *userContext, const std::string &stage, VEXL &vexl,
                                                   const CrateConfig &config, const CommandExecOptions &options)>;

// Runs on the calling thread: DAQ mode and stack triggers off, crate id, the configuration's
// controller registers, trigger I/O init commands, module init commands, readout stack upload
// (stacks 1, 2, ...), stack triggers and, on Ethernet, the jumbo frame setting. Nothing is undone
// after a failure.
TARVOLK_VEXL_EXPORT ReadoutInitResults init_readout(VEXL &vexl, const CrateConfig &config,
                                                    CommandExecOptions options = {}, InitCallback initCallback = {},
                                                    void *userContext = nullptr);

} // namespace tarvolk::vexl
