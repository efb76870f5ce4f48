// Fuzz target: frame header and system event header decoding over arbitrary words.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarvolk/vexl/frame_headers.h"

// Feeds each whole word of the input to the header decoders and discards their results, so only a
// crash or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace tarvolk::vexl;
    // Adding on the left avoids wrap-around for inputs under 4 bytes; 10 bytes give words at 0 and
    // 4.
    for (size_t i = 0; i + sizeof(uint32_t) <= size; i += sizeof(uint32_t))
    {
        uint32_t word;
        std::memcpy(&word, data + i, sizeof(word));
        (void)frame_info_from_header(word);
        (void)decode_frame_header(word);
        (void)is_super_command(word);
        (void)is_stack_command(word);
        stacks::Trigger trigger = {};
        trigger.value = static_cast<uint16_t>(word);
        (void)trigger_to_string(trigger);
        (void)get_trigger_irq_value(trigger);
    }
    return 0;
}
