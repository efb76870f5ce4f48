// Module flash programming: the flash interface of a VME module driven through the controller.
#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::flp
{

// The two bytes the flash interface requires after the boot instruction code, lower byte first.
constexpr uint16_t BootConfirmationCode = 0xC35A;

// Every function takes the module's base address. VME errors of the controller are returned as they
// come; the flash-level failures are std::errc values of the generic category: timed_out (no answer
// within 2.5 s, or a FIFO that did not run empty within 2.5 s), protocol_error (an answer that fails
// the checks, or a FIFO still not empty after 1024 reads) and invalid_argument (boot area above 3).
// Nothing is retried.

TARVOLK_VEXL_EXPORT std::error_code enable_flash_interface(VEXL &vexl, uint32_t moduleBase);
TARVOLK_VEXL_EXPORT std::error_code disable_flash_interface(VEXL &vexl, uint32_t moduleBase);
// Reads and discards answer bytes until the output FIFO is empty.
TARVOLK_VEXL_EXPORT std::error_code clear_output_fifo(VEXL &vexl, uint32_t moduleBase);
// Writes the instruction bytes one by one; an empty instruction writes nothing.
TARVOLK_VEXL_EXPORT std::error_code write_instruction(VEXL &vexl, uint32_t moduleBase,
                                                      const std::vector<uint8_t> &instruction);
// Waits for the first answer byte, then reads until the FIFO runs empty; appends to dest.
TARVOLK_VEXL_EXPORT std::error_code read_response(VEXL &vexl, uint32_t moduleBase, std::vector<uint8_t> &dest);
// Whether the response is a successful answer to the request: it mirrors the request (with one extra
// byte in front, or without the request's first byte, also accepted) and ends with 0xFF and a status
// byte whose bit 0 is set. A one-byte request is mirrored by any response. Failures are logged.
TARVOLK_VEXL_EXPORT bool check_response(const std::vector<uint8_t> &request, const std::vector<uint8_t> &response);

// The no-operation instruction; stores the answer's status byte in statusOut unless it is null.
TARVOLK_VEXL_EXPORT std::error_code nop(VEXL &vexl, uint32_t moduleBase, uint8_t *statusOut = nullptr);
// Reads the index of the active flash area.
TARVOLK_VEXL_EXPORT std::error_code read_area_index(VEXL &vexl, uint32_t moduleBase, uint8_t &areaIndex);

// The command buffer that uploads a stack writing the boot instruction for `area` to the module into
// the immediate stack and starts it.
TARVOLK_VEXL_EXPORT std::vector<uint32_t> make_boot_command_buffer(uint32_t moduleBase, uint8_t area,
                                                                   uint16_t superRef, uint32_t stackRef);
// Makes the module start from flash area `area` (0-3). The buffer is written under the controller's
// command lock; no answer is awaited.
TARVOLK_VEXL_EXPORT std::error_code send_boot_instruction(VEXL &vexl, uint32_t moduleBase, uint8_t area);

} // namespace tarvolk::vexl::flp
