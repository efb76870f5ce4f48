// Fuzz target: the crate configuration and command builder YAML readers, and the YAML to JSON conversion.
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
        // What is written for a configuration read must read back to the same text: the YAML form is
        // stored in listfiles and replayed from there. (The first writing may normalise: a block read with
        // a single-read address modifier is written as a single read, for example.)
        const auto written = to_yaml(crate_config_from_yaml(text));
        fuzz::check(to_yaml(crate_config_from_yaml(written)) == written);
    });
    fuzz::tolerate_errors([&] { (void)stack_command_builder_from_yaml(text); });
    fuzz::tolerate_errors([&] { (void)util::yaml_to_json(text); });
    return 0;
}
