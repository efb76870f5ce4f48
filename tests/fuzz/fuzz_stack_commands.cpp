// Fuzz target: the stack command text parser and the stack and super command buffer decoders.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tarvolk/vexl/stack_encoding.h"
#include "tarvolk/vexl/super_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace tarvolk::vexl;

    const std::string line(reinterpret_cast<const char *>(data), size);
    try
    {
        const auto cmd = stack_command_from_string(line);
        (void)stack_command_from_string(to_string(cmd));
        (void)make_stack_buffer(cmd);
    }
    catch (const std::exception &)
    {
        // Bad lines are reported by exceptions; anything else is a finding.
    }

    std::vector<uint32_t> words(size / sizeof(uint32_t));
    if (!words.empty())
        std::memcpy(words.data(), data, words.size() * sizeof(uint32_t));
    (void)make_stack_buffer(stack_commands_from_buffer(words));
    (void)make_command_buffer(super_builder_from_buffer(words));
    return 0;
}
