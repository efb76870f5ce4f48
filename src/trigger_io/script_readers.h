// The collecting steps of the trigger I/O script readers: the flat register writes and meta data of each form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/trigger_io_deserialize.h"

namespace tarvolk::vexl::trigger_io
{

struct CollectedScript
{
    std::vector<WriteCommand> writes;
    std::string meta;
};

CollectedScript collect_command_builder(const StackCommandBuilder &builder);
CollectedScript collect_vexlscript(const std::string &text);
CollectedScript collect_vme_script(const std::string &text);

// One number token of a VME script, cut to 16 bits. Throws std::invalid_argument or
// std::out_of_range for a bad binary literal.
uint16_t parse_vme_script_number(const std::string &token);

} // namespace tarvolk::vexl::trigger_io
