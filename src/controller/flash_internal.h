// The FIFO reading loops of the flash functions with the clock they measure their time limit on.
#pragma once

#include <chrono>
#include <functional>

#include "tarvolk/vexl/flash.h"

namespace tarvolk::vexl::flp::detail
{

using Clock = std::function<std::chrono::steady_clock::time_point()>;

std::error_code clear_output_fifo(VEXL &vexl, uint32_t moduleBase, const Clock &now);
std::error_code read_response(VEXL &vexl, uint32_t moduleBase, std::vector<uint8_t> &dest, const Clock &now);

} // namespace tarvolk::vexl::flp::detail
