// Fuzz target: the crate configuration and command builder JSON readers, and the JSON to YAML conversion.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "tarvolk/vexl/crate_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace tarvolk::vexl;
    const std::string text(reinterpret_cast<const char *>(data), size);
    fuzz::tolerate_errors([&] {
        // The JSON form written for what was read must read back to the same text (the first writing may
        // normalise commands, as the YAML form does).
        const auto written = to_json(crate_config_from_json(text));
        fuzz::check(to_json(crate_config_from_json(written)) == written);
    });
    fuzz::tolerate_errors([&] { (void)stack_command_builder_from_json(text); });
    fuzz::tolerate_errors([&] { (void)util::json_to_yaml(text); });
    return 0;
}
