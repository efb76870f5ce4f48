// Stack command word encoding and decoding, encoded sizes, stack uploads and the VME access uploads of
// the super command builder.
#include "tarvolk/vexl/stack_encoding.h"

#include <numeric>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "tarvolk/vexl/frame_headers.h"

namespace tarvolk::vexl
{

using CommandType = StackCommand::CommandType;

namespace
{

// Base to which the stack memory offset of an upload is added to get the address of the first
// written word.
constexpr uint16_t StackMemoryBegin = 0x2000;
// The top byte marks the start of a stack; the upload puts the output pipe number into bits 16 to
// 23, which are zero here.
constexpr uint32_t StackStartWord = 0xF3000000;
constexpr uint32_t StackEndWord = 0xF4000000;
constexpr uint32_t ArgMask24 = 0xFFFFFF; // the argument bits of one-word commands

// The type fills bits 24 to 31, and the helpers below add arguments under it. Decoding gets it
// back with word >> 24, so no argument may reach into the top byte.
uint32_t first_word(const StackCommand &cmd) { return static_cast<uint32_t>(cmd.type) << 24; }

uint32_t amod_bits(const StackCommand &cmd) { return static_cast<uint32_t>(cmd.amod) << 16; }

uint32_t width_bits(const StackCommand &cmd) { return static_cast<uint32_t>(cmd.dataWidth) & 0x3u; }

// Layout below the type: the modifier in bits 16 to 23, the late flag in bit 2 and the width in
// bits 0 and 1. Modifier 0x09 with the late flag contributes 0x090004 before the width is added.
uint32_t single_read_word(const StackCommand &cmd)
{
    return first_word(cmd) | amod_bits(cmd) | static_cast<uint32_t>(cmd.lateRead) << 2 | width_bits(cmd);
}

// The modifier decides what the lower bits mean: a transfer count for block reads, flag and width
// otherwise. decode_read branches on the same classes, so a change here has to be repeated there.
uint32_t read_word(const StackCommand &cmd)
{
    if (vme_amods::is_blt_mode(cmd.amod) || vme_amods::is_mblt_mode(cmd.amod))
        return first_word(cmd) | amod_bits(cmd) | cmd.transfers;
    // The rate shares the modifier byte, in bits 22 and 23, which needs a modifier with its upper
    // two bits clear. Rate 2 with modifier 0x20 and 100 transfers gives 0xA00064 below the type.
    if (vme_amods::is_esst64_mode(cmd.amod))
        return first_word(cmd) | (static_cast<uint32_t>(cmd.rate) & 0x3u) << 22 | amod_bits(cmd) | cmd.transfers;
    return single_read_word(cmd);
}

void encode(const StackCommand &cmd, std::vector<uint32_t> &out)
{
    switch (cmd.type)
    {
    // Neither of these two types has a word form. Throwing keeps a stack from being built with a
    // command silently left out.
    case CommandType::Invalid:
        throw std::runtime_error("unsupported stack buffer command: Invalid");
    case CommandType::SoftwareDelay:
        throw std::runtime_error("unsupported stack buffer command: SoftwareDelay");
    case CommandType::VMERead:
    case CommandType::VMEReadSwapped:
    case CommandType::VMEReadMem:
    case CommandType::VMEReadMemSwapped:
        out.insert(out.end(), {read_word(cmd), cmd.address});
        break;
    case CommandType::VMEReadToAccu:
        // Reads into the accumulator use the single read form whatever the modifier is, so a
        // transfer count is not encoded.
        out.insert(out.end(), {single_read_word(cmd), cmd.address});
        break;
    case CommandType::VMEWrite:
        out.insert(out.end(), {first_word(cmd) | amod_bits(cmd) | width_bits(cmd), cmd.address, cmd.value});
        break;
    case CommandType::WriteSpecial:
    case CommandType::Wait:
        // The mask keeps a large value from changing the type byte: 0x01000005 is encoded with
        // argument 5.
        out.push_back(first_word(cmd) | (cmd.value & ArgMask24));
        break;
    case CommandType::WriteMarker:
    case CommandType::SetAccu:
        out.insert(out.end(), {first_word(cmd), cmd.value});
        break;
    case CommandType::MaskShiftAccu:
    case CommandType::CompareLoopAccu:
        // The small operand, a shift or comparator, sits in the command word, and the 32-bit
        // operand from address follows it. Decoding reads them back in this order.
        out.insert(out.end(), {first_word(cmd) | (cmd.value & ArgMask24), cmd.address});
        break;
    case CommandType::SignalAccu:
    case CommandType::StackStart:
    case CommandType::StackEnd:
        // A start command in the list yields its type byte alone, without a pipe number. The
        // upload functions write their own start and end words around the buffer.
        out.push_back(first_word(cmd));
        break;
    case CommandType::Custom:
        // Custom words are copied unchanged, so such a command can take up no word at all or many.
        out.insert(out.end(), cmd.customValues.begin(), cmd.customValues.end());
        break;
    }
}

// Reads the words following a command's first word; a missing word reads as 0 and ends decoding.
class WordReader
{
public:
    // Keeps a reference, so the vector has to outlive the reader and must not change while it is
    // in use.
    explicit WordReader(const std::vector<uint32_t> &words): words_(words) {}

    bool atEnd() const { return pos_ >= words_.size(); }
    // The position stays put at the end. A buffer that stops after the first word of a VMEWrite
    // therefore gives address 0 and value 0, and the decoding loop ends.
    uint32_t next() { return atEnd() ? 0u : words_[pos_++]; }

private:
    const std::vector<uint32_t> &words_;
    size_t pos_ = 0;
};

void log_decoded_word(uint32_t word)
{
    // The raw pointer saves a reference count change per decoded word. It stays valid as long as
    // the default logger is not replaced meanwhile.
    auto *logger = spdlog::default_logger_raw();
    if (logger->should_log(spdlog::level::trace))
        logger->trace("decode_stack: word=0x{:08x}, sct=0x{:02x}, arg0=0x{:02x}, arg1=0x{:04x}", word, word >> 24,
                      (word >> 16) & 0xFFu, word & 0xFFFFu);
}

void decode_read(uint32_t word, WordReader &in, StackCommand &cmd)
{
    const uint8_t arg = (word >> 16) & 0xFFu;
    const uint16_t low = word & 0xFFFFu;
    // The upper two bits of the argument byte are cut off before the mode tests because they hold
    // the 2eSST rate. An argument of 0xA0 splits into modifier 0x20 and rate 2.
    cmd.amod = arg & 0x3Fu;

    if (vme_amods::is_blt_mode(cmd.amod) || vme_amods::is_mblt_mode(cmd.amod))
        cmd.transfers = low;
    else if (vme_amods::is_esst64_mode(cmd.amod))
    {
        cmd.rate = static_cast<Blk2eSSTRate>(arg >> 6);
        cmd.transfers = low;
    }
    else
    {
        cmd.dataWidth = static_cast<VMEDataWidth>(low & 0x3u);
        cmd.lateRead = (low >> 2) & 0x1u;
    }
    // The address is the second word in the block forms and in the single form alike, so it is
    // taken once after the branches.
    cmd.address = in.next();
}

// Fills the command's fields from its first word and the words that follow it.
void decode(uint32_t word, WordReader &in, StackCommand &cmd)
{
    // The caller must have set cmd.type from the same word, as it selects how many further words
    // are consumed. Taking too many or too few would shift the decoding of all that follows.
    switch (cmd.type)
    {
    case CommandType::VMERead:
    case CommandType::VMEReadSwapped:
    case CommandType::VMEReadToAccu:
    case CommandType::VMEReadMem:
    case CommandType::VMEReadMemSwapped:
        decode_read(word, in, cmd);
        break;
    case CommandType::VMEWrite:
        // A write has no rate in its modifier byte, so all eight bits are kept here, unlike for
        // reads.
        cmd.amod = (word >> 16) & 0xFFu;
        cmd.dataWidth = static_cast<VMEDataWidth>(word & 0x3u);
        cmd.address = in.next();
        cmd.value = in.next();
        break;
    case CommandType::WriteSpecial:
    case CommandType::Wait:
        cmd.value = word & ArgMask24;
        break;
    case CommandType::WriteMarker:
    case CommandType::SetAccu:
        cmd.value = in.next();
        break;
    case CommandType::MaskShiftAccu:
        cmd.value = word & ArgMask24;
        cmd.address = in.next();
        break;
    case CommandType::CompareLoopAccu:
        // The comparator is taken from the low 16 bits; bits 16 to 23 of the argument are dropped.
        cmd.value = word & 0xFFFFu;
        cmd.address = in.next();
        break;
    // SignalAccu has no arguments and ends up here with nothing but its type set.
    default:
        break;
    }
}

} // namespace

// One command that cannot be encoded makes the whole call throw, and the words gathered so far are
// discarded. Start and end words are not added; that is left to the upload.
std::vector<uint32_t> make_stack_buffer(const std::vector<StackCommand> &stack)
{
    std::vector<uint32_t> result;
    for (const auto &cmd: stack)
        encode(cmd, result);
    return result;
}

std::vector<uint32_t> make_stack_buffer(const StackCommandBuilder &builder)
{
    return make_stack_buffer(builder.getCommands());
}

std::vector<uint32_t> make_stack_buffer(const StackCommand &cmd) { return make_stack_buffer(std::vector{cmd}); }

// Walks through the buffer command by command, each consuming its own argument words. Words that
// are no commands are kept, while start and end words are dropped.
std::vector<StackCommand> stack_commands_from_buffer(const std::vector<uint32_t> &buffer)
{
    std::vector<StackCommand> result;
    WordReader in(buffer);

    while (!in.atEnd())
    {
        const uint32_t word = in.next();
        log_decoded_word(word);

        StackCommand cmd;
        if (!is_stack_command(word))
        {
            // An unknown word becomes a custom command of one word, so encoding the result writes
            // it again unchanged. A custom command of several words does not come back as one
            // command, since the words carry no mark that joins them.
            cmd.type = CommandType::Custom;
            cmd.customValues = {word};
            result.push_back(cmd);
            continue;
        }

        cmd.type = static_cast<CommandType>(word >> 24);
        // The pipe number in a start word is lost at this point. As decoding goes on after an end
        // word, several stacks in one buffer run together into one list.
        if (cmd.type == CommandType::StackStart || cmd.type == CommandType::StackEnd)
            continue;

        decode(word, in, cmd);
        result.push_back(cmd);
    }

    return result;
}

// The words carry no group names or borders, so all commands land in a single group.
StackCommandBuilder stack_builder_from_buffer(const std::vector<uint32_t> &buffer)
{
    return StackCommandBuilder(stack_commands_from_buffer(buffer));
}

// The counts have to match what encode appends for each type. For Custom the type alone cannot
// tell the size, and 1 stands in; the overload taking a command counts the actual words.
size_t get_encoded_size(const CommandType &type)
{
    switch (type)
    {
    case CommandType::WriteSpecial:
    case CommandType::Wait:
    case CommandType::SignalAccu:
    case CommandType::Custom:
    case CommandType::StackStart:
    case CommandType::StackEnd:
        return 1;
    case CommandType::WriteMarker:
    case CommandType::MaskShiftAccu:
    case CommandType::CompareLoopAccu:
    case CommandType::SetAccu:
    case CommandType::VMERead:
    case CommandType::VMEReadSwapped:
    case CommandType::VMEReadToAccu:
    case CommandType::VMEReadMem:
    case CommandType::VMEReadMemSwapped:
        return 2;
    case CommandType::VMEWrite:
        return 3;
    // These types have no encoding, and 0 is returned where encode would throw.
    case CommandType::Invalid:
    case CommandType::SoftwareDelay:
        return 0;
    }
    return 0;
}

size_t get_encoded_size(const StackCommand &cmd)
{
    if (cmd.type == CommandType::Custom)
        return cmd.customValues.size();
    return get_encoded_size(cmd.type);
}

size_t get_encoded_stack_size(const std::vector<StackCommand> &stack)
{
    // The sum starts at 2 for the start and end words of the upload. A VMEWrite and a Wait thus
    // make 2 + 3 + 1 = 6 words.
    return std::accumulate(stack.begin(), stack.end(), size_t{2},
                           [](size_t sum, const StackCommand &cmd) { return sum + get_encoded_size(cmd); });
}

std::vector<SuperCommand> make_stack_upload_commands(uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
                                                     const std::vector<uint32_t> &stackBuffer)
{
    std::vector<SuperCommand> result;
    result.reserve(stackBuffer.size() + 2);
    // The offset counts bytes, as the address advances by 4 per word. With offset 0 and three
    // words the start word goes to 0x2000, the words to 0x2004 through 0x200C and the end word to
    // 0x2010. The fit into the stack memory is not checked, so the caller has to choose offset and
    // length accordingly.
    auto address = static_cast<uint16_t>(StackMemoryBegin + stackMemoryOffset);

    auto write = [&](uint32_t value) {
        result.push_back({super_commands::SuperCommandType::WriteLocal, address, value});
        address = static_cast<uint16_t>(address + 4);
    };

    // Output pipe 1, for example, gives 0xF3010000.
    write(StackStartWord | static_cast<uint32_t>(stackOutputPipe) << 16);
    for (uint32_t word: stackBuffer)
        write(word);
    write(StackEndWord);
    return result;
}

std::vector<SuperCommand> make_stack_upload_commands(uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
                                                     const std::vector<StackCommand> &stack)
{
    return make_stack_upload_commands(stackOutputPipe, stackMemoryOffset, make_stack_buffer(stack));
}

std::vector<SuperCommand> make_stack_upload_commands(uint8_t stackOutputPipe, uint16_t stackMemoryOffset,
                                                     const StackCommandBuilder &stack)
{
    return make_stack_upload_commands(stackOutputPipe, stackMemoryOffset, make_stack_buffer(stack));
}

std::vector<SuperCommand> make_stack_upload_commands(Pipe stackOutputPipe, uint16_t stackMemoryOffset,
                                                     const std::vector<uint32_t> &stackBuffer)
{
    return make_stack_upload_commands(static_cast<uint8_t>(stackOutputPipe), stackMemoryOffset, stackBuffer);
}

std::vector<SuperCommand> make_stack_upload_commands(Pipe stackOutputPipe, uint16_t stackMemoryOffset,
                                                     const std::vector<StackCommand> &stack)
{
    return make_stack_upload_commands(static_cast<uint8_t>(stackOutputPipe), stackMemoryOffset, stack);
}

std::vector<SuperCommand> make_stack_upload_commands(Pipe stackOutputPipe, uint16_t stackMemoryOffset,
                                                     const StackCommandBuilder &stack)
{
    return make_stack_upload_commands(static_cast<uint8_t>(stackOutputPipe), stackMemoryOffset, stack);
}

// The stack is encoded before addCommands runs, so a command without an encoding throws and leaves
// this builder untouched.
SuperCommandBuilder &SuperCommandBuilder::addStackUpload(const StackCommandBuilder &stack, uint8_t stackOutputPipe,
                                                         uint16_t stackMemoryOffset)
{
    return addCommands(make_stack_upload_commands(stackOutputPipe, stackMemoryOffset, stack));
}

SuperCommandBuilder &SuperCommandBuilder::addStackUpload(const std::vector<uint32_t> &stackBuffer,
                                                         uint8_t stackOutputPipe, uint16_t stackMemoryOffset)
{
    return addCommands(make_stack_upload_commands(stackOutputPipe, stackMemoryOffset, stackBuffer));
}

namespace
{

// Single VME accesses run as a stack on the command pipe at the start of the stack memory.
constexpr uint8_t AccessPipe = static_cast<uint8_t>(Pipe::Command);
// Each access is uploaded to the same addresses from 0x2000 on, so a later upload overwrites the
// words of an earlier one.
constexpr uint16_t AccessOffset = 0;

} // namespace

// A temporary stack builder supplies the one command, which keeps the word layout in one place.
// The two words of a read become four local writes, counting the start and end words.
SuperCommandBuilder &SuperCommandBuilder::addVMERead(uint32_t address, uint8_t amod, VMEDataWidth width,
                                                     bool lateRead, bool fifo)
{
    return addStackUpload(StackCommandBuilder().addVMERead(address, amod, width, lateRead, fifo), AccessPipe,
                          AccessOffset);
}

SuperCommandBuilder &SuperCommandBuilder::addVMEBlockRead(uint32_t address, uint8_t amod, uint16_t maxTransfers,
                                                          bool fifo)
{
    return addStackUpload(StackCommandBuilder().addVMEBlockRead(address, amod, maxTransfers, fifo), AccessPipe,
                          AccessOffset);
}

SuperCommandBuilder &SuperCommandBuilder::addVMEBlockRead(uint32_t address, const Blk2eSSTRate &rate,
                                                          uint16_t maxTransfers, bool fifo)
{
    return addStackUpload(StackCommandBuilder().addVMEBlockRead(address, rate, maxTransfers, fifo), AccessPipe,
                          AccessOffset);
}

SuperCommandBuilder &SuperCommandBuilder::addVMEBlockReadSwapped(uint32_t address, uint8_t amod,
                                                                 uint16_t maxTransfers, bool fifo)
{
    return addStackUpload(StackCommandBuilder().addVMEBlockReadSwapped(address, amod, maxTransfers, fifo),
                          AccessPipe, AccessOffset);
}

SuperCommandBuilder &SuperCommandBuilder::addVMEBlockReadSwapped(uint32_t address, const Blk2eSSTRate &rate,
                                                                 uint16_t maxTransfers, bool fifo)
{
    return addStackUpload(StackCommandBuilder().addVMEBlockReadSwapped(address, rate, maxTransfers, fifo),
                          AccessPipe, AccessOffset);
}

// With three words the write is the longest single access: five local writes, from 0x2000 to
// 0x2010.
SuperCommandBuilder &SuperCommandBuilder::addVMEWrite(uint32_t address, uint32_t value, uint8_t amod,
                                                      VMEDataWidth width)
{
    return addStackUpload(StackCommandBuilder().addVMEWrite(address, value, amod, width), AccessPipe,
                          AccessOffset);
}

} // namespace tarvolk::vexl
