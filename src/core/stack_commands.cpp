// Stack commands, address modifier classes and the command builder.
#include "tarvolk/vexl/stack_commands.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace tarvolk::vexl
{

using CommandType = StackCommand::CommandType;

namespace vme_amods
{

// A VME address modifier has six bits, so the upper two bits of the byte are dropped before the
// match: 0x4B is treated as 0x0B. The block read words and the block read texts both depend on
// this class.
bool is_blt_mode(uint8_t amod)
{
    const uint8_t a = amod & 0x3F;
    return a == 0x0B || a == 0x0F || a == 0x3B || a == 0x3F;
}

bool is_mblt_mode(uint8_t amod)
{
    const uint8_t a = amod & 0x3F;
    return a == 0x08 || a == 0x0C;
}

// In an encoded read word the two bits above a six-bit modifier carry the 2eSST rate, so the mask
// keeps the match independent of them: 0x60 and 0xA0 both count as 0x20.
bool is_esst64_mode(uint8_t amod) { return (amod & 0x3F) == 0x20; }

bool is_block_mode(uint8_t amod) { return is_blt_mode(amod) || is_mblt_mode(amod) || is_esst64_mode(amod); }

} // namespace vme_amods

// Fields that a command type does not use are compared as well. Two Wait commands with equal value
// but different amod are unequal, although both encode to the same word.
bool StackCommand::operator==(const StackCommand &o) const
{
    return type == o.type && address == o.address && value == o.value && amod == o.amod &&
           dataWidth == o.dataWidth && transfers == o.transfers && rate == o.rate &&
           customValues == o.customValues && lateRead == o.lateRead;
}

StackCommandBuilder::StackCommandBuilder(const std::string &name): name_(name) {}

StackCommandBuilder::StackCommandBuilder(const std::vector<StackCommand> &commands)
    : StackCommandBuilder(std::string(), commands)
{
}

// Appending goes through addCommand, so the first command opens a group and the rest follow it
// into that group. An empty vector leaves the builder without a group.
StackCommandBuilder::StackCommandBuilder(const std::string &name, const std::vector<StackCommand> &commands)
    : name_(name)
{
    for (const auto &cmd: commands)
        addCommand(cmd);
}

// Group boundaries count: the same commands held in one group and split over two make unequal
// builders, even though getCommands() returns the same list for both. The YAML metadata takes no
// part in the comparison.
bool StackCommandBuilder::operator==(const StackCommandBuilder &o) const
{
    return name_ == o.name_ && suppressPipeOutput_ == o.suppressPipeOutput_ && groups_ == o.groups_;
}

// The new group becomes the last one, which is where addCommand appends. Names are not checked for
// duplicates; a lookup by name then finds the group added first.
StackCommandBuilder &StackCommandBuilder::beginGroup(const std::string &name,
                                                     const std::map<std::string, std::string> &meta)
{
    groups_.push_back(Group{name, {}, meta});
    return *this;
}

// The added group is the last one afterwards, so a following addCommand extends it. Call
// beginGroup first if later commands should stay apart.
StackCommandBuilder &StackCommandBuilder::addGroup(const std::string &name, const std::vector<StackCommand> &commands,
                                                   const std::map<std::string, std::string> &meta)
{
    groups_.push_back(Group{name, commands, meta});
    return *this;
}

StackCommandBuilder &StackCommandBuilder::addGroup(const Group &group)
{
    groups_.push_back(group);
    return *this;
}

// An index past the end throws std::out_of_range, unlike the lookup by name.
const StackCommandBuilder::Group &StackCommandBuilder::getGroup(size_t index) const { return groups_.at(index); }

StackCommandBuilder::Group &StackCommandBuilder::getGroup(size_t index) { return groups_.at(index); }

// Hands out a copy of the first group with this name, so changes to it do not reach the builder.
// An unknown name gives a default Group, which looks the same as an unnamed group without content.
StackCommandBuilder::Group StackCommandBuilder::getGroup(const std::string &name) const
{
    auto it = std::find_if(groups_.begin(), groups_.end(), [&name](const Group &g) { return g.name == name; });
    return it != groups_.end() ? *it : Group{};
}

std::vector<StackCommand> StackCommandBuilder::getCommands(size_t groupIndex) const
{
    return getGroup(groupIndex).commands;
}

std::vector<StackCommand> StackCommandBuilder::getCommands(const std::string &groupName) const
{
    return getGroup(groupName).commands;
}

StackCommandBuilder &StackCommandBuilder::addCommand(const StackCommand &cmd)
{
    // Without this, back() on an empty group list would be undefined behaviour.
    if (groups_.empty())
        beginGroup();
    groups_.back().commands.push_back(cmd);
    return *this;
}

// The line is parsed before anything is appended, so a text that cannot be parsed throws and
// leaves the builder as it was.
StackCommandBuilder &StackCommandBuilder::addCommand(const std::string &line)
{
    return addCommand(stack_command_from_string(line));
}

namespace
{

CommandType read_type(bool fifo) { return fifo ? CommandType::VMERead : CommandType::VMEReadMem; }

CommandType swapped_read_type(bool fifo)
{
    return fifo ? CommandType::VMEReadSwapped : CommandType::VMEReadMemSwapped;
}

// Fields not given here keep the defaults of StackCommand. For the accumulator commands with two
// arguments, address and value are plain storage for the operands and not a bus address with its
// data.
StackCommand make_command(CommandType type, uint32_t address = 0, uint32_t value = 0)
{
    StackCommand cmd;
    cmd.type = type;
    cmd.address = address;
    cmd.value = value;
    return cmd;
}

StackCommand make_single_read(CommandType type, uint32_t address, uint8_t amod, VMEDataWidth width, bool lateRead)
{
    auto cmd = make_command(type, address);
    cmd.amod = amod;
    cmd.dataWidth = width;
    cmd.lateRead = lateRead;
    return cmd;
}

// The data width is left at its default because the word of a block read has no place for it: its
// low 16 bits hold the transfer count.
StackCommand make_block_read(CommandType type, uint32_t address, uint8_t amod, uint16_t maxTransfers)
{
    auto cmd = make_command(type, address);
    cmd.amod = amod;
    cmd.transfers = maxTransfers;
    return cmd;
}

// The fixed modifier 0x20 is what is_esst64_mode tests for. With another modifier the rate would
// reach neither the encoded word nor the text form.
StackCommand make_esst_read(CommandType type, uint32_t address, Blk2eSSTRate rate, uint16_t maxTransfers)
{
    auto cmd = make_block_read(type, address, 0x20, maxTransfers);
    cmd.rate = rate;
    return cmd;
}

} // namespace

// The width and the late flag are encoded for non-block modifiers. A block modifier passed here
// selects the block form of the word, which carries the transfer count instead.
StackCommandBuilder &StackCommandBuilder::addVMERead(uint32_t address, uint8_t amod, VMEDataWidth width,
                                                     bool lateRead, bool fifo)
{
    return addCommand(make_single_read(read_type(fifo), address, amod, width, lateRead));
}

StackCommandBuilder &StackCommandBuilder::addVMEBlockRead(uint32_t address, uint8_t amod, uint16_t maxTransfers,
                                                          bool fifo)
{
    return addCommand(make_block_read(read_type(fifo), address, amod, maxTransfers));
}

StackCommandBuilder &StackCommandBuilder::addVMEBlockRead(uint32_t address, const Blk2eSSTRate &rate,
                                                          uint16_t maxTransfers, bool fifo)
{
    return addCommand(make_esst_read(read_type(fifo), address, rate, maxTransfers));
}

StackCommandBuilder &StackCommandBuilder::addVMEBlockReadSwapped(uint32_t address, uint8_t amod,
                                                                 uint16_t maxTransfers, bool fifo)
{
    return addCommand(make_block_read(swapped_read_type(fifo), address, amod, maxTransfers));
}

StackCommandBuilder &StackCommandBuilder::addVMEBlockReadSwapped(uint32_t address, const Blk2eSSTRate &rate,
                                                                 uint16_t maxTransfers, bool fifo)
{
    return addCommand(make_esst_read(swapped_read_type(fifo), address, rate, maxTransfers));
}

StackCommandBuilder &StackCommandBuilder::addVMEWrite(uint32_t address, uint32_t value, uint8_t amod,
                                                      VMEDataWidth width)
{
    auto cmd = make_command(CommandType::VMEWrite, address, value);
    cmd.amod = amod;
    cmd.dataWidth = width;
    return addCommand(cmd);
}

StackCommandBuilder &StackCommandBuilder::addWriteMarker(uint32_t marker)
{
    return addCommand(make_command(CommandType::WriteMarker, 0, marker));
}

StackCommandBuilder &StackCommandBuilder::addWriteSpecial(uint32_t special)
{
    return addCommand(make_command(CommandType::WriteSpecial, 0, special));
}

// The encoded word has 24 bits for the count, so values up to 0xFFFFFF (16777215) survive
// encoding.
StackCommandBuilder &StackCommandBuilder::addWait(uint32_t clocks)
{
    return addCommand(make_command(CommandType::Wait, 0, clocks));
}

StackCommandBuilder &StackCommandBuilder::addSignalAccu() { return addCommand(make_command(CommandType::SignalAccu)); }

// The mask is stored in address and the shift in value, because encoding puts value into the
// command word and address into the word after it. The text form relies on the same assignment.
StackCommandBuilder &StackCommandBuilder::addMaskShiftAccu(uint32_t mask, uint8_t shift)
{
    return addCommand(make_command(CommandType::MaskShiftAccu, mask, shift));
}

StackCommandBuilder &StackCommandBuilder::addSetAccu(uint32_t value)
{
    return addCommand(make_command(CommandType::SetAccu, 0, value));
}

StackCommandBuilder &StackCommandBuilder::addReadToAccu(uint32_t address, uint8_t amod, VMEDataWidth width,
                                                        bool lateRead)
{
    return addCommand(make_single_read(CommandType::VMEReadToAccu, address, amod, width, lateRead));
}

// The comparator goes into value and the number to compare with into address, since the number
// needs a full 32-bit word of its own while the comparator fits the command word.
StackCommandBuilder &StackCommandBuilder::addCompareLoopAccu(AccuComparator comparator, uint32_t value)
{
    return addCommand(make_command(CommandType::CompareLoopAccu, value, static_cast<uint32_t>(comparator)));
}

// This command exists for the list and the text form. Turning a list that contains it into a stack
// buffer throws, so it has to be taken out or handled before encoding.
StackCommandBuilder &StackCommandBuilder::addSoftwareDelay(const std::chrono::milliseconds &delay)
{
    return addCommand(make_command(CommandType::SoftwareDelay, 0, static_cast<uint32_t>(delay.count())));
}

std::vector<StackCommand> StackCommandBuilder::getCommands() const
{
    std::vector<StackCommand> result;
    result.reserve(commandCount());
    for (const auto &group: groups_)
        result.insert(result.end(), group.commands.begin(), group.commands.end());
    return result;
}

size_t StackCommandBuilder::commandCount() const
{
    // The start value is size_t{0} because std::accumulate sums in the type of its start value; a
    // plain 0 would add up in int.
    return std::accumulate(groups_.begin(), groups_.end(), size_t{0},
                           [](size_t sum, const Group &g) { return sum + g.commands.size(); });
}

// The index runs across group borders: with groups of two and three commands, index 2 is the first
// command of the second group. Each call builds the whole flat list, so a loop is better served by
// one getCommands() call.
StackCommand StackCommandBuilder::operator[](size_t index) const { return getCommands().at(index); }

// Looks at the last group alone: after beginGroup the result is empty even when earlier groups
// hold commands. The reference points into the group, and adding another command there may
// invalidate it.
std::optional<std::reference_wrapper<StackCommand>> StackCommandBuilder::getLastCommand()
{
    if (groups_.empty() || groups_.back().commands.empty())
        return {};
    return std::ref(groups_.back().commands.back());
}

bool StackCommandBuilder::empty() const { return commandCount() == 0; }

StackCommandBuilder &StackCommandBuilder::setName(const std::string &name)
{
    name_ = name;
    return *this;
}

StackCommandBuilder &StackCommandBuilder::setSuppressPipeOutput(bool suppress)
{
    suppressPipeOutput_ = suppress;
    return *this;
}

// A missing key and a key with an empty value give the same result.
std::string StackCommandBuilder::getYamlMeta(const std::string &key) const
{
    auto it = yamlMeta_.find(key);
    return it != yamlMeta_.end() ? it->second : std::string();
}

bool produces_output(const StackCommand &cmd)
{
    switch (cmd.type)
    {
    case CommandType::VMERead:
    case CommandType::VMEReadSwapped:
    case CommandType::VMEReadMem:
    case CommandType::VMEReadMemSwapped:
    case CommandType::WriteSpecial:
    case CommandType::WriteMarker:
        return true;
    // For custom commands transfers holds the declared number of output words, written as
    // output_words in the text form. The raw words themselves are not examined.
    case CommandType::Custom:
        return cmd.transfers != 0;
    // VMEReadToAccu falls in here: its value goes to the accumulator and not to the output.
    default:
        return false;
    }
}

bool produces_output(const StackCommandBuilder::Group &group)
{
    // The lambda picks the overload for a single command; the bare name of an overloaded function
    // could not be passed to std::any_of.
    return std::any_of(group.commands.begin(), group.commands.end(),
                       [](const StackCommand &cmd) { return produces_output(cmd); });
}

bool produces_output(const StackCommandBuilder &builder)
{
    for (size_t i = 0; i < builder.getGroupCount(); ++i)
    {
        if (produces_output(builder.getGroup(i)))
            return true;
    }
    return false;
}

} // namespace tarvolk::vexl
