// Out-of-line destructors of the transport interfaces, which anchor their virtual tables.
#include "tarvolk/vexl/transport.h"

namespace tarvolk::vexl
{

VEXLBasicInterface::~VEXLBasicInterface() = default;
usb::VEXL_USB_Interface::~VEXL_USB_Interface() = default;
eth::VEXL_ETH_Interface::~VEXL_ETH_Interface() = default;

} // namespace tarvolk::vexl
