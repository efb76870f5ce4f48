// The connect-time dialog: register access, super and stack transactions read on the caller's thread.
#include "tarvolk/vexl/connect_dialog.h"

#include <algorithm>
#include <initializer_list>
#include <random>

#include "controller/connect_dialog_internal.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/stack_encoding.h"
#include "tarvolk/vexl/usb_transport.h"

namespace tarvolk::vexl
{

namespace
{

// Carries out one command exchange at a time on the caller's thread: a command buffer is written,
// frames are read until the expected type arrives, and the response is compared with the request.
// Stack error notifications met on the way are counted and skipped. Register access is a single
// super transaction; VME access stores a stack with a super transaction, starts it through two
// register writes and then reads its result frames. The reference counter and the response buffer
// are shared by these calls without a lock, so calls on one dialog must not overlap.
constexpr size_t MaxCommandBufferWords = 8192 / sizeof(uint32_t);
// Largest encoded size of one part of a stack upload, leaving room for the two framing words.
constexpr size_t MaxUploadPartWords = MaxCommandBufferWords - 2;
// Byte addresses with the end exclusive: 0x2000 bytes, or 2048 words.
constexpr uint32_t StackMemoryBegin = 0x2000;
constexpr uint32_t StackMemoryEnd = 0x4000;
constexpr uint16_t Stack0TriggerRegister = 0x1100;
constexpr uint16_t Stack0OffsetRegister = 0x1200;
constexpr uint32_t ImmediateTrigger = 0x100;
constexpr uint32_t D16Mask = 0xFFFF;
// The address modifiers of block transfers, compared with the low 6 bits of a modifier.
constexpr uint8_t BlockAddressModes[] = {0x08, 0x0B, 0x0C, 0x0F, 0x20, 0x3B, 0x3F};

// The types whose length field readKnownBuffer() follows. After any other word it reads no
// further, since the length would mean nothing.
constexpr uint8_t KnownFrameTypes[] = {0xF1, 0xF2, 0xF3, 0xF5, 0xF7, 0xF9, 0xFA, 0xFB};

bool is_known_frame_type(uint8_t type)
{
    return std::find(std::begin(KnownFrameTypes), std::end(KnownFrameTypes), type) != std::end(KnownFrameTypes);
}

std::function<bool(uint32_t)> frame_type_is(FrameType type)
{
    return [type](uint32_t header) {
        return frame_headers::get_frame_type(header) == static_cast<uint8_t>(type);
    };
}

uint8_t frame_flags_of(uint32_t header) { return frame_info_from_header(header).flags; }

// Whether a timed-out word read that got nothing may be repeated once: only over a USB transport
// whose device record shows a USB 2 link.
bool read_repeat_allowed(const VEXLBasicInterface *transport)
{
    // The cast result is tested as well, because a transport may report USB without being a
    // usb::Impl; no repeat is made then.
    if (transport->connectionType() != ConnectionType::USB)
        return false;
    const auto *usbImpl = dynamic_cast<const usb::Impl *>(transport);
    return usbImpl && (usbImpl->getDeviceInfo().flags & usb::DeviceInfo::USB2);
}

// A result header reporting a VME time-out; system event headers carry no such flag.
bool is_vme_timeout(uint32_t header)
{
    return frame_headers::get_frame_type(header) != static_cast<uint8_t>(FrameType::SystemEvent)
        && (frame_flags_of(header) & frame_flags::Timeout);
}

bool is_block_address_mode(uint8_t amod)
{
    // The top two bits are ignored, so 0x48 is reduced to 0x08 and accepted, while 0x09 is not in
    // the list.
    const uint8_t mode = amod & 0x3F;
    return std::find(std::begin(BlockAddressModes), std::end(BlockAddressModes), mode) != std::end(BlockAddressModes);
}

// The upload commands in parts whose encoded size stays within one command buffer.
std::vector<std::vector<SuperCommand>> split_upload(const std::vector<SuperCommand> &commands)
{
    std::vector<std::vector<SuperCommand>> parts;
    size_t partWords = 0;
    for (const auto &cmd : commands)
    {
        const size_t words = get_encoded_size(cmd);
        // Parts are filled in order and commands are never split. Example: at 2045 words a command
        // of 2 words would make 2047, above the limit of 2046, and so starts a new part. No
        // commands give no parts.
        if (parts.empty() || partWords + words > MaxUploadPartWords)
        {
            parts.emplace_back();
            partWords = 0;
        }
        parts.back().push_back(cmd);
        partWords += words;
    }
    return parts;
}

} // namespace

std::error_code check_mirror(const std::vector<uint32_t> &request, const std::vector<uint32_t> &response)
{
    if (request.empty())
        return make_error_code(VEXLErrorCode::MirrorEmptyRequest);
    if (response.empty())
        return make_error_code(VEXLErrorCode::MirrorEmptyResponse);
    // The emptiness check above keeps this subtraction from wrapping around.
    if (response.size() < request.size() - 1)
        return make_error_code(VEXLErrorCode::MirrorResponseTooShort);
    // Word 0 is left out because the response has its frame header there, and the request's last
    // word because it is not mirrored. A request of 5 words needs a response of at least 4, of
    // which words 1 to 3 are compared. Further response words, such as a register's value, are not
    // looked at.
    for (size_t i = 1; i + 1 < request.size(); ++i)
    {
        if (request[i] != response[i])
            return make_error_code(VEXLErrorCode::MirrorDataMismatch);
    }
    return {};
}

// References start at a random 16-bit value, so that two dialogs seldom begin with the same one.
VEXLDialog_internal::VEXLDialog_internal(VEXLBasicInterface *transport)
    : transport_(transport)
    , superReference_(static_cast<uint16_t>(std::random_device()()))
    , logger_(get_logger("VEXLDialog"))
{
}

VEXLDialog_internal::~VEXLDialog_internal() = default;

// Returns the current value and then advances; after 0xFFFF it continues with 0.
uint16_t VEXLDialog_internal::nextReference() { return superReference_++; }

std::error_code VEXLDialog_internal::doWrite(const std::vector<uint32_t> &buffer)
{
    const size_t size = buffer.size() * sizeof(uint32_t);
    size_t written = 0;
    auto ec = transport_->write(Pipe::Command, reinterpret_cast<const uint8_t *>(buffer.data()), size, written);
    // A transport error takes precedence; ShortWrite is reported only if the transport claimed
    // success.
    if (!ec && written != size)
        return make_error_code(VEXLErrorCode::ShortWrite);
    return ec;
}

std::error_code VEXLDialog_internal::readWords(uint32_t *dest, size_t count, size_t &wordsTransferred)
{
    wordsTransferred = 0;
    // Lets readKnownBuffer() ask for the payload of a frame of length 0 without starting a read
    // that could only time out.
    if (count == 0)
        return {};

    TARVOLK_VEXL_LOG_TRACE(logger_, "begin readWords(): dest={}, count={}", fmt::ptr(dest), count);
    const bool repeatAllowed = read_repeat_allowed(transport_);
    const size_t size = count * sizeof(uint32_t);
    size_t bytes = 0;

    auto read = [&]
    {
        TARVOLK_VEXL_LOG_TRACE(logger_, "readWords(): calling vexl->read(): bytesToTransfer={}", size);
        auto ec = transport_->read(Pipe::Command, reinterpret_cast<uint8_t *>(dest), size, bytes);
        TARVOLK_VEXL_LOG_TRACE(logger_, "readWords(): vexl->read() returned {}, bytesTransferred={}", ec.message(),
            bytes);
        return ec;
    };

    auto ec = read();
    // Repeated only when nothing at all arrived: the second read starts at dest again and would
    // overwrite words already received.
    if (ec == ErrorType::Timeout && bytes == 0 && repeatAllowed)
        ec = read();

    // Set on failure too, so that the caller can tell how much of dest is filled. Example: 10
    // bytes for a count of 4 give 2 words and ShortRead.
    wordsTransferred = bytes / sizeof(uint32_t);
    if (!ec && bytes != size)
        ec = make_error_code(VEXLErrorCode::ShortRead);

    TARVOLK_VEXL_LOG_TRACE(logger_, "end readWords(): dest={}, count={}, ec={}", fmt::ptr(dest), count, ec.message());
    return ec;
}

std::error_code VEXLDialog_internal::readKnownBuffer(std::vector<uint32_t> &dest)
{
    TARVOLK_VEXL_LOG_TRACE(logger_, "begin readKnownBuffer(): dest.size()={}", dest.size());
    dest.clear();

    uint32_t header = 0;
    size_t words = 0;
    if (auto ec = readWords(&header, 1, words))
    {
        TARVOLK_VEXL_LOG_TRACE(logger_, "readKnownBuffer(): error reading header word: {}", ec.message());
        return ec;
    }

    if (!is_known_frame_type(frame_headers::get_frame_type(header)))
    {
        // The unexpected word is handed back so that the caller can log it.
        dest = {header};
        TARVOLK_VEXL_LOG_TRACE(logger_, "readKnownBuffer(): error: did not receive a known frame header: 0x{:08x}",
            header);
        return make_error_code(VEXLErrorCode::InvalidBufferHeader);
    }

    const size_t length = frame_headers::get_frame_length(header);
    // One word more than the length, for the header. The vector is sized before the read because
    // readWords() writes straight into it.
    dest.resize(length + 1);
    dest[0] = header;
    auto ec = readWords(dest.data() + 1, length, words);
    // Cuts off the words that did not arrive. After any other error dest keeps its full size, with
    // zeros where nothing was read.
    if (ec == VEXLErrorCode::ShortRead)
        dest.resize(words + 1);

    TARVOLK_VEXL_LOG_TRACE(logger_, "end readKnownBuffer(): dest.size()={}, ret={}", dest.size(), ec.message());
    return ec;
}

std::error_code VEXLDialog_internal::readResponse(std::function<bool(uint32_t)> headerValidator,
    std::vector<uint32_t> &dest)
{
    TARVOLK_VEXL_LOG_TRACE(logger_, "begin readResponse(), dest.size()={}", dest.size());
    const auto start = std::chrono::steady_clock::now();

    while (true)
    {
        // A silent pipe ends the loop here with the transport's timeout. The time limit further
        // down is for the other case, in which notifications keep coming but no response does.
        if (auto ec = readKnownBuffer(dest))
            return ec;

        if (frame_headers::get_frame_type(dest[0]) != static_cast<uint8_t>(FrameType::StackErrorFrame))
        {
            // The frame has been consumed from the pipe and stays in dest; no further frame is
            // tried.
            if (!headerValidator(dest[0]))
                return make_error_code(VEXLErrorCode::UnexpectedBufferHeader);
            TARVOLK_VEXL_LOG_TRACE(logger_, "end readResponse(), dest.size()={}", dest.size());
            return {};
        }

        update_stack_error_counters(stackErrors_.access().ref(), dest.data(), dest.size());

        if (std::chrono::steady_clock::now() - start >= ReadResponseMaxWait)
            return make_error_code(VEXLErrorCode::NoCommandResponse);
    }
}

std::error_code VEXLDialog_internal::superTransaction(const SuperCommandBuilder &commands,
    std::vector<uint32_t> &dest)
{
    return superTransaction(make_command_buffer(commands), dest);
}

std::error_code VEXLDialog_internal::superTransaction(const std::vector<uint32_t> &cmdBuffer,
    std::vector<uint32_t> &dest)
{
    TARVOLK_VEXL_LOG_TRACE(logger_, "begin superTransaction()");
    // Checked before anything is sent, so an oversized buffer has no effect on the module.
    if (cmdBuffer.size() > MaxCommandBufferWords)
        return make_error_code(VEXLErrorCode::MirrorMaxWordsExceeded);

    std::error_code ec;
    // Only timeouts lead to another attempt. It writes the buffer again with the same reference
    // words, so after a lost response the module can receive the same commands twice.
    for (uint32_t attempt = 0; attempt < MirrorMaxRetries; ++attempt)
    {
        if ((ec = doWrite(cmdBuffer)))
        {
            if (ec == ErrorType::Timeout)
                continue;
            return ec;
        }

        ec = readResponse(frame_type_is(FrameType::SuperFrame), dest);
        // The result of the comparison is final: a mirror error is not retried.
        if (!ec)
            return check_mirror(cmdBuffer, dest);
        if (ec != ErrorType::Timeout)
        {
            log_buffer(logger_, spdlog::level::trace, dest, "expected SuperFrame (0xF1)");
            return ec;
        }
    }

    TARVOLK_VEXL_LOG_TRACE(logger_, "end superTransaction(), ret={}", ec.message());
    return ec;
}

std::error_code VEXLDialog_internal::readRegister(uint16_t address, uint32_t &value)
{
    TARVOLK_VEXL_LOG_TRACE(logger_, "begin readRegister(): address=0x{:08x}", address);
    SuperCommandBuilder commands;
    commands.addReferenceWord(nextReference()).addReadLocal(address);

    if (auto ec = superTransaction(commands, responseBuffer_))
        return ec;
    // The response holds the frame header, the reference word, the mirrored read command and the
    // value, which is therefore word 3. On any error value is left as it was.
    if (responseBuffer_.size() < 4)
        return make_error_code(VEXLErrorCode::UnexpectedResponseSize);

    value = responseBuffer_[3];
    TARVOLK_VEXL_LOG_TRACE(logger_, "end readRegister(): address=0x{:08x}, value=0x{:08x}", address, value);
    return {};
}

std::error_code VEXLDialog_internal::writeRegister(uint16_t address, uint32_t value)
{
    SuperCommandBuilder commands;
    commands.addReferenceWord(nextReference()).addWriteLocal(address, value);

    if (auto ec = superTransaction(commands, responseBuffer_))
        return ec;
    // Frame header, reference word, mirrored write command and mirrored value.
    if (responseBuffer_.size() != 4)
        return make_error_code(VEXLErrorCode::UnexpectedResponseSize);
    return {};
}

std::error_code VEXLDialog_internal::runStackAndReadResult(uint16_t stackMemoryOffset, std::vector<uint32_t> &dest)
{
    // The offset has to be set before the trigger, which starts the stack at once. Both writes
    // overwrite responseBuffer_; dest may be that same buffer, since its contents are needed only
    // after the readResponse() below.
    if (auto ec = writeRegister(Stack0OffsetRegister, stackMemoryOffset))
        return ec;
    if (auto ec = writeRegister(Stack0TriggerRegister, ImmediateTrigger))
        return ec;
    if (auto ec = readResponse(frame_type_is(FrameType::StackResultFrame), dest))
        return ec;

    uint32_t lastHeader = dest[0];
    std::vector<uint32_t> continuation;
    // Each continuation is appended together with its header, so dest holds complete frames one
    // after the other and a parser has to step over the inner headers.
    while (frame_flags_of(lastHeader) & frame_flags::Continue)
    {
        if (auto ec = readResponse(frame_type_is(FrameType::StackResultContinuation), continuation))
            return ec;
        dest.insert(dest.end(), continuation.begin(), continuation.end());
        lastHeader = continuation[0];
    }

    // Only the flags of the last frame decide the result. If both are set, the timeout wins; the
    // data read so far stays in dest either way.
    const uint8_t flags = frame_flags_of(lastHeader);
    if (flags & frame_flags::Timeout)
        return make_error_code(VEXLErrorCode::NoVMEResponse);
    if (flags & frame_flags::SyntaxError)
        return make_error_code(VEXLErrorCode::StackSyntaxError);
    return {};
}

std::error_code VEXLDialog_internal::stackTransaction(const std::vector<uint32_t> &cmdBuffer,
    std::vector<uint32_t> &dest)
{
    // The mirror response lands in dest too and is then replaced by the stack's output. The
    // commands must have stored their stack at offset 0, which is what gets started.
    if (auto ec = superTransaction(cmdBuffer, dest))
        return ec;
    return runStackAndReadResult(0, dest);
}

// Uploads nothing: the stack must already be in stack memory at this offset.
std::error_code VEXLDialog_internal::execImmediateStack(uint16_t stackMemoryOffset, std::vector<uint32_t> &dest)
{
    return runStackAndReadResult(stackMemoryOffset, dest);
}

std::error_code VEXLDialog_internal::uploadStack(uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
    const StackCommandBuilder &stack, std::vector<uint32_t> &responseBuffer)
{
    return uploadStack(stackOutputPipe, stackMemoryOffset, stack.getCommands(), responseBuffer);
}

std::error_code VEXLDialog_internal::uploadStack(uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
    const std::vector<StackCommand> &commands, std::vector<uint32_t> &responseBuffer)
{
    const auto words = make_stack_buffer(commands);
    // The stack start word, the stack words and the stack end word must all lie in stack memory.
    const size_t endWordAddress = StackMemoryBegin + stackMemoryOffset + (words.size() + 1) * sizeof(uint32_t);
    // At offset 0, 2046 stack words put the end word at 0x3FFC, which still fits; with 2047 it
    // would be at 0x4000 and the upload is refused before anything is written.
    if (endWordAddress >= StackMemoryEnd)
        return make_error_code(VEXLErrorCode::StackMemoryExceeded);

    // Every part is a transaction with its own mirror check, and responseBuffer ends up with the
    // response to the last one. If a part fails, the earlier ones have already been written to
    // stack memory.
    for (const auto &part : split_upload(make_stack_upload_commands(stackOutputPipe, stackMemoryOffset, words)))
    {
        if (auto ec = superTransaction(make_command_buffer(part), responseBuffer))
            return ec;
    }
    return {};
}

std::error_code VEXLDialog_internal::singleVmeAccess(const SuperCommandBuilder &commands, size_t responseWords)
{
    if (auto ec = stackTransaction(make_command_buffer(commands), responseBuffer_))
        return ec;
    // An exact match is required, so the callers can index the response without further checks.
    if (responseBuffer_.size() != responseWords)
        return make_error_code(VEXLErrorCode::UnexpectedResponseSize);
    if (is_vme_timeout(responseBuffer_[0]))
        return make_error_code(VEXLErrorCode::NoVMEResponse);
    return {};
}

std::error_code VEXLDialog_internal::vmeRead(uint32_t address, uint32_t &value, uint8_t amod, VMEDataWidth dataWidth)
{
    SuperCommandBuilder commands;
    commands.addReferenceWord(nextReference()).addVMERead(address, amod, dataWidth, false, true);
    // The result header and the value.
    if (auto ec = singleVmeAccess(commands, 2))
        return ec;

    value = responseBuffer_[1];
    // Keeps the low half for 16-bit reads: 0xABCD1234 becomes 0x1234.
    if (dataWidth == VMEDataWidth::D16)
        value &= D16Mask;
    return {};
}

std::error_code VEXLDialog_internal::vmeWrite(uint32_t address, uint32_t value, uint8_t amod, VMEDataWidth dataWidth)
{
    SuperCommandBuilder commands;
    commands.addReferenceWord(nextReference()).addVMEWrite(address, value, amod, dataWidth);
    // The result header alone.
    return singleVmeAccess(commands, 1);
}

std::error_code VEXLDialog_internal::vmeBlockRead(uint32_t address, uint8_t amod, uint16_t maxTransfers,
    std::vector<uint32_t> &dest)
{
    // Refused before a reference is used up or anything is sent.
    if (!is_block_address_mode(amod))
        return make_error_code(VEXLErrorCode::NonBlockAddressMode);

    SuperCommandBuilder commands;
    commands.addReferenceWord(nextReference()).addVMEBlockRead(address, amod, maxTransfers, true);
    // No size check as for single accesses, because a block transfer may end early; dest receives
    // the frames with their headers.
    return stackTransaction(make_command_buffer(commands), dest);
}

std::error_code VEXLDialog_internal::vmeMBLTSwapped(uint32_t address, uint16_t maxTransfers,
    std::vector<uint32_t> &dest)
{
    // The modifier is fixed to one from the block transfer list, so no check is needed here.
    constexpr uint8_t A32Mblt = 0x08;
    SuperCommandBuilder commands;
    commands.addReferenceWord(nextReference()).addVMEBlockReadSwapped(address, A32Mblt, maxTransfers, true);
    return stackTransaction(make_command_buffer(commands), dest);
}

// Returns a copy. After a stack transaction into the caller's own vector it holds the response to
// the trigger register write, not the stack's output.
std::vector<uint32_t> VEXLDialog_internal::getResponseBuffer() const { return responseBuffer_; }

StackErrorCounters VEXLDialog_internal::getStackErrorCounters() const { return stackErrors_.copy(); }

// The reference is valid as long as the dialog lives; users lock it through its access like the
// dialog itself does.
Protected<StackErrorCounters> &VEXLDialog_internal::getProtectedStackErrorCounters() { return stackErrors_; }

// Replaces all counters under one access, so nobody sees them partly cleared.
void VEXLDialog_internal::clearStackErrorCounters() { stackErrors_.access().ref() = {}; }

} // namespace tarvolk::vexl
