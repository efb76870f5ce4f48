// Synchronous request/response dialog with a controller over a transport, without a reader thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "tarvolk/vexl/controller_state.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/super_commands.h"
#include "tarvolk/vexl/transport.h"

namespace spdlog
{
class logger;
}

namespace tarvolk::vexl
{

// Talks to a controller on the caller's thread: every request is written to the command pipe and the
// command pipe is then read until the matching response arrived. Used while a transport connects,
// before any command pipe reader runs; nothing else may read the command pipe meanwhile.
//
// Only time-outs are retried: by superTransaction (MirrorMaxRetries attempts) and by one repeated
// word read on USB 2 links. Stack error notifications that arrive in between are counted and skipped.
class TARVOLK_VEXL_EXPORT VEXLDialog_internal
{
  public:
    // Longest time readResponse skips stack error notifications.
    static constexpr std::chrono::milliseconds ReadResponseMaxWait{60000};
    static constexpr uint32_t MirrorMaxRetries = 3;

    // transport is not owned and must outlive the dialog.
    explicit VEXLDialog_internal(VEXLBasicInterface *transport);
    ~VEXLDialog_internal();

    VEXLDialog_internal(const VEXLDialog_internal &) = delete;
    VEXLDialog_internal &operator=(const VEXLDialog_internal &) = delete;

    std::error_code readRegister(uint16_t address, uint32_t &value);
    std::error_code writeRegister(uint16_t address, uint32_t value);

    std::error_code superTransaction(const SuperCommandBuilder &commands, std::vector<uint32_t> &dest);
    // Writes the encoded command buffer and reads its mirror response (0xF1) into dest.
    std::error_code superTransaction(const std::vector<uint32_t> &cmdBuffer, std::vector<uint32_t> &dest);
    // cmdBuffer uploads an immediate stack; runs it from offset 0 and reads its result (0xF3, with
    // continuation frames) into dest.
    std::error_code stackTransaction(const std::vector<uint32_t> &cmdBuffer, std::vector<uint32_t> &dest);

    // Writes the stack into stack memory at the byte offset. Refuses (StackMemoryExceeded) a stack
    // whose end word would lie outside the stack memory.
    std::error_code uploadStack(uint8_t stackOutputPipe, uint16_t stackMemoryOffset, const StackCommandBuilder &stack,
        std::vector<uint32_t> &responseBuffer);
    std::error_code uploadStack(uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
        const std::vector<StackCommand> &commands, std::vector<uint32_t> &responseBuffer);

    // Starts stack 0 at the given stack memory offset and reads its result.
    std::error_code execImmediateStack(uint16_t stackMemoryOffset, std::vector<uint32_t> &dest);

    // Reads frames until one that is not a stack error notification arrives and validates its header.
    std::error_code readResponse(std::function<bool(uint32_t)> headerValidator, std::vector<uint32_t> &dest);
    // Reads one frame: a known frame header and the words it announces.
    std::error_code readKnownBuffer(std::vector<uint32_t> &dest);

    std::error_code vmeRead(uint32_t address, uint32_t &value, uint8_t amod, VMEDataWidth dataWidth);
    std::error_code vmeWrite(uint32_t address, uint32_t value, uint8_t amod, VMEDataWidth dataWidth);
    std::error_code vmeBlockRead(uint32_t address, uint8_t amod, uint16_t maxTransfers, std::vector<uint32_t> &dest);
    // A32 MBLT block read with the two words of each 64-bit transfer swapped.
    std::error_code vmeMBLTSwapped(uint32_t address, uint16_t maxTransfers, std::vector<uint32_t> &dest);

    std::vector<uint32_t> getResponseBuffer() const;
    StackErrorCounters getStackErrorCounters() const;
    Protected<StackErrorCounters> &getProtectedStackErrorCounters();
    void clearStackErrorCounters();

  private:
    std::error_code doWrite(const std::vector<uint32_t> &buffer);
    std::error_code readWords(uint32_t *dest, size_t count, size_t &wordsTransferred);
    std::error_code runStackAndReadResult(uint16_t stackMemoryOffset, std::vector<uint32_t> &dest);
    // Runs a one-command VME stack into the response buffer; checks the result's size and time-out flag.
    std::error_code singleVmeAccess(const SuperCommandBuilder &commands, size_t responseWords);
    uint16_t nextReference();

    VEXLBasicInterface *transport_;
    uint16_t superReference_;
    std::vector<uint32_t> responseBuffer_;
    mutable Protected<StackErrorCounters> stackErrors_;
    std::shared_ptr<spdlog::logger> logger_;
};

} // namespace tarvolk::vexl
