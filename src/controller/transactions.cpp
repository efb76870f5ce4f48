// Register access, super and stack transactions with retries and time-outs, and stack upload.
#include "controller/transactions.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "controller/cmd_pipe_reader.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/super_commands.h"

namespace tarvolk::vexl
{

namespace
{

using namespace transactions;

// Carries register accesses, stack uploads and stack runs to the controller as super commands and
// matches the answers by reference number. A request first registers its destination in a shared
// pending slot, then writes its buffer and waits on the future; the reader side or a failure here
// completes that slot. A stack transaction uploads the stack, triggers it and waits for two
// answers, one for the super command and one for the stack. When an attempt fails, the status
// registers can tell whether the stack ran. There is one slot of each kind, so one request of each
// kind can be outstanding.
constexpr auto ResponseTimeout = std::chrono::milliseconds(2000);
constexpr uint32_t StackStartWord = 0xF3000000;
constexpr uint32_t StackEndWord = 0xF4000000;
// 0xFFFF - 0x2000 = 0xDFFF, the largest offset for which the start address still fits 16 bits.
// Offsets from 0x2000 on pass this test but already lie at StackMemoryEnd or above, where
// uploadStack refuses the first word.
constexpr uint16_t MaxStackMemoryOffset = 0xFFFF - registers::StackMemoryBegin;
constexpr uint32_t CmdPipeFullIdle = 0x1000;
constexpr uint32_t ImmediateTrigger = 1u << stacks::ImmediateShift;

// The post-increment is atomic and returns the old value, so concurrent callers get different
// references; after 0xFFFF the 16-bit counter goes on with 0.
uint16_t take_super_reference(TransactionContext &context)
{
    return context.readerContext->nextSuperReference++;
}

template <typename Update>
void count(TransactionContext &context, Update &&update)
{
    auto counters = context.readerContext->cmdPipeCounters.access();
    update(*counters);
}

std::error_code write_command_buffer(TransactionContext &context, const std::vector<uint32_t> &buffer)
{
    size_t bytesTransferred = 0;
    return context.readerContext->impl->write(Pipe::Command, reinterpret_cast<const uint8_t *>(buffer.data()),
                                              buffer.size() * sizeof(uint32_t), bytesTransferred);
}

bool wait_ready(std::future<std::error_code> &future)
{
    return future.wait_for(ResponseTimeout) == std::future_status::ready;
}

uint32_t slot_reference(WaitableProtected<PendingResponse> &slot)
{
    return slot.access()->reference;
}

uint8_t frame_flags_of(uint32_t header)
{
    return (header >> frame_headers::FrameFlagsShift) & frame_headers::FrameFlagsMask;
}

// Makes one try with the reference and buffer of the whole transaction. Each path after the slot
// is set completes it, either through the reader or through fulfil_pending_response, so that the
// final get() returns.
std::error_code superAttempt(TransactionContext &context, uint16_t reference, const std::vector<uint32_t> &buffer,
                             std::vector<uint32_t> &dest, int attempt)
{
    // Checked before the slot is set, so an oversized buffer leaves nothing pending.
    if (buffer.size() * sizeof(uint32_t) > MaxCommandBufferBytes)
        return VEXLErrorCode::MirrorMaxWordsExceeded;

    auto &slot = context.readerContext->pendingSuper;
    // Set before the write, because the answer can arrive before write returns and needs a slot to
    // land in.
    auto future = set_pending_response(slot, dest, reference);
    const auto t0 = std::chrono::steady_clock::now();

    if (auto ec = write_command_buffer(context, buffer))
        fulfil_pending_response(slot, ec);
    else if (!wait_ready(future))
    {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        get_logger("vexl")->warn(
            "superTransaction super future not ready -> SuperCommandTimeout (ref=0x{:04x}, timed_out after {}ms (attempt {}/{})",
            slot_reference(slot), elapsed.count(), attempt - 1, MaxAttempts);
        fulfil_pending_response(slot, VEXLErrorCode::SuperCommandTimeout);
    }

    // A response that arrived just as the attempt gave up has been delivered and counts.
    return future.get();
}

// Sends the execute request of the uploaded immediate stack and waits for both responses.
template <typename Dest>
std::error_code execImmediateStack(TransactionContext &context, uint32_t stackReference, Dest &dest, int attempt)
{
    auto logger = get_logger("vexl_apiv2");
    auto &reader = *context.readerContext;
    // Each attempt takes a new super reference while the stack reference stays the same for the
    // whole transaction.
    const uint16_t reference = take_super_reference(context);

    // Clearing both status registers ahead of the trigger keeps a marker left by an earlier
    // attempt, which has the same stack reference, from looking like proof that this one ran. The
    // trigger has to be the last write.
    SuperCommandBuilder exec;
    exec.addReferenceWord(reference)
        .addWriteLocal(registers::StackExecStatus0, 0)
        .addWriteLocal(registers::StackExecStatus1, 0)
        .addWriteLocal(registers::Stack0Offset, ImmediateStackOffset)
        .addWriteLocal(registers::Stack0Trigger, ImmediateTrigger);
    const auto buffer = make_command_buffer(exec);
    log_buffer(logger, spdlog::level::trace, buffer, "stackTransactionImpl: 'exec immediate stack' command buffer");
    logger->trace("stackTransactionImpl 'exec immediate stack' command buffer : {:#010x}", fmt::join(buffer, " "));

    std::vector<uint32_t> superResponse;
    // Both slots are set before the write, as either answer may come in at once. superResponse is
    // a local, so every path below has to finish the super slot before returning.
    auto superFuture = set_pending_response(reader.pendingSuper, superResponse, reference);
    auto stackFuture = set_pending_response(reader.pendingStack, dest, stackReference);

    if (auto ec = write_command_buffer(context, buffer))
    {
        fulfil_pending_response(reader.pendingSuper, ec);
        fulfil_pending_response(reader.pendingStack, ec);
    }
    else if (!wait_ready(superFuture))
    {
        logger->warn("stackTransactionImpl: super future still not ready -> SuperCommandTimeout (ref=0x{:04x}, attempt={}/{})",
                     slot_reference(reader.pendingSuper), attempt, MaxAttempts);
        // The stack slot has to be completed as well, otherwise get() at the end would wait with
        // no limit.
        fulfil_pending_response(reader.pendingSuper, VEXLErrorCode::SuperCommandTimeout);
        fulfil_pending_response(reader.pendingStack, VEXLErrorCode::SuperCommandTimeout);
    }
    else if (auto ec = superFuture.get())
        fulfil_pending_response(reader.pendingStack, ec);
    else if (!wait_ready(stackFuture))
    {
        logger->warn("stackTransactionImpl: stack future still not ready -> StackCommandTimeout (ref=0x{:08x}, attempt={}/{})",
                     slot_reference(reader.pendingStack), attempt, MaxAttempts);
        fulfil_pending_response(reader.pendingStack, VEXLErrorCode::StackCommandTimeout);
    }

    // A stack response delivered just as the attempt gave up counts: dest already holds it.
    return stackFuture.get();
}

// Logs the command pipe fill register when it is not idle; does not change any result.
void logCmdPipeFull(TransactionContext &context, uint32_t stackReference, int attempt)
{
    auto logger = get_logger("vexl_apiv2");
    uint32_t value = 0;
    if (auto ec = readRegister(context, registers::CmdPipeFull, value))
        logger->warn("stackTransaction: stackRef={:#010x}, attempt={} -> {}, failed reading cmd_pipe_full register",
                     stackReference, attempt, ec.message());
    else if (value != CmdPipeFullIdle)
        logger->warn("stackTransaction: stackRef={:#010x}, attempt={} -> cmd_pipe_full register value = {:#06x}",
                     stackReference, attempt, value);
}

// Asks the status registers whether the controller ran the stack of a failed attempt and returns
// the attempt's new result. statusError is set when the registers could not be read.
std::error_code classifyFailedAttempt(TransactionContext &context, uint32_t stackReference, int attempt,
                                      const std::error_code &ec, std::error_code &statusError)
{
    auto logger = get_logger("vexl_apiv2");
    logger->warn("stackTransaction: stackRef={:#010x}, attempt={} -> {}, checking stack_exec_status registers",
                 stackReference, attempt, ec.message());

    uint32_t status0 = 0;
    uint32_t status1 = 0;
    if ((statusError = readStackExecStatusRegisters(context, status0, status1)))
    {
        logger->warn("stackTransaction: stackRef={:#010x}, attempt={} -> {}, failed reading stack_exec_status registers",
                     stackReference, attempt, statusError.message());
        return statusError;
    }

    std::error_code result;
    // status1 holds the marker of the last executed stack. A match means the stack ran, so status0
    // gives its frame flags, and with none of the error flags set only the answer went missing.
    // Any other value, such as the 0 written before the trigger, is taken as the stack not having
    // run.
    if (status1 == stackReference)
    {
        const uint8_t flags = frame_flags_of(status0);
        result = vme_error_from_frame_flags(flags);
        if (!result)
            result = VEXLErrorCode::StackExecResponseLost;
        count(context, [](CmdPipeCounters &c) { ++c.stackExecResponsesLost; });
        logger->warn("stackTransaction: stackRef={:#010x}, attempt={}: stack_exec_status1 matches stackRef, frame "
                     "flags from stack_exec_status0: {}, returning {}",
                     stackReference, attempt, format_frame_flags(flags), result.message());
    }
    else
    {
        result = VEXLErrorCode::StackExecRequestLost;
        logger->warn("stackTransaction: stackRef={:#010x}, attempt={}: stack_exec_status1 ({:#010x}) does NOT match "
                     "stackRef => {}, retrying",
                     stackReference, attempt, status1, result.message());
        count(context, [](CmdPipeCounters &c) { ++c.stackExecRequestsLost; });
    }

    // Comes after the result is fixed, because it makes a super transaction of its own whose
    // outcome must not count.
    logCmdPipeFull(context, stackReference, attempt);
    return result;
}

// Only logs; a mismatch or a failed register read leaves the successful result alone.
void checkStackExecStatus(TransactionContext &context, uint32_t stackReference, int attempt)
{
    auto logger = get_logger("vexl_apiv2");
    uint32_t status0 = 0;
    uint32_t status1 = 0;
    if (auto ec = readStackExecStatusRegisters(context, status0, status1))
        logger->warn("stackTransaction: stackRef={:#010x}, attempt={} -> {}, failed reading stack_exec_status registers",
                     stackReference, attempt, ec.message());
    else if (status1 != stackReference)
        logger->warn("stackTransaction: consistency check failed: stackRef={:#010x}, attempt={}: stack_exec_status1 "
                     "({:#010x}) does NOT match stackRef ({:#010x})",
                     stackReference, attempt, status1, stackReference);
}

// Runs up to MaxAttempts rounds of upload and execution, with attempts counted from 0 here but
// from 1 in superTransactionImpl. The stack reference is the same in each round, and stackBuilder
// has to write it as its marker for status1 to match, as nothing here adds it.
template <typename Dest>
std::error_code stackTransaction(TransactionContext &context, uint32_t stackReference,
                                 const StackCommandBuilder &stackBuilder, Dest &dest)
{
    auto logger = get_logger("vexl_apiv2");
    count(context, [](CmdPipeCounters &c) { ++c.stackTransactions; });
    const auto stackBuffer = make_stack_buffer(stackBuilder);

    std::error_code ec;
    int attempt = 0;
    for (; attempt < MaxAttempts; ++attempt)
    {
        if (attempt > 0)
        {
            logger->warn("stackTransaction: begin transaction, stackRef={:#010x}, attempt={} (zero-based)",
                         stackReference, attempt);
            count(context, [](CmdPipeCounters &c) { ++c.stackTransactionRetries; });
        }

        // Uploaded again in each round, since a failed upload may have left only some of its parts
        // in stack memory.
        ec = uploadStack(context, ImmediateStackOutputPipe, ImmediateStackOffset, stackBuffer);
        if (!ec)
            ec = execImmediateStack(context, stackReference, dest, attempt);
        if (!ec)
            break;

        // VME and protocol errors go to the next round as they are. Others, such as the time-outs,
        // are replaced by what the status registers say; an upload failure can come this way too.
        if (ec != ErrorType::VMEError && ec != ErrorType::ProtocolError)
        {
            std::error_code statusError;
            ec = classifyFailedAttempt(context, stackReference, attempt, ec, statusError);
            // The register read has already gone through the retries of superTransactionImpl, so a
            // further round is not tried.
            if (statusError)
                break;
        }
    }

    if (!ec && context.alwaysCheckStackExecStatus)
        checkStackExecStatus(context, stackReference, attempt);

    // After a break, attempt is the zero-based round that ended the loop; when all rounds failed
    // it equals MaxAttempts.
    if (ec)
        logger->warn("stackTransaction: stackRef={:#010x}, attempt={}: returning '{}'", stackReference, attempt,
                     ec.message());
    else
        logger->debug("stackTransaction: stackRef={:#010x}, attempt={}: returning '{}'", stackReference, attempt,
                      ec.message());
    return ec;
}

} // namespace

// The first match wins: with Timeout and BusError both set the result is NoVMEResponse. Flags
// outside these three give an empty error code, which classifyFailedAttempt turns into
// StackExecResponseLost.
std::error_code vme_error_from_frame_flags(uint8_t flags)
{
    if (flags & frame_flags::Timeout)
        return VEXLErrorCode::NoVMEResponse;
    if (flags & frame_flags::BusError)
        return VEXLErrorCode::VMEBusError;
    if (flags & frame_flags::SyntaxError)
        return VEXLErrorCode::StackSyntaxError;
    return {};
}

std::error_code readRegister(TransactionContext &context, uint16_t address, uint32_t &value)
{
    const uint16_t reference = take_super_reference(context);
    SuperCommandBuilder builder;
    builder.addReferenceWord(reference).addReadLocal(address);
    const auto buffer = make_command_buffer(builder);
    get_logger("vexl")->trace("readRegister(addr=0x{:04x}): superRef=0x{:04x}: command buffer: {:#010x}", address,
                              reference, fmt::join(buffer, ", "));

    std::vector<uint32_t> response;
    if (auto ec = superTransactionImpl(context, reference, buffer, response))
        return ec;
    // Two leading words plus two for the register access, the value last: 2 + 2 * 1 = 4. The
    // output is written only after this check, so it keeps its old content on failure.
    if (response.size() != 4)
        return VEXLErrorCode::UnexpectedResponseSize;
    value = response[3];
    return {};
}

std::error_code writeRegister(TransactionContext &context, uint16_t address, uint32_t value)
{
    auto logger = get_logger("vexl");
    const uint16_t reference = take_super_reference(context);
    logger->debug("writeRegister(addr=0x{:04x}, value={}): superRef=0x{:04x}", address, value, reference);

    SuperCommandBuilder builder;
    builder.addReferenceWord(reference).addWriteLocal(address, value);
    std::vector<uint32_t> response;
    if (auto ec = superTransactionImpl(context, reference, make_command_buffer(builder), response))
        return ec;

    logger->debug("writeRegister(a=0x{:04x}, value={}, superRef=0x{:04x}): response buffer: {:#010x} ", address,
                  value, reference, fmt::join(response, ", "));
    // A write is answered with as many words as a read; their contents are only logged, not
    // compared with value.
    if (response.size() != 4)
        return VEXLErrorCode::UnexpectedResponseSize;
    return {};
}

// Sends the same buffer with the same reference on each attempt, and returns the last error when
// all fail. The 2000 ms wait starts anew for each attempt, so a failing call can take MaxAttempts
// times as long.
std::error_code superTransactionImpl(TransactionContext &context, uint16_t reference,
                                     const std::vector<uint32_t> &commandBuffer, std::vector<uint32_t> &dest)
{
    count(context, [](CmdPipeCounters &c) { ++c.superTransactions; });

    std::error_code ec;
    for (int attempt = 1; attempt <= MaxAttempts; ++attempt)
    {
        ec = superAttempt(context, reference, commandBuffer, dest, attempt);
        if (!ec)
        {
            // Adds one for a transaction that needed retries, whatever their number: success on
            // attempt 3 adds 1, not 2. Transactions that fail for good are not counted here.
            if (attempt > 1)
            {
                default_logger()->warn("superTransaction succeeded on attempt {}", attempt);
                count(context, [](CmdPipeCounters &c) { ++c.superTransactionRetries; });
            }
            return ec;
        }
        default_logger()->warn("superTransaction failed on attempt {} with error: {}", attempt, ec.message());
    }
    return ec;
}

// Writes start word, contents and end word to consecutive addresses, split over several super
// transactions when the contents exceed one part. Contents that end exactly on a part boundary get
// their end word in that last part, without an extra one. Empty contents write nothing, not even
// the two framing words.
std::error_code uploadStack(TransactionContext &context, uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
                            const std::vector<uint32_t> &stackContents)
{
    // Larger offsets would wrap the 16-bit register address below the stack memory.
    if (stackMemoryOffset > MaxStackMemoryOffset)
        return VEXLErrorCode::StackMemoryExceeded;

    auto logger = get_logger("vexl_uploadStack");
    const bool usb = dynamic_cast<usb::VEXL_USB_Interface *>(context.readerContext->impl);
    const size_t partWords = usb ? UsbUploadPartWords : EthUploadPartWords;
    uint16_t address = registers::StackMemoryBegin + stackMemoryOffset;
    std::vector<uint32_t> response;
    size_t written = 0;
    size_t part = 0;

    while (written < stackContents.size())
    {
        ++part;
        const uint16_t reference = take_super_reference(context);
        SuperCommandBuilder builder;
        builder.addReferenceWord(reference);
        auto add = [&](uint32_t word) {
            // Memory from 0x2000 to 0x4000 holds 0x2000 / 4 = 2048 words. With offset 0 that
            // leaves 2046 for the contents besides the start and end words. Overflow is found word
            // by word, so parts sent earlier stay in stack memory when this fails.
            if (address >= registers::StackMemoryEnd)
                return false;
            builder.addWriteLocal(address, word);
            address += sizeof(uint32_t);
            return true;
        };

        // The output pipe goes in from bit 16 up: pipe 1 gives 0xF3010000.
        if (part == 1 && !add(StackStartWord | (uint32_t(stackOutputPipe) << 16)))
            return VEXLErrorCode::StackMemoryExceeded;
        const size_t partEnd = std::min(written + partWords, stackContents.size());
        for (; written < partEnd; ++written)
            if (!add(stackContents[written]))
                return VEXLErrorCode::StackMemoryExceeded;
        if (written == stackContents.size() && !add(StackEndWord))
            return VEXLErrorCode::StackMemoryExceeded;

        const auto buffer = make_command_buffer(builder);
        logger->trace("stack part #{}: superBuffer.size()={}", part, buffer.size());
        if (auto ec = superTransactionImpl(context, reference, buffer, response))
        {
            logger->warn("upload superTransaction for part #{} failed: {}", part, ec.message());
            return ec;
        }
        logger->trace("successful superTransaction for stack part #{}", part);
    }

    logger->trace("stackWordsWritten={}, stackContents.size()={}, partCount={}", written, stackContents.size(), part);
    return {};
}

std::error_code readStackExecStatusRegisters(TransactionContext &context, uint32_t &status0, uint32_t &status1)
{
    auto logger = get_logger("vexl_apiv2");
    const uint16_t reference = take_super_reference(context);
    SuperCommandBuilder builder;
    builder.addReferenceWord(reference)
        .addReadLocal(registers::StackExecStatus0)
        .addReadLocal(registers::StackExecStatus1);

    std::vector<uint32_t> response;
    if (auto ec = superTransactionImpl(context, reference, make_command_buffer(builder), response))
    {
        logger->warn("readStackExecStatusRegisters: superRef={:#06x}, response={:#010x}, ec={}", reference,
                     fmt::join(response, ", "), ec.message());
        return ec;
    }
    // Two leading words plus two for each of the two reads: 2 + 2 * 2 = 6, with the values at
    // indexes 3 and 5. The outputs are untouched on any error.
    if (response.size() != 6)
        return VEXLErrorCode::ShortSuperFrame;

    status0 = response[3];
    status1 = response[5];
    logger->debug("readStackExecStatusRegisters: superRef={:#06x}, response={{{:#010x}}}, status0={:#010x}, "
                  "status1={:#010x}, status_flags={}",
                  reference, fmt::join(response, ", "), status0, status1, format_frame_flags(frame_flags_of(status0)));
    return {};
}

// The two overloads differ only in the kind of destination handed to the pending stack slot.
std::error_code stackTransactionImpl(TransactionContext &context, uint32_t stackReference,
                                     const StackCommandBuilder &stackBuilder, std::vector<uint32_t> &dest)
{
    return stackTransaction(context, stackReference, stackBuilder, dest);
}

std::error_code stackTransactionImpl(TransactionContext &context, uint32_t stackReference,
                                     const StackCommandBuilder &stackBuilder, util::span<uint32_t> &dest)
{
    return stackTransaction(context, stackReference, stackBuilder, dest);
}

} // namespace tarvolk::vexl
