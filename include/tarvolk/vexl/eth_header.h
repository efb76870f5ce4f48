// The two header words in front of every UDP payload the controller sends, and their log texts.
#pragma once

#include <cstdint>
#include <string>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::eth
{

// Value of the next-header pointer when the packet holds no frame header.
constexpr uint16_t NoHeaderPointerPresent = 0xFFF;

namespace header0
{
constexpr uint32_t PacketChannelShift = 28;
constexpr uint32_t PacketChannelMask = 0x3;
constexpr uint32_t PacketNumberShift = 16;
constexpr uint32_t PacketNumberMask = 0xFFF;
constexpr uint32_t ControllerIdShift = 13;
constexpr uint32_t ControllerIdMask = 0x7;
constexpr uint32_t DataWordCountShift = 0;
constexpr uint32_t DataWordCountMask = 0x1FFF;
} // namespace header0

namespace header1
{
constexpr uint32_t TimestampShift = 12;
constexpr uint32_t TimestampMask = 0xFFFFF;
constexpr uint32_t HeaderPointerShift = 0;
constexpr uint32_t HeaderPointerMask = 0xFFF;
} // namespace header1

// Decoded view of the two payload header words.
struct PayloadHeaderInfo
{
    uint32_t header0;
    uint32_t header1;

    uint16_t packetChannel() const
    {
        return (header0 >> header0::PacketChannelShift) & header0::PacketChannelMask;
    }
    uint16_t packetNumber() const { return (header0 >> header0::PacketNumberShift) & header0::PacketNumberMask; }
    uint16_t controllerId() const { return (header0 >> header0::ControllerIdShift) & header0::ControllerIdMask; }
    uint16_t dataWordCount() const
    {
        return (header0 >> header0::DataWordCountShift) & header0::DataWordCountMask;
    }

    // The time stamp field is 20 bits wide; only its low 16 bits are returned.
    uint16_t udpTimestamp() const
    {
        return static_cast<uint16_t>((header1 >> header1::TimestampShift) & header1::TimestampMask);
    }
    uint16_t nextHeaderPointer() const
    {
        return (header1 >> header1::HeaderPointerShift) & header1::HeaderPointerMask;
    }
    uint16_t isNextHeaderPointerPresent() const { return nextHeaderPointer() != NoHeaderPointerPresent; }
    bool isNextHeaderPointerValid() const
    {
        return isNextHeaderPointerPresent() && nextHeaderPointer() < dataWordCount();
    }
};

TARVOLK_VEXL_EXPORT std::string eth_header0_to_string(uint32_t header0);
TARVOLK_VEXL_EXPORT std::string eth_header1_to_string(uint32_t header1);
TARVOLK_VEXL_EXPORT std::string eth_headers_to_string(uint32_t header0, uint32_t header1);
TARVOLK_VEXL_EXPORT std::string eth_headers_to_string(const PayloadHeaderInfo &info);

} // namespace tarvolk::vexl::eth
