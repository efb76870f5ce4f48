// The command pipe reader thread and the pending-response slots it fulfils.
#pragma once

#include <cstdint>
#include <future>
#include <system_error>
#include <vector>

#include "controller/reader_context.h"
#include "tarvolk/vexl/span.h"

namespace tarvolk::vexl
{

// Thread body: reads the command pipe, cuts the words into frames, hands super and stack
// responses to the pending slots and counts stack error notifications. Returns when quit is set
// or after a read failed with a connection error, completing any request still pending.
void cmd_pipe_reader(ReaderContext &context);

// Installs a request whose response words are appended to dest. Waits until the slot is free.
std::future<std::error_code> set_pending_response(WaitableProtected<PendingResponse> &slot,
                                                  std::vector<uint32_t> &dest, uint32_t reference);

// Installs a request whose response words are copied to the start of dest, at most dest.size()
// of them; dest itself is not changed.
std::future<std::error_code> set_pending_response(WaitableProtected<PendingResponse> &slot,
                                                  util::span<uint32_t> &dest, uint32_t reference);

// Completes a pending request with ec and no words; returns ec, also when nothing was pending.
// Once it returned, the reader never touches that request's destination again.
std::error_code fulfil_pending_response(WaitableProtected<PendingResponse> &slot,
                                        const std::error_code &ec);

} // namespace tarvolk::vexl
