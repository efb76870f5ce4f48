// Steps of the crate initialisation that the readout also uses on their own.
#pragma once

#include <array>
#include <cstdint>
#include <system_error>
#include <vector>

#include "tarvolk/vexl/command_execution.h"
#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/super_commands.h"

namespace tarvolk::vexl
{

// First word of stack memory that readout stacks use; the words below belong to the immediate stack.
constexpr uint16_t ReadoutStackFirstWord = 0x101;

// A super command builder that begins with a reference word of a pseudo-random value.
SuperCommandBuilder referenced_builder();

// One super transaction: DAQ mode 0, then trigger 0 for stacks 0 to 15.
std::error_code disable_daq_mode_and_triggers(VEXL &vexl);

// One super transaction writing triggers[n - 1] to the trigger register of stack n, for the stacks
// 1 .. VEXL::getStackCount() - 1.
std::error_code setup_readout_triggers(VEXL &vexl, const std::array<uint32_t, 15> &triggers);

// Uploads the stacks as stacks 1, 2, ... from word ReadoutStackFirstWord on, leaving one free word
// after each, and writes each stack's offset register. StackCountExceeded when there are more stacks
// than the controller has, StackMemoryExceeded when a stack does not fit; stacks uploaded before a
// failure stay.
std::error_code upload_readout_stacks(VEXL &vexl, const std::vector<StackCommandBuilder> &readoutStacks);

// The first set error code, else success.
std::error_code first_error_code(const std::vector<CommandExecResult> &results);
// A copy of the first failed result, else a default one.
CommandExecResult first_failed_result(const std::vector<CommandExecResult> &results);

} // namespace tarvolk::vexl
