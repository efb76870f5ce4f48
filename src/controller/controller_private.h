// The shared state behind every copy of a VEXL handle.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "controller/reader_context.h"
#include "tarvolk/vexl/controller.h"

namespace tarvolk::vexl
{

struct VEXL::Private
{
    explicit Private(std::unique_ptr<VEXLBasicInterface> transport);
    // Stops the reader before the transport is destroyed; calls no disconnect.
    ~Private();

    Private(const Private &) = delete;
    Private &operator=(const Private &) = delete;

    // Starts the reader thread unless one is still joinable, with counters reset.
    void startReader();
    // Asks the reader to quit and joins it.
    void stopReader();
    // Clears the connected flag when ec is a connection error; returns ec.
    std::error_code noteResult(const std::error_code &ec);

    // Runs body under the command lock and notes its result.
    template <typename Body>
    std::error_code withCmdLock(Body &&body)
    {
        std::lock_guard<FairTicketLock> guard(locks.cmdLock);
        return noteResult(body());
    }

    uint32_t takeStackReference() { return readerContext.nextStackReference++; }

    Locks locks;
    std::unique_ptr<VEXLBasicInterface> impl;
    ReaderContext readerContext;
    TransactionContext transactionContext;
    std::thread readerThread;
    std::atomic<bool> connected{false};
    std::atomic<uint32_t> hardwareId{0};
    std::atomic<uint32_t> firmwareRevision{0};
    std::atomic<bool> resetPacketAllowanceOnConnect{true};
};

} // namespace tarvolk::vexl
