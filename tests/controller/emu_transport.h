// In-process transports on the controller emulator's model, in a USB and an Ethernet flavour, with
// failures a test can inject at the transport.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "controller_model.h"
#include "eth_packetizer.h"
#include "tarvolk/vexl/transport.h"

namespace tarvolk::vexl::test
{

// What both flavours share: the link state, the trigger flag, writes into the model and the test's
// failure injection. Reads of an unconnected transport return no bytes.
class EmuTransport: public VEXLBasicInterface
{
  public:
    EmuTransport(ControllerModel &model, std::chrono::milliseconds readTimeout);
    ~EmuTransport() override;

    // A command buffer for which the filter returns true is lost on the way: the write succeeds,
    // the model never sees it.
    using WriteFilter = std::function<bool(const std::vector<uint32_t> &words)>;
    void setWriteFilter(WriteFilter filter);
    // The next `count` writes fail with ec without reaching the model.
    void failWrites(std::error_code ec, unsigned count = 1);
    // The next read returns ec (without bytes).
    void failNextRead(std::error_code ec);
    void failConnect(std::error_code ec);
    void failDisconnect(std::error_code ec);
    // Set when the transport is destroyed.
    void setDestroyedFlag(std::shared_ptr<std::atomic<bool>> flag);

    std::error_code connect() override;
    std::error_code disconnect() override;
    bool isConnected() const override { return connected_; }
    std::error_code write(Pipe pipe, const uint8_t *buffer, size_t size, size_t &bytesTransferred) override;
    void setDisableTriggersOnConnect(bool disable) override { disableTriggers_ = disable; }
    bool disableTriggersOnConnect() const override { return disableTriggers_; }

  protected:
    // Hands a command pipe write to the model the way the flavour transfers it.
    virtual void deliverCommand(const uint8_t *buffer, size_t size) = 0;
    // The injected read failure, if any; consumed.
    std::optional<std::error_code> takeReadFailure();
    static bool valid(Pipe pipe) { return pipe == Pipe::Command || pipe == Pipe::Data; }

    ControllerModel &model_;
    const std::chrono::milliseconds readTimeout_;
    std::atomic<bool> connected_{false};
    // Ends model waits at disconnect.
    std::atomic<bool> abort_{false};

  private:
    std::mutex mutex_;
    WriteFilter filter_;
    std::error_code writeError_;
    unsigned failingWrites_ = 0;
    std::optional<std::error_code> readFailure_;
    std::error_code connectError_;
    std::error_code disconnectError_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
    std::atomic<bool> disableTriggers_{false};
};

// Idle reads time out with a code equivalent to ErrorType::Timeout, as the USB driver's do.
class EmuUsbTransport: public EmuTransport, public usb::VEXL_USB_Interface
{
  public:
    explicit EmuUsbTransport(ControllerModel &model,
                             std::chrono::milliseconds readTimeout = std::chrono::milliseconds(100));

    ConnectionType connectionType() const override { return ConnectionType::USB; }
    std::string connectionInfo() const override { return "emulator usb"; }
    std::error_code read(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred) override;
    std::error_code read_unbuffered(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred) override;

  protected:
    void deliverCommand(const uint8_t *buffer, size_t size) override;
};

// Every write is one datagram (at most 1472 bytes); the model's output comes back as datagrams with
// the payload header. Idle reads return the socket layer's receive time-out.
class EmuEthTransport: public EmuTransport, public eth::VEXL_ETH_Interface
{
  public:
    explicit EmuEthTransport(ControllerModel &model,
                             std::chrono::milliseconds readTimeout = std::chrono::milliseconds(100));

    ConnectionType connectionType() const override { return ConnectionType::ETH; }
    std::string connectionInfo() const override { return "emulator eth"; }
    std::error_code write(Pipe pipe, const uint8_t *buffer, size_t size, size_t &bytesTransferred) override;
    // The payloads of successive datagrams.
    std::error_code read(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred) override;

    eth::PacketReadResult read_packet(Pipe pipe, uint8_t *buffer, size_t size) override;
    std::array<eth::PipeStats, 2> getPipeStats() const override { return {}; }
    std::array<eth::PacketChannelStats, 3> getPacketChannelStats() const override { return {}; }
    void resetPipeAndChannelStats() override {}
    eth::EthThrottleCounters getThrottleCounters() const override { return {}; }

  protected:
    void deliverCommand(const uint8_t *buffer, size_t size) override;

  private:
    // One per pipe, used only by that pipe's reading thread.
    std::array<EthPacketizer, 2> packetizers_;
};

enum class TransportKind
{
    Usb,
    Eth,
};

const char *to_string(TransportKind kind);
std::unique_ptr<EmuTransport> make_emu_transport(TransportKind kind, ControllerModel &model);

} // namespace tarvolk::vexl::test
