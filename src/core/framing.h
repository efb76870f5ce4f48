// Internal single-step functions of the buffer framing helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvolk::vexl
{

// Size in bytes of the frame that starts at data, taking the first word as a frame header whatever
// its type; 0 when fewer than 4 bytes are given. The size may exceed the given byte count.
size_t skip_one_frame_usb(const uint8_t *data, size_t size);

// Size in bytes of the system event frame or Ethernet packet (two payload header words and their
// data words) that starts at data; 0 when the bytes given are too few for its header.
size_t skip_one_frame_eth(const uint8_t *data, size_t size);

} // namespace tarvolk::vexl
