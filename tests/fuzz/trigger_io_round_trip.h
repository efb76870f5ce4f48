// Shared check of the trigger I/O fuzz targets: a setup read from any input is written and read back unchanged.
#pragma once

#include <exception>

#include "fuzz_support.h"
#include "tarvolk/vexl/trigger_io_readers.h"
#include "tarvolk/vexl/trigger_io_scripts.h"

namespace fuzz
{

// Reads the input with read; bad input may fail with a std::exception. A setup that was read is written
// as a VME script, and that script must read back without error to a setup that is written the same.
// The first writing may normalise names: the YAML emitter writes bytes that are not UTF-8 as U+FFFD
// in quoted names, while the connection comments carry the names as they are.
template <typename Read>
void check_trigger_io_round_trip(Read &&read)
{
    using namespace tarvolk::vexl::trigger_io;
    TriggerIO io;
    try
    {
        io = read();
    }
    catch (const std::exception &)
    {
        return;
    }
    const auto written = generate_trigger_io_vmescript(parse_trigger_io_vmescript(generate_trigger_io_vmescript(io)));
    check(generate_trigger_io_vmescript(parse_trigger_io_vmescript(written)) == written);
}

} // namespace fuzz
