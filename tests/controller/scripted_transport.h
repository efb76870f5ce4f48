// Transports that replay reads scripted by a test and record what was written, in a plain, a USB
// and an Ethernet flavour.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/bounded_wait.h"
#include "tarvolk/vexl/transport.h"

namespace tarvolk::vexl::test
{

// One scripted read: the bytes it returns together with a code (and, over Ethernet, lost packets).
struct ScriptedRead
{
    std::vector<uint8_t> bytes;
    std::error_code ec;
    int32_t lostPackets = 0;
};

std::vector<uint8_t> to_bytes(const std::vector<uint32_t> &words);

// Offers neither the USB nor the Ethernet read interface. An idle read waits for idleTimeout and
// returns idleCode with no bytes.
class ScriptedTransport: public VEXLBasicInterface
{
  public:
    explicit ScriptedTransport(std::error_code idleCode, std::chrono::milliseconds idleTimeout);

    void queueRead(ScriptedRead read);
    void queueWords(const std::vector<uint32_t> &words, std::error_code ec = {});
    // Waits until the reader has asked for at least n reads.
    bool waitForReadCalls(size_t n, std::chrono::milliseconds timeout);
    // Waits until every scripted read was served and the reader asked for one more, so it has
    // handled all the data.
    bool waitUntilConsumed(std::chrono::milliseconds timeout = vexl_test::WaitLimit);
    size_t readCalls() const;
    // Changes how long idle reads wait; reads asked for after the returned call count use it.
    size_t setIdleTimeout(std::chrono::milliseconds timeout);
    std::vector<std::vector<uint8_t>> writes() const;

    std::error_code connect() override;
    std::error_code disconnect() override;
    bool isConnected() const override;
    ConnectionType connectionType() const override { return ConnectionType::USB; }
    std::string connectionInfo() const override { return "scripted"; }
    std::error_code write(Pipe pipe, const uint8_t *buffer, size_t size, size_t &bytesTransferred) override;
    std::error_code read(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred) override;
    void setDisableTriggersOnConnect(bool) override {}
    bool disableTriggersOnConnect() const override { return false; }

  protected:
    // The next scripted read, at most maxBytes of it (the rest stays queued), or the idle result
    // after idleTimeout.
    ScriptedRead nextRead(size_t maxBytes);

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<ScriptedRead> reads_;
    std::vector<std::vector<uint8_t>> writes_;
    size_t readCalls_ = 0;
    size_t lastServedCall_ = 0;
    bool connected_ = false;
    const std::error_code idleCode_;
    std::chrono::milliseconds idleTimeout_;
};

// Idle reads time out like the USB driver's (a code equivalent to ErrorType::Timeout).
class ScriptedUsbTransport: public ScriptedTransport, public usb::VEXL_USB_Interface
{
  public:
    ScriptedUsbTransport();
    std::error_code read_unbuffered(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred) override;
};

// Each scripted read is one datagram, its payload header included. Idle reads return the socket
// layer's receive time-out, which is not equivalent to ErrorType::Timeout.
class ScriptedEthTransport: public ScriptedTransport, public eth::VEXL_ETH_Interface
{
  public:
    ScriptedEthTransport();
    ConnectionType connectionType() const override { return ConnectionType::ETH; }

    eth::PacketReadResult read_packet(Pipe pipe, uint8_t *buffer, size_t size) override;
    std::array<eth::PipeStats, 2> getPipeStats() const override { return {}; }
    std::array<eth::PacketChannelStats, 3> getPacketChannelStats() const override { return {}; }
    void resetPipeAndChannelStats() override {}
    eth::EthThrottleCounters getThrottleCounters() const override { return {}; }
};

// A datagram of the given payload words behind the two payload header words.
ScriptedRead make_datagram(const std::vector<uint32_t> &payload, uint16_t nextHeaderPointer = 0,
                           int32_t lostPackets = 0);

} // namespace tarvolk::vexl::test
