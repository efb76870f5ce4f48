// Whole trigger I/O setups as ordered script parts (unit blocks of register writes) and as meta data YAML.
#pragma once

#include <string>
#include <vector>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/trigger_io.h"
#include "tarvolk/vexl/trigger_io_registers.h"

namespace tarvolk::vexl::trigger_io
{

// The setup as four level headings, one block per programmable unit (77 in all, named by their
// default names) and the note before the level-3 NIM blocks: always the same 82 parts in the same
// order. Connection comments name the selected source by its current name; a stored connection
// value beyond its choice list has no source and is written as stored with a plain comment. Throws
// std::out_of_range when a level-3 connection list holds fewer values than its unit has inputs.
TARVOLK_VEXL_EXPORT std::vector<ScriptPart> generate_trigger_io_parts(const TriggerIO &io);

// What no register holds, as a YAML document without a final line break: the names of all units
// and LUT outputs (level-3 NIM units take theirs from level 0 and are left out) and the
// soft-activate flags of timers and counters. Every UTF-8 name is written so that YAML reads it back
// unchanged, line breaks and other control characters included (YAML holds Unicode text only: where
// the emitter quotes a name, bytes that are not UTF-8 become U+FFFD). Throws std::out_of_range for name
// lists shorter than their level's units, and std::runtime_error for a name that holds a carriage
// return and bytes that are not UTF-8.
TARVOLK_VEXL_EXPORT std::string generate_meta_info_yaml(const TriggerIO &io);

} // namespace tarvolk::vexl::trigger_io
