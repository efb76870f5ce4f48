// The text of the built-in default trigger I/O setup, a VME script.
#pragma once

#include <string_view>

namespace tarvolk::vexl::trigger_io
{

// The VME script of a default-constructed setup, without a line feed after its last line.
std::string_view default_setup_script();

} // namespace tarvolk::vexl::trigger_io
