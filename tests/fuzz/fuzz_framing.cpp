// Fuzz target: Ethernet payload header decoding and the buffer framing helpers over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "core/framing.h"
#include "fuzz_support.h"
#include "tarvolk/vexl/eth_header.h"
#include "tarvolk/vexl/framing.h"

namespace
{

using namespace tarvolk::vexl;

void decode_eth_headers(const std::vector<uint32_t> &words)
{
    for (size_t i = 0; i + 1 < words.size(); i += 2)
    {
        const eth::PayloadHeaderInfo info{words[i], words[i + 1]};
        (void)info.isNextHeaderPointerValid();
        (void)info.udpTimestamp();
        (void)eth::eth_headers_to_string(info);
    }
}

// The complete part and the tail moved by the fix-up split the buffer exactly.
void check_framing(ConnectionType type, const uint8_t *data, size_t size, const std::vector<uint32_t> &words)
{
    const size_t complete = calculate_complete_frames_bytes(type, data, size);
    fuzz::check(complete <= size);

    std::vector<uint8_t> tmpBuffer(3, 0xAA);
    const auto fixup = type == ConnectionType::USB ? fixup_buffer_vexl_usb : fixup_buffer_vexl_eth;
    const size_t tail = fixup(data, size, tmpBuffer);
    fuzz::check(tail == size - complete && tmpBuffer.size() == 3 + tail);
    fuzz::check(tail == 0 || std::memcmp(tmpBuffer.data() + 3, data + complete, tail) == 0);

    const size_t wordComplete = calculate_complete_frames_bytes(type, {words.data(), words.size()});
    fuzz::check(wordComplete <= words.size() * sizeof(uint32_t));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Trace lines are formatted but go nowhere.
    auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("fuzz", sink));
    return 0;
}

// The first byte selects trace logging, so that the trace lines see the same words.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    spdlog::set_level(data[0] & 1 ? spdlog::level::trace : spdlog::level::info);
    ++data;
    --size;

    std::vector<uint32_t> words(size / sizeof(uint32_t));
    if (!words.empty())
        std::memcpy(words.data(), data, words.size() * sizeof(uint32_t));

    decode_eth_headers(words);
    check_framing(ConnectionType::USB, data, size, words);
    check_framing(ConnectionType::ETH, data, size, words);
    (void)detect_buffer_type(data, size);
    (void)detect_buffer_type(words.data(), words.size());
    (void)skip_one_frame_usb(data, size);
    (void)skip_one_frame_eth(data, size);
    return 0;
}
