// Transport kinds of the controller link and the controller's two data paths.
#pragma once

#include <cstdint>

namespace tarvolk::vexl
{

// Which transport data came over; USB and Ethernet data are framed differently.
enum class ConnectionType
{
    USB = 0,
    ETH = 1,
};

// The controller's two data paths.
enum class Pipe : uint8_t
{
    Command = 0,
    Data = 1,
};

} // namespace tarvolk::vexl
