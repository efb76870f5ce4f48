// Fuzz target: the crate configuration and command builder YAML readers, and the YAML to JSON conversion.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "tarvolk/vexl/crate_config.h"

namespace
{

// What is written for a configuration read must read back to the same text: the YAML form is stored in
// listfiles and replayed from there. (The first writing may normalise: a block read with a single-read
// address modifier is written as a single read, for example.)
void check_round_trip(const tarvolk::vexl::CrateConfig &config)
{
    using namespace tarvolk::vexl;
    const auto text = to_yaml(config);
    if (to_yaml(crate_config_from_yaml(text)) != text)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace tarvolk::vexl;
    const std::string text(reinterpret_cast<const char *>(data), size);
    try
    {
        check_round_trip(crate_config_from_yaml(text));
    }
    catch (const std::exception &)
    {
        // Bad documents are reported by exceptions; anything else is a finding.
    }
    try
    {
        (void)stack_command_builder_from_yaml(text);
    }
    catch (const std::exception &)
    {
    }
    try
    {
        (void)util::yaml_to_json(text);
    }
    catch (const std::exception &)
    {
    }
    return 0;
}
