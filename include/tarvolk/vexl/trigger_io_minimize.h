// Input usage of trigger I/O lookup tables: which of the six inputs a truth table depends on.
#pragma once

#include <bitset>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/trigger_io.h"

namespace tarvolk::vexl::trigger_io
{

// Bit j of the result is set when the function (bit i: value for input combination i) depends on
// input j, found by reducing it to a sum of prime implicants.
TARVOLK_VEXL_EXPORT std::bitset<LUT::InputBits> minimize(const LUT::Contents &function);

// The inputs that any of the LUT's three outputs depends on.
TARVOLK_VEXL_EXPORT std::bitset<LUT::InputBits> minimize(const LUT &lut);

} // namespace tarvolk::vexl::trigger_io
