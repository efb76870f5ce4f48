// The USB transport: one controller opened through the D3XX driver, with a read buffer per pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/transport.h"
#include "tarvolk/vexl/usb_device.h"

namespace tarvolk::vexl::usb
{

// How connect picks the controller from the driver's device list.
enum class ConnectMode : uint32_t
{
    First = 0,
    ByIndex = 1,
    BySerial = 2,
};

enum class EndpointDirection : uint8_t
{
    In = 0,
    Out = 1,
};

// Bytes of one pipe read from the driver and not yet handed out.
struct TARVOLK_VEXL_EXPORT ReadBuffer
{
    static constexpr size_t Capacity = 1048576;

    ReadBuffer();
    ReadBuffer(ReadBuffer &&) = default;
    ReadBuffer &operator=(ReadBuffer &&) = default;
    ReadBuffer(const ReadBuffer &) = delete;
    ReadBuffer &operator=(const ReadBuffer &) = delete;

    size_t size() const { return static_cast<size_t>(last - first); }
    void clear() { first = last = data.data(); }

    std::vector<uint8_t> data;
    uint8_t *first; // next unread byte
    uint8_t *last;  // end of the unread bytes
};

// The USB implementation of the transport.
//
// connect lists the controllers, opens the chosen one, checks its USB chip configuration, sets the
// pipe time-outs and stream mode and, unless disableTriggersOnConnect() is false, empties both pipes
// and switches the controller's DAQ mode off (post_connect_cleanup). Driver statuses come back as
// codes of ft_error_category(); a read that found nothing within the pipe's time-out returns status
// 19, which compares equal to ErrorType::Timeout.
//
// Like every transport it has no lock: each pipe may have one reading and one writing thread at a
// time, and the two pipes may be used from different threads at once. connect, disconnect and the
// destructor must not run while a transfer is under way.
class TARVOLK_VEXL_EXPORT Impl: public VEXLBasicInterface, public VEXL_USB_Interface
{
public:
    // The first controller of the list.
    Impl();
    // The controller whose DeviceInfo::index is `index`.
    explicit Impl(unsigned index);
    // The controller with exactly this serial.
    explicit Impl(const std::string &serial);
    // A copy takes the source's way of choosing the device, its device record and its trigger
    // setting; it starts disconnected with empty buffers.
    Impl(const Impl &other);
    Impl &operator=(const Impl &other);
    ~Impl() override;

    std::error_code connect() override;
    std::error_code disconnect() override;
    bool isConnected() const override;
    ConnectionType connectionType() const override;
    std::string connectionInfo() const override;
    // Retries only a time-out with nothing sent, 3 attempts in all.
    std::error_code write(Pipe pipe, const uint8_t *buffer, size_t size, size_t &transferred) override;
    // Serves the request from the pipe's buffer and at most one driver transfer of read_size(pipe)
    // bytes; bytes beyond the request stay buffered for the next read.
    std::error_code read(Pipe pipe, uint8_t *buffer, size_t size, size_t &transferred) override;
    void setDisableTriggersOnConnect(bool disableTriggers) override;
    bool disableTriggersOnConnect() const override;

    // One driver transfer of read_size(pipe) bytes straight into `buffer`, whatever `size` is; the
    // pipe's buffer is not used. Throws std::runtime_error when size < read_size(pipe).
    std::error_code read_unbuffered(Pipe pipe, uint8_t *buffer, size_t size, size_t &transferred) override;

    // The device chosen by the last connect.
    DeviceInfo getDeviceInfo() const;
    // The driver copy of the last successful open; null before the first one.
    const Ftd3xxApi *getFtApi() const;

private:
    // Driver transfer size of a pipe: the data pipe 1 MiB, the command pipe 512 bytes on a USB 2
    // link and 1024 bytes otherwise.
    size_t read_size(Pipe pipe) const;
    std::error_code closeHandle();
    std::error_code openDevice(const std::vector<DeviceInfo> &devices);
    std::error_code preparePipes();
    bool selectDevice(const std::vector<DeviceInfo> &devices);

    void *handle_ = nullptr;
    const Ftd3xxApi *api_ = nullptr;
    ConnectMode mode_ = ConnectMode::First;
    unsigned index_ = 0;
    std::string serial_;
    std::vector<ReadBuffer> readBuffers_;
    DeviceInfo deviceInfo_;
    bool disableTriggersOnConnect_ = true;
};

// Sets the driver's time-out of one endpoint; returns the driver status (IsDisconnected without a
// driver copy).
TARVOLK_VEXL_EXPORT std::error_code set_endpoint_timeout(const Ftd3xxApi *api, void *handle, unsigned char endpoint,
    unsigned int milliseconds);

// Run at the end of connect: reads both pipes until they are empty, discarding what an earlier
// connection left there, and writes 0 to the controller's DAQ mode register.
TARVOLK_VEXL_EXPORT std::error_code post_connect_cleanup(Impl &impl);

} // namespace tarvolk::vexl::usb
