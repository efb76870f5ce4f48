// The abstract controller transport and the two transport-specific read interfaces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/eth_stats.h"
#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl
{

// A link to one controller over USB or Ethernet, moving bytes on its two pipes.
//
// A transport has no lock for its pipes: the controller serializes writes and command pipe use
// with its command lock and data pipe use with its data lock. Its command pipe reader thread
// reads Pipe::Command without any lock while a transaction thread writes to it, which every
// transport must allow. A pipe value other than Command and Data yields InvalidPipe.
class TARVOLK_VEXL_EXPORT VEXLBasicInterface
{
  public:
    virtual ~VEXLBasicInterface();

    // Opens the link. A connected transport answers IsConnected and stays as it is.
    virtual std::error_code connect() = 0;
    virtual std::error_code disconnect() = 0;
    // Cheap, without I/O.
    virtual bool isConnected() const = 0;
    // Fixed per transport class.
    virtual ConnectionType connectionType() const = 0;
    // Description of the link for log messages.
    virtual std::string connectionInfo() const = 0;
    // Sends the whole buffer as one transfer (one datagram over Ethernet).
    virtual std::error_code write(Pipe pipe, const uint8_t *buffer, size_t size,
                                  size_t &bytesTransferred) = 0;
    // Stores up to size bytes, returning within the transport's read time-out when nothing
    // arrived. Bytes stored together with an error code are still valid.
    virtual std::error_code read(Pipe pipe, uint8_t *buffer, size_t size,
                                 size_t &bytesTransferred) = 0;
    // Whether connecting deals with a controller whose DAQ mode is still on.
    virtual void setDisableTriggersOnConnect(bool disableTriggers) = 0;
    virtual bool disableTriggersOnConnect() const = 0;
};

namespace usb
{

// Reads of the USB transport that the readout needs beside VEXLBasicInterface.
class TARVOLK_VEXL_EXPORT VEXL_USB_Interface
{
  public:
    virtual ~VEXL_USB_Interface();

    // One driver transfer straight into the caller's buffer, bypassing the transport's buffer.
    virtual std::error_code read_unbuffered(Pipe pipe, uint8_t *buffer, size_t size,
                                            size_t &bytesTransferred) = 0;
};

} // namespace usb

namespace eth
{

// Reads and statistics of the Ethernet transport that the readout needs beside
// VEXLBasicInterface.
class TARVOLK_VEXL_EXPORT VEXL_ETH_Interface
{
  public:
    virtual ~VEXL_ETH_Interface();

    // Receives exactly one UDP packet of at most size bytes; its two payload header words stay
    // at the start of the buffer.
    virtual PacketReadResult read_packet(Pipe pipe, uint8_t *buffer, size_t size) = 0;
    // Indexed by Pipe.
    virtual std::array<PipeStats, 2> getPipeStats() const = 0;
    // Indexed by the packet channel of the payload header.
    virtual std::array<PacketChannelStats, 3> getPacketChannelStats() const = 0;
    virtual void resetPipeAndChannelStats() = 0;
    virtual EthThrottleCounters getThrottleCounters() const = 0;
    // read_packet of a packet that is queued for the pipe already: it never waits. With none queued
    // the result's ec is std::errc::resource_unavailable_try_again. The default sees no queue and
    // always answers so.
    virtual PacketReadResult read_queued_packet(Pipe pipe, uint8_t *buffer, size_t size);
    // The size of the pipe's receive buffer in bytes (SO_RCVBUF as read back); 0 where there is none,
    // which is the default.
    virtual size_t getReceiveBufferSize(Pipe pipe) const;
};

} // namespace eth

} // namespace tarvolk::vexl
