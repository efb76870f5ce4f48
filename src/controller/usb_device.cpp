// The USB device list built from the driver copies, and the "ftd3xx" error category.
#include "controller/usb_device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <regex>

#include "tarvolk/vexl/error.h"

namespace tarvolk::vexl::usb
{

namespace
{

constexpr FtStatus LastKnownStatus = 32;

// Indexed by status; empty texts are statuses the driver does not define.
constexpr std::array<const char *, LastKnownStatus + 1> StatusMessages = {
    "FT_OK",
    "FT_INVALID_HANDLE",
    "FT_DEVICE_NOT_FOUND",
    "FT_DEVICE_NOT_OPENED (is it open in another application?)",
    "FT_IO_ERROR",
    "FT_INSUFFICIENT_RESOURCES",
    "FT_INVALID_PARAMETER",
    "FT_INVALID_BAUD_RATE",
    "FT_DEVICE_NOT_OPENED_FOR_ERASE",
    "FT_DEVICE_NOT_OPENED_FOR_WRITE",
    "FT_FAILED_TO_WRITE_DEVICE",
    "FT_MEM_INSUFFICIENT_ERROR",
    "FT_OVERFLOW_ERROR",
    "",
    "",
    "",
    "FT_INVALID_ARGS",
    "FT_NOT_SUPPORTED",
    "FT_NO_MORE_ITEMS",
    "FT_TIMEOUT",
    "FT_OPERATION_ABORTED",
    "FT_RESERVED_PIPE",
    "FT_INVALID_CONTROL_REQUEST_DIRECTION",
    "FT_INVALID_CONTROL_REQUEST_TYPE",
    "FT_IO_PENDING",
    "FT_IO_INCOMPLETE",
    "FT_HANDLE_EOF",
    "FT_BUSY",
    "FT_NO_SYSTEM_RESOURCES",
    "FT_DEVICE_LIST_NOT_READY",
    "FT_DEVICE_NOT_CONNECTED",
    "FT_INCORRECT_DEVICE_PATH",
    "FT_OTHER_ERROR",
};

// The range test must come first because it guards the array access. Statuses 13 to 15 have empty
// texts, so 14 is as unknown as -1 or 33.
bool is_known_status(int status)
{
    return status >= 0 && status <= static_cast<int>(LastKnownStatus) && *StatusMessages[status] != '\0';
}

class FTErrorCategory: public std::error_category
{
public:
    const char *name() const noexcept override { return "ftd3xx"; }

    std::string message(int status) const override
    {
        return is_known_status(status) ? StatusMessages[status] : "unknown FT error";
    }

    // Lets callers compare a driver code with ErrorType, as the drain loop does with
    // ConnectionError and without_timeout with Timeout.
    std::error_condition default_error_condition(int status) const noexcept override
    {
        if (!is_known_status(status))
            return {};
        if (status == 0)
            return ErrorType::Success;
        // FT_TIMEOUT and FT_OPERATION_ABORTED, by their places in StatusMessages.
        if (status == 19 || status == 20)
            return ErrorType::Timeout;
        // Takes in the remaining known statuses, argument errors such as FT_INVALID_PARAMETER (6)
        // included.
        return ErrorType::ConnectionError;
    }
};

// The text of a fixed-size driver field, which need not hold a terminating zero.
template <size_t N> std::string field_text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// The list nodes one driver copy reports; empty when its list calls fail.
std::vector<FtDeviceListNode> list_nodes(const Ftd3xxApi &api)
{
    uint32_t count = 0;
    if (api.CreateDeviceInfoList(&count) != ft_status::Ok || count == 0)
        return {};
    std::vector<FtDeviceListNode> nodes(count, FtDeviceListNode{});
    if (api.GetDeviceInfoList(nodes.data(), &count) != ft_status::Ok)
        return {};
    // The second call writes count again, and the list may have changed since the first. With 3
    // nodes allocated, a count of 2 drops the last one, while a count of 4 keeps 3 instead of
    // adding blank nodes.
    nodes.resize(std::min<size_t>(count, nodes.size()));
    return nodes;
}

// index numbers the device across the driver copies, listIndex within the list of its own copy,
// and openDevice hands the latter to that copy. With copies reporting 2 and 1 devices, index runs
// 0, 1, 2 and listIndex 0, 1, 0.
DeviceInfo to_device_info(const FtDeviceListNode &node, int index, int listIndex, const Ftd3xxApi *api)
{
    DeviceInfo info;
    info.index = index;
    info.serial = field_text(node.serial);
    info.description = field_text(node.description);
    info.flags = static_cast<uint8_t>(node.flags & 7u);
    info.handle = reinterpret_cast<void *>(static_cast<uintptr_t>(node.handle));
    info.listIndex = listIndex;
    info.api = api;
    return info;
}

} // namespace

const std::error_category &ft_error_category()
{
    // Error categories are compared by address, so the driver codes must all refer to one
    // instance.
    static const FTErrorCategory instance;
    return instance;
}

// Status 0 gives a code that tests false, which the callers' checks for an error rely on.
std::error_code make_ft_error_code(FtStatus status)
{
    return {static_cast<int>(status), ft_error_category()};
}

std::vector<DeviceInfo> get_device_info_list(const std::vector<const Ftd3xxApi *> &apis, ListOptions opts)
{
    std::vector<DeviceInfo> result;
    for (const Ftd3xxApi *api: apis)
    {
        const auto nodes = list_nodes(*api);
        for (size_t i = 0; i < nodes.size(); ++i)
            result.push_back(to_device_info(nodes[i], static_cast<int>(result.size()), static_cast<int>(i), api));
    }

    // Filtering comes after numbering, so the remaining entries keep their index and gaps can
    // appear. If entry 0 is another device and entry 1 a controller, the result is one entry with
    // index 1, and that is the number ConnectMode::ByIndex matches.
    if (opts == ListOptions::ControllersOnly)
    {
        static const std::regex controller("VEXL", std::regex::ECMAScript);
        result.erase(std::remove_if(result.begin(), result.end(),
                         [](const DeviceInfo &info) { return !std::regex_search(info.description, controller); }),
            result.end());
    }
    return result;
}

std::vector<DeviceInfo> get_device_info_list(ListOptions opts)
{
    return get_device_info_list(ftd3xx_apis(), opts);
}

// The first match wins, so for a serial reported by two driver copies the earlier copy is used.
// Without a match a default DeviceInfo comes back, which selectDevice detects by its index.
DeviceInfo get_device_info_by_serial(const std::vector<DeviceInfo> &devices, const std::string &serial)
{
    auto it = std::find_if(
        devices.begin(), devices.end(), [&serial](const DeviceInfo &info) { return info.serial == serial; });
    return it == devices.end() ? DeviceInfo{} : *it;
}

} // namespace tarvolk::vexl::usb
