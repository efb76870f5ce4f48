// count_stack_hits: counts the stack frames whose headers start in one Ethernet data packet.
#pragma once

#include <array>
#include <cstddef>

#include "tarvolk/vexl/eth_stats.h"
#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl
{

// Walks the packet's frames from its next-header pointer and counts each stack result frame (0xF3)
// and continuation (0xF9) under its stack id. A frame that runs on into the next packet is counted
// here, where its header is. False when the walk meets a header of any other frame type; true
// otherwise, also when the packet holds no frame header at all.
TARVOLK_VEXL_EXPORT bool count_stack_hits(const eth::PacketReadResult &packet, std::array<size_t, 16> &stackHits);

} // namespace tarvolk::vexl
