// VME bus scan: finding the modules of a crate and reading their identification registers.
#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/vme_modules.h"

namespace tarvolk::vexl::scanbus
{

struct VMEModuleInfo
{
    uint32_t address;          // the module's base address
    uint32_t hardwareId;       // value of its hardware id register
    uint32_t firmwareRevision; // value of its firmware revision register
};

// Probes (base << 16) + probeRegister for every base from baseStart to baseEnd inclusive with
// single reads of the given modifier and width, packed into stacks of less than maxStackSize words.
// Returns the bases that answered, as addresses (base << 16), in ascending order.
//
// Throws std::system_error with the code of the first failing stack transaction, std::runtime_error
// for an empty stack response, and std::runtime_error before any traffic when maxStackSize leaves no
// room for a single probe read (7 words are the least that works).
TARVOLK_VEXL_EXPORT std::vector<uint32_t> scan_vme_bus_for_candidates(VEXL &vexl, uint16_t baseStart,
    uint16_t baseEnd, uint16_t probeRegister, uint8_t probeAmod, VMEDataWidth probeDataWidth,
    uint32_t maxStackSize);

// Reads the hardware id and firmware revision of the module at `address` (A32, D16), at +0x6008 and
// +0x600E, or at +0x0108 and +0x010E when both of the former read 0. Returns the first read error;
// `info` then holds what was read before it.
TARVOLK_VEXL_EXPORT std::error_code read_module_info(VEXL &vexl, uint32_t address, VMEModuleInfo &info);

} // namespace tarvolk::vexl::scanbus
