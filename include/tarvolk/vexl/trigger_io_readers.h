// Trigger I/O setups read back from a command builder (or its YAML text), stack command text and a VME script.
#pragma once

#include <string>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/trigger_io.h"

namespace tarvolk::vexl::trigger_io
{

// Each reader collects the register writes (register numbers cut to 16 bits) and the meta data YAML
// of its form, then rebuilds the setup with deserialize_trigger_io(). The readers skip what they do
// not understand wherever the form allows it; a meta data text that deserialize_trigger_io() rejects
// fails every reader.

// The VME writes of all groups in order, and the meta data stored under CommandBuilderMetaKey in the
// builder's YAML meta (none when absent: the setup then has the names a rebuild gives without meta
// data). Every other command is ignored.
TARVOLK_VEXL_EXPORT TriggerIO parse_trigger_io_command_builder(const StackCommandBuilder &builder);
// A builder in YAML text. The builder's YAML form does not carry its meta keys back, so the setup
// has no meta data. Throws what stack_command_builder_from_yaml() throws.
TARVOLK_VEXL_EXPORT TriggerIO parse_trigger_io_command_builder(const std::string &yamlText);

// Stack command text: every line that is neither empty nor a '#' comment is a stack command, and its
// VME writes are taken; from the line VexlScriptMetaMarker on, the '#' lines are the meta data. Throws
// what stack_command_from_string() throws for a line it cannot read.
TARVOLK_VEXL_EXPORT TriggerIO parse_trigger_io_vexlscript(const std::string &text);

// VME script: each line's first two tokens are a register and a value (C-style numbers, or binary
// "0b" literals of at most 16 digits with ' separators), cut to 16 bits; lines with fewer tokens and
// '#' lines are skipped; the meta data is the text between "meta_block_begin vexl_trigger_io" and
// "meta_block_end". Throws std::runtime_error "Error parsing address on line N: ..." or "Error
// parsing value on line N: ..." for a bad binary literal.
TARVOLK_VEXL_EXPORT TriggerIO parse_trigger_io_vmescript(const std::string &text);

} // namespace tarvolk::vexl::trigger_io
