// USB devices as the D3XX driver lists them, and the "ftd3xx" error category of driver statuses.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::usb
{

// Entry points of one loaded copy of the driver library (internal to the library).
struct Ftd3xxApi;

// One listed device. The empty record (as default-constructed) stands for "no device".
struct TARVOLK_VEXL_EXPORT DeviceInfo
{
    // Bits of `flags`.
    static constexpr uint8_t USB2 = 1u << 1;
    static constexpr uint8_t USB3 = 1u << 2;

    // Position in the list over all driver copies, counted before any filtering.
    int index = -1;
    std::string serial;
    std::string description;
    // Bits 0 to 2 of the driver's device flags (USB2: USB 2 link, USB3: USB 3 link).
    uint8_t flags = 0;
    // The driver's handle value of the list entry, as reported; not used.
    void *handle = nullptr;
    // Position in the list of the driver copy that reported the device: the argument that opens it.
    int listIndex = -1;
    // The driver copy that reported the device.
    const Ftd3xxApi *api = nullptr;
};

enum class ListOptions
{
    // Only devices whose description contains "VEXL".
    ControllersOnly = 0,
    AllDevices = 1,
};

// Lists the devices of every loaded driver copy, in driver order. A copy whose list calls fail
// contributes nothing; the list is empty when no driver is loaded.
TARVOLK_VEXL_EXPORT std::vector<DeviceInfo> get_device_info_list(ListOptions opts);

// The first record whose serial equals `serial` exactly; the empty record when there is none.
TARVOLK_VEXL_EXPORT DeviceInfo get_device_info_by_serial(const std::vector<DeviceInfo> &devices,
    const std::string &serial);

// The category ("ftd3xx") of driver statuses: 19 and 20 compare equal to ErrorType::Timeout, the
// other known failures to ErrorType::ConnectionError.
TARVOLK_VEXL_EXPORT const std::error_category &ft_error_category();

} // namespace tarvolk::vexl::usb
