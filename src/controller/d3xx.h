// Run-time binding of the D3XX USB driver library: entry declarations, loading and checked transfers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace tarvolk::vexl::usb
{

// Every driver entry returns a status; 0 is success.
using FtStatus = uint32_t;
using FtHandle = void *;

namespace ft_status
{
constexpr FtStatus Ok = 0;
constexpr FtStatus DeviceNotFound = 2;
constexpr FtStatus Timeout = 19;
constexpr FtStatus IoPending = 24;
} // namespace ft_status

// One entry of the driver's device list, as GetDeviceInfoList fills it.
struct FtDeviceListNode
{
    uint32_t flags;
    uint8_t unused[12];
    char serial[16];
    char description[32];
    uint64_t handle;
};
static_assert(sizeof(FtDeviceListNode) == 72, "the driver's device list node is 72 bytes");

// Bit of FtDeviceListNode::flags.
namespace ft_device_flag
{
constexpr uint32_t Usb2 = 1u << 1;
constexpr uint32_t Usb3 = 1u << 2;
} // namespace ft_device_flag

// The chip configuration block of GetChipConfiguration and the byte offsets read from it.
using FtChipConfiguration = std::array<uint8_t, 152>;

namespace chip_offset
{
constexpr size_t PowerAttributes = 133;
constexpr size_t FifoClock = 137;
constexpr size_t FifoMode = 138;
constexpr size_t ChannelConfig = 139;
constexpr size_t OptionalFeatures = 140; // 16-bit, little-endian
} // namespace chip_offset

// Flag of Create: the first argument is a position in the device list.
constexpr uint32_t FtOpenByIndex = 0x10;

// Pipe endpoints of the controller: an IN endpoint is its OUT endpoint + 0x80.
namespace endpoint
{
constexpr uint8_t CommandOut = 0x02;
constexpr uint8_t DataOut = 0x03;
constexpr uint8_t InBit = 0x80;
constexpr uint8_t CommandIn = CommandOut | InBit;
constexpr uint8_t DataIn = DataOut | InBit;
} // namespace endpoint

// Stream size set for all read pipes at connect, and the driver transfer size of the data pipe.
constexpr uint32_t StreamPipeSize = 1048576;

// The entry points of one loaded copy of the driver library, in the order the loader resolves them.
// Entries the library does not call are kept as untyped addresses.
struct Ftd3xxApi
{
    std::string fileName;
    FtStatus (*Create)(void *arg, uint32_t flags, FtHandle *handle);
    FtStatus (*Close)(FtHandle handle);
    FtStatus (*CreateDeviceInfoList)(uint32_t *count);
    FtStatus (*GetDeviceInfoList)(FtDeviceListNode *nodes, uint32_t *count);
    FtStatus (*GetChipConfiguration)(FtHandle handle, void *configuration);
    void *GetDriverVersion;
    FtStatus (*GetLibraryVersion)(uint32_t *version);
    FtStatus (*SetPipeTimeout)(FtHandle handle, uint8_t endpoint, uint32_t milliseconds);
    FtStatus (*SetStreamPipe)(FtHandle handle, uint8_t allWritePipes, uint8_t allReadPipes, uint8_t pipe,
        uint32_t streamSize);
    void *ClearStreamPipe;
    FtStatus (*AbortPipe)(FtHandle handle, uint8_t endpoint);
    void *FlushPipe;
    void *ReadPipe;
    FtStatus (*ReadPipeEx)(FtHandle handle, uint8_t endpoint, uint8_t *buffer, uint32_t length,
        uint32_t *transferred, void *overlapped);
    void *WritePipe;
    FtStatus (*WritePipeEx)(FtHandle handle, uint8_t endpoint, uint8_t *buffer, uint32_t length,
        uint32_t *transferred, void *overlapped);
    void *GetOverlappedResult;
    void *ResetDevicePort;
    void *CycleDevicePort;
};

// File name of the driver library.
constexpr const char *Ftd3xxLibraryName = "libftd3xx.so";

// The driver copies loaded for this process. The first call loads them (once, thread-safe); the
// records and the libraries stay until the process ends. Empty when no usable library was found.
const std::vector<const Ftd3xxApi *> &ftd3xx_apis();

// Loads each named library, from `folder` first when it is not empty, then by its plain name through
// the dynamic loader. A library lacking an entry is refused and unloaded. The loaded libraries are
// never unloaded.
std::vector<Ftd3xxApi> load_ftd3xx_apis(const std::vector<std::string> &names, const std::string &folder);

// The absolute folder of the file this library's code was loaded from; empty when it is not known.
std::string own_library_folder();

// A driver status as an error code of the "ftd3xx" category.
std::error_code make_ft_error_code(FtStatus status);

// ReadPipeEx and WritePipeEx without an overlapped record. `transferred` never exceeds `length`,
// whatever count the driver reports.
FtStatus read_pipe(const Ftd3xxApi &api, FtHandle handle, uint8_t endpoint, uint8_t *buffer, uint32_t length,
    size_t &transferred);
FtStatus write_pipe(const Ftd3xxApi &api, FtHandle handle, uint8_t endpoint, const uint8_t *buffer,
    uint32_t length, size_t &transferred);

} // namespace tarvolk::vexl::usb
