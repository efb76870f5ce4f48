// The stand-alone data pipe readout over USB and Ethernet, and the USB frame alignment it shares.
#include "tarvolk/vexl/standalone_readout.h"

#include <cstring>
#include <mutex>

#include "readout/worker/data_pipe_reads.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/transport.h"

namespace tarvolk::vexl
{

namespace
{

using detail::is_rejected_datagram;
using detail::UsbReadSize;
using detail::WordBytes;

// Least free space for starting another packet read. A smaller destination yields 0 bytes and no
// error.
constexpr size_t EthMinFree = 9000;

using Clock = std::chrono::steady_clock;
using ReadResult = std::pair<std::error_code, size_t>;

bool is_usb_frame_header(uint32_t word)
{
    const auto type = static_cast<FrameType>(frame_headers::get_frame_type(word));
    return type == FrameType::StackResultFrame || type == FrameType::StackResultContinuation
        || type == FrameType::SystemEvent;
}

// Bytes from the start of data up to the end of the last complete frame; a word that is no header is
// passed over as one word.
size_t complete_usb_frames_bytes(const uint8_t *data, size_t size)
{
    // Example with 4-byte words and 24 bytes of data: a header of length 3 spans (1 + 3) * 4 = 16
    // bytes. If the next word is such a header too, its 16 bytes exceed the 8 left, and the result
    // is 16.
    size_t pos = 0;
    while (size - pos >= WordBytes)
    {
        uint32_t word;
        // Copied rather than cast, since data need not be aligned for a 32-bit read.
        std::memcpy(&word, data + pos, WordBytes);
        const size_t stepBytes =
            is_usb_frame_header(word) ? (1u + frame_headers::get_frame_length(word)) * WordBytes : WordBytes;
        // Keeps pos from passing size, without which the unsigned size - pos would wrap around.
        if (stepBytes > size - pos)
            break;
        pos += stepBytes;
    }
    return pos;
}

// The tail must not lie inside tmpBuffer, which is cleared before the copy.
void store_tail(const uint8_t *tail, size_t size, ReadoutBuffer &tmpBuffer)
{
    tmpBuffer.clear();
    tmpBuffer.ensureFreeSpace(size);
    if (size)
        std::memcpy(tmpBuffer.data(), tail, size);
    tmpBuffer.setUsed(size);
}

// A time-out of 0 is up at once, so the read loops then read nothing.
bool time_is_up(Clock::time_point start, std::chrono::milliseconds timeout)
{
    using std::chrono::microseconds;
    return std::chrono::duration_cast<microseconds>(Clock::now() - start) >= microseconds(timeout);
}

// Advances dest past n bytes.
void advance(util::span<uint8_t> &dest, size_t n)
{
    dest = util::span<uint8_t>(dest.data() + n, dest.size() - n);
}

// Puts the carried-over tail in front of the new data, so a frame split between two calls becomes
// whole. The count returned covers complete frames only, carried bytes included: 8 carried and 24
// read with 20 complete returns 20 and stores 12.
ReadResult usb_readout_loop(usb::VEXL_USB_Interface &usb, ReadoutBuffer &tmpBuffer, util::span<uint8_t> &dest,
                            std::chrono::milliseconds timeout)
{
    const auto start = Clock::now();
    uint8_t *const placedStart = dest.data();

    // Checked before anything is changed, so the tail survives for a call with a larger
    // destination.
    if (tmpBuffer.used() > dest.size())
        return {std::make_error_code(std::errc::no_buffer_space), 0};
    if (!tmpBuffer.empty())
        std::memcpy(dest.data(), tmpBuffer.data(), tmpBuffer.used());
    advance(dest, tmpBuffer.used());
    tmpBuffer.clear();

    std::error_code ec;
    while (dest.size() >= UsbReadSize && !time_is_up(start, timeout))
    {
        size_t transferred = 0;
        ec = usb.read_unbuffered(Pipe::Data, dest.data(), UsbReadSize, transferred);
        // Done before the error is looked at, so bytes that came with a time-out or a failure are
        // kept.
        advance(dest, transferred);
        if (ec && ec != ErrorType::Timeout)
            break;
    }

    const size_t placed = dest.data() - placedStart;
    const size_t complete = complete_usb_frames_bytes(placedStart, placed);
    store_tail(placedStart + complete, placed - complete, tmpBuffer);
    // The code is that of the last read, so a time-out can accompany valid data; callers have to
    // look at the count as well.
    return {ec, complete};
}

ReadResult eth_readout_loop(eth::VEXL_ETH_Interface &eth, util::span<uint8_t> &dest,
                            std::chrono::milliseconds timeout)
{
    const auto start = Clock::now();
    size_t bytesRead = 0;
    std::error_code ec;
    while (dest.size() >= EthMinFree && !time_is_up(start, timeout))
    {
        const auto result = eth.read_packet(Pipe::Data, dest.data(), dest.size());
        ec = result.ec;
        // Leaves before advancing, so a rejected datagram's bytes are not counted. Other errors,
        // time-outs included, end the loop only after their bytes are counted.
        if (is_rejected_datagram(ec))
            break;
        advance(dest, result.bytesTransferred);
        bytesRead += result.bytesTransferred;
        if (ec)
            break;
    }
    return {ec, bytesRead};
}

} // namespace

// Holds the data pipe's lock for the whole call. tmpBuffer matters on USB only; Ethernet leaves it
// untouched.
ReadResult readout(VEXL &vexl, ReadoutBuffer &tmpBuffer, util::span<uint8_t> dest, std::chrono::milliseconds timeout)
{
    std::lock_guard<FairTicketLock> guard(vexl.getLocks().dataLock);
    auto *impl = vexl.getImpl();
    if (auto *usb = dynamic_cast<usb::VEXL_USB_Interface *>(impl))
        return usb_readout_loop(*usb, tmpBuffer, dest, timeout);
    if (auto *eth = dynamic_cast<eth::VEXL_ETH_Interface *>(impl))
        return eth_readout_loop(*eth, dest, timeout);
    return {std::make_error_code(std::errc::argument_out_of_domain), 0};
}

// The result is a view into input, not a copy. Whatever tmpBuffer held is overwritten, so an
// earlier tail must have been used before the call.
util::span<uint8_t> fixup_usb_buffer(util::span<uint8_t> input, ReadoutBuffer &tmpBuffer)
{
    const size_t complete = complete_usb_frames_bytes(input.data(), input.size());
    store_tail(input.data() + complete, input.size() - complete, tmpBuffer);
    return util::span<uint8_t>(input.data(), complete);
}

} // namespace tarvolk::vexl
