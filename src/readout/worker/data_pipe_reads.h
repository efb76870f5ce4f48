// What the readout worker's read steps and the stand-alone readout share about reading the data pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "tarvolk/vexl/error.h"

namespace tarvolk::vexl::detail
{

// The most one USB read asks for.
constexpr size_t UsbReadSize = 0x100000;
constexpr size_t WordBytes = sizeof(uint32_t);

// Codes with which read_packet rejects a datagram whose length does not match its payload header: such
// a datagram holds no whole packet, and its bytes are not handed out.
inline bool is_rejected_datagram(const std::error_code &ec)
{
    return ec == make_error_code(VEXLErrorCode::ShortRead)
        || ec == make_error_code(VEXLErrorCode::UDPDataWordCountExceedsPacketLength);
}

} // namespace tarvolk::vexl::detail
