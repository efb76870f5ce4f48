// Simulated module flash interface.
#include "flash_interface.h"

namespace tarvolk::vexl::test
{

FlashInterface::FlashInterface(FlashConfig config)
    : config_(config)
{
}

// Only bit 0 counts. Switching the interface off keeps a half-received instruction and unread
// answer bytes, so both carry on after it is enabled again.
void FlashInterface::writeEnable(uint32_t value)
{
    if (!silent_)
        enabled_ = value & 1;
}

// The first byte alone decides the length: a boot takes its code, two confirmation bytes and an
// area. Unknown codes count as one byte and are answered at once.
size_t FlashInterface::instruction_length(uint8_t code)
{
    return code == flash_instr::Boot ? 4 : 1;
}

void FlashInterface::writeInstructionByte(uint32_t value)
{
    if (!enabled_ || silent_)
        return;

    const auto byte = static_cast<uint8_t>(value);
    received_.push_back(byte);
    current_.push_back(byte);
    if (current_.size() < instruction_length(current_.front()))
        return;

    // A moved-from vector has no guaranteed content, so the clear is what makes the next byte
    // start a new instruction.
    const auto instruction = std::move(current_);
    current_.clear();
    if (instruction.front() == flash_instr::Boot)
    {
        // The bytes 70 CD AB 02 (hex) give confirmation 0xABCD and area 2.
        bootConfirmation_ = instruction[1] | (instruction[2] << 8);
        bootArea_ = instruction[3];
        // bootArea_ records whatever was sent, but only areas 0 to 3 change what ReadAreaIndex
        // reports.
        if (instruction[3] <= 3)
            config_.areaIndex = instruction[3];
        if (config_.silentAfterBoot)
        {
            silent_ = true;
            enabled_ = false;
            return;
        }
    }
    answer(instruction);
}

void FlashInterface::answer(const std::vector<uint8_t> &instruction)
{
    const uint8_t code = instruction.front();
    const bool known = code == flash_instr::Nop || code == flash_instr::ReadAreaIndex || code == flash_instr::Boot;

    std::vector<uint8_t> bytes;
    if (config_.extraLeadingByte)
        bytes.push_back(0x00);
    // With default settings and area 2, ReadAreaIndex is answered by 30 02 FF 01 (hex): echo,
    // data, status start, status.
    bytes.insert(bytes.end(), instruction.begin() + (config_.omitFirstByte ? 1 : 0), instruction.end());
    if (code == flash_instr::ReadAreaIndex)
        bytes.push_back(config_.areaIndex);
    bytes.push_back(config_.statusStart);
    bytes.push_back(known ? config_.status : uint8_t(config_.status & ~1u));

    fifo_.insert(fifo_.end(), bytes.begin(), bytes.end());
    // The delay also holds back older bytes still in the FIFO.
    delayReads_ = config_.answerDelayReads;
}

uint16_t FlashInterface::readFifo()
{
    const uint16_t empty = FlashFifoEmpty | (config_.emptyLowBits & ~FlashFifoEmpty);
    if (!enabled_ || silent_)
        return empty;
    if (delayReads_ > 0)
    {
        --delayReads_;
        return empty;
    }
    if (fifo_.empty())
        return config_.stuck ? 0x0000 : empty;
    const uint8_t byte = fifo_.front();
    fifo_.pop_front();
    return byte;
}

void FlashInterface::preload(const std::vector<uint8_t> &bytes)
{
    fifo_.insert(fifo_.end(), bytes.begin(), bytes.end());
}

} // namespace tarvolk::vexl::test
