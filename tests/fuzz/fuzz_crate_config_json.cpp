// Fuzz target: the crate configuration and command builder JSON readers, and the JSON to YAML conversion.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "tarvolk/vexl/crate_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace tarvolk::vexl;
    const std::string text(reinterpret_cast<const char *>(data), size);
    try
    {
        // The JSON form written for what was read must read back to the same text (the first writing
        // may normalise commands, as the YAML form does).
        const auto written = to_json(crate_config_from_json(text));
        if (to_json(crate_config_from_json(written)) != written)
            __builtin_trap();
    }
    catch (const std::exception &)
    {
        // Bad documents are reported by exceptions; anything else is a finding.
    }
    try
    {
        (void)stack_command_builder_from_json(text);
    }
    catch (const std::exception &)
    {
    }
    try
    {
        (void)util::json_to_yaml(text);
    }
    catch (const std::exception &)
    {
    }
    return 0;
}
