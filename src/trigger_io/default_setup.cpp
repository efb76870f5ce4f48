// The built-in default trigger I/O setup, read from its stored VME script.
#include "tarvolk/vexl/trigger_io_default_setup.h"

#include <string>

#include "tarvolk/vexl/trigger_io_readers.h"
#include "trigger_io/default_setup_script.h"

namespace tarvolk::vexl::trigger_io
{

TriggerIO load_default_trigger_io()
{
    return parse_trigger_io_vmescript(std::string(default_setup_script()));
}

} // namespace tarvolk::vexl::trigger_io
