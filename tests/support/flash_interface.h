// Simulated flash interface of a VME module: instruction bytes in, answer bytes out through a FIFO.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tarvolk::vexl::test
{

// Register offsets of the flash interface relative to the module base.
namespace flash_reg
{
constexpr uint16_t Enable = 0x6200;
constexpr uint16_t Instruction = 0x6202;
constexpr uint16_t OutputFifo = 0x6204;
} // namespace flash_reg

// Instruction codes the interface understands.
namespace flash_instr
{
constexpr uint8_t Nop = 0x00;
constexpr uint8_t ReadAreaIndex = 0x30;
constexpr uint8_t Boot = 0x70;
} // namespace flash_instr

// Bit of the output FIFO register that says the FIFO is empty and the byte is not valid.
constexpr uint16_t FlashFifoEmpty = 0x0200;

// How the interface answers. The defaults give well-formed answers; the others produce the faulty
// answers a flash programmer must cope with.
struct FlashConfig
{
    uint8_t areaIndex = 0;          // answer data of ReadAreaIndex; a boot changes it
    bool extraLeadingByte = false;  // answer starts with an additional 0x00 byte
    bool omitFirstByte = false;     // answer lacks the instruction's first byte
    uint8_t statusStart = 0xFF;     // byte before the status byte
    uint8_t status = 0x01;          // status byte; bit 0 set = instruction succeeded
    uint16_t emptyLowBits = 0;      // low bits reported together with the empty bit
    unsigned answerDelayReads = 0;  // FIFO reads that still report empty after an instruction
    bool stuck = false;             // FIFO never runs empty (reads 0x00 bytes after the answer)
    bool silentAfterBoot = false;   // after a boot instruction nothing is accepted or answered
};

class FlashInterface
{
public:
    explicit FlashInterface(FlashConfig config = {});

    void writeEnable(uint32_t value);
    void writeInstructionByte(uint32_t value);
    // Value of the output FIFO register: one answer byte in bits 0-7, or the empty bit.
    uint16_t readFifo();

    // Puts bytes into the FIFO as if an earlier answer had been left there.
    void preload(const std::vector<uint8_t> &bytes);

    FlashConfig &config() { return config_; }
    bool enabled() const { return enabled_; }
    // Every instruction byte accepted, in order (a byte sent twice shows twice).
    const std::vector<uint8_t> &receivedBytes() const { return received_; }
    // Area and the two confirmation bytes (first byte in the low half) of the last boot instruction.
    std::optional<uint8_t> bootArea() const { return bootArea_; }
    uint16_t bootConfirmation() const { return bootConfirmation_; }

private:
    void answer(const std::vector<uint8_t> &instruction);
    static size_t instruction_length(uint8_t code);

    FlashConfig config_;
    bool enabled_ = false;
    bool silent_ = false;
    std::vector<uint8_t> current_;
    std::deque<uint8_t> fifo_;
    unsigned delayReads_ = 0;
    std::vector<uint8_t> received_;
    std::optional<uint8_t> bootArea_;
    uint16_t bootConfirmation_ = 0;
};

} // namespace tarvolk::vexl::test
