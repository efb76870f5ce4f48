// Log texts of the Ethernet payload header words.
#include "tarvolk/vexl/eth_header.h"

#include <fmt/format.h>

namespace tarvolk::vexl::eth
{

// Header words are formatted through a PayloadHeaderInfo, with the other word set to zero when
// only one is given, so the extraction of fields stays in that type. The functions for both words
// join the two single-word texts with a comma.
std::string eth_header0_to_string(uint32_t header0)
{
    const PayloadHeaderInfo info{header0, 0};
    return fmt::format("header0=0x{:08x}, packetChannel={}, packetNumber={}, controllerId={}, dataWordCount={}",
                       header0, info.packetChannel(), info.packetNumber(), info.controllerId(),
                       info.dataWordCount());
}

std::string eth_header1_to_string(uint32_t header1)
{
    const PayloadHeaderInfo info{0, header1};
    return fmt::format("header1=0x{:08x}, udpTimestamp={}, nextHeaderPointer={}", header1, info.udpTimestamp(),
                       info.nextHeaderPointer());
}

std::string eth_headers_to_string(uint32_t header0, uint32_t header1)
{
    return fmt::format("{}, {}", eth_header0_to_string(header0), eth_header1_to_string(header1));
}

// Gives the same text as passing the two words separately.
std::string eth_headers_to_string(const PayloadHeaderInfo &info)
{
    return eth_headers_to_string(info.header0, info.header1);
}

} // namespace tarvolk::vexl::eth
