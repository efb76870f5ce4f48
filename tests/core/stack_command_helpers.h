// Shorthand for building stack commands in the stack command tests.
#pragma once

#include "tarvolk/vexl/stack_commands.h"

namespace vexl_test
{

inline tarvolk::vexl::StackCommand command(tarvolk::vexl::StackCommand::CommandType type, uint32_t address = 0,
                                           uint32_t value = 0)
{
    tarvolk::vexl::StackCommand cmd;
    cmd.type = type;
    cmd.address = address;
    cmd.value = value;
    return cmd;
}

} // namespace vexl_test
