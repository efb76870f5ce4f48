// The library's built-in default trigger I/O setup, the one applications start from.
#pragma once

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/trigger_io.h"

namespace tarvolk::vexl::trigger_io
{

// The built-in setup, read from its stored VME script with parse_trigger_io_vmescript(). It has the
// unit settings, connections and current names of a default-constructed TriggerIO; like every setup
// read from a script it has no default LUT output names.
TARVOLK_VEXL_EXPORT TriggerIO load_default_trigger_io();

} // namespace tarvolk::vexl::trigger_io
