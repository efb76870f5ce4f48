// Counting of stack error notification frames.
#include "tarvolk/vexl/controller_state.h"

#include "tarvolk/vexl/frame_headers.h"

namespace tarvolk::vexl
{

// Sorts a frame into one of two tallies: a two-word stack error frame counts per stack, keyed by
// its second word's low 16 bits and the header flags; other frames count by header, and empty ones
// are ignored.
void update_stack_error_counters(StackErrorCounters &counters, const uint32_t *frame, size_t words)
{
    if (words == 0)
        return;

    const uint32_t header = frame[0];
    const auto info = frame_info_from_header(header);

    if (words == 2 && info.type == static_cast<uint8_t>(FrameType::StackErrorFrame))
    {
        const ErrorInfo key{static_cast<uint16_t>(frame[1] & 0xFFFFu), info.flags};
        ++counters.stackErrors[info.stack][key];
    }
    else
    {
        ++counters.nonErrorFrames;
        ++counters.nonErrorHeaderCounts[header];
    }
}

} // namespace tarvolk::vexl
