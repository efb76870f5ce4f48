// Stepping over whole frames (USB) or packets (Ethernet) in readout buffers, and guessing a buffer's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl
{

// Append the incomplete tail of a buffer, the bytes after its last complete frame (USB) or its last
// complete packet or system event frame (ETH), to tmpBuffer and return their count (0 when the buffer
// holds complete units only). The buffer itself is not changed.
TARVOLK_VEXL_EXPORT size_t fixup_buffer_vexl_usb(const uint8_t *buf, size_t bufUsed, std::vector<uint8_t> &tmpBuffer);
TARVOLK_VEXL_EXPORT size_t fixup_buffer_vexl_eth(const uint8_t *buf, size_t bufUsed, std::vector<uint8_t> &tmpBuffer);

// The layout of a buffer judged by its first words (after any leading system event frames), or
// nothing when it cannot be decided. The byte overload uses bytes / 4 whole words.
TARVOLK_VEXL_EXPORT std::optional<ConnectionType> detect_buffer_type(const uint8_t *buf, size_t bytes);
TARVOLK_VEXL_EXPORT std::optional<ConnectionType> detect_buffer_type(const uint32_t *buf, size_t words);

// Number of bytes at the start of the buffer that form complete frames (USB) or complete packets and
// system event frames (ETH).
TARVOLK_VEXL_EXPORT size_t calculate_complete_frames_bytes(ConnectionType bufferType, const uint8_t *buf,
                                                           size_t bufUsed);
TARVOLK_VEXL_EXPORT size_t calculate_complete_frames_bytes(ConnectionType bufferType,
                                                           std::basic_string_view<const uint32_t> buffer);

} // namespace tarvolk::vexl
