// In-process transports on the controller emulator's model.
#include "emu_transport.h"

#include <algorithm>
#include <cstring>

#include "tarvolk/vexl/error.h"

namespace tarvolk::vexl::test
{

namespace
{

// Moves bytes between a controller handle and the in-process model, with failures injected on the
// way. The shared write checks the pipe, injected failures and the link, then passes data straight
// to the model and commands through the filter to the flavour's deliverCommand. USB reads take
// bytes from the model, while Ethernet reads cut its frames into datagrams, one packetizer per
// pipe. The mutex guards the injection settings; the link and abort flags are atomic, so reads can
// check them without it.
constexpr size_t MaxDatagramBytes = 1472;
constexpr uint16_t JumboFramesRegister = 0x4430;

std::vector<uint32_t> words_of(const uint8_t *buffer, size_t size)
{
    // Bytes after the last whole word are dropped: a size of 10 gives 2 words. The copy also works
    // for an unaligned buffer.
    std::vector<uint32_t> words(size / sizeof(uint32_t));
    std::memcpy(words.data(), buffer, words.size() * sizeof(uint32_t));
    return words;
}

size_t pipe_index(Pipe pipe) { return static_cast<size_t>(pipe); }

} // namespace

EmuTransport::EmuTransport(ControllerModel &model, std::chrono::milliseconds readTimeout)
    : model_(model)
    , readTimeout_(readTimeout)
{
}

EmuTransport::~EmuTransport()
{
    // The flag is shared with the test, so it can still be read when the transport is gone.
    if (destroyed_)
        *destroyed_ = true;
}

void EmuTransport::setWriteFilter(WriteFilter filter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = std::move(filter);
}

void EmuTransport::failWrites(std::error_code ec, unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    writeError_ = ec;
    failingWrites_ = count;
}

void EmuTransport::failNextRead(std::error_code ec)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Both pipes share this one slot, so whichever pipe is read first gets the failure.
    readFailure_ = ec;
}

void EmuTransport::failConnect(std::error_code ec)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike a read failure this is not used up: connects keep failing until an empty code is set.
    connectError_ = ec;
}

void EmuTransport::failDisconnect(std::error_code ec)
{
    std::lock_guard<std::mutex> lock(mutex_);
    disconnectError_ = ec;
}

void EmuTransport::setDestroyedFlag(std::shared_ptr<std::atomic<bool>> flag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    destroyed_ = std::move(flag);
}

std::error_code EmuTransport::connect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected_)
        return VEXLErrorCode::IsConnected;
    if (connectError_)
        return connectError_;
    // Cleared before connected_ is set, so that a read which sees the link up does not find the
    // abort of the last disconnect.
    abort_ = false;
    connected_ = true;
    return {};
}

std::error_code EmuTransport::disconnect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (disconnectError_)
        return disconnectError_;
    connected_ = false;
    abort_ = true;
    // Comes after abort_ is set, so that a woken read sees the flag and ends instead of waiting
    // on. An injected disconnect error returns earlier and leaves the link up.
    model_.wakeWaiters();
    return {};
}

std::error_code EmuTransport::write(Pipe pipe, const uint8_t *buffer, size_t size, size_t &bytesTransferred)
{
    bytesTransferred = 0;
    if (!valid(pipe))
        return VEXLErrorCode::InvalidPipe;

    // Copied under the lock but called after its release, so a filter may call the setters of this
    // transport without a deadlock.
    WriteFilter filter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested before the link, so writes on a closed transport use up the count too. After
        // failWrites(ec, 2) two writes fail and the third goes on.
        if (failingWrites_)
        {
            --failingWrites_;
            return writeError_;
        }
        filter = filter_;
    }
    if (!connected_)
        return VEXLErrorCode::IsDisconnected;

    // Set before the filter runs, because a filtered command must look fully sent to the caller.
    bytesTransferred = size;
    if (pipe == Pipe::Data)
        model_.writeData(buffer, size);
    else if (!filter || !filter(words_of(buffer, size)))
        deliverCommand(buffer, size);
    return {};
}

std::optional<std::error_code> EmuTransport::takeReadFailure()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(readFailure_, std::nullopt);
}

EmuUsbTransport::EmuUsbTransport(ControllerModel &model, std::chrono::milliseconds readTimeout)
    : EmuTransport(model, readTimeout)
{
}

std::error_code EmuUsbTransport::read(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred)
{
    bytesTransferred = 0;
    if (!valid(pipe))
        return VEXLErrorCode::InvalidPipe;
    if (auto failure = takeReadFailure())
        return *failure;
    if (!connected_)
        return VEXLErrorCode::IsDisconnected;

    bytesTransferred = model_.readBytes(pipe, buffer, size, readTimeout_, &abort_);
    // A wait ended by disconnect() without bytes also reports a time-out; the next read then gives
    // IsDisconnected.
    if (!bytesTransferred)
        return VEXLErrorCode::SocketReadTimeout;
    return {};
}

std::error_code EmuUsbTransport::read_unbuffered(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred)
{
    return read(pipe, buffer, size, bytesTransferred);
}

void EmuUsbTransport::deliverCommand(const uint8_t *buffer, size_t size)
{
    model_.writeCommand(buffer, size);
}

EmuEthTransport::EmuEthTransport(ControllerModel &model, std::chrono::milliseconds readTimeout)
    : EmuTransport(model, readTimeout)
    , packetizers_{EthPacketizer(0, 0), EthPacketizer(1, 0)}
{
}

std::error_code EmuEthTransport::write(Pipe pipe, const uint8_t *buffer, size_t size, size_t &bytesTransferred)
{
    // Checked before the shared write, so an oversized buffer neither uses up an injected failure
    // nor reaches the filter.
    if (size > MaxDatagramBytes)
    {
        bytesTransferred = 0;
        return VEXLErrorCode::UDPOutgoingMaxPacketSizeExceeded;
    }
    return EmuTransport::write(pipe, buffer, size, bytesTransferred);
}

void EmuEthTransport::deliverCommand(const uint8_t *buffer, size_t size)
{
    model_.writeCommandPacket(buffer, size);
}

eth::PacketReadResult EmuEthTransport::read_packet(Pipe pipe, uint8_t *buffer, size_t size)
{
    eth::PacketReadResult result;
    result.buffer = buffer;
    if (!valid(pipe))
        result.ec = VEXLErrorCode::InvalidPipe;
    else if (auto failure = takeReadFailure())
        result.ec = *failure;
    else if (!connected_)
        result.ec = VEXLErrorCode::IsDisconnected;
    if (result.ec)
        return result;

    auto &packetizer = packetizers_[pipe_index(pipe)];
    // Waits for new frames only when nothing is left over from earlier ones, so a long frame goes
    // out over several calls.
    if (packetizer.empty() && model_.waitForFrames(pipe, readTimeout_, &abort_))
        for (const auto &frame: model_.takeFrames(pipe))
            packetizer.push(frame);
    if (packetizer.empty())
    {
        result.ec = std::make_error_code(std::errc::resource_unavailable_try_again);
        return result;
    }

    // Looked up for every datagram, so a changed register value takes effect with the next one.
    const bool jumbo = model_.registerValue(JumboFramesRegister) != 0;
    packetizer.setCtrlId(model_.ctrlId());
    const auto datagram = packetizer.nextDatagram(jumbo ? JumboPayloadWords : NormalPayloadWords);
    const size_t bytes = std::min(size, datagram.size() * sizeof(uint32_t));
    std::memcpy(buffer, datagram.data(), bytes);
    result.bytesTransferred = static_cast<uint16_t>(bytes);
    return result;
}

std::error_code EmuEthTransport::read(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred)
{
    std::vector<uint8_t> datagram(9000);
    const auto result = read_packet(pipe, datagram.data(), datagram.size());
    // Payload that does not fit is dropped, not kept for the next call: with size 8 and 5 payload
    // words, 8 bytes are copied and 12 lost.
    bytesTransferred = std::min(size, result.availablePayloadWords() * sizeof(uint32_t));
    if (bytesTransferred)
        std::memcpy(buffer, result.payloadBegin(), bytesTransferred);
    return result.ec;
}

const char *to_string(TransportKind kind) { return kind == TransportKind::Usb ? "Usb" : "Eth"; }

std::unique_ptr<EmuTransport> make_emu_transport(TransportKind kind, ControllerModel &model)
{
    if (kind == TransportKind::Usb)
        return std::make_unique<EmuUsbTransport>(model);
    return std::make_unique<EmuEthTransport>(model);
}

} // namespace tarvolk::vexl::test
