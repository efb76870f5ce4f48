// VEXL: the shared handle through which the library talks to one controller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/controller_state.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/span.h"
#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/super_commands.h"
#include "tarvolk/vexl/transport.h"

namespace tarvolk::vexl
{

// A copyable handle: all copies share one state, which owns the transport and runs the command
// pipe reader thread while connected. The last copy to go away stops the reader and closes the
// transport. Operations return error codes and never throw, except that an operation on an empty
// handle throws std::logic_error and a stack that cannot be encoded throws what
// make_stack_buffer throws.
class TARVOLK_VEXL_EXPORT VEXL
{
  public:
    struct Private;

    // The empty handle.
    VEXL();
    // Takes over the transport; does not connect.
    explicit VEXL(std::unique_ptr<VEXLBasicInterface> &&impl);
    VEXL(const VEXL &other);
    VEXL &operator=(const VEXL &other);
    VEXL(VEXL &&other) noexcept;
    VEXL &operator=(VEXL &&other) noexcept;
    ~VEXL();

    bool isValid() const { return d != nullptr; }
    explicit operator bool() const { return isValid(); }

    // Connects the transport, starts the command pipe reader and reads the hardware id and
    // firmware revision. IsConnected when the transport is already connected.
    std::error_code connect();
    std::error_code disconnect();
    // Cached: set by connect and disconnect, cleared by any operation that met a connection error.
    bool isConnected() const;
    ConnectionType connectionType() const;
    std::string connectionInfo() const;

    // Values read by the last successful connect, 0 before.
    uint32_t hardwareId() const;
    uint32_t firmwareRevision() const;
    // 16 stacks from firmware 0x37 on, else 8; stack 0 is the immediate stack.
    uint32_t getStackCount() const;
    uint32_t getReadoutStackCount() const;

    // Forwarded to the transport under both locks.
    void setDisableTriggersOnConnect(bool disableTriggers);
    bool disableTriggersOnConnect() const;
    // Whether connect resets the UDP packet limit register (firmware 0x48 and later). Default true.
    void setResetPacketAllowanceOnConnect(bool doReset);
    bool resetPacketAllowanceOnConnect() const;
    // Whether a successful stack transaction checks the stack execution status. Default false.
    void setAlwaysCheckStackExecStatus(bool doCheck);
    bool alwaysCheckStackExecStatus() const;

    CmdPipeCounters getCmdPipeCounters() const;
    StackErrorCounters getStackErrorCounters() const;
    void resetStackErrorCounters();

    // The transport, still owned by the handle's state.
    VEXLBasicInterface *getImpl();
    // The readout locks dataLock around each data pipe read.
    Locks &getLocks();

    std::error_code readRegister(uint16_t address, uint32_t &value);
    std::error_code writeRegister(uint16_t address, uint32_t value);
    // The builder must start with a reference word; the response frame's words are appended.
    std::error_code superTransaction(const SuperCommandBuilder &superBuilder, std::vector<uint32_t> &dest);
    // The builder's first command must be a write marker whose value is the stack reference; the
    // stack response's words (all parts, headers included) are appended.
    std::error_code stackTransaction(const StackCommandBuilder &stackBuilder, std::vector<uint32_t> &dest);
    std::error_code uploadStack(uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
                                const std::vector<uint32_t> &stackContents);
    std::error_code uploadStack(uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
                                const std::vector<StackCommand> &commands);
    std::error_code uploadStack(uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
                                const StackCommandBuilder &stack);

    // VME access, each run as a two-command immediate stack: a marker, then the VME command.
    std::error_code vmeRead(uint32_t address, uint32_t &value, uint8_t amod, VMEDataWidth dataWidth);
    std::error_code vmeWrite(uint32_t address, uint32_t value, uint8_t amod, VMEDataWidth dataWidth);
    // Vector forms append the response words (pass an empty vector); span forms overwrite at
    // most the span's size. The two forms with an amod refuse a non-block amod.
    std::error_code vmeBlockRead(uint32_t address, uint8_t amod, uint16_t maxTransfers,
                                 std::vector<uint32_t> &dest, bool fifo);
    std::error_code vmeBlockRead(uint32_t address, uint8_t amod, uint16_t maxTransfers,
                                 util::span<uint32_t> &dest, bool fifo);
    std::error_code vmeBlockRead(uint32_t address, const Blk2eSSTRate &rate, uint16_t maxTransfers,
                                 std::vector<uint32_t> &dest, bool fifo);
    std::error_code vmeBlockReadSwapped(uint32_t address, uint8_t amod, uint16_t maxTransfers,
                                        std::vector<uint32_t> &dest, bool fifo);
    std::error_code vmeBlockReadSwapped(uint32_t address, uint8_t amod, uint16_t maxTransfers,
                                        util::span<uint32_t> &dest, bool fifo);
    std::error_code vmeBlockReadSwapped(uint32_t address, const Blk2eSSTRate &rate, uint16_t maxTransfers,
                                        std::vector<uint32_t> &dest, bool fifo);

    // IsDisconnected without any I/O when not connected.
    std::error_code enableJumboFrames(bool enable);
    std::pair<bool, std::error_code> jumboFramesEnabled();

  private:
    Private &priv() const;

    std::shared_ptr<Private> d;
};

// Makes an Ethernet controller send its readout data to this host's data socket; does nothing
// for other transports.
TARVOLK_VEXL_EXPORT std::error_code redirect_eth_data_stream(VEXL &vexl);

} // namespace tarvolk::vexl
