// The command pipe reader: frame reassembly, response matching and the pending-response slots.
#include "controller/cmd_pipe_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl
{

namespace
{

// Runs the receiving end of the command pipe as one loop that alternates between cutting buffered
// words into frames and reading more from the transport. A frame leaves the buffer once its whole
// continuation chain has arrived, and its type decides whether it goes to the super slot, the
// stack slot or the stack error counters. Other threads install a request in a slot and wait on
// its future, so a request must be in place before its response arrives, or the frame is consumed
// without a receiver. When the loop ends, requests still pending are completed with an error, so
// that their waiters wake up.
constexpr size_t InitialBufferWords = 262144;
// One USB read asks for 1048576 bytes, exactly the 262144 words by which the buffer grows, so a
// single growth step makes enough room. The Ethernet pair below matches in the same way: 2250
// words are 9000 bytes.
constexpr size_t UsbReadBytes = 1048576;
constexpr size_t UsbGrowWords = 262144;
constexpr size_t EthReadBytes = 9000;
constexpr size_t EthGrowWords = 2250;
constexpr uint32_t ReferenceWordType = 0x0101;
constexpr uint32_t ContinueBit = 1u << 23;

// The length leaves out the header word itself, so a frame part occupies frame_length() + 1 words.
size_t frame_length(uint32_t header) { return frame_headers::get_frame_length(header); }
bool has_continue(uint32_t header) { return header & ContinueBit; }

// Continuation types count as known although they cannot start a response: one found at the front
// is then dropped as a whole frame by handleOrphan() instead of being skipped word by word.
bool is_known_header(uint32_t word)
{
    switch (static_cast<FrameType>(frame_headers::get_frame_type(word)))
    {
    case FrameType::SuperFrame:
    case FrameType::SuperFrameContinuation:
    case FrameType::StackResultFrame:
    case FrameType::StackErrorFrame:
    case FrameType::StackResultContinuation:
        return true;
    default:
        return false;
    }
}

enum class FrameState
{
    Incomplete,
    Complete,
    BadContinuation,
};

struct FrameExtent
{
    FrameState state;
    // Total words of a complete frame, or the offset of a bad continuation header.
    size_t words;
};

// Follows the continuation chain of the frame whose header is words[0].
FrameExtent measure_frame(const uint32_t *words, size_t count)
{
    // Index of the header being looked at; that part is known to lie completely within count. The
    // caller must pass at least one word. With a length of 3 the first part needs 4 words, so a
    // count of 3 is still incomplete.
    size_t part = 0;
    if (count <= frame_length(words[0]))
        return {FrameState::Incomplete, 0};

    while (has_continue(words[part]))
    {
        const size_t next = part + frame_length(words[part]) + 1;
        if (next >= count)
            return {FrameState::Incomplete, 0};
        // The type is checked before the length is used: the length bits of a stray word could
        // otherwise make the reader wait for data that is never sent.
        if (!is_known_header(words[next]))
            return {FrameState::BadContinuation, next};
        // Subtracting is fine here because next is below count. Example: a first part of length 2
        // puts next at 3; a continuation of length 1 needs words 3 and 4, so a count of 4 is
        // incomplete and a count of 5 completes the frame.
        if (frame_length(words[next]) >= count - next)
            return {FrameState::Incomplete, 0};
        part = next;
    }

    return {FrameState::Complete, part + frame_length(words[part]) + 1};
}

// Received words not yet consumed, with room behind them for the next read.
class InputBuffer
{
  public:
    InputBuffer()
        : words_(InitialBufferWords)
    {
    }

    const uint32_t *begin() const { return words_.data() + pos_; }
    const uint32_t *end() const { return begin() + count_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    uint32_t operator[](size_t index) const { return words_[pos_ + index]; }

    // Only moves the front; the words stay where they are until reserve() compacts. The caller
    // must not consume more than size().
    void consume(size_t words)
    {
        pos_ += words;
        count_ -= words;
    }

    // Makes sure at least minBytes are free behind the data: compacts, then grows if still needed.
    size_t reserve(size_t minBytes, size_t growWords)
    {
        if (freeBytes() < minBytes)
        {
            std::copy(begin(), end(), words_.data());
            pos_ = 0;
            // The growth happens once and is not repeated, so growWords must cover minBytes by
            // itself. The resize can move the storage, which invalidates pointers taken earlier
            // from begin() or writePtr().
            if (freeBytes() < minBytes)
                words_.resize(words_.size() + growWords);
        }
        return freeBytes();
    }

    uint8_t *writePtr() { return reinterpret_cast<uint8_t *>(words_.data() + pos_ + count_); }
    void commit(size_t words) { count_ += words; }

  private:
    size_t freeBytes() const { return (words_.size() - pos_ - count_) * sizeof(uint32_t); }

    std::vector<uint32_t> words_;
    size_t pos_ = 0;
    size_t count_ = 0;
};

// Marks the request done: hands it the words (or none) and sets its promise. Should the consumer
// throw, the request stays pending, so that whoever completes it later still sets the promise.
void complete(PendingResponse &response, const std::error_code &ec, const uint32_t *words,
              size_t count)
{
    // The words are delivered before the promise is set, so a waiter that wakes up finds its
    // destination filled. The caller holds the slot's access throughout, and clearing the consumer
    // drops its hold on the destination.
    response.consumer(words, count);
    response.consumer = nullptr;
    response.pending = false;
    response.promise.set_value(ec);
}

std::future<std::error_code> install(WaitableProtected<PendingResponse> &slot,
                                     std::function<void(const uint32_t *, size_t)> consumer,
                                     uint32_t reference)
{
    // The access is kept until the function returns, so the reader never sees a half-installed
    // request. Waiting for a free slot also keeps a second request from replacing the promise of
    // one that is still pending.
    auto access = slot.wait([](const PendingResponse &response) { return !response.pending; });
    // Each request needs a new promise, because a promise can be set only once.
    std::promise<std::error_code> promise;
    auto future = promise.get_future();
    access->promise = std::move(promise);
    access->consumer = std::move(consumer);
    access->reference = reference;
    access->pending = true;
    return future;
}

class Reader
{
  public:
    // Both casts may give null. run() refuses to loop if neither interface is there, and the USB
    // interface is preferred if both are.
    explicit Reader(ReaderContext &context)
        : ctx_(context)
        , logger_(get_logger("cmd_pipe_reader"))
        , usb_(dynamic_cast<usb::VEXL_USB_Interface *>(context.impl))
        , eth_(dynamic_cast<eth::VEXL_ETH_Interface *>(context.impl))
    {
    }

    void run()
    {
        logger_->debug("cmd_pipe_reader starting");

        try
        {
            if (!usb_ && !eth_)
                logger_->error("cmd_pipe_reader: the transport offers neither the USB nor the Ethernet read interface");
            else
                loop();
        }
        catch (const std::exception &e)
        {
            // An exception that left the thread body would terminate the process. Caught here, it
            // ends the loop and exit() still completes the waiting requests.
            logger_->error("cmd_pipe_reader: ending on an exception: {}", e.what());
        }

        exit();
        logger_->debug("cmd_pipe_reader exiting");
    }

  private:
    bool quit() const { return ctx_.quit.load(); }

    void loop()
    {
        while (!quit())
        {
            handleFrames();
            // Checked again so that a quit request made during frame handling does not have to sit
            // through another read.
            if (quit())
                break;
            if (usb_)
                readUsb();
            else
                readEth();
        }
    }

    void exit()
    {
        // The last read's error is passed on if there was one, and that includes a plain timeout;
        // after a successful read the waiters get IsDisconnected.
        const std::error_code ec =
            lastResult_ ? lastResult_ : make_error_code(VEXLErrorCode::IsDisconnected);
        fulfil_pending_response(ctx_.pendingSuper, ec);
        fulfil_pending_response(ctx_.pendingStack, ec);
    }

    auto allWords() const { return fmt::join(buffer_.begin(), buffer_.end(), ", "); }

    // Frame steps, each under the counters' lock, until the data is used up or incomplete.
    void handleFrames()
    {
        while (!buffer_.empty() && !quit())
        {
            // Taken anew for every frame, so that other users of the counters get a turn between
            // two frames.
            auto counters = ctx_.cmdPipeCounters.access();
            if (!frameStep(*counters))
                break;
        }
    }

    // Returns false when the frame at the front is incomplete and more data must be read.
    bool frameStep(CmdPipeCounters &counters)
    {
        skipNonHeaders(counters);
        // Skipping may have used up the buffer, and measure_frame() needs a first word. Returning
        // true leaves it to the loop condition in handleFrames() to stop.
        if (buffer_.empty())
            return true;

        const auto extent = measure_frame(buffer_.begin(), buffer_.size());
        switch (extent.state)
        {
        case FrameState::Incomplete:
            logIncomplete();
            // The partial frame stays at the front and is measured again from its first header
            // after the next read.
            return false;
        case FrameState::BadContinuation:
            dropBadContinuation(counters, extent.words);
            return true;
        case FrameState::Complete:
            TARVOLK_VEXL_LOG_TRACE(logger_, "cmd_pipe_reader: received complete frame: {:#010x}", allWords());
            dispatch(counters, extent.words);
            // Lets the next incomplete frame be logged again; until then logIncomplete() stays
            // quiet however many reads the frame takes.
            incompleteLogged_ = false;
            return true;
        }
        return true;
    }

    void skipNonHeaders(CmdPipeCounters &counters)
    {
        size_t skipped = 0;
        while (!buffer_.empty() && !is_known_header(buffer_[0]))
        {
            logger_->warn("cmd_pipe_reader: skipped over non-good header word 0x{:08x}", buffer_[0]);
            ++counters.invalidHeaders;
            ++counters.wordsSkipped;
            buffer_.consume(1);
            ++skipped;
        }
        if (skipped)
            logger_->warn("cmd_pipe_reader: skipped {} non-good header words, words left in buffer: {}",
                          skipped, buffer_.size());
    }

    void logIncomplete()
    {
        // The level is checked first, so that the slots are not locked and the flag is not set
        // while tracing is off.
        if (incompleteLogged_ || !logger_->should_log(spdlog::level::trace))
            return;
        incompleteLogged_ = true;
        const auto super = slotState(ctx_.pendingSuper);
        const auto stack = slotState(ctx_.pendingStack);
        TARVOLK_VEXL_LOG_TRACE(logger_, "cmd_pipe_reader: incomplete frame in buffer, trying to read more data (pendingSuper: "
                       "pending={}, ref=0x{:04x}, pendingStack: pending={}, ref=0x{:08x})",
                       super.first, super.second, stack.first, stack.second);
        TARVOLK_VEXL_LOG_TRACE(logger_, "cmd_pipe_reader: incomplete frame: {:#010x}", allWords());
    }

    static std::pair<bool, uint32_t> slotState(WaitableProtected<PendingResponse> &slot)
    {
        // The values are copied out, so the slot is released again before anything is logged.
        auto access = slot.access();
        return {access->pending, access->reference};
    }

    void dropBadContinuation(CmdPipeCounters &counters, size_t offset)
    {
        logger_->warn("cmd_pipe_reader: bad continuation header 0x{:08x} at offset {}, dropping frame 0x{:08x} ({} words)",
                      buffer_[offset], offset, buffer_[0], offset);
        TARVOLK_VEXL_LOG_TRACE(logger_, "cmd_pipe_reader: buffer containing the bad continuation header: {:#010x}", allWords());
        ++counters.badContinuations;
        // The offending word itself stays and becomes the new front. Example: a first part of
        // length 2 followed by a bad word at offset 3 adds 3 here; the next step skips that word
        // as a non-header, which adds 1 more and counts one invalid header. The slots are not
        // touched.
        counters.wordsSkipped += offset;
        buffer_.consume(offset);
    }

    void dispatch(CmdPipeCounters &counters, size_t total)
    {
        switch (static_cast<FrameType>(frame_headers::get_frame_type(buffer_[0])))
        {
        case FrameType::SuperFrame:
            handleSuper(counters, total);
            break;
        case FrameType::StackResultFrame:
            handleStack(counters, total);
            break;
        case FrameType::StackErrorFrame:
            handleStackError(counters);
            break;
        default:
            handleOrphan(counters, total);
            break;
        }
    }

    void handleSuper(CmdPipeCounters &counters, size_t total)
    {
        ++counters.superBuffers;
        // The slot is locked while the counters are already locked, so code that holds a slot must
        // not wait for these counters. The consumer runs under both.
        auto slot = ctx_.pendingSuper.access();
        std::error_code result;

        // An empty frame is sorted out first, because buffer_[1] would belong to the next frame or
        // lie behind the data. Otherwise word 1 must be the reference command: for reference
        // 0x1234 it is 0x01011234.
        if (frame_length(buffer_[0]) == 0)
        {
            logger_->warn("cmd_pipe_reader: short super frame (0x{:08x}, consuming frame header", buffer_[0]);
            result = VEXLErrorCode::ShortSuperFrame;
            ++counters.shortSuperBuffers;
        }
        else if ((buffer_[1] >> 16) != ReferenceWordType)
        {
            logger_->warn("cmd_pipe_reader: super buffer does not start with ref command");
            result = VEXLErrorCode::SuperFormatError;
            ++counters.superFormatErrors;
        }
        else if ((buffer_[1] & 0xFFFFu) != slot->reference)
        {
            logger_->warn("cmd_pipe_reader: super ref mismatch, wanted=0x{:04x}, got=0x{:04x}", slot->reference,
                          buffer_[1] & 0xFFFFu);
            logger_->warn("cmd_pipe_reader: input buffer before super ref mismatch: {:#010x}", allWords());
            result = VEXLErrorCode::SuperReferenceMismatch;
            ++counters.superRefMismatches;
        }

        // A mismatch also completes the pending request, with the error and no words; the reader
        // does not go on waiting for a better match.
        deliver(*slot, result, total);
    }

    void handleStack(CmdPipeCounters &counters, size_t total)
    {
        ++counters.stackBuffers;
        auto slot = ctx_.pendingStack.access();
        std::error_code result;

        // Only logged: the checks below still run against the reference of the last request, and
        // deliver() then drops the frame.
        if (!slot->pending)
            logger_->error("cmd_pipe_reader: received stack buffer without an active stack transaction! {:#010x}",
                           allWords());

        if (frame_length(buffer_[0]) == 0)
            result = VEXLErrorCode::StackFormatError;
        else if (buffer_[1] != slot->reference)
        {
            logger_->warn("cmd_pipe_reader: stack ref mismatch, wanted=0x{:08x}, got=0x{:08x}", slot->reference,
                          buffer_[1]);
            logger_->warn("cmd_pipe_reader: input buffer before stack ref mismatch: {:#010x}", allWords());
            result = VEXLErrorCode::StackReferenceMismatch;
            ++counters.stackRefMismatches;
        }

        deliver(*slot, result, total);
    }

    // Hands the frame to the slot if a request is pending; the frame is consumed either way.
    void deliver(PendingResponse &slot, const std::error_code &result, size_t total)
    {
        if (slot.pending)
        {
            if (result)
                complete(slot, result, nullptr, 0);
            else
                complete(slot, result, buffer_.begin(), total);
        }
        // Comes last because the consumer reads the words straight out of the buffer.
        buffer_.consume(total);
    }

    // Only the first part of a notification is counted and consumed.
    void handleStackError(CmdPipeCounters &counters)
    {
        ++counters.errorBuffers;
        const size_t length = frame_length(buffer_[0]);
        {
            auto errors = ctx_.stackErrorCounters.access();
            update_stack_error_counters(*errors, buffer_.begin(), length + 1);
        }
        // If the notification has continuation parts, they are now at the front and the next step
        // treats them as a frame of their own.
        buffer_.consume(length + 1);
        TARVOLK_VEXL_LOG_TRACE(logger_, "handled stack error notification frame of length {}", length);
    }

    void handleOrphan(CmdPipeCounters &counters, size_t total)
    {
        logger_->warn("cmd_pipe_reader: dropping orphaned continuation frame 0x{:08x} ({} words)", buffer_[0],
                      total);
        ++counters.orphanedContinuations;
        buffer_.consume(total);
    }

    void readUsb()
    {
        // The room can exceed what was asked for, hence the cap on the read below.
        const size_t room = buffer_.reserve(UsbReadBytes, UsbGrowWords);
        size_t bytes = 0;
        lastResult_ = ctx_.impl->read(Pipe::Command, buffer_.writePtr(), std::min(room, UsbReadBytes), bytes);
        buffer_.commit(bytes / sizeof(uint32_t));
        afterRead(bytes);
    }

    // The payload replaces the packet's two header words in the buffer.
    void readEth()
    {
        buffer_.reserve(EthReadBytes, EthGrowWords);
        const auto result = eth_->read_packet(Pipe::Command, buffer_.writePtr(), EthReadBytes);
        lastResult_ = result.ec;
        const size_t bytes = result.bytesTransferred;

        if (bytes)
        {
            if (result.hasHeaders() && result.hasNextHeaderPointer() && !result.isNextHeaderPointerValid())
                logger_->warn("cmd_pipe_reader: invalid nextHeaderPointer ({}) in packet containing {} data words ({} "
                              "payload words, ec={}, packetTotalBytes={})",
                              result.nextHeaderPointer(), result.dataWordCount(), result.availablePayloadWords(),
                              result.ec.message(), bytes);
            const size_t words = result.availablePayloadWords();
            // Source and destination overlap, as the payload starts inside the same area that the
            // packet was read into, so memcpy would not do.
            std::memmove(buffer_.writePtr(), result.payloadBegin(), words * sizeof(uint32_t));
            buffer_.commit(words);
        }

        if (result.lostPackets)
            logger_->warn("cmd_pipe_reader: lost {} packets", result.lostPackets);

        afterRead(bytes);
    }

    void afterRead(size_t bytes)
    {
        // A timeout just means that the pipe was idle; it is counted, and the loop carries on.
        const bool timedOut = lastResult_ == ErrorType::Timeout;

        if (lastResult_ && !timedOut)
            TARVOLK_VEXL_LOG_TRACE(logger_, "cmd_pipe_reader: error from read(): {}", lastResult_.message());

        if (bytes)
        {
            TARVOLK_VEXL_LOG_TRACE(logger_, "cmd_pipe_reader: received {} bytes, {} words", bytes, bytes / sizeof(uint32_t));
            TARVOLK_VEXL_LOG_TRACE(logger_, "cmd_pipe_reader: read buffer: {:#010x}", allWords());
        }

        {
            auto counters = ctx_.cmdPipeCounters.access();
            ++counters->reads;
            counters->bytesRead += bytes;
            if (timedOut)
                ++counters->timeouts;
        }

        // Other errors are retried on the next pass. Setting the shared flag ends the loop, and
        // exit() hands this same error to the waiters.
        if (lastResult_ == ErrorType::ConnectionError)
            ctx_.quit = true;
    }

    ReaderContext &ctx_;
    std::shared_ptr<spdlog::logger> logger_;
    usb::VEXL_USB_Interface *usb_;
    eth::VEXL_ETH_Interface *eth_;
    InputBuffer buffer_;
    std::error_code lastResult_;
    bool incompleteLogged_ = false;
};

} // namespace

void cmd_pipe_reader(ReaderContext &context)
{
    Reader(context).run();
}

std::future<std::error_code> set_pending_response(WaitableProtected<PendingResponse> &slot,
                                                  std::vector<uint32_t> &dest, uint32_t reference)
{
    // Refers to the caller's vector, which must live until the future is ready or
    // fulfil_pending_response() has returned. Earlier contents are kept.
    auto consumer = [&dest](const uint32_t *words, size_t count) {
        for (size_t i = 0; i < count; ++i)
            dest.push_back(words[i]);
    };
    return install(slot, std::move(consumer), reference);
}

std::future<std::error_code> set_pending_response(WaitableProtected<PendingResponse> &slot,
                                                  util::span<uint32_t> &dest, uint32_t reference)
{
    // The span is copied, so the caller's span object may go away, but the memory it points to may
    // not. With 5 words and room for 3, the first 3 are copied; on an error the count is 0 and
    // nothing is written.
    auto consumer = [dest](const uint32_t *words, size_t count) {
        std::copy_n(words, std::min(count, dest.size()), dest.data());
    };
    return install(slot, std::move(consumer), reference);
}

std::error_code fulfil_pending_response(WaitableProtected<PendingResponse> &slot, const std::error_code &ec)
{
    // The reader and a caller that gives up may both try to complete a request. Whoever gets the
    // access first does so, and the other finds pending false, so the promise is set once.
    auto access = slot.access();
    if (access->pending)
        complete(*access, ec, nullptr, 0);
    return ec;
}

} // namespace tarvolk::vexl
