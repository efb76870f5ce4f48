// Helpers of the Ethernet socket layer that are not part of the library's interface.
#pragma once

#include <cstdint>
#include <string>

namespace tarvolk::vexl::eth
{

// Dotted decimal text of an IPv4 address given in host byte order.
std::string format_ipv4(uint32_t address);

} // namespace tarvolk::vexl::eth
