// A Ctrl-C flag for console programs.
#pragma once

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::util
{

// Installs the handler of the interrupt signal (Ctrl-C): it prints a note to standard output and sets
// a process-wide flag, and the program keeps running. Throws std::runtime_error on failure.
TARVOLK_VEXL_EXPORT void setup_signal_handlers();

// True once Ctrl-C was pressed after setup_signal_handlers(); it stays true.
TARVOLK_VEXL_EXPORT bool signal_received();

} // namespace tarvolk::vexl::util
