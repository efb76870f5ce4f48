// VME bus scan: batches of probe reads packed into stacks, and the module identification reads.
#include "tarvolk/vexl/scanbus.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/stack_encoding.h"

namespace tarvolk::vexl::scanbus
{

namespace
{

// Marker of the first batch's stack; every further batch uses the next value.
constexpr uint32_t FirstStackMarker = 0x5CA00000;
// Probe values above this one mean that no module answered.
constexpr uint32_t MaxCandidateValue = 0xFFFFFEFF;
// Stacks are filled while their encoded size stays below maxStackSize minus this many words.
constexpr uint32_t StackSizeReserve = 2;

constexpr uint8_t A32UserData = 0x09;

namespace module_regs
{
constexpr uint32_t HardwareId = 0x6008;
constexpr uint32_t FirmwareRevision = 0x600E;
constexpr uint32_t OldHardwareId = 0x0108;
constexpr uint32_t OldFirmwareRevision = 0x010E;
} // namespace module_regs

// Below this maxStackSize a stack holding only its marker leaves no room for a probe read, and the
// scan would run empty stacks for ever.
uint32_t least_usable_stack_size()
{
    StackCommandBuilder markerOnly;
    markerOnly.addWriteMarker(FirstStackMarker);
    return get_encoded_stack_size(markerOnly.getCommands()) + StackSizeReserve + 1;
}

void check_stack_size(uint32_t maxStackSize)
{
    const uint32_t least = least_usable_stack_size();
    if (maxStackSize < least)
        throw std::runtime_error(fmt::format(
            "scanbus: maxStackSize={} words leaves no room for a probe read (at least {} words needed)",
            maxStackSize, least));
}

// The words the stack produced: the bodies of all frames, without the marker at the start of the
// stack result frame. A frame whose length runs past the response ends the walk with what is there.
std::vector<uint32_t> stack_response_contents(const std::vector<uint32_t> &response)
{
    std::vector<uint32_t> contents;
    size_t pos = 0;
    while (pos < response.size())
    {
        const uint32_t header = response[pos++];
        const size_t available = response.size() - pos;
        const size_t len = std::min<size_t>(frame_headers::get_frame_length(header), available);
        const bool stackResult =
            frame_headers::get_frame_type(header) == static_cast<uint8_t>(FrameType::StackResultFrame);
        const size_t skip = stackResult && len > 0 ? 1 : 0;
        contents.insert(contents.end(), response.begin() + pos + skip, response.begin() + pos + len);
        pos += len;
    }
    return contents;
}

void warn_on_syntax_error(const std::shared_ptr<spdlog::logger> &logger, uint32_t header)
{
    const auto info = frame_info_from_header(header);
    if (info.type != static_cast<uint8_t>(FrameType::SystemEvent) && (info.flags & frame_flags::SyntaxError))
        logger->warn("VEXL stack execution returned a syntax error. Scanbus results may be incomplete!");
}

// One stack of probe reads for the bases from firstBase on.
struct Batch
{
    uint32_t firstBase = 0;
    uint32_t endBase = 0; // the base after the batch
    StackCommandBuilder stack;
    size_t encodedSize = 0;
};

Batch make_batch(uint32_t firstBase, uint32_t baseEnd, uint32_t marker, uint16_t probeRegister,
                 uint8_t probeAmod, VMEDataWidth probeDataWidth, uint32_t maxStackSize)
{
    Batch batch;
    batch.firstBase = firstBase;
    batch.stack.addWriteMarker(marker);
    batch.encodedSize = get_encoded_stack_size(batch.stack.getCommands());

    uint32_t base = firstBase;
    while (batch.encodedSize < maxStackSize - StackSizeReserve && base <= baseEnd)
    {
        batch.stack.addVMERead((base << 16) + probeRegister, probeAmod, probeDataWidth, false, true);
        batch.encodedSize += get_encoded_size(batch.stack.getLastCommand()->get());
        ++base;
    }
    batch.endBase = base;
    return batch;
}

// Runs the batch and appends the addresses of the bases that answered.
void run_batch(VEXL &vexl, const Batch &batch, std::vector<uint32_t> &candidates)
{
    auto logger = spdlog::default_logger();
    const uint32_t reads = batch.endBase - batch.firstBase;
    TARVOLK_VEXL_LOG_TRACE(logger, "Executing stack. size={}, baseStart=0x{:04x}, baseEnd=0x{:04x}, #addresses={}",
                           batch.encodedSize, batch.firstBase, batch.endBase, reads);

    std::vector<uint32_t> response;
    if (auto ec = vexl.stackTransaction(batch.stack, response))
        throw std::system_error(ec, "scanbus: stack transaction failed");

    TARVOLK_VEXL_LOG_TRACE(logger, "Stack result for baseStart=0x{:04x}, baseEnd=0x{:04x} (#addrs={}), response.size()={}\n",
                           batch.firstBase, batch.endBase, reads, response.size());
    if (response.empty())
        throw std::runtime_error("scanbus: got empty stack response while scanning for candidates");

    TARVOLK_VEXL_LOG_TRACE(logger, "  responseHeader={:#010x}, decoded: {}", response[0],
                           decode_frame_header(response[0]));
    warn_on_syntax_error(logger, response[0]);

    const auto contents = stack_response_contents(response);
    TARVOLK_VEXL_LOG_TRACE(logger, "Stack response contents for baseStart=0x{:04x}, baseEnd=0x{:04x} (#addrs={}), contents.size()={}\n",
                           batch.firstBase, batch.endBase, reads, contents.size());

    for (size_t k = 0; k < contents.size(); ++k)
    {
        if (contents[k] > MaxCandidateValue)
            continue;
        const uint32_t address = (batch.firstBase + static_cast<uint32_t>(k)) << 16;
        candidates.push_back(address);
        TARVOLK_VEXL_LOG_TRACE(logger, "Found candidate address: index={}, value=0x{:08x}, addr={:#010x}", k,
                               contents[k], address);
    }
}

} // namespace

std::vector<uint32_t> scan_vme_bus_for_candidates(VEXL &vexl, uint16_t baseStart, uint16_t baseEnd,
    uint16_t probeRegister, uint8_t probeAmod, VMEDataWidth probeDataWidth, uint32_t maxStackSize)
{
    check_stack_size(maxStackSize);

    const auto startTime = std::chrono::steady_clock::now();
    std::vector<uint32_t> candidates;
    // Counted in 32 bits so that a scan up to base 0xFFFF ends after it.
    uint32_t base = baseStart;
    uint32_t marker = FirstStackMarker;
    unsigned transactions = 0;

    do
    {
        const auto batch = make_batch(base, baseEnd, marker++, probeRegister, probeAmod, probeDataWidth, maxStackSize);
        run_batch(vexl, batch, candidates);
        ++transactions;
        base = batch.endBase;
    }
    while (base <= baseEnd);

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime);
    spdlog::default_logger()->info(
        "Scanned {} addresses in {} ms using {} stack transactions (maxStackSize={} words). Found {} candidates.",
        uint32_t(baseEnd) - uint32_t(baseStart) + 1u, elapsed.count(), transactions, maxStackSize,
        candidates.size());
    return candidates;
}

namespace
{

std::error_code read_id_pair(VEXL &vexl, uint32_t address, uint32_t firmwareOffset, uint32_t hardwareOffset,
                             VMEModuleInfo &info)
{
    if (auto ec = vexl.vmeRead(address + firmwareOffset, info.firmwareRevision, A32UserData, VMEDataWidth::D16))
        return ec;
    return vexl.vmeRead(address + hardwareOffset, info.hardwareId, A32UserData, VMEDataWidth::D16);
}

} // namespace

std::error_code read_module_info(VEXL &vexl, uint32_t address, VMEModuleInfo &info)
{
    info.address = address;
    if (auto ec = read_id_pair(vexl, address, module_regs::FirmwareRevision, module_regs::HardwareId, info))
        return ec;
    if (info.firmwareRevision == 0 && info.hardwareId == 0)
        return read_id_pair(vexl, address, module_regs::OldFirmwareRevision, module_regs::OldHardwareId, info);
    return {};
}

} // namespace tarvolk::vexl::scanbus
