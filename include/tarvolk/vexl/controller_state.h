// The controller's two locks and the counters of its command pipe and of stack error notifications.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/ticket_lock.h"

namespace tarvolk::vexl
{

// The controller's locks. Code that needs both takes cmdLock first and releases it last.
struct Locks
{
    // Held by every operation that sends a request on the command pipe and waits for its answer.
    FairTicketLock cmdLock;
    // Held by whoever uses the data pipe.
    FairTicketLock dataLock;
};

// Key of one kind of stack error notification.
struct ErrorInfo
{
    // Low 16 bits of the notification's data word.
    uint16_t line;
    // Frame flags of the notification header.
    uint8_t flags;

    bool operator==(const ErrorInfo &o) const { return line == o.line && flags == o.flags; }
    bool operator!=(const ErrorInfo &o) const { return !(*this == o); }
};

} // namespace tarvolk::vexl

template <> struct std::hash<tarvolk::vexl::ErrorInfo>
{
    size_t operator()(const tarvolk::vexl::ErrorInfo &info) const noexcept
    {
        return std::hash<uint16_t>()(info.line) ^ (std::hash<uint8_t>()(info.flags) << 1);
    }
};

namespace tarvolk::vexl
{

// Counts of the stack error notifications (frame type 0xF7) the controller sent on its own.
struct StackErrorCounters
{
    // Indexed by stack number; notifications per kind.
    std::array<std::unordered_map<ErrorInfo, size_t>, 16> stackErrors;
    // Frames handed to the counters that were not notifications of the expected shape.
    uint64_t nonErrorFrames = 0;
    // Per header word of such frames, how many were seen.
    std::unordered_map<uint32_t, size_t> nonErrorHeaderCounts;
};

// Counters of the command pipe reader and of the transactions.
struct CmdPipeCounters
{
    uint64_t reads = 0;
    uint64_t bytesRead = 0;
    uint64_t timeouts = 0;
    uint64_t invalidHeaders = 0;
    uint64_t wordsSkipped = 0;
    uint64_t errorBuffers = 0;
    uint64_t superBuffers = 0;
    uint64_t stackBuffers = 0;
    uint64_t shortSuperBuffers = 0;
    uint64_t superFormatErrors = 0;
    uint64_t superRefMismatches = 0;
    uint64_t stackRefMismatches = 0;
    uint64_t orphanedContinuations = 0;
    uint64_t badContinuations = 0;
    uint64_t superTransactions = 0;
    uint64_t superTransactionRetries = 0;
    uint64_t stackTransactions = 0;
    uint64_t stackTransactionRetries = 0;
    uint64_t stackExecRequestsLost = 0;
    uint64_t stackExecResponsesLost = 0;
};

// Adds one frame, given as its words starting with the frame header: a two-word stack error
// notification is counted under its stack and {line, flags}, anything else as a non-error frame.
// The caller holds the counters' lock.
TARVOLK_VEXL_EXPORT void update_stack_error_counters(StackErrorCounters &counters,
                                                     const uint32_t *frame, size_t words);

} // namespace tarvolk::vexl
