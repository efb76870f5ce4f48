// Trigger I/O setups rebuilt from flat register writes and the meta data YAML: the inverse of setup generation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/trigger_io.h"
#include "tarvolk/vexl/trigger_io_registers.h"

namespace tarvolk::vexl::trigger_io
{

// One register write as read from a script. Only UnitSelectRegister and the unit registers from
// UnitRegisterBase on mean anything; writes to other addresses are ignored. Only the value's low
// 16 bits are used.
struct TARVOLK_VEXL_EXPORT WriteCommand
{
    uint32_t address = 0;
    uint32_t value = 0;

    bool operator==(const WriteCommand &o) const { return address == o.address && value == o.value; }
    bool operator!=(const WriteCommand &o) const { return !(*this == o); }
};

// The registers written to one unit: register offset (register - UnitRegisterBase) to value.
using UnitRegisterValues = std::unordered_map<uint16_t, uint16_t>;
// The units written on one level: unit number to its registers.
using LevelUnitRegisters = std::unordered_map<uint16_t, UnitRegisterValues>;
// Levels 0 to 3. A unit or register that was never written has no entry.
using LevelWrites = std::array<LevelUnitRegisters, 4>;

// Replays the writes against the select register, starting with level 0, unit 0 selected. A select
// value holds the level in its high byte and the unit in its low byte. Writes while a level above 3
// is selected are skipped. A later write to a register replaces the earlier one.
TARVOLK_VEXL_EXPORT LevelWrites level_writes_from_flat_writes(const std::vector<WriteCommand> &writes);

// Rebuilds a setup: a default-constructed TriggerIO is filled unit by unit, level 0 to level 3, from
// the registers that generation writes. The first unit or register missing among those read directly
// ends the rebuild: what was read stays, everything after keeps its default. Missing registers inside
// a LUT or an I/O unit's settings only leave their own field at zero (a strobe gate width of zero
// reads back as LUT::StrobeGGDefaultWidth). The level-3 NIM settings are copied from level 0 once
// every register before them was read. Then the meta data YAML is applied, also after an early end.
//
// Names and soft-activate flags come from the meta data only. Each LUT is replaced whole, so both
// name arrays of every LUT start empty and the meta data refills only outputNames: a rebuilt setup
// has no default LUT output names, and reset_names() and lookup_default_name() give empty LUT names
// for it.
//
// Throws what apply_meta_info_yaml() throws.
TARVOLK_VEXL_EXPORT TriggerIO deserialize_trigger_io(const std::vector<WriteCommand> &writes,
                                                     const std::string &metaYaml);
TARVOLK_VEXL_EXPORT TriggerIO deserialize_trigger_io(const LevelWrites &levelWrites, const std::string &metaYaml);

// The I/O settings in a unit's registers from offset on (delay, width, holdoff, invert, direction,
// activate at offset + 0, 2, 4, 6, 10, 16); a missing register leaves its field zero.
TARVOLK_VEXL_EXPORT IO parse_io(const UnitRegisterValues &unitRegisters, uint16_t offset);

// The sixteen LUT RAM words at offsets 0, 2, ... 30; missing words are zero.
TARVOLK_VEXL_EXPORT LUTRam parse_lut_ram(const UnitRegisterValues &unitRegisters);

// A LUT from its RAM, strobed-outputs mask and strobe gate generator registers, with empty names.
TARVOLK_VEXL_EXPORT LUT parse_lut(const UnitRegisterValues &unitRegisters);

// Applies unit and LUT output names and the soft-activate flags of timers and counters from the
// meta data YAML. A document without "names" changes nothing. Level-0 NIM names (units 16 to 29)
// also name the level-3 NIM units; level-3 entries for those units are ignored. Entries with other
// keys or beyond the setup's name lists are ignored, and so is a soft-activate entry that is missing
// or not a boolean.
//
// Throws the YAML library's exception (a std::runtime_error) for text that is not YAML, a document
// that is a plain scalar, or a name entry that is not a scalar; names applied before stay applied.
TARVOLK_VEXL_EXPORT void apply_meta_info_yaml(TriggerIO &setup, const std::string &metaYaml);

} // namespace tarvolk::vexl::trigger_io
