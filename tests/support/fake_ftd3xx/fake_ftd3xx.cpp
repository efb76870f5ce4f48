// A fake D3XX driver library: the driver entries over a configurable device table, each device's pipes
// served by a PipeLink, with scripted statuses and a call log. Built as libftd3xx.so for the tests.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "fake_ftd3xx.h"

namespace
{

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test::fake_ftd3xx;

using Status = uint32_t;

// Plays the USB driver inside the test process: exported C entries check their arguments, act on
// one shared FakeDriver and log the outcome. A handle is the address of a DeviceState in the
// device table, looked up again by the entries that work on an open device. Scripted outcomes come
// before the real work, and unscripted transfers go to the device's PipeLink. One mutex guards
// table, scripts and log, but it is not held while a link runs, so a waiting read does not block
// other calls. Replacing the table destroys its DeviceState objects, so no entry may still be
// using one then.
constexpr Status Ok = 0;
constexpr Status InvalidHandle = 1;
constexpr Status DeviceNotFound = 2;
constexpr Status DeviceNotOpened = 3;
constexpr Status InvalidParameter = 6;
constexpr Status NotSupported = 17;
constexpr Status Timeout = 19;
constexpr Status DeviceNotConnected = 30;
constexpr Status OtherError = 32;

constexpr uint32_t OpenByIndex = 0x10;
constexpr uint32_t DefaultLibraryVersion = 0x01030004;
constexpr uint32_t DefaultPipeTimeoutMs = 5000;

// The host holds this object's address as its handle, so the table stores it through a unique_ptr
// and the address stays fixed when the table's vector grows.
struct DeviceState
{
    Device config;
    bool open = false;
    // Keyed by the full endpoint address, direction bit included, so 0x02 and 0x82 have separate
    // time-outs.
    std::map<uint8_t, uint32_t> timeouts;
};

// The pipe of a controller endpoint (0x02/0x82 command, 0x03/0x83 data), if it is one.
std::optional<Pipe> endpoint_pipe(uint8_t endpoint)
{
    // The mask drops the direction bit, so 0x82 and 0x02 both give the command pipe; callers check
    // the direction themselves.
    switch (endpoint & 0x7F)
    {
    case 0x02: return Pipe::Command;
    case 0x03: return Pipe::Data;
    default: return std::nullopt;
    }
}

bool is_in_endpoint(uint8_t endpoint)
{
    return endpoint & 0x80;
}

void copy_field(char *dest, size_t size, const std::string &text)
{
    // Zeroing first pads short texts: a 4-character serial in a 16-byte field is followed by 12
    // zeros. Longer texts are cut to the field.
    std::memset(dest, 0, size);
    std::memcpy(dest, text.data(), std::min(size, text.size()));
}

class FakeDriver final: public Driver
{
public:
    void reset() override
    {
        std::lock_guard lock(mutex_);
        devices_.clear();
        scripts_.clear();
        calls_.clear();
        reportedCount_.reset();
        version_ = DefaultLibraryVersion;
        scale_ = 1.0;
    }

    // New devices start closed and with default time-outs, and earlier handles no longer match the
    // table. Scripts, log, version and time scale are kept. The configuration is copied, but its
    // link stays shared with the caller.
    void setDevices(const std::vector<Device> &devices) override
    {
        std::lock_guard lock(mutex_);
        devices_.clear();
        for (const auto &device: devices)
            devices_.push_back(std::make_unique<DeviceState>(DeviceState{device, false, {}}));
    }

    void setReportedCount(std::optional<uint32_t> count) override
    {
        std::lock_guard lock(mutex_);
        reportedCount_ = count;
    }

    void setLibraryVersion(uint32_t version) override
    {
        std::lock_guard lock(mutex_);
        version_ = version;
    }

    void setTimeScale(double scale) override
    {
        std::lock_guard lock(mutex_);
        scale_ = scale;
    }

    void script(const ScriptedCall &call) override
    {
        std::lock_guard lock(mutex_);
        scripts_.push_back(call);
    }

    std::vector<CallRecord> calls() const override
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    void clearCalls() override
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    bool isOpen(int device) const override
    {
        std::lock_guard lock(mutex_);
        // The range is checked before indexing, so the -1 of a call record without a device gives
        // false.
        return device >= 0 && static_cast<size_t>(device) < devices_.size() && devices_[device]->open;
    }

    // ---- used by the entries ----

    std::optional<ScriptedCall> takeScript(Entry entry, std::optional<uint8_t> endpoint)
    {
        std::lock_guard lock(mutex_);
        // The earliest added match wins. A script without an endpoint fits any call of its entry,
        // while one with an endpoint never fits a call that passes none.
        auto it = std::find_if(scripts_.begin(), scripts_.end(), [&](const ScriptedCall &call) {
            return call.entry == entry && (!call.endpoint || call.endpoint == endpoint);
        });
        if (it == scripts_.end())
            return std::nullopt;
        // Copied before the erase below invalidates the iterator. A count of 3 goes to 2, then 1,
        // and the third call removes the script; a count of 0 acts like 1.
        ScriptedCall taken = *it;
        if (it->count > 1)
            --it->count;
        else
            scripts_.erase(it);
        return taken;
    }

    // Records are added when a call finishes, so a read that waited appears after a write that
    // began later but ended sooner.
    Status record(CallRecord call)
    {
        call.thread = std::this_thread::get_id();
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        return call.status;
    }

    // The open device behind a handle, with its table position; null for a null, unknown or closed one.
    DeviceState *openDevice(void *handle, int &position)
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < devices_.size(); ++i)
        {
            // The handle is only compared, not dereferenced, so an arbitrary value can be looked
            // up. Without a match `position` is left alone and the log keeps its -1.
            if (devices_[i].get() == handle && devices_[i]->open)
            {
                position = static_cast<int>(i);
                return devices_[i].get();
            }
        }
        return nullptr;
    }

    uint32_t deviceCount() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<uint32_t>(devices_.size());
    }

    // Fills at most `capacity` nodes; returns the count to report.
    uint32_t fillNodes(uint8_t *nodes, uint32_t capacity)
    {
        std::lock_guard lock(mutex_);
        // Bounded by both the caller's room and the table: room for 4 nodes with 2 devices writes
        // 2 nodes, 144 bytes.
        const uint32_t filled = std::min<uint32_t>(capacity, static_cast<uint32_t>(devices_.size()));
        for (uint32_t i = 0; i < filled; ++i)
        {
            const Device &device = devices_[i]->config;
            // A node takes 72 bytes: flags at 0, serial at 16, description at 32 and handle at 64.
            // Bytes between these fields stay zero.
            uint8_t *node = nodes + 72 * i;
            std::memset(node, 0, 72);
            std::memcpy(node, &device.flags, 4);
            copy_field(reinterpret_cast<char *>(node + 16), 16, device.serial);
            copy_field(reinterpret_cast<char *>(node + 32), 32, device.description);
            std::memcpy(node + 64, &device.handle, 8);
        }
        // A set count replaces the true one without changing what was written, so the caller may
        // be told 5 after 2 nodes were filled.
        return reportedCount_.value_or(filled);
    }

    Status open(uint32_t index, void **handle)
    {
        std::lock_guard lock(mutex_);
        if (index >= devices_.size())
            return DeviceNotFound;
        // A device has one opening at a time; a second one fails and leaves `*handle` as it was.
        if (devices_[index]->open)
            return DeviceNotOpened;
        devices_[index]->open = true;
        *handle = devices_[index].get();
        return Ok;
    }

    // The object stays in the table, so a reopened device gets the same handle value again. Its
    // time-outs return to the default, as the host must set them after each opening.
    void close(DeviceState &device)
    {
        std::lock_guard lock(mutex_);
        device.open = false;
        device.timeouts.clear();
    }

    void setTimeout(DeviceState &device, uint8_t endpoint, uint32_t ms)
    {
        std::lock_guard lock(mutex_);
        device.timeouts[endpoint] = ms;
    }

    std::chrono::milliseconds scaledTimeout(const DeviceState &device, uint8_t endpoint) const
    {
        std::lock_guard lock(mutex_);
        auto it = device.timeouts.find(endpoint);
        const uint32_t ms = it == device.timeouts.end() ? DefaultPipeTimeoutMs : it->second;
        // The scale applies when the wait begins, so changing it also affects time-outs set
        // earlier. At 0.5, 5000 ms become 2500 ms; the cast drops fractions, so 1 ms becomes 0.
        return std::chrono::milliseconds(static_cast<int64_t>(ms * scale_));
    }

    uint32_t version() const
    {
        std::lock_guard lock(mutex_);
        return version_;
    }

private:
    // Mutable so that const readers can lock it. It is not recursive: a method holding it must not
    // call another one that locks.
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<DeviceState>> devices_;
    std::vector<ScriptedCall> scripts_;
    std::vector<CallRecord> calls_;
    std::optional<uint32_t> reportedCount_;
    uint32_t version_ = DefaultLibraryVersion;
    double scale_ = 1.0;
};

FakeDriver &fake()
{
    // Built on first use and shared by the driver entries and the tests' control interface, so
    // both see the same state.
    static FakeDriver instance;
    return instance;
}

// Runs an entry body; no exception leaves the library.
template <typename Body> Status guarded(Body body)
{
    // The entries are called through a C interface, where an exception must not escape. If a link
    // throws, the transfer returns OtherError and leaves no record, because finish() is not
    // reached.
    try
    {
        return body();
    }
    catch (...)
    {
        return OtherError;
    }
}

CallRecord call_of(Entry entry)
{
    CallRecord call;
    call.entry = entry;
    return call;
}

// Records the call with its status and returns the status.
Status finish(CallRecord &call, Status status)
{
    call.status = status;
    return fake().record(call);
}

// The scripted outcome of an entry on a device, recorded; nothing when no script applies.
std::optional<Status> scripted(Entry entry, CallRecord &call, std::optional<uint8_t> endpoint = std::nullopt)
{
    // Taking the script uses up one of its calls. The caller must return the status at once, since
    // the call is already recorded.
    auto script = fake().takeScript(entry, endpoint);
    if (!script)
        return std::nullopt;
    call.transferred = script->transferred;
    return finish(call, script->status);
}

// ReadPipeEx and WritePipeEx.
Status transfer(Entry entry, void *handle, uint8_t endpoint, uint8_t *buffer, uint32_t length,
    uint32_t *transferred)
{
    CallRecord call = call_of(entry);
    call.endpoint = endpoint;
    call.length = length;
    const bool reading = entry == Entry::ReadPipeEx;
    // A null buffer is accepted only with length 0. This comes before the handle lookup, so the
    // record shows no device.
    if (!transferred || (!buffer && length))
        return finish(call, InvalidParameter);
    *transferred = 0;

    // Fills in call.device as well, so later failures are logged against the right device.
    DeviceState *device = fake().openDevice(handle, call.device);
    const auto pipe = endpoint_pipe(endpoint);
    if (!device)
        return finish(call, InvalidHandle);
    // Reads need 0x82 or 0x83, writes 0x02 or 0x03. Checked before the scripts, so a call with a
    // wrong endpoint uses none up.
    if (!pipe || is_in_endpoint(endpoint) != reading)
        return finish(call, InvalidParameter);

    if (auto status = scripted(entry, call, endpoint))
    {
        *transferred = call.transferred;
        // The reported count may exceed the buffer, the stored bytes may not: 100 scripted bytes
        // for a length of 64 store 64 and report 100.
        if (reading)
            for (uint32_t i = 0; i < std::min(call.transferred, length); ++i)
                buffer[i] = static_cast<uint8_t>(i);
        return *status;
    }

    const auto &link = device->config.link;
    // Comes after the scripts, so a scripted status still wins on a lost connection.
    if (link && link->connectionLost())
        return finish(call, DeviceNotConnected);
    if (!reading)
    {
        // Without a link the data is dropped, yet the write still counts as complete.
        if (link)
            link->write(*pipe, buffer, length);
        call.transferred = length;
    }
    else if (link)
    {
        // scaledTimeout() has released the mutex before the link starts to wait.
        call.transferred = static_cast<uint32_t>(link->read(*pipe, buffer, length, fake().scaledTimeout(*device, endpoint)));
    }
    *transferred = call.transferred;
    // No bytes means a time-out for reads only; a write of length 0 succeeds. Without a link a
    // read gets here at once, without waiting.
    return finish(call, reading && call.transferred == 0 ? Timeout : Ok);
}

// An entry on the open device behind `handle`: after the handle check and any scripted outcome, `body`
// does the work and gives the status.
template <typename Body> Status on_device(CallRecord call, void *handle, Body body)
{
    // `call` is a copy, so the device position and status set here do not reach the caller's
    // record.
    DeviceState *device = fake().openDevice(handle, call.device);
    if (!device)
        return finish(call, InvalidHandle);
    // A script replaces the body whatever its status: a scripted Close leaves the device open,
    // even with status 0. Entries that set no endpoint are matched as endpoint 0.
    if (auto status = scripted(call.entry, call, call.endpoint))
        return *status;
    return finish(call, body(*device));
}

// An entry the library resolves but never calls.
Status not_called(Entry entry)
{
    // The call shows up in the log as NotSupported; scripts are not consulted, so they cannot
    // change this.
    CallRecord call = call_of(entry);
    return finish(call, NotSupported);
}

} // namespace

extern "C" {

Driver *fake_ftd3xx_driver()
{
    return &fake();
}

Status FT_Create(void *arg, uint32_t flags, void **handle)
{
    return guarded([&] {
        CallRecord call = call_of(Entry::Create);
        call.length = flags;
        // The argument carries the list index itself in the pointer's value, not the address of
        // one.
        call.value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
        // Scripts come before the argument checks here, and a scripted result does not write
        // `*handle`, even with status 0.
        if (auto status = scripted(Entry::Create, call))
            return *status;
        if (!handle || flags != OpenByIndex)
            return finish(call, InvalidParameter);
        const Status status = fake().open(call.value, handle);
        // Looked up again only to log the table position, which open() does not return.
        if (status == Ok)
            fake().openDevice(*handle, call.device);
        return finish(call, status);
    });
}

Status FT_Close(void *handle)
{
    return guarded([&] {
        return on_device(call_of(Entry::Close), handle, [](DeviceState &device) {
            fake().close(device);
            return Ok;
        });
    });
}

Status FT_CreateDeviceInfoList(uint32_t *count)
{
    return guarded([&] {
        CallRecord call = call_of(Entry::CreateDeviceInfoList);
        // A scripted result leaves `*count` untouched. Otherwise the real table size is given;
        // setReportedCount() affects only the list call.
        if (auto status = scripted(Entry::CreateDeviceInfoList, call))
            return *status;
        if (!count)
            return finish(call, InvalidParameter);
        *count = call.length = fake().deviceCount();
        return finish(call, Ok);
    });
}

Status FT_GetDeviceInfoList(void *nodes, uint32_t *count)
{
    return guarded([&] {
        CallRecord call = call_of(Entry::GetDeviceInfoList);
        if (auto status = scripted(Entry::GetDeviceInfoList, call))
            return *status;
        // `*count` works both ways: on entry the nodes the buffer has room for, on return the
        // count to report.
        if (!nodes || !count)
            return finish(call, InvalidParameter);
        *count = call.length = fake().fillNodes(static_cast<uint8_t *>(nodes), *count);
        return finish(call, Ok);
    });
}

Status FT_GetChipConfiguration(void *handle, void *configuration)
{
    return guarded([&] {
        return on_device(call_of(Entry::GetChipConfiguration), handle, [&](DeviceState &device) {
            if (!configuration)
                return InvalidParameter;
            // Copies all 152 bytes; the entry gets no size, so the caller's buffer must have that
            // room.
            std::memcpy(configuration, device.config.chip.data(), device.config.chip.size());
            return Ok;
        });
    });
}

// Exported under both prefixes: the FT3_ name is the one a binding must prefer.
Status FT3_GetLibraryVersion(uint32_t *version)
{
    // Takes no scripts; the version comes from setLibraryVersion() or the default.
    return guarded([&] {
        CallRecord call = call_of(Entry::GetLibraryVersion);
        if (!version)
            return finish(call, InvalidParameter);
        *version = call.value = fake().version();
        return finish(call, Ok);
    });
}

Status FT_GetLibraryVersion(uint32_t *version)
{
    // Both version entries log the same Entry value, so only the status tells them apart: this one
    // gives NotSupported, the FT3_ one Ok.
    if (version)
        *version = 0;
    return not_called(Entry::GetLibraryVersion);
}

Status FT_SetPipeTimeout(void *handle, uint8_t endpoint, uint32_t milliseconds)
{
    return guarded([&] {
        CallRecord call = call_of(Entry::SetPipeTimeout);
        // Set before on_device(), which uses it to match scripts. The endpoint is not checked, so
        // a time-out for an unknown one is stored but has no effect on transfers.
        call.endpoint = endpoint;
        call.value = milliseconds;
        return on_device(call, handle, [&](DeviceState &device) {
            fake().setTimeout(device, endpoint, milliseconds);
            return Ok;
        });
    });
}

Status FT_SetStreamPipe(void *handle, uint8_t allWritePipes, uint8_t allReadPipes, uint8_t pipe, uint32_t size)
{
    return guarded([&] {
        CallRecord call = call_of(Entry::SetStreamPipe);
        call.endpoint = pipe;
        call.length = size;
        call.flagA = allWritePipes;
        call.flagB = allReadPipes;
        // The stream settings are only logged and do not change later transfers.
        return on_device(call, handle, [](DeviceState &) { return Ok; });
    });
}

Status FT_AbortPipe(void *handle, uint8_t endpoint)
{
    return guarded([&] {
        CallRecord call = call_of(Entry::AbortPipe);
        call.endpoint = endpoint;
        // Only logged: the link is not told, so this does not end a read that is waiting in it.
        return on_device(call, handle, [](DeviceState &) { return Ok; });
    });
}

Status FT_ReadPipeEx(void *handle, uint8_t endpoint, uint8_t *buffer, uint32_t length, uint32_t *transferred,
    void *)
{
    // The last parameter is ignored: the transfer is finished when the entry returns.
    return guarded([&] { return transfer(Entry::ReadPipeEx, handle, endpoint, buffer, length, transferred); });
}

Status FT_WritePipeEx(void *handle, uint8_t endpoint, uint8_t *buffer, uint32_t length, uint32_t *transferred,
    void *)
{
    return guarded([&] { return transfer(Entry::WritePipeEx, handle, endpoint, buffer, length, transferred); });
}

Status FT_GetDriverVersion(void *, uint32_t *)
{
    // Output arguments are left as they were; the log record is the only effect.
    return not_called(Entry::GetDriverVersion);
}

Status FT_ClearStreamPipe(void *, uint8_t, uint8_t, uint8_t)
{
    return not_called(Entry::ClearStreamPipe);
}

Status FT_FlushPipe(void *, uint8_t)
{
    return not_called(Entry::FlushPipe);
}

Status FT_ReadPipe(void *, uint8_t, uint8_t *, uint32_t, uint32_t *, void *)
{
    return not_called(Entry::ReadPipe);
}

Status FT_WritePipe(void *, uint8_t, uint8_t *, uint32_t, uint32_t *, void *)
{
    return not_called(Entry::WritePipe);
}

Status FT_GetOverlappedResult(void *, void *, uint32_t *, int)
{
    return not_called(Entry::GetOverlappedResult);
}

Status FT_ResetDevicePort(void *)
{
    // The handle is not looked up, so the record has device -1 and an open device stays open.
    return not_called(Entry::ResetDevicePort);
}

// Left out of the incomplete variant, which a binding must refuse.
#ifndef FAKE_FTD3XX_INCOMPLETE
Status FT_CycleDevicePort(void *)
{
    return not_called(Entry::CycleDevicePort);
}
#endif

} // extern "C"
