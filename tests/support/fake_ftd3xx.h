// Control interface of the fake D3XX driver (libftd3xx.so built from tests/support/fake_ftd3xx): the
// devices it lists, the controller behind each device's pipes, scripted statuses and its call log.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarvolk/vexl/connection_type.h"

namespace tarvolk::vexl::test::fake_ftd3xx
{

// What sits behind a device's two pipes. Called from the driver entries, possibly from one reading
// and one writing thread per pipe at a time.
class PipeLink
{
public:
    virtual ~PipeLink() = default;
    // The host wrote these bytes to the pipe's OUT endpoint.
    virtual void write(Pipe pipe, const uint8_t *data, size_t size) = 0;
    // Up to `size` bytes for the pipe's IN endpoint, waiting at most `timeout` when none are there;
    // 0 means the time-out passed.
    virtual size_t read(Pipe pipe, uint8_t *dest, size_t size, std::chrono::milliseconds timeout) = 0;
    // True once the device is gone: every later pipe transfer fails with FT_DEVICE_NOT_CONNECTED (30).
    virtual bool connectionLost() const { return false; }
};

// The driver entries, in the order of the binding.
enum class Entry : uint8_t
{
    Create,
    Close,
    CreateDeviceInfoList,
    GetDeviceInfoList,
    GetChipConfiguration,
    GetDriverVersion,
    GetLibraryVersion,
    SetPipeTimeout,
    SetStreamPipe,
    ClearStreamPipe,
    AbortPipe,
    FlushPipe,
    ReadPipe,
    ReadPipeEx,
    WritePipe,
    WritePipeEx,
    GetOverlappedResult,
    ResetDevicePort,
    CycleDevicePort,
};

using ChipConfiguration = std::array<uint8_t, 152>;

// A chip configuration the library accepts: power attributes 0x60, FIFO clock 0, FIFO mode 1,
// channel configuration 1, optional features 0.
inline ChipConfiguration good_chip_configuration()
{
    ChipConfiguration chip{};
    chip[133] = 0x60;
    chip[138] = 1;
    chip[139] = 1;
    return chip;
}

struct Device
{
    uint32_t flags = 1u << 2; // USB 3 link
    std::string serial;       // copied into 16 bytes: 16 characters leave no terminating zero
    std::string description = "VEXL USB";
    uint64_t handle = 0;      // the node's handle field
    ChipConfiguration chip = good_chip_configuration();
    std::shared_ptr<PipeLink> link; // nothing behind the pipes when null: reads time out
};

// The next `count` calls of `entry` (on `endpoint`, when given) return `status` and report
// `transferred` bytes without reaching the link. A read stores min(transferred, length) bytes of
// the pattern byte(i) = i & 0xFF.
struct ScriptedCall
{
    Entry entry = Entry::ReadPipeEx;
    std::optional<uint8_t> endpoint;
    uint32_t status = 0;
    uint32_t transferred = 0;
    unsigned count = 1;
};

// One call as the fake saw it.
struct CallRecord
{
    Entry entry = Entry::Create;
    int device = -1;         // position of the device in the table; -1 for calls without one
    uint8_t endpoint = 0;
    uint32_t length = 0;     // transfer length, stream size, list count or Create flags
    uint32_t value = 0;      // pipe time-out or Create's list index
    uint8_t flagA = 0;       // SetStreamPipe: all write pipes
    uint8_t flagB = 0;       // SetStreamPipe: all read pipes
    uint32_t status = 0;
    uint32_t transferred = 0;
    std::thread::id thread;
};

class Driver
{
public:
    virtual ~Driver() = default;
    // No devices, no scripts, no calls, default version and time scale; all handles invalid.
    virtual void reset() = 0;
    virtual void setDevices(const std::vector<Device> &devices) = 0;
    // Count that GetDeviceInfoList reports back; the real count when not set.
    virtual void setReportedCount(std::optional<uint32_t> count) = 0;
    virtual void setLibraryVersion(uint32_t version) = 0;
    // Pipe time-outs are waited for `scale` times their length.
    virtual void setTimeScale(double scale) = 0;
    virtual void script(const ScriptedCall &call) = 0;
    virtual std::vector<CallRecord> calls() const = 0;
    virtual void clearCalls() = 0;
    virtual bool isOpen(int device) const = 0;
};

} // namespace tarvolk::vexl::test::fake_ftd3xx

// Exported by the fake library, next to the driver entries.
extern "C" tarvolk::vexl::test::fake_ftd3xx::Driver *fake_ftd3xx_driver();

namespace tarvolk::vexl::test::fake_ftd3xx
{

// The fake loaded into this process by name (the same copy the binding loads), or null.
Driver *driver();

} // namespace tarvolk::vexl::test::fake_ftd3xx
