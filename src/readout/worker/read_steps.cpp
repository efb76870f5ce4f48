// The readout worker's read steps: fill the output buffer from the data pipe so that it ends on a
// whole USB frame or a whole Ethernet packet, count what was read, and flush it.
#include "readout/worker/readout_worker_private.h"
#include "readout/worker/data_pipe_reads.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/readout_stack_hits.h"

namespace tarvolk::vexl
{

namespace
{

using detail::is_rejected_datagram;
using detail::UsbReadSize;
using detail::WordBytes;
using Clock = std::chrono::steady_clock;

// One step reads at most this long, so that the readout loop sees requests and plugins often.
constexpr auto StepTimeLimit = std::chrono::milliseconds(500);
// An Ethernet step reads another datagram only while more than this is free: a jumbo datagram fits.
constexpr size_t EthMinFreeBytes = 8999;

// Copied instead of read through a cast pointer, because p may sit at an address that is not
// aligned for a uint32_t. The word comes out in the host's byte order.
uint32_t word_at(const uint8_t *p)
{
    uint32_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

bool is_stack_frame(uint8_t type)
{
    return type == static_cast<uint8_t>(FrameType::StackResultFrame)
        || type == static_cast<uint8_t>(FrameType::StackResultContinuation);
}

// System events count as valid frames here because the loop plugins write their sections into the
// same output buffer before the read step fills it, and fixupUsbFrames() walks that buffer from
// its beginning.
bool is_usb_frame(uint8_t type)
{
    return is_stack_frame(type) || type == static_cast<uint8_t>(FrameType::SystemEvent);
}

// The result indexes the 16-element stackHits arrays without a further check, so the mask has to
// keep it at 15 or below.
uint8_t stack_id(uint32_t header)
{
    return (header >> frame_headers::StackNumShift) & frame_headers::StackNumMask;
}

// What one USB frame check found, added to the counters at once.
struct UsbFrameCounts
{
    std::array<size_t, 16> stackHits{};
    uint64_t framingErrors = 0;
    uint64_t movedBytes = 0;
};

// What a read of queued datagrams gives when none is left.
bool is_queue_empty(const eth::PacketReadResult &packet)
{
    // Both conditions are needed: a read that delivered bytes is still a datagram to handle,
    // whatever its error code.
    return packet.bytesTransferred == 0 && packet.ec == std::errc::resource_unavailable_try_again;
}

} // namespace

// Hops from frame header to frame header, starting at the packet's next header pointer, and counts
// one hit per stack frame. With 8 payload words, a pointer of 2 and a frame length of 3, the next
// header is at word 6; a length of 1 there leads to 8, which ends the walk. A packet with nothing
// to count gives true. False means a header was no stack frame; hits counted before it stay in
// stackHits.
bool count_stack_hits(const eth::PacketReadResult &packet, std::array<size_t, 16> &stackHits)
{
    // The length comes first: a packet shorter than its two header words has no pointer to read.
    if (packet.bytesTransferred < 2 * WordBytes)
        return true;
    const uint16_t nhp = packet.nextHeaderPointer();
    if (nhp == eth::NoHeaderPointerPresent)
        return true;
    // Payload length in words, without the two header words. The size check above keeps the
    // subtraction from going below zero.
    const uint16_t words = static_cast<uint16_t>(packet.bytesTransferred / WordBytes - 2);
    if (nhp >= words)
        return true;

    const uint8_t *payload = packet.buffer + 2 * WordBytes;
    for (size_t pos = nhp; pos < words;)
    {
        const uint32_t header = word_at(payload + pos * WordBytes);
        if (!is_stack_frame(frame_headers::get_frame_type(header)))
            return false;
        ++stackHits[stack_id(header)];
        // The frame length leaves out the header word, hence the 1. It also moves pos on for a
        // frame of length 0, so the walk ends for any content.
        pos += frame_headers::get_frame_length(header) + 1u;
    }
    return true;
}

// One read and one flush. The transport is chosen by which interface prepare_transport() found;
// wait matters only on Ethernet. The flush follows a failed read too, so bytes that arrived before
// a lost connection are still passed on.
std::error_code ReadoutWorker::Private::readoutStep(size_t &bytesTransferred, DataWait wait)
{
    const std::error_code result = usbInterface ? readout_usb(usbInterface, bytesTransferred)
                                                : readout_eth(ethInterface, bytesTransferred, wait);
    {
        // This access ends before flushOutputBuffer(), which takes the counters itself and may
        // wait for a free listfile buffer.
        auto access = counters.access();
        if (bytesTransferred)
        {
            ++access->buffersRead;
            access->bytesRead += bytesTransferred;
        }
        if (result == ErrorType::Timeout)
            ++access->readTimeouts;
    }
    flushOutputBuffer();
    return result;
}

// Puts the tail carried over from the last step ahead of the new bytes, reads until the buffer has
// no room for a full read, the time limit passes or the connection is lost, then has
// fixupUsbFrames() cut the new tail off. Other read errors don't end the loop; the code returned
// is that of the last read.
std::error_code ReadoutWorker::Private::readout_usb(usb::VEXL_USB_Interface *usb, size_t &bytesTransferred)
{
    const auto t0 = Clock::now();
    bytesTransferred = 0;
    ReadoutBuffer *buffer = getOutputBuffer();
    std::error_code result;

    if (previousData.used())
    {
        // The carried bytes go behind what the plugins wrote and directly before the next read, so
        // a split frame becomes contiguous again.
        buffer->ensureFreeSpace(previousData.used());
        std::memcpy(buffer->writePtr(), previousData.data(), previousData.used());
        buffer->use(previousData.used());
        previousData.setUsed(0);
    }
    buffer->ensureFreeSpace(UsbReadSize);

    while (buffer->free() >= UsbReadSize)
    {
        size_t transferred = 0;
        {
            // Held for one read at a time, so that another user of the data lock can get in
            // between two reads.
            std::lock_guard<FairTicketLock> guard(vexl.getLocks().dataLock);
            result = usb->read_unbuffered(Pipe::Data, buffer->writePtr(), UsbReadSize, transferred);
        }
        // Taken over before the error check: a failed read may have delivered bytes as well.
        buffer->use(transferred);
        bytesTransferred += transferred;

        if (result == ErrorType::ConnectionError)
        {
            logger->error("connection error from usb::Impl::read_unbuffered(): {}", result.message());
            break;
        }
        if (Clock::now() - t0 >= StepTimeLimit)
        {
            logger->trace("flush buffer timeout reached, leaving readout_usb()");
            break;
        }
    }

    fixupUsbFrames();
    return result;
}

// Walks the whole output buffer header by header, counts stack hits and leaves the buffer ending
// on a frame boundary. A frame of length 3 takes 4 words; if only 3 of them have arrived, those 3
// move to previousData and the next step completes the frame.
void ReadoutWorker::Private::fixupUsbFrames()
{
    ReadoutBuffer *buffer = outputBuffer;
    const uint8_t *p = buffer->data();
    size_t n = buffer->used();
    UsbFrameCounts found;

    // The tail that is no whole frame (or no whole word) waits in previousData for the next step.
    auto carry = [&] {
        std::memcpy(previousData.data(), p, n);
        previousData.setUsed(n);
        buffer->setUsed(buffer->used() - n);
        found.movedBytes += n;
        n = 0;
    };

    while (n >= WordBytes)
    {
        const uint32_t header = word_at(p);
        const uint8_t type = frame_headers::get_frame_type(header);
        if (is_usb_frame(type))
        {
            const size_t size = (frame_headers::get_frame_length(header) + 1u) * WordBytes;
            if (n < size)
            {
                carry();
                break;
            }
            if (is_stack_frame(type))
                ++found.stackHits[stack_id(header)];
            p += size;
            n -= size;
            continue;
        }
        // An unknown header gives no usable length, so the walk looks for the next frame one word
        // further on. The word stays in the buffer, and five such words in a row count as five
        // errors.
        ++found.framingErrors;
        p += WordBytes;
        n -= WordBytes;
        if (n < WordBytes)
            logger->warn("usb: invalid readout frame: frameHeader=0x{:08x}", header);
    }
    // Only a rest shorter than one word is left here, since a carry inside the loop has already
    // set n to 0.
    if (n)
        carry();

    auto access = counters.access();
    for (size_t stack = 0; stack < found.stackHits.size(); ++stack)
        access->stackHits[stack] += found.stackHits[stack];
    access->usbFramingErrors += found.framingErrors;
    access->usbTempMovedBytes += found.movedBytes;
}

// Reads datagrams back to back into one buffer under a single hold of the data lock. A read that
// merely fails does not end the step; a lost connection, the time limit, too little free space or,
// with QueuedOnly, an empty queue does.
std::error_code ReadoutWorker::Private::readout_eth(eth::VEXL_ETH_Interface *eth, size_t &bytesTransferred,
                                                    DataWait wait)
{
    const auto t0 = Clock::now();
    bytesTransferred = 0;
    ReadoutBuffer *buffer = getOutputBuffer();
    std::error_code result;
    std::array<size_t, 16> stackHits{};

    {
        std::lock_guard<FairTicketLock> guard(vexl.getLocks().dataLock);
        // With 9000 bytes free another datagram is read, with 8999 the step ends.
        while (buffer->free() > EthMinFreeBytes)
        {
            const auto packet = wait == DataWait::QueuedOnly
                ? eth->read_queued_packet(Pipe::Data, buffer->writePtr(), buffer->free())
                : eth->read_packet(Pipe::Data, buffer->writePtr(), buffer->free());
            result = packet.ec;
            bytesTransferred += packet.bytesTransferred;

            if (result == ErrorType::ConnectionError)
            {
                buffer->use(packet.bytesTransferred);
                return result;
            }
            if (wait == DataWait::QueuedOnly && is_queue_empty(packet))
                break;
            if (is_rejected_datagram(result))
            {
                // Kept, its bytes would misalign every later word of the buffer.
                if (result == make_error_code(VEXLErrorCode::ShortRead))
                    ++counters.access()->ethShortReads;
            }
            else
            {
                count_stack_hits(packet, stackHits);
                // Leftover bytes are not counted as used, so the next packet overwrites them: 1002
                // bytes with 2 left over advance the buffer by 1000.
                buffer->use(packet.bytesTransferred - packet.leftoverBytes());
            }
            if (Clock::now() - t0 >= StepTimeLimit)
                break;
        }
    }

    auto access = counters.access();
    // The pipe statistics replace the stored ones, as the interface keeps running totals from the
    // start of the run; the stack hits are this step's alone and are added.
    access->ethStats = eth->getPipeStats();
    for (size_t stack = 0; stack < stackHits.size(); ++stack)
        access->stackHits[stack] += stackHits[stack];
    return result;
}

// Drains what the host has already received without waiting for more. The receive buffer's size
// bounds the loop, so a controller that keeps sending can't hold it here; total may pass the limit
// by part of the last step.
void ReadoutWorker::Private::readQueuedData()
{
    if (!ethInterface)
        return;
    const size_t limit = ethInterface->getReceiveBufferSize(Pipe::Data);
    size_t total = 0;
    while (total < limit)
    {
        size_t bytes = 0;
        const auto ec = readoutStep(bytes, DataWait::QueuedOnly);
        total += bytes;
        // A step that read data and then found the queue empty returns the try-again code, which
        // saves another empty step.
        if (bytes == 0 || ec == std::errc::resource_unavailable_try_again || ec == ErrorType::ConnectionError)
            break;
    }
    logger->debug("Read {} bytes that the data pipe still held", total);
}

} // namespace tarvolk::vexl
