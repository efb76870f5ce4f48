// Module flash programming: enable switch, instruction bytes, the answer FIFO and the boot stack.
#include "controller/flash_internal.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "controller/registers.h"
#include "controller/transactions.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/stack_encoding.h"
#include "tarvolk/vexl/super_commands.h"

namespace tarvolk::vexl::flp
{

namespace
{

namespace flash_regs
{
// Talks to a module's flash through three VME registers: instruction bytes go in one at a time and
// answer bytes come back from a FIFO. The short instructions write their byte, collect the answer
// until the FIFO runs empty, and check its marker and status before using it. Callers enable the
// interface and drain stale FIFO bytes themselves, as the instruction functions do neither.
// Booting takes another path: its bytes are packed into a controller stack that goes out in one
// command buffer, and no answer is awaited. The polling loops take their clock as a parameter.
constexpr uint32_t Enable = 0x6200;
constexpr uint32_t Instruction = 0x6202;
constexpr uint32_t OutputFifo = 0x6204;
} // namespace flash_regs

// Set in an output FIFO value when the FIFO is empty and its byte is not valid.
constexpr uint32_t FifoEmpty = 0x200;
constexpr uint32_t FifoByteMask = 0xFF;
constexpr auto TimeLimit = std::chrono::milliseconds(2500);
// Bounds the drain by count as well as by time, so a FIFO that keeps delivering bytes cannot hold
// the loop: the 1024th non-empty read ends it with protocol_error.
constexpr unsigned MaxDrainReads = 1024;

constexpr uint8_t A32UserData = 0x09;

constexpr uint8_t InstrNop = 0x00;
constexpr uint8_t InstrReadAreaIndex = 0x30;
constexpr uint8_t InstrBoot = 0x70;
constexpr uint8_t MaxBootArea = 3;
// An answer ends with this byte and then the status byte.
constexpr uint8_t StatusStart = 0xFF;
constexpr uint8_t StatusSuccess = 0x01;

// Fixed references instead of values from the running counters, since send_boot_instruction
// registers no pending response for them.
constexpr uint16_t BootSuperRef = 0xB007;
constexpr uint32_t BootStackRef = 0xB007B007;

// Value of a stack trigger register that starts the stack at once.
constexpr uint32_t TriggerImmediately = 1u << stacks::ImmediateShift;

std::shared_ptr<spdlog::logger> flp_logger() { return get_logger("vexl_flp"); }

std::error_code write_register(VEXL &vexl, uint32_t moduleBase, uint32_t offset, uint32_t value)
{
    return vexl.vmeWrite(moduleBase + offset, value, A32UserData, VMEDataWidth::D16);
}

std::error_code read_fifo(VEXL &vexl, uint32_t moduleBase, uint32_t &value)
{
    value = 0;
    return vexl.vmeRead(moduleBase + flash_regs::OutputFifo, value, A32UserData, VMEDataWidth::D16);
}

bool time_is_up(const detail::Clock &now, std::chrono::steady_clock::time_point start)
{
    return now() - start >= TimeLimit;
}

// Writes the one-byte instruction and collects its answer.
std::error_code run_instruction(VEXL &vexl, uint32_t moduleBase, uint8_t code, std::vector<uint8_t> &response)
{
    // Leftover FIFO bytes are not drained here and would become the front of this answer.
    if (auto ec = write_instruction(vexl, moduleBase, {code}))
        return ec;
    return read_response(vexl, moduleBase, response);
}

// Accepts the request mirrored in full or without its first byte: for request {1, 2, 3}, compared
// data starting 1, 2, 3 or 2, 3 both match. The size test comes before std::equal, which is given
// no end for its second range and would read past the data.
bool mirrors(const std::vector<uint8_t> &request, const uint8_t *compared, size_t comparedSize)
{
    auto begins_with = [&](std::vector<uint8_t>::const_iterator from) {
        const auto count = static_cast<size_t>(request.end() - from);
        return comparedSize >= count && std::equal(from, request.end(), compared);
    };
    return begins_with(request.begin()) || (!request.empty() && begins_with(request.begin() + 1));
}

} // namespace

std::error_code enable_flash_interface(VEXL &vexl, uint32_t moduleBase)
{
    flp_logger()->debug("enabling flash interface on {:#010x}", moduleBase);
    return write_register(vexl, moduleBase, flash_regs::Enable, 1);
}

std::error_code disable_flash_interface(VEXL &vexl, uint32_t moduleBase)
{
    flp_logger()->debug("disabling flash interface on {:#010x}", moduleBase);
    return write_register(vexl, moduleBase, flash_regs::Enable, 0);
}

namespace detail
{

std::error_code clear_output_fifo(VEXL &vexl, uint32_t moduleBase, const Clock &now)
{
    auto logger = flp_logger();
    const auto start = now();
    for (unsigned i = 0; i < MaxDrainReads; ++i)
    {
        uint32_t value = 0;
        if (auto ec = read_fifo(vexl, moduleBase, value))
            return ec;
        // The empty flag is tested before the time limit, so a FIFO that has just run dry counts
        // as success however long the reads took.
        if (value & FifoEmpty)
            return {};
        logger->trace("clear_output_fifo: discarding {:#06x}", value);
        if (time_is_up(now, start))
            return std::make_error_code(std::errc::timed_out);
    }
    logger->debug("clear_output_fifo: fifo not empty after {} reads", MaxDrainReads);
    return std::make_error_code(std::errc::protocol_error);
}

// Polls until at least one byte has arrived and the FIFO then reads empty, which is taken as the
// end of the answer. Bytes are appended, so dest has to be empty on entry: with old content the
// first empty read would end the call at once. On an error or time-out the bytes read so far stay
// in dest.
std::error_code read_response(VEXL &vexl, uint32_t moduleBase, std::vector<uint8_t> &dest, const Clock &now)
{
    const auto start = now();
    while (true)
    {
        uint32_t value = 0;
        if (auto ec = read_fifo(vexl, moduleBase, value))
            return ec;
        const bool empty = value & FifoEmpty;
        if (!empty)
            dest.push_back(static_cast<uint8_t>(value & FifoByteMask));
        else if (!dest.empty())
        {
            flp_logger()->debug("read_response: moduleBase={:#010x}, response={:#04x}", moduleBase,
                                fmt::join(dest, ", "));
            return {};
        }
        // Measured from the start of the call, not from the last byte, so a slow but steady answer
        // can time out as well.
        if (time_is_up(now, start))
            return std::make_error_code(std::errc::timed_out);
    }
}

} // namespace detail

std::error_code clear_output_fifo(VEXL &vexl, uint32_t moduleBase)
{
    return detail::clear_output_fifo(vexl, moduleBase, std::chrono::steady_clock::now);
}

std::error_code read_response(VEXL &vexl, uint32_t moduleBase, std::vector<uint8_t> &dest)
{
    return detail::read_response(vexl, moduleBase, dest, std::chrono::steady_clock::now);
}

// Stops at the first failed write; the bytes before it have already been written.
std::error_code write_instruction(VEXL &vexl, uint32_t moduleBase, const std::vector<uint8_t> &instruction)
{
    flp_logger()->debug("write_instruction: moduleBase={:#010x}, instr={:#04x}", moduleBase,
                        fmt::join(instruction, ", "));
    for (uint8_t byte: instruction)
    {
        if (auto ec = write_register(vexl, moduleBase, flash_regs::Instruction, byte))
            return ec;
    }
    return {};
}

bool check_response(const std::vector<uint8_t> &request, const std::vector<uint8_t> &response)
{
    auto logger = flp_logger();
    // With two bytes guaranteed, response[1], size() - 2 and the subtraction of offset below stay
    // in range.
    if (response.size() < 2 || response.size() < request.size())
    {
        logger->warn("check_response: response too short (len={}) for request (len={})", response.size(),
                     request.size());
        return false;
    }

    // An answer may carry one extra byte in front of the mirrored request.
    const size_t offset = !request.empty() && request[0] != response[0] && request[0] == response[1] ? 1 : 0;
    // For request {0x30} and answer {0x00, 0x30, 0x02, 0xFF, 0x01} the offset is 1, so the
    // comparison starts at the 0x30.
    if (!mirrors(request, response.data() + offset, response.size() - offset))
    {
        logger->warn("check_response: response does not mirror the request: request={:#04x}, response={:#04x}",
                     fmt::join(request, ", "), fmt::join(response, ", "));
        return false;
    }

    const uint8_t codeStart = response[response.size() - 2];
    if (codeStart != StatusStart)
    {
        logger->warn("check_response: invalid response code start {:#04x} (expected 0xff)", codeStart);
        return false;
    }
    const uint8_t status = response.back();
    // Only bit 0 decides: 0x03 passes, 0x02 fails.
    if (!(status & StatusSuccess))
    {
        logger->warn("check_response: instruction failed (status bit 0 not set): {:#04x}", status);
        return false;
    }
    return true;
}

std::error_code nop(VEXL &vexl, uint32_t moduleBase, uint8_t *statusOut)
{
    std::vector<uint8_t> response;
    if (auto ec = run_instruction(vexl, moduleBase, InstrNop, response))
        return ec;
    if (!check_response({InstrNop}, response))
        return std::make_error_code(std::errc::protocol_error);
    // statusOut may be null, and is left untouched when the instruction fails.
    if (statusOut)
        *statusOut = response.back();
    return {};
}

std::error_code read_area_index(VEXL &vexl, uint32_t moduleBase, uint8_t &areaIndex)
{
    // Instruction, area index, 0xFF and the status byte.
    constexpr size_t MinAnswerSize = 4;
    std::vector<uint8_t> response;
    if (auto ec = run_instruction(vexl, moduleBase, InstrReadAreaIndex, response))
        return ec;
    if (response.size() < MinAnswerSize || !check_response({InstrReadAreaIndex}, response))
        return std::make_error_code(std::errc::protocol_error);
    // Counted from the end, so an extra byte in front does not shift it: both {0x30, 0x02, 0xFF,
    // 0x01} and {0x00, 0x30, 0x02, 0xFF, 0x01} give 2.
    areaIndex = response[response.size() - 3];
    return {};
}

std::vector<uint32_t> make_boot_command_buffer(uint32_t moduleBase, uint8_t area, uint16_t superRef,
                                               uint32_t stackRef)
{
    // The confirmation code goes low byte first, between the instruction and the area.
    const uint8_t instruction[] = {InstrBoot, static_cast<uint8_t>(BootConfirmationCode & 0xFF),
                                   static_cast<uint8_t>(BootConfirmationCode >> 8), area};
    StackCommandBuilder stack;
    stack.addWriteMarker(stackRef);
    for (uint8_t byte: instruction)
        stack.addVMEWrite(moduleBase + flash_regs::Instruction, byte, A32UserData, VMEDataWidth::D16);

    // The order matters: the stack is uploaded and its offset set before the trigger write starts
    // it.
    SuperCommandBuilder super;
    super.addReferenceWord(superRef)
        .addStackUpload(stack, transactions::ImmediateStackOutputPipe, transactions::ImmediateStackOffset)
        .addWriteLocal(registers::Stack0Offset, transactions::ImmediateStackOffset)
        .addWriteLocal(registers::Stack0Trigger, TriggerImmediately);
    return make_command_buffer(super);
}

std::error_code send_boot_instruction(VEXL &vexl, uint32_t moduleBase, uint8_t area)
{
    if (area > MaxBootArea)
        return std::make_error_code(std::errc::invalid_argument);

    const auto buffer = make_boot_command_buffer(moduleBase, area, BootSuperRef, BootStackRef);
    flp_logger()->debug("send_boot_instruction: moduleBase={:#010x}, area={}, buffer={:#010x}", moduleBase, area,
                        fmt::join(buffer, " "));

    std::lock_guard<FairTicketLock> guard(vexl.getLocks().cmdLock);
    size_t transferred = 0;
    // Success means only that the transport accepted the write; whether the module booted is not
    // checked here.
    return vexl.getImpl()->write(Pipe::Command, reinterpret_cast<const uint8_t *>(buffer.data()),
                                 buffer.size() * sizeof(uint32_t), transferred);
}

} // namespace tarvolk::vexl::flp
