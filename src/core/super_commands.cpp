// Super command builder, command buffer encoding and decoding, and super command texts.
#include "tarvolk/vexl/super_commands.h"

#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "tarvolk/vexl/frame_headers.h"

namespace tarvolk::vexl
{

using super_commands::SuperCommandType;

namespace
{

// Collects super commands in a builder, packs them into 32-bit words and reads such words back.
// The upper half of a command's first word holds its type, the lower half a 16-bit operand or 0;
// block reads and local writes take a second word. The builder only gathers commands, and
// make_command_buffer() adds the start and end words around them. super_builder_from_buffer()
// leaves these two out again, so that its result can be encoded anew without doubling them.
uint32_t type_word(SuperCommandType type) { return static_cast<uint32_t>(type) << 16; }

} // namespace

SuperCommandBuilder &SuperCommandBuilder::addReferenceWord(uint16_t ref)
{
    return addCommand({SuperCommandType::ReferenceWord, 0, ref});
}

SuperCommandBuilder &SuperCommandBuilder::addReadLocal(uint16_t address)
{
    return addCommand({SuperCommandType::ReadLocal, address, 0});
}

SuperCommandBuilder &SuperCommandBuilder::addReadLocalBlock(uint16_t address, uint16_t words)
{
    return addCommand({SuperCommandType::ReadLocalBlock, address, words});
}

SuperCommandBuilder &SuperCommandBuilder::addWriteLocal(uint16_t address, uint32_t value)
{
    return addCommand({SuperCommandType::WriteLocal, address, value});
}

SuperCommandBuilder &SuperCommandBuilder::addWriteReset()
{
    return addCommand({SuperCommandType::WriteReset, 0, 0});
}

SuperCommandBuilder &SuperCommandBuilder::addCommand(const SuperCommand &cmd)
{
    commands_.push_back(cmd);
    return *this;
}

SuperCommandBuilder &SuperCommandBuilder::addCommands(const std::vector<SuperCommand> &commands)
{
    // The source has to be another vector than commands_, since insert() does not accept iterators
    // into the container it changes.
    commands_.insert(commands_.end(), commands.begin(), commands.end());
    return *this;
}

std::vector<uint32_t> make_command_buffer(util::span<const SuperCommand> commands)
{
    std::vector<uint32_t> result;
    result.push_back(type_word(SuperCommandType::CmdBufferStart));

    for (const auto &cmd: commands)
    {
        switch (cmd.type)
        {
        case SuperCommandType::ReferenceWord:
            // The mask keeps a value wider than 16 bits out of the type half: 0x12345 is sent as
            // 0x2345.
            result.push_back(type_word(cmd.type) | (cmd.value & 0xFFFFu));
            break;
        case SuperCommandType::ReadLocal:
            result.push_back(type_word(cmd.type) | cmd.address);
            break;
        case SuperCommandType::ReadLocalBlock:
        case SuperCommandType::WriteLocal:
            result.push_back(type_word(cmd.type) | cmd.address);
            // The second word carries the full 32 bits: the number of words for a block read, the
            // value to store for a write.
            result.push_back(cmd.value);
            break;
        case SuperCommandType::WriteReset:
        case SuperCommandType::EthDelay:
        case SuperCommandType::CmdBufferStart:
        case SuperCommandType::CmdBufferEnd:
            result.push_back(type_word(cmd.type));
            break;
        }
    }

    result.push_back(type_word(SuperCommandType::CmdBufferEnd));
    return result;
}

std::vector<uint32_t> make_command_buffer(const std::vector<SuperCommand> &commands)
{
    return make_command_buffer(util::span<const SuperCommand>(commands));
}

std::vector<uint32_t> make_command_buffer(const SuperCommandBuilder &commands)
{
    return make_command_buffer(commands.getCommands());
}

// Decoding ends at the first word in command position that is no super command; what follows it is
// ignored. An empty buffer gives an empty builder.
SuperCommandBuilder super_builder_from_buffer(const std::vector<uint32_t> &buffer)
{
    SuperCommandBuilder result;

    for (auto it = buffer.begin(); it != buffer.end() && is_super_command(*it); ++it)
    {
        const auto type = static_cast<SuperCommandType>(*it >> 16);
        const uint16_t low = *it & 0xFFFFu;

        switch (type)
        {
        case SuperCommandType::ReferenceWord:
            result.addCommand({type, 0, low});
            break;
        case SuperCommandType::ReadLocal:
            result.addCommand({type, low, 0});
            break;
        case SuperCommandType::ReadLocalBlock:
        case SuperCommandType::WriteLocal:
        {
            // Taking the operand with ++it keeps the loop from testing it as a command. If the
            // buffer ends right after the command word, the operand becomes 0 instead of being
            // read past the end.
            const bool hasValue = std::next(it) != buffer.end();
            result.addCommand({type, low, hasValue ? *++it : 0u});
            break;
        }
        case SuperCommandType::WriteReset:
            result.addCommand({type, 0, 0});
            break;
        default: // buffer start and end words
            break;
        }
    }

    return result;
}

// Size in 32-bit words, which has to agree with what make_command_buffer() pushes for the type. A
// value outside the enumeration gives 0.
size_t get_encoded_size(const SuperCommandType &type)
{
    switch (type)
    {
    case SuperCommandType::ReferenceWord:
    case SuperCommandType::ReadLocal:
    case SuperCommandType::WriteReset:
    case SuperCommandType::EthDelay:
    case SuperCommandType::CmdBufferStart:
    case SuperCommandType::CmdBufferEnd:
        return 1;
    case SuperCommandType::ReadLocalBlock:
    case SuperCommandType::WriteLocal:
        return 2;
    }
    return 0;
}

size_t get_encoded_size(const SuperCommand &cmd) { return get_encoded_size(cmd.type); }

std::string to_string(const SuperCommand &cmd)
{
    switch (cmd.type)
    {
    case SuperCommandType::ReferenceWord:
        // The width in the format counts the 0x prefix, so 5 is printed as 0x0005.
        return fmt::format("reference_word {:#06x}", cmd.value);
    case SuperCommandType::ReadLocal:
        return fmt::format("read_local {:#06x}", cmd.address);
    case SuperCommandType::ReadLocalBlock:
        return fmt::format("read_local_block {:#06x} {}", cmd.address, cmd.value);
    case SuperCommandType::WriteLocal:
        return fmt::format("write_local {:#06x} {:#010x}", cmd.address, cmd.value);
    case SuperCommandType::WriteReset:
        return "write_reset";
    case SuperCommandType::EthDelay:
        return "eth_delay";
    case SuperCommandType::CmdBufferStart:
        return "cmd_buffer_start";
    case SuperCommandType::CmdBufferEnd:
        return "cmd_buffer_end";
    }
    // Reached only when the type holds a number that is none of the enumerators, for instance
    // after a cast.
    throw std::runtime_error(
        fmt::format("invalid SuperCommandType '{:#06x}'", static_cast<unsigned>(cmd.type)));
}

} // namespace tarvolk::vexl
