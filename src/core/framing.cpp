// Buffer framing helpers: complete-unit counts, tail fix-up and layout detection of readout buffers.
#include "tarvolk/vexl/framing.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "core/framing.h"
#include "tarvolk/vexl/eth_header.h"
#include "tarvolk/vexl/frame_headers.h"

// Readout buffers that may end in the middle of a unit are walked from the front, a unit being a
// frame for USB and a packet or system event frame for ETH. A step function gives the size of the
// unit at the front, and complete_units_bytes adds up those that fit entirely. The fixup functions
// then copy the rest into a temporary buffer, while calculate_complete_frames_bytes only reports
// the sum. detect_buffer_type tells the two layouts apart by the first word that is not a system
// event. Words are loaded in host order, hence this check.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "buffer words are read in host byte order");

namespace tarvolk::vexl
{

namespace
{

constexpr size_t WordBytes = sizeof(uint32_t);
constexpr size_t EthHeaderBytes = 2 * WordBytes;

// Copying avoids a misaligned read, as units can start at any byte address. Callers must first
// make sure that four bytes are left.
uint32_t load_word(const uint8_t *p)
{
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

bool is_system_event(uint32_t header)
{
    return frame_headers::get_frame_type(header) == static_cast<uint8_t>(FrameType::SystemEvent);
}

// The length field leaves out the header word, so length 3 means 4 words or 16 bytes. The result
// is at least 4, which keeps 0 free to mean that the header is incomplete.
size_t frame_bytes(uint32_t header)
{
    return (frame_headers::get_frame_length(header) + size_t{1}) * WordBytes;
}

// Checked once per buffer: the per-unit trace lines below must cost nothing when trace is off.
bool trace_enabled() { return spdlog::should_log(spdlog::level::trace); }

// Only the header has to be present, so the result may exceed size: 4 bytes holding a header of
// length 3 give 16. Callers have to compare the two.
size_t step_usb(const uint8_t *data, size_t size, bool trace)
{
    if (size < WordBytes)
        return 0;
    const uint32_t header = load_word(data);
    if (trace)
        spdlog::trace("skip_one_frame_usb: header=0x{:08x}, frameInfo={}", header, decode_frame_header(header));
    return frame_bytes(header);
}

size_t step_eth(const uint8_t *data, size_t size, bool trace)
{
    if (size < WordBytes)
        return 0;
    const uint32_t w0 = load_word(data);
    // System event frames stand in the buffer without payload headers, so they must be recognized
    // before the word is read as one. They need only this one word to be sized.
    if (is_system_event(w0))
    {
        if (trace)
            spdlog::trace("skip_one_frame_eth: SystemEvent header=0x{:08x}, frameInfo={}", w0, decode_frame_header(w0));
        return frame_bytes(w0);
    }
    // With 4 to 7 bytes left, the second header word is cut off and the packet cannot be sized
    // yet.
    if (size < EthHeaderBytes)
        return 0;
    const eth::PayloadHeaderInfo info{w0, load_word(data + WordBytes)};
    if (trace)
        spdlog::trace("skip_one_frame_eth: ethHdrs: packetChannel={}, packetNumber={}, crateId={}, dataWordCount={}, "
                      "nextHeaderPointer=0x{:04x}",
                      info.packetChannel(), info.packetNumber(), info.controllerId(), info.dataWordCount(),
                      info.nextHeaderPointer());
    // The count leaves out the two header words: 10 data words give 40 + 8 = 48 bytes, and an
    // empty packet still gives 8.
    return info.dataWordCount() * WordBytes + EthHeaderBytes;
}

using StepFunction = size_t (*)(const uint8_t *, size_t, bool);

// Bytes of the complete units at the start of the buffer. The step is a template argument so that
// it is inlined into the loop.
template <StepFunction step>
size_t complete_units_bytes(const uint8_t *buf, size_t bufUsed, bool trace)
{
    size_t complete = 0;
    while (complete < bufUsed)
    {
        const size_t remaining = bufUsed - complete;
        const size_t unit = step(buf + complete, remaining, trace);
        // Zero would loop forever, and a unit larger than the rest is cut off. Units of 16 and 12
        // bytes in a 24-byte buffer stop here with complete at 16. The sum therefore never passes
        // bufUsed, and the subtractions from it cannot wrap.
        if (unit == 0 || unit > remaining)
            break;
        complete += unit;
    }
    return complete;
}

template <StepFunction step>
size_t move_incomplete_tail(const uint8_t *buf, size_t bufUsed, std::vector<uint8_t> &tmpBuffer)
{
    const size_t complete = complete_units_bytes<step>(buf, bufUsed, trace_enabled());
    const size_t tail = bufUsed - complete;
    if (tail)
    {
        tmpBuffer.reserve(tmpBuffer.size() + tail); // grows to exactly the needed size
        // The tail is appended, so bytes already in tmpBuffer stay in front of it. The source is
        // not changed: the returned count tells the caller how many bytes at its end were copied.
        tmpBuffer.insert(tmpBuffer.end(), buf + complete, buf + bufUsed);
    }
    return tail;
}

bool is_usb_frame_type(uint8_t type)
{
    switch (static_cast<FrameType>(type))
    {
    case FrameType::SuperFrame:
    case FrameType::SuperFrameContinuation:
    case FrameType::StackResultFrame:
    case FrameType::BlockReadFrame:
    case FrameType::StackErrorFrame:
    case FrameType::StackResultContinuation:
    case FrameType::SystemEvent2:
        return true;
    // A system event can occur in both layouts, so it says nothing about the connection type.
    case FrameType::SystemEvent:
        break;
    }
    return false;
}

// Payload header word 0 has bits 30-31 clear; controller frame headers have a type in the top byte.
std::optional<ConnectionType> classify_word(uint32_t word)
{
    // 0x3FFFFFFF is the largest word with both top bits clear; from 0x40000000 on, the frame type
    // decides, and an unknown type gives no answer.
    if (word < 0x40000000u)
        return ConnectionType::ETH;
    if (is_usb_frame_type(frame_headers::get_frame_type(word)))
        return ConnectionType::USB;
    return {};
}

} // namespace

size_t skip_one_frame_usb(const uint8_t *data, size_t size) { return step_usb(data, size, trace_enabled()); }

size_t skip_one_frame_eth(const uint8_t *data, size_t size) { return step_eth(data, size, trace_enabled()); }

size_t fixup_buffer_vexl_usb(const uint8_t *buf, size_t bufUsed, std::vector<uint8_t> &tmpBuffer)
{
    return move_incomplete_tail<step_usb>(buf, bufUsed, tmpBuffer);
}

size_t fixup_buffer_vexl_eth(const uint8_t *buf, size_t bufUsed, std::vector<uint8_t> &tmpBuffer)
{
    return move_incomplete_tail<step_eth>(buf, bufUsed, tmpBuffer);
}

std::optional<ConnectionType> detect_buffer_type(const uint8_t *buf, size_t bytes)
{
    // Leading system event frames are inserted by the software into either layout: step over them.
    const size_t words = bytes / WordBytes;
    size_t index = 0;
    while (index < words)
    {
        const uint32_t word = load_word(buf + index * WordBytes);
        if (!is_system_event(word))
            return classify_word(word);
        // A cut-off event frame can carry the index past the end. The loop then stops, and the
        // result is empty, as it is for a buffer with nothing but system events or with less than
        // one word.
        index += frame_headers::get_frame_length(word) + size_t{1};
    }
    return {};
}

std::optional<ConnectionType> detect_buffer_type(const uint32_t *buf, size_t words)
{
    return detect_buffer_type(reinterpret_cast<const uint8_t *>(buf), words * WordBytes);
}

size_t calculate_complete_frames_bytes(ConnectionType bufferType, const uint8_t *buf, size_t bufUsed)
{
    const bool trace = trace_enabled();
    if (trace)
        spdlog::trace("calculate_complete_frames_bytes: bufferType={}, bufUsed={} bytes ({} words)",
                      bufferType == ConnectionType::ETH ? "ETH" : "USB", bufUsed, bufUsed / WordBytes);

    // The layout is chosen once here, outside the loop, and whatever is not USB is walked as ETH.
    const size_t complete = bufferType == ConnectionType::USB ? complete_units_bytes<step_usb>(buf, bufUsed, trace)
                                                              : complete_units_bytes<step_eth>(buf, bufUsed, trace);

    if (trace)
    {
        const size_t leftover = bufUsed - complete;
        spdlog::trace("calculate_complete_frames_bytes: frameSize={} bytes ({} words), leftover={} bytes ({} words)",
                      complete, complete / WordBytes, leftover, leftover / WordBytes);
    }
    return complete;
}

size_t calculate_complete_frames_bytes(ConnectionType bufferType, std::basic_string_view<const uint32_t> buffer)
{
    // The view counts words, but the result is in bytes, as in the overload above.
    return calculate_complete_frames_bytes(bufferType, reinterpret_cast<const uint8_t *>(buffer.data()),
                                           buffer.size() * WordBytes);
}

} // namespace tarvolk::vexl
