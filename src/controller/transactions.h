// Register access, super and stack transactions and stack upload on a controller's transaction
// context. The caller holds the controller's command lock.
#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

#include "controller/reader_context.h"
#include "controller/registers.h"
#include "tarvolk/vexl/span.h"
#include "tarvolk/vexl/stack_encoding.h"

namespace tarvolk::vexl
{

// Constants of the transactions.
namespace transactions
{
constexpr size_t MaxCommandBufferBytes = 8192;
constexpr int MaxAttempts = 3;
constexpr size_t UsbUploadPartWords = 768;
constexpr size_t EthUploadPartWords = 180;
// The immediate stack: stack 0 at this stack memory offset, answering on the command pipe.
constexpr uint16_t ImmediateStackOffset = 4;
constexpr uint8_t ImmediateStackOutputPipe = 0;
} // namespace transactions

// The error of a stack result's frame flags, checked in the order time-out (NoVMEResponse), bus
// error (VMEBusError), syntax error (StackSyntaxError); success when none is set.
std::error_code vme_error_from_frame_flags(uint8_t flags);

std::error_code readRegister(TransactionContext &context, uint16_t address, uint32_t &value);
std::error_code writeRegister(TransactionContext &context, uint16_t address, uint32_t value);

// Sends the command buffer and waits for the super response carrying reference; the response
// words are appended to dest. At most 3 attempts of at most 2000 ms each.
std::error_code superTransactionImpl(TransactionContext &context, uint16_t reference,
                                     const std::vector<uint32_t> &commandBuffer,
                                     std::vector<uint32_t> &dest);

// Uploads the stack into the immediate stack, executes it and waits for the stack response
// carrying stackReference (the stack's leading marker), retrying up to 3 times.
// Throws what make_stack_buffer throws for a stack that cannot be encoded.
std::error_code stackTransactionImpl(TransactionContext &context, uint32_t stackReference,
                                     const StackCommandBuilder &stackBuilder,
                                     std::vector<uint32_t> &dest);
// As above; copies at most dest.size() response words into dest.
std::error_code stackTransactionImpl(TransactionContext &context, uint32_t stackReference,
                                     const StackCommandBuilder &stackBuilder,
                                     util::span<uint32_t> &dest);

// Writes the encoded stack, framed by its start and end words, into stack memory in parts.
std::error_code uploadStack(TransactionContext &context, uint8_t stackOutputPipe,
                            uint16_t stackMemoryOffset, const std::vector<uint32_t> &stackContents);

std::error_code readStackExecStatusRegisters(TransactionContext &context, uint32_t &status0,
                                             uint32_t &status1);

} // namespace tarvolk::vexl
