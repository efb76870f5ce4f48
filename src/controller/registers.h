// Addresses of the controller registers the controller object uses (16-bit addresses, 32-bit values).
#pragma once

#include <cstdint>

namespace tarvolk::vexl::registers
{

constexpr uint16_t Stack0Trigger = 0x1100;
constexpr uint16_t Stack0Offset = 0x1200;
// Trigger and offset registers of stack n lie at Stack0Trigger / Stack0Offset + StackRegisterStride * n.
constexpr uint16_t StackRegisterStride = 4;
// DAQ mode: 0 stops data taking, 0xF starts it.
constexpr uint16_t DaqMode = 0x1300;
constexpr uint16_t CrateId = 0x1304;
// Frame header and marker of the last stack the controller executed.
constexpr uint16_t StackExecStatus0 = 0x1400;
constexpr uint16_t StackExecStatus1 = 0x1404;
// One 32-bit stack word per 4 register addresses.
constexpr uint16_t StackMemoryBegin = 0x2000;
constexpr uint16_t StackMemoryEnd = 0x4000;
constexpr uint16_t JumboFrames = 0x4430;
constexpr uint16_t UdpPacketLimit = 0x4504;
constexpr uint16_t HardwareId = 0x6008;
constexpr uint16_t FirmwareRevision = 0x600E;
constexpr uint16_t CmdPipeFull = 0x8000;

} // namespace tarvolk::vexl::registers
