// Out-of-line destructors of the transport interfaces, which anchor their virtual tables, and the
// defaults of the Ethernet read interface.
#include "tarvolk/vexl/transport.h"

namespace tarvolk::vexl
{

VEXLBasicInterface::~VEXLBasicInterface() = default;
usb::VEXL_USB_Interface::~VEXL_USB_Interface() = default;
eth::VEXL_ETH_Interface::~VEXL_ETH_Interface() = default;

eth::PacketReadResult eth::VEXL_ETH_Interface::read_queued_packet(Pipe, uint8_t *buffer, size_t)
{
    PacketReadResult result;
    result.buffer = buffer;
    result.ec = std::make_error_code(std::errc::resource_unavailable_try_again);
    return result;
}

size_t eth::VEXL_ETH_Interface::getReceiveBufferSize(Pipe) const { return 0; }

} // namespace tarvolk::vexl
