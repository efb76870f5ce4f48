// Questions about a trigger I/O setup: unit and output names, input connections and a walk over all units.
#pragma once

#include <string>
#include <vector>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/trigger_io.h"

namespace tarvolk::vexl::trigger_io
{

// Names take a unit address (levels 0 and 3) or a LUT output (levels 1 and 2: unit = LUT,
// subunit = output). An address outside the setup gives an empty string.
TARVOLK_VEXL_EXPORT std::string lookup_name(const TriggerIO &io, const UnitAddress &address);
TARVOLK_VEXL_EXPORT std::string lookup_default_name(const TriggerIO &io, const UnitAddress &address);

// Sets every unit and output name back to its default, restoring name lists to full length.
TARVOLK_VEXL_EXPORT void reset_names(TriggerIO &io);

// The connection queries take a unit input: (1, 2, i) for input i of L1.LUT2; (2, n, 0-2) for the
// dynamic inputs of L2.LUTn, (2, n, 3-5) for its fixed ones and (2, n, LUT::StrobeGGInput) for its
// strobe input; (3, u, i) for input i of level-3 unit u.

// The stored connection value of the input; 0 for an input that has none. A level-0 address is
// answered like the level-1 address of the same unit and input.
TARVOLK_VEXL_EXPORT unsigned get_connection_value(const TriggerIO &io, const UnitAddress &address);

// The source the input is connected to; {0, 0, 0} when there is none. Throws std::out_of_range
// ("invalid vector subscript") for a level-3 input that does not exist or whose stored value lies
// beyond its choice list.
TARVOLK_VEXL_EXPORT UnitAddress get_connection_unit_address(const TriggerIO &io, const UnitAddress &address);

// The sources the input may be connected to, indexed by connection value; empty for a fixed input
// or an address outside the network.
TARVOLK_VEXL_EXPORT std::vector<UnitAddress> get_connection_possibilities(const UnitAddress &address);

// "ns", "us" (also "\u00b5s"), "ms" and "s" in any case; anything else gives ns.
TARVOLK_VEXL_EXPORT Timer::Range timer_range_from_string(const std::string &text);

// Calls the visitor once for every unit with settings, from level 0 to level 3 in unit order. The
// address argument is one object reused for every call: keep a copy, not a reference.
TARVOLK_VEXL_EXPORT void visit(const TriggerIO &io, IUnitVisitor &visitor);

} // namespace tarvolk::vexl::trigger_io
