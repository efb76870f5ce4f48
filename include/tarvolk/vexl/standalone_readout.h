// readout(): reads the controller's data pipe straight into a caller's buffer, without a readout
// worker; fixup_usb_buffer(): the same frame alignment for USB data read by other means.
#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/readout_buffer.h"
#include "tarvolk/vexl/span.h"

namespace tarvolk::vexl
{

// Fills dest from its start for at most timeout, holding the controller's data lock for the whole
// call, and returns the last read's error with the number of leading bytes of dest that the caller
// may use: whole frames over USB, whole packets over Ethernet.
//
// USB: reads are made in 1 MiB pieces while at least 1 MiB of dest is left; time-outs of single
// reads go on until the time is up, other errors end the call. The bytes of an incomplete frame at
// the end (or 1-3 bytes that are no whole word) are kept in tmpBuffer and placed before the next
// call's data. Carried bytes that do not fit into dest stay in tmpBuffer untouched; the call then
// reads nothing and returns std::errc::no_buffer_space and 0.
// Ethernet: one packet per read while more than 8999 bytes of dest are left; every error ends the
// call. A datagram that the transport rejected as too short or as shorter than its header says is
// not part of the returned bytes. tmpBuffer is not used.
// Any other transport: std::errc::argument_out_of_domain and 0, nothing changed.
TARVOLK_VEXL_EXPORT std::pair<std::error_code, size_t> readout(VEXL &vexl, ReadoutBuffer &tmpBuffer,
                                                               util::span<uint8_t> dest,
                                                               std::chrono::milliseconds timeout);

// Returns the leading part of input that ends on a USB frame boundary; the rest replaces the content
// of tmpBuffer. Headers are words of type 0xF3, 0xF9 or 0xFA; any other word at a frame boundary is
// passed over as one word and stays in the returned part.
TARVOLK_VEXL_EXPORT util::span<uint8_t> fixup_usb_buffer(util::span<uint8_t> input, ReadoutBuffer &tmpBuffer);

} // namespace tarvolk::vexl
