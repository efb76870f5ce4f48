// The Ethernet transport: three connected UDP sockets to one controller, packet checks, loss accounting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "tarvolk/vexl/eth_stats.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/transport.h"

namespace tarvolk::vexl::eth
{

// The controller's UDP ports.
constexpr uint16_t CommandPort = 32768;
constexpr uint16_t DataPort = 32769;
// Takes the delay commands of the throttler.
constexpr uint16_t DelayPort = 32770;

// Receive buffer size requested on the command and data sockets.
constexpr int RequestedReceiveBufferSize = 10 * 1024 * 1024;
// Firmware revision from which on a controller in DAQ mode is refused as in use.
constexpr uint32_t InUseCheckMinFirmware = 0x0035;

// Packets missing between two 12-bit packet numbers of one packet channel:
// (packetNumber - lastPacketNumber - 1) modulo 4096.
TARVOLK_VEXL_EXPORT int calc_packet_loss(uint16_t lastPacketNumber, uint16_t packetNumber);

// Sends the delay command word 0x0207'dddd (little endian, no command buffer framing) on the
// delay socket. A send of other than 4 bytes gives ShortWrite.
TARVOLK_VEXL_EXPORT std::error_code send_delay_command(int delaySocket, uint16_t delay);

// Ethernet implementation of the transport. While connected a throttler thread watches the data
// socket's receive queue and sends delay commands on the delay port.
//
// read_packet on one pipe and write may run on different threads at once; connect and disconnect
// must not overlap with any other use (the controller holds both its locks around them).
class TARVOLK_VEXL_EXPORT Impl: public VEXLBasicInterface, public VEXL_ETH_Interface
{
  public:
    // host: a host name or dotted IPv4 text. Nothing is resolved before connect.
    explicit Impl(const std::string &host);
    ~Impl() override;

    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    // Looks the host up, opens and connects the three sockets, and refuses (InUse) a controller
    // whose DAQ mode is on, unless disableTriggersOnConnect is set or its firmware predates the check.
    std::error_code connect() override;
    // Closes the sockets. What the data socket still holds then, and the drops no datagram has
    // brought, stay in the data pipe's loss.
    std::error_code disconnect() override;
    bool isConnected() const override;
    ConnectionType connectionType() const override;
    std::string connectionInfo() const override;
    // One datagram of at most 1472 bytes.
    std::error_code write(Pipe pipe, const uint8_t *buffer, size_t size, size_t &bytesTransferred) override;
    // Payload bytes of consecutive datagrams as a stream, without their header words. Gives
    // SocketReadTimeout when the request is not complete after 500 ms of packet reads.
    std::error_code read(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred) override;
    void setDisableTriggersOnConnect(bool disableTriggers) override;
    bool disableTriggersOnConnect() const override;

    PacketReadResult read_packet(Pipe pipe, uint8_t *buffer, size_t size) override;
    PacketReadResult read_queued_packet(Pipe pipe, uint8_t *buffer, size_t size) override;
    size_t getReceiveBufferSize(Pipe pipe) const override;
    std::array<PipeStats, 2> getPipeStats() const override;
    std::array<PacketChannelStats, 3> getPacketChannelStats() const override;
    // Zeroes the statistics and forgets the last packet numbers; done by every connect.
    void resetPipeAndChannelStats() override;
    EthThrottleCounters getThrottleCounters() const override;

    std::string getHost() const;
    std::string getRemoteAddress() const;
    // The data socket for Pipe::Data, else the command socket.
    int getSocket(Pipe pipe) const;
    // The controller's IPv4 address in host byte order; 0 before the first successful lookup.
    uint32_t getCmdAddress() const;
    uint32_t getDataAddress() const;

  private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tarvolk::vexl::eth
