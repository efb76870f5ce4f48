// Internal forms of the USB device list: over chosen driver copies, and from one driver list node.
#pragma once

#include <vector>

#include "controller/d3xx.h"
#include "tarvolk/vexl/usb_device.h"

namespace tarvolk::vexl::usb
{

// The device list over the given driver copies, in their order.
std::vector<DeviceInfo> get_device_info_list(const std::vector<const Ftd3xxApi *> &apis, ListOptions opts);

} // namespace tarvolk::vexl::usb
