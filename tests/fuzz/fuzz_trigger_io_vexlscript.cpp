// Fuzz target: the trigger I/O stack command text ("vexlscript") reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "trigger_io_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    fuzz::check_trigger_io_round_trip([&] { return tarvolk::vexl::trigger_io::parse_trigger_io_vexlscript(text); });
    return 0;
}
