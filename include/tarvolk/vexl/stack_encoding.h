// Word encoding of stack commands, its decoder, encoded sizes and the super commands of a stack upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/super_commands.h"

namespace tarvolk::vexl
{

// The stack words of the commands, in order, without stack start and end words. Throws
// std::runtime_error for Invalid and SoftwareDelay commands, which cannot run on the controller.
TARVOLK_VEXL_EXPORT std::vector<uint32_t> make_stack_buffer(const std::vector<StackCommand> &stack);
TARVOLK_VEXL_EXPORT std::vector<uint32_t> make_stack_buffer(const StackCommandBuilder &builder);
TARVOLK_VEXL_EXPORT std::vector<uint32_t> make_stack_buffer(const StackCommand &cmd);

// Decodes stack words; words that are not stack commands become one-word Custom commands, stack start
// and end words are dropped.
TARVOLK_VEXL_EXPORT std::vector<StackCommand> stack_commands_from_buffer(const std::vector<uint32_t> &buffer);
// The decoded commands in one group named "".
TARVOLK_VEXL_EXPORT StackCommandBuilder stack_builder_from_buffer(const std::vector<uint32_t> &buffer);

// Words a command of the type takes in a stack; 0 for types that are never encoded.
TARVOLK_VEXL_EXPORT size_t get_encoded_size(const StackCommand::CommandType &type);
// Words the command takes in a stack; a Custom command takes one word per custom value.
TARVOLK_VEXL_EXPORT size_t get_encoded_size(const StackCommand &cmd);
// Words of the whole stack including its start and end words.
TARVOLK_VEXL_EXPORT size_t get_encoded_stack_size(const std::vector<StackCommand> &stack);

// The WriteLocal commands that store a stack in the controller's stack memory at the given byte
// offset: a stack start word naming the output pipe, the stack words and a stack end word. Register
// addresses are computed in 16 bits; the caller keeps the stack inside the stack memory.
TARVOLK_VEXL_EXPORT std::vector<SuperCommand> make_stack_upload_commands(
    uint8_t stackOutputPipe, uint16_t stackMemoryOffset, const std::vector<uint32_t> &stackBuffer);
TARVOLK_VEXL_EXPORT std::vector<SuperCommand> make_stack_upload_commands(
    uint8_t stackOutputPipe, uint16_t stackMemoryOffset, const std::vector<StackCommand> &stack);
TARVOLK_VEXL_EXPORT std::vector<SuperCommand> make_stack_upload_commands(
    uint8_t stackOutputPipe, uint16_t stackMemoryOffset, const StackCommandBuilder &stack);
TARVOLK_VEXL_EXPORT std::vector<SuperCommand> make_stack_upload_commands(
    Pipe stackOutputPipe, uint16_t stackMemoryOffset, const std::vector<uint32_t> &stackBuffer);
TARVOLK_VEXL_EXPORT std::vector<SuperCommand> make_stack_upload_commands(
    Pipe stackOutputPipe, uint16_t stackMemoryOffset, const std::vector<StackCommand> &stack);
TARVOLK_VEXL_EXPORT std::vector<SuperCommand> make_stack_upload_commands(
    Pipe stackOutputPipe, uint16_t stackMemoryOffset, const StackCommandBuilder &stack);

} // namespace tarvolk::vexl
