// The USB transport: device choice, opening and pipe set-up at connect, and the pipe transfers.
#include "tarvolk/vexl/usb_transport.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "controller/d3xx.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::usb
{

namespace
{

constexpr unsigned MaxOpenAttempts = 3;
constexpr unsigned MaxWriteAttempts = 3;
constexpr size_t CommandReadSizeUsb2 = 512;
constexpr size_t CommandReadSizeUsb3 = 1024;

std::shared_ptr<spdlog::logger> logger()
{
    return get_logger("vexl_usb");
}

// Callers check this before pipe_number is used as an index into readBuffers_, since an enum can
// hold values outside its named ones.
bool is_valid_pipe(Pipe pipe)
{
    return pipe == Pipe::Command || pipe == Pipe::Data;
}

// The two directions of a pipe share one endpoint number; the IN address is the OUT address with
// InBit set.
uint8_t endpoint_of(Pipe pipe, EndpointDirection dir)
{
    const uint8_t out = pipe == Pipe::Command ? endpoint::CommandOut : endpoint::DataOut;
    return dir == EndpointDirection::In ? static_cast<uint8_t>(out | endpoint::InBit) : out;
}

unsigned pipe_number(Pipe pipe)
{
    return static_cast<unsigned>(pipe);
}

unsigned dir_number(EndpointDirection dir)
{
    return static_cast<unsigned>(dir);
}

// The driver takes 32-bit lengths. Clamping avoids the wrap of a plain cast, which would turn
// 4294967306 bytes into 10; a clamped transfer shows up as a smaller transferred count.
uint32_t transfer_length(size_t size)
{
    return static_cast<uint32_t>(std::min<size_t>(size, std::numeric_limits<uint32_t>::max()));
}

std::error_code abort_pipe(const Ftd3xxApi *api, void *handle, Pipe pipe, EndpointDirection dir)
{
    logger()->trace("FT_AbortPipe on pipe={}, dir={}", pipe_number(pipe), dir_number(dir));
    auto ec = make_ft_error_code(api->AbortPipe(handle, endpoint_of(pipe, dir)));
    if (ec)
        logger()->warn("FT_AbortPipe on pipe={}, dir={} returned an error: {}", pipe_number(pipe), dir_number(dir),
            ec.message());
    return ec;
}

// A failed read aborts its IN endpoint, except for a time-out on the command pipe, which only means
// the controller had nothing to say.
void abort_after_failed_read(const Ftd3xxApi *api, void *handle, Pipe pipe, FtStatus status)
{
    const bool failed = status != ft_status::Ok && status != ft_status::IoPending;
    // A time-out on the data pipe does abort its IN endpoint. IoPending is not counted as a
    // failure, so it leaves the endpoint alone.
    if (failed && !(status == ft_status::Timeout && pipe == Pipe::Command))
        abort_pipe(api, handle, pipe, EndpointDirection::In);
}

std::error_code check_chip_configuration(const Ftd3xxApi *api, void *handle)
{
    FtChipConfiguration chip{};
    if (auto ec = make_ft_error_code(api->GetChipConfiguration(handle, chip.data())))
        return ec;
    const uint8_t power = chip[chip_offset::PowerAttributes];
    // The 16-bit field is stored low byte first: bytes 0x34 and 0x12 give 0x1234.
    const uint16_t features = static_cast<uint16_t>(
        chip[chip_offset::OptionalFeatures] | (chip[chip_offset::OptionalFeatures + 1] << 8));
    // Both bits of 0x60 must be set in the power attributes, whatever the other bits are: 0xE0
    // passes, 0x40 does not. A single optional feature bit is enough to refuse the chip.
    const bool passes = chip[chip_offset::FifoClock] == 0 && chip[chip_offset::FifoMode] == 1
        && chip[chip_offset::ChannelConfig] == 1 && (power & 0x60) == 0x60 && features == 0;
    if (!passes)
        return VEXLErrorCode::USBChipConfigError;
    logger()->trace("check_chip_configuration done");
    return {};
}

std::error_code set_pipe_timeouts(const Ftd3xxApi *api, void *handle)
{
    struct EndpointTimeout
    {
        uint8_t endpoint;
        unsigned milliseconds;
    };
    // The IN values also set how long an empty read waits, and so how long the last read of a
    // drain takes: about 100 ms on the command pipe and 1000 ms on the data pipe.
    static constexpr EndpointTimeout Timeouts[] = {
        {endpoint::CommandIn, 100}, {endpoint::CommandOut, 2000}, {endpoint::DataIn, 1000}, {endpoint::DataOut, 2000}};
    for (const auto &timeout: Timeouts)
        if (auto ec = set_endpoint_timeout(api, handle, timeout.endpoint, timeout.milliseconds))
            return ec;
    logger()->trace("set pipe timeouts done");
    return {};
}

// Goes through IN and OUT of the command pipe, then of the data pipe, and stops at the first
// failure, which makes connect fail.
std::error_code abort_all_pipes(const Ftd3xxApi *api, void *handle)
{
    for (Pipe pipe: {Pipe::Command, Pipe::Data})
        for (EndpointDirection dir: {EndpointDirection::In, EndpointDirection::Out})
            if (auto ec = abort_pipe(api, handle, pipe, dir))
                return ec;
    logger()->trace("win32 pipe cleanup done");
    return {};
}

std::error_code enable_stream_mode(const Ftd3xxApi *api, void *handle)
{
    logger()->trace("enabling streaming mode for all read pipes, size={}", StreamPipeSize);
    // The arguments leave the write pipes out and select all read pipes, so the pipe id of 0 is
    // not used. read_size returns the same StreamPipeSize for the data pipe, and the two must stay
    // equal.
    if (auto ec = make_ft_error_code(api->SetStreamPipe(handle, false, true, 0, StreamPipeSize)))
    {
        logger()->error("FT_SetStreamPipe failed: {}", ec.message());
        return ec;
    }
    logger()->trace("win32 streampipe mode enabled");
    return {};
}

// Moves up to `size` unread bytes of `buffer` to `dest`; returns the count.
size_t take_buffered(ReadBuffer &buffer, uint8_t *dest, size_t size)
{
    // With 1024 unread bytes and a request for 100, 100 are copied and 924 stay for the next call.
    // An empty buffer gives 0.
    const size_t count = std::min(size, buffer.size());
    std::memcpy(dest, buffer.first, count);
    buffer.first += count;
    return count;
}

} // namespace

// first and last point into data, so data has to be declared before them in the class. Equal
// pointers mean that nothing is unread.
ReadBuffer::ReadBuffer()
    : data(Capacity)
    , first(data.data())
    , last(data.data())
{
}

Impl::Impl()
{
    // One buffer per pipe, indexed by pipe_number. The other constructors delegate to this one so
    // that the buffers exist.
    readBuffers_.resize(2);
}

Impl::Impl(unsigned index)
    : Impl()
{
    mode_ = ConnectMode::ByIndex;
    index_ = index;
}

Impl::Impl(const std::string &serial)
    : Impl()
{
    mode_ = ConnectMode::BySerial;
    serial_ = serial;
}

// Delegating first creates the read buffers that the assignment then clears. The copy has the
// other object's settings but no open handle.
Impl::Impl(const Impl &other)
    : Impl()
{
    *this = other;
}

// Copies the device choice and settings, not the connection: if two objects held the same handle,
// both would close it. Bytes buffered from this object's former device are dropped.
Impl &Impl::operator=(const Impl &other)
{
    if (this == &other)
        return *this;
    // Must come before api_ is reset, because closing goes through api_.
    closeHandle();
    api_ = nullptr;
    mode_ = other.mode_;
    index_ = other.index_;
    serial_ = other.serial_;
    deviceInfo_ = other.deviceInfo_;
    disableTriggersOnConnect_ = other.disableTriggersOnConnect_;
    for (auto &buffer: readBuffers_)
        buffer.clear();
    return *this;
}

Impl::~Impl()
{
    // An exception leaving a destructor would end the program, so it is swallowed here, and the
    // code returned by closeHandle is dropped.
    try
    {
        if (isConnected())
            closeHandle();
    }
    catch (...)
    {
    }
}

bool Impl::selectDevice(const std::vector<DeviceInfo> &devices)
{
    switch (mode_)
    {
    case ConnectMode::First:
        if (devices.empty())
            return false;
        deviceInfo_ = devices.front();
        return true;
    case ConnectMode::ByIndex: {
        // The sign is tested before the cast, since an index of -1 would become 4294967295 and
        // could match a large index_.
        auto it = std::find_if(devices.begin(), devices.end(),
            [this](const DeviceInfo &info) { return info.index >= 0 && static_cast<unsigned>(info.index) == index_; });
        if (it == devices.end())
            return false;
        deviceInfo_ = *it;
        return true;
    }
    case ConnectMode::BySerial:
        // Unlike the other modes, a failed search overwrites deviceInfo_, here with a default
        // entry.
        deviceInfo_ = get_device_info_by_serial(devices, serial_);
        return deviceInfo_.index >= 0;
    }
    return false;
}

// Tries the same device list up to three times, so a device plugged in meanwhile is not found. An
// empty list or one without a match ends as FT_DEVICE_NOT_FOUND, and otherwise the status of the
// last attempt is returned.
std::error_code Impl::openDevice(const std::vector<DeviceInfo> &devices)
{
    FtStatus status = ft_status::DeviceNotFound;
    for (unsigned attempt = 0; attempt < MaxOpenAttempts; ++attempt)
    {
        if (!selectDevice(devices) || !deviceInfo_.api)
            status = ft_status::DeviceNotFound;
        else
            status = deviceInfo_.api->Create(
                reinterpret_cast<void *>(static_cast<uintptr_t>(deviceInfo_.listIndex)), FtOpenByIndex, &handle_);
        if (status == ft_status::Ok)
            break;
        // isConnected() looks at handle_ alone, so a value left by a failed open must not remain.
        handle_ = nullptr;
    }
    auto ec = make_ft_error_code(status);
    logger()->trace("FT_Create done: {}", ec.message());
    return ec;
}

// Runs the steps in order and skips the rest after the first error. It leaves the handle open on
// failure; connect closes it.
std::error_code Impl::preparePipes()
{
    std::error_code ec = check_chip_configuration(api_, handle_);
    if (!ec)
        ec = set_pipe_timeouts(api_, handle_);
    if (!ec)
        ec = abort_all_pipes(api_, handle_);
    if (!ec)
        ec = enable_stream_mode(api_, handle_);
    return ec;
}

// Opens the chosen device, prepares its pipes and, if disableTriggersOnConnect is set, runs the
// cleanup. A failure after opening closes the handle again, so an error other than IsConnected
// leaves the object disconnected.
std::error_code Impl::connect()
{
    logger()->trace("begin {}", __PRETTY_FUNCTION__);
    if (isConnected())
        return VEXLErrorCode::IsConnected;

    // Bytes buffered from an earlier connection must reach neither the cleanup nor the reader.
    for (auto &buffer: readBuffers_)
        buffer.clear();

    if (auto ec = openDevice(get_device_info_list(ListOptions::ControllersOnly)))
        return ec;

    // Must be set before preparePipes, closeHandle and the cleanup, which all reach the driver
    // through api_.
    api_ = deviceInfo_.api;
    logger()->info("using {} for device {}", api_->fileName, deviceInfo_.serial);

    if (auto ec = preparePipes())
    {
        closeHandle();
        return ec;
    }
    logger()->info("opened USB device");

    if (disableTriggersOnConnect())
    {
        // The cleanup reads and writes through this object, so it has to follow the pipe set-up.
        // It reads with read_unbuffered, which leaves the read buffers untouched.
        if (auto ec = post_connect_cleanup(*this))
        {
            logger()->warn("error from USB post connect cleanup: {}", ec.message());
            // Without this the controller would count as connected although nothing reads from it.
            closeHandle();
            return ec;
        }
    }

    logger()->trace("end {}", __PRETTY_FUNCTION__);
    return {};
}

std::error_code Impl::disconnect()
{
    if (!isConnected())
        return VEXLErrorCode::IsDisconnected;
    return closeHandle();
}

bool Impl::isConnected() const
{
    return handle_ != nullptr;
}

ConnectionType Impl::connectionType() const
{
    return ConnectionType::USB;
}

// Describes the device chosen last and still does so after a disconnect, because closing keeps
// deviceInfo_. If both speed flags were set, USB2 would be reported.
std::string Impl::connectionInfo() const
{
    const char *speed = "<unknown>";
    if (deviceInfo_.flags & DeviceInfo::USB2)
        speed = "USB2";
    else if (deviceInfo_.flags & DeviceInfo::USB3)
        speed = "USB3";
    const std::string serial = deviceInfo_.serial.empty() ? "<unknown>" : deviceInfo_.serial;
    return std::string("vexl_usb: speed=") + speed + ", serial='" + serial + "'";
}

// Makes up to three attempts, repeating just a time-out that moved no bytes. With the 2000 ms OUT
// time-out set at connect, a blocked pipe can hold the caller for about 6 seconds.
std::error_code Impl::write(Pipe pipe, const uint8_t *buffer, size_t size, size_t &transferred)
{
    if (!is_valid_pipe(pipe))
        return VEXLErrorCode::InvalidPipe;
    if (!api_)
        return VEXLErrorCode::IsDisconnected;

    logger()->trace("write(): pipe={}, size={}", pipe_number(pipe), size);
    FtStatus status = ft_status::Ok;
    size_t count = 0;
    for (unsigned attempt = 1; attempt <= MaxWriteAttempts; ++attempt)
    {
        logger()->trace("write(): sync write (Ex variant), attempt {}/{}", attempt, MaxWriteAttempts);
        status = write_pipe(*api_, handle_, endpoint_of(pipe, EndpointDirection::Out), buffer, transfer_length(size),
            count);
        if (status != ft_status::Ok && status != ft_status::IoPending)
        {
            // The endpoint is aborted before a retry or return. If the abort itself fails, its
            // error is returned in place of the write's status and no retry follows.
            if (auto ec = abort_pipe(api_, handle_, pipe, EndpointDirection::Out))
            {
                transferred = count;
                return ec;
            }
        }
        // After a partial write a retry would send the first bytes twice, so the short count goes
        // to the caller instead.
        if (status != ft_status::Timeout || count != 0)
            break;
        logger()->warn("write(): retrying write of size {}, attempt={}/{}", size, attempt, MaxWriteAttempts);
    }

    transferred = count;
    auto ec = make_ft_error_code(status);
    logger()->log(ec ? spdlog::level::warn : spdlog::level::trace, "write(): pipe={}, wrote {} of {} bytes, result={}",
        pipe_number(pipe), count, size, ec.message());
    return ec;
}

// Serves the request from the pipe's buffer first and makes at most one driver read for the rest,
// so it can return fewer bytes than asked without an error. If a request for 8 bytes makes the
// driver deliver 20, 12 stay buffered; a following request for 16 takes those 12 and reads once
// more for the other 4.
std::error_code Impl::read(Pipe pipe, uint8_t *buffer, size_t size, size_t &transferred)
{
    if (!is_valid_pipe(pipe))
        return VEXLErrorCode::InvalidPipe;
    if (size == 0)
        return {};

    auto &readBuffer = readBuffers_[pipe_number(pipe)];
    transferred = 0;
    logger()->trace("read(): pipe={}, size={}, bufferSize={}", pipe_number(pipe), size, readBuffer.size());

    transferred = take_buffered(readBuffer, buffer, size);
    const size_t requested = size;
    size -= transferred;
    if (size == 0)
    {
        logger()->trace("read(): pipe={}, size={}, read request satisfied from buffer, new buffer size={}",
            pipe_number(pipe), requested, readBuffer.size());
        return {};
    }
    if (!api_)
        return VEXLErrorCode::IsDisconnected;

    logger()->trace("read(): pipe={}, requestedSize={}, remainingSize={}, reading from VEXL...", pipe_number(pipe),
        requested, size);
    logger()->trace("read(): sync read (Ex variant)");
    size_t count = 0;
    // Reading to the start of the buffer loses nothing: the request is not yet filled, so
    // take_buffered has emptied it. The full read size is requested, not the remaining size, and
    // the buffer's capacity must cover it.
    const FtStatus status = read_pipe(*api_, handle_, endpoint_of(pipe, EndpointDirection::In),
        readBuffer.data.data(), transfer_length(read_size(pipe)), count);
    abort_after_failed_read(api_, handle_, pipe, status);
    auto ec = make_ft_error_code(status);
    logger()->trace("read(): pipe={}, requestedSize={}, remainingSize={}, read result: ec={}, transferred={}",
        pipe_number(pipe), requested, size, ec.message(), count);

    readBuffer.first = readBuffer.data.data();
    readBuffer.last = readBuffer.first + count;
    // Appends behind the bytes already taken from the buffer. This also happens after a failed
    // read, so the caller can get data together with an error such as a time-out and must look at
    // both.
    transferred += take_buffered(readBuffer, buffer + transferred, size);
    logger()->trace("read(): pipe={}, size={}, read request satisfied after read from VEXL. new buffer size={}",
        pipe_number(pipe), requested, readBuffer.size());
    return ec;
}

// Reads straight into the caller's memory and bypasses the pipe's read buffer. Bytes that an
// earlier read() left there are neither returned nor dropped, so mixing the two calls on one pipe
// can deliver data out of order.
std::error_code Impl::read_unbuffered(Pipe pipe, uint8_t *buffer, size_t size, size_t &transferred)
{
    if (!is_valid_pipe(pipe))
        return VEXLErrorCode::InvalidPipe;
    // The request is the pipe's read size, not size: the cleanup's 1048576-byte buffer gets at
    // most 512 bytes per call from the command pipe of a USB2 device. A smaller buffer throws, as
    // the driver could write past its end.
    const size_t readSize = read_size(pipe);
    if (size < readSize)
        throw std::runtime_error("Read size is smaller than the pipes read size");
    if (!api_)
        return VEXLErrorCode::IsDisconnected;

    size_t count = 0;
    const FtStatus status = read_pipe(*api_, handle_, endpoint_of(pipe, EndpointDirection::In), buffer,
        transfer_length(readSize), count);
    auto ec = make_ft_error_code(status);
    logger()->trace("result from unbuffered read: pipe={}, size={} bytes, ec={}", pipe_number(pipe), readSize,
        ec.message());
    abort_after_failed_read(api_, handle_, pipe, status);
    transferred = count;
    logger()->trace("end unbuffered read: pipe={}, size={} bytes, transferred={} bytes, ec={}", pipe_number(pipe),
        readSize, count, ec.message());
    return ec;
}

void Impl::setDisableTriggersOnConnect(bool disableTriggers)
{
    // Takes effect at the next connect(); an open connection is not changed.
    disableTriggersOnConnect_ = disableTriggers;
}

bool Impl::disableTriggersOnConnect() const
{
    return disableTriggersOnConnect_;
}

DeviceInfo Impl::getDeviceInfo() const
{
    return deviceInfo_;
}

const Ftd3xxApi *Impl::getFtApi() const
{
    return api_;
}

size_t Impl::read_size(Pipe pipe) const
{
    if (pipe == Pipe::Data)
        return StreamPipeSize;
    // A device with neither speed flag gets the USB3 size. The flags come from deviceInfo_, so the
    // size is right once openDevice has chosen the device.
    return (deviceInfo_.flags & DeviceInfo::USB2) ? CommandReadSizeUsb2 : CommandReadSizeUsb3;
}

std::error_code Impl::closeHandle()
{
    if (!handle_)
        return {};
    auto ec = make_ft_error_code(api_->Close(handle_));
    // Cleared even when the driver reports an error, so a handle is not closed twice and a second
    // call does nothing.
    handle_ = nullptr;
    return ec;
}

// Changes one endpoint, so IN and OUT of a pipe are set separately. A null api gives
// IsDisconnected before any driver call.
std::error_code set_endpoint_timeout(const Ftd3xxApi *api, void *handle, unsigned char endpoint,
    unsigned int milliseconds)
{
    if (!api)
        return VEXLErrorCode::IsDisconnected;
    return make_ft_error_code(api->SetPipeTimeout(handle, endpoint, milliseconds));
}

} // namespace tarvolk::vexl::usb
