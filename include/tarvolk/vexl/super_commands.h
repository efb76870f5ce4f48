// Super commands (controller-local register access and reference words), their builder and encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/span.h"
#include "tarvolk/vexl/stack_commands.h"

namespace tarvolk::vexl
{

namespace super_commands
{

// The high 16 bits of every super command word.
enum class SuperCommandType : uint16_t
{
    ReferenceWord = 0x0101,
    ReadLocal = 0x0102,
    ReadLocalBlock = 0x0103,
    WriteLocal = 0x0204,
    WriteReset = 0x0206,
    EthDelay = 0x0207,
    CmdBufferStart = 0xF100,
    CmdBufferEnd = 0xF200,
};

} // namespace super_commands

struct TARVOLK_VEXL_EXPORT SuperCommand
{
    super_commands::SuperCommandType type;
    uint16_t address; // register address of ReadLocal, ReadLocalBlock and WriteLocal
    uint32_t value;   // reference, word count of ReadLocalBlock or register value of WriteLocal

    bool operator==(const SuperCommand &o) const
    {
        return type == o.type && address == o.address && value == o.value;
    }
    bool operator!=(const SuperCommand &o) const { return !(*this == o); }
};

// An ordered list of super commands. Every add operation appends one command and returns the builder.
class TARVOLK_VEXL_EXPORT SuperCommandBuilder
{
public:
    SuperCommandBuilder &addReferenceWord(uint16_t ref);
    SuperCommandBuilder &addReadLocal(uint16_t address);
    SuperCommandBuilder &addReadLocalBlock(uint16_t address, uint16_t words);
    SuperCommandBuilder &addWriteLocal(uint16_t address, uint32_t value);
    SuperCommandBuilder &addWriteReset();
    SuperCommandBuilder &addCommand(const SuperCommand &cmd);
    SuperCommandBuilder &addCommands(const std::vector<SuperCommand> &commands);

    // Stack uploads: the WriteLocal commands of make_stack_upload_commands().
    SuperCommandBuilder &addStackUpload(const StackCommandBuilder &stack, uint8_t stackOutputPipe,
                                        uint16_t stackMemoryOffset);
    SuperCommandBuilder &addStackUpload(const std::vector<uint32_t> &stackBuffer, uint8_t stackOutputPipe,
                                        uint16_t stackMemoryOffset);

    // Upload of a stack holding the one VME access, output to the command pipe, at stack memory offset 0.
    // The stack is not started.
    SuperCommandBuilder &addVMERead(uint32_t address, uint8_t amod, VMEDataWidth width, bool lateRead = false,
                                    bool fifo = true);
    SuperCommandBuilder &addVMEBlockRead(uint32_t address, uint8_t amod, uint16_t maxTransfers, bool fifo = true);
    SuperCommandBuilder &addVMEBlockRead(uint32_t address, const Blk2eSSTRate &rate, uint16_t maxTransfers,
                                         bool fifo = true);
    SuperCommandBuilder &addVMEBlockReadSwapped(uint32_t address, uint8_t amod, uint16_t maxTransfers,
                                                bool fifo = true);
    SuperCommandBuilder &addVMEBlockReadSwapped(uint32_t address, const Blk2eSSTRate &rate,
                                                uint16_t maxTransfers, bool fifo = true);
    SuperCommandBuilder &addVMEWrite(uint32_t address, uint32_t value, uint8_t amod, VMEDataWidth width);

    std::vector<SuperCommand> getCommands() const { return commands_; }
    bool empty() const { return commands_.empty(); }
    const SuperCommand &operator[](size_t index) const { return commands_.at(index); }
    void clear() { commands_.clear(); }

private:
    std::vector<SuperCommand> commands_;
};

// The command buffer sent on the command pipe: 0xF1000000, the commands' words, 0xF2000000.
// Commands of unknown types are dropped.
TARVOLK_VEXL_EXPORT std::vector<uint32_t> make_command_buffer(util::span<const SuperCommand> commands);
TARVOLK_VEXL_EXPORT std::vector<uint32_t> make_command_buffer(const std::vector<SuperCommand> &commands);
TARVOLK_VEXL_EXPORT std::vector<uint32_t> make_command_buffer(const SuperCommandBuilder &commands);

// Decodes a command buffer up to the first word that is not a super command word.
TARVOLK_VEXL_EXPORT SuperCommandBuilder super_builder_from_buffer(const std::vector<uint32_t> &buffer);

// Number of words the command takes in a command buffer; 0 for an unknown type.
TARVOLK_VEXL_EXPORT size_t get_encoded_size(const super_commands::SuperCommandType &type);
TARVOLK_VEXL_EXPORT size_t get_encoded_size(const SuperCommand &cmd);

// Text form of a command; throws std::runtime_error for an unknown type.
TARVOLK_VEXL_EXPORT std::string to_string(const SuperCommand &cmd);

} // namespace tarvolk::vexl
