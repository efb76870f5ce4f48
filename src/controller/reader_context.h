// State shared by the controller, its command pipe reader thread and its transactions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <system_error>

#include "tarvolk/vexl/controller_state.h"
#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/transport.h"

namespace tarvolk::vexl
{

// One outstanding request waiting for its response frame.
struct PendingResponse
{
    std::promise<std::error_code> promise;
    // Takes the response words for the waiting caller; (nullptr, 0) when there are none.
    std::function<void(const uint32_t *words, size_t count)> consumer;
    // The reference the response must carry: a super reference widened, or a stack reference.
    uint32_t reference = 0;
    bool pending = false;
};

struct ReaderContext
{
    explicit ReaderContext(VEXLBasicInterface *transport)
        : impl(transport)
    {
    }

    // Not owned.
    VEXLBasicInterface *impl;
    // Stop request of the reader thread.
    std::atomic<bool> quit{false};
    // Each request takes the value before an atomic increment.
    std::atomic<uint16_t> nextSuperReference{1};
    std::atomic<uint32_t> nextStackReference{1};
    WaitableProtected<PendingResponse> pendingSuper;
    WaitableProtected<PendingResponse> pendingStack;
    Protected<StackErrorCounters> stackErrorCounters;
    Protected<CmdPipeCounters> cmdPipeCounters;
};

// What the register, upload and transaction bodies work on.
struct TransactionContext
{
    explicit TransactionContext(ReaderContext *context)
        : readerContext(context)
    {
    }

    ReaderContext *readerContext;
    std::atomic<bool> alwaysCheckStackExecStatus{false};
};

} // namespace tarvolk::vexl
