// VME stack commands, the command builder that groups them, and the one-line text form of a command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl
{

// Width of single VME reads and writes.
enum class VMEDataWidth : uint32_t
{
    D16 = 0x1,
    D32 = 0x2,
};

// Comparison of the accumulator's compare loop.
enum class AccuComparator : uint32_t
{
    EQ = 0,
    LT = 1,
    GT = 2,
};

// Rate selector of 2eSST block reads; only the values 0-3 are encoded.
enum class Blk2eSSTRate : uint8_t
{
    Rate0 = 0,
    Rate1 = 1,
    Rate2 = 2,
    Rate3 = 3,
};

// Address modifier classes of VME reads (taken from amod & 0x3F).
namespace vme_amods
{
TARVOLK_VEXL_EXPORT bool is_blt_mode(uint8_t amod);
TARVOLK_VEXL_EXPORT bool is_mblt_mode(uint8_t amod);
TARVOLK_VEXL_EXPORT bool is_esst64_mode(uint8_t amod);
// BLT, MBLT or 2eSST.
TARVOLK_VEXL_EXPORT bool is_block_mode(uint8_t amod);
} // namespace vme_amods

struct TARVOLK_VEXL_EXPORT StackCommand
{
    enum class CommandType : uint8_t
    {
        Invalid = 0x00,
        VMERead = 0x12,
        VMEReadSwapped = 0x13,
        VMEReadToAccu = 0x14,
        VMEWrite = 0x23,
        VMEReadMem = 0x32,
        VMEReadMemSwapped = 0x33,
        WriteSpecial = 0xC1,
        WriteMarker = 0xC2,
        Wait = 0xC4,
        MaskShiftAccu = 0xC5,
        SignalAccu = 0xC6,
        CompareLoopAccu = 0xC7,
        SetAccu = 0xC8,
        SoftwareDelay = 0xED,
        Custom = 0xEE,
        StackStart = 0xF3,
        StackEnd = 0xF4,
    };

    CommandType type = CommandType::Invalid;
    uint32_t address = 0; // VME address; mask of MaskShiftAccu; compare value of CompareLoopAccu
    uint32_t value = 0;
    uint8_t amod = 0;
    VMEDataWidth dataWidth = VMEDataWidth::D16;
    uint16_t transfers = 0; // block read transfers; output words of a Custom command
    Blk2eSSTRate rate = Blk2eSSTRate::Rate0;
    std::vector<uint32_t> customValues;
    bool lateRead = false;
    std::string comment; // free text, not compared

    bool operator==(const StackCommand &o) const;
    bool operator!=(const StackCommand &o) const { return !(*this == o); }
    explicit operator bool() const { return type != CommandType::Invalid; }
};

// A named list of named command groups (one group per module in a readout stack) with meta data.
class TARVOLK_VEXL_EXPORT StackCommandBuilder
{
public:
    struct TARVOLK_VEXL_EXPORT Group
    {
        std::string name;
        std::vector<StackCommand> commands;
        std::map<std::string, std::string> meta; // not compared

        bool operator==(const Group &o) const { return name == o.name && commands == o.commands; }
        bool operator!=(const Group &o) const { return !(*this == o); }
    };

    StackCommandBuilder() = default;
    explicit StackCommandBuilder(const std::string &name);
    explicit StackCommandBuilder(const std::vector<StackCommand> &commands);
    StackCommandBuilder(const std::string &name, const std::vector<StackCommand> &commands);

    bool operator==(const StackCommandBuilder &o) const;
    bool operator!=(const StackCommandBuilder &o) const { return !(*this == o); }

    // Groups
    StackCommandBuilder &beginGroup(const std::string &name = {},
                                    const std::map<std::string, std::string> &meta = {});
    StackCommandBuilder &addGroup(const std::string &name, const std::vector<StackCommand> &commands,
                                  const std::map<std::string, std::string> &meta = {});
    StackCommandBuilder &addGroup(const Group &group);
    bool hasOpenGroup() const { return !groups_.empty(); }
    size_t getGroupCount() const { return groups_.size(); }
    std::vector<Group> getGroups() const { return groups_; }
    const Group &getGroup(size_t index) const;
    Group &getGroup(size_t index); // throws std::out_of_range
    Group getGroup(const std::string &name) const; // an empty group when there is none
    std::vector<StackCommand> getCommands(size_t groupIndex) const;
    std::vector<StackCommand> getCommands(const std::string &groupName) const;

    // Commands, appended to the last group (a group named "" is begun when there is none).
    StackCommandBuilder &addCommand(const StackCommand &cmd);
    // Parses the text form of one command; the builder is unchanged when the line does not parse.
    StackCommandBuilder &addCommand(const std::string &line);

    StackCommandBuilder &addVMERead(uint32_t address, uint8_t amod, VMEDataWidth width, bool lateRead = false,
                                    bool fifo = true);
    StackCommandBuilder &addVMEBlockRead(uint32_t address, uint8_t amod, uint16_t maxTransfers, bool fifo = true);
    StackCommandBuilder &addVMEBlockRead(uint32_t address, const Blk2eSSTRate &rate, uint16_t maxTransfers,
                                         bool fifo = true);
    StackCommandBuilder &addVMEBlockReadSwapped(uint32_t address, uint8_t amod, uint16_t maxTransfers,
                                                bool fifo = true);
    StackCommandBuilder &addVMEBlockReadSwapped(uint32_t address, const Blk2eSSTRate &rate,
                                                uint16_t maxTransfers, bool fifo = true);
    StackCommandBuilder &addVMEWrite(uint32_t address, uint32_t value, uint8_t amod, VMEDataWidth width);
    StackCommandBuilder &addWriteMarker(uint32_t marker);
    StackCommandBuilder &addWriteSpecial(uint32_t special);
    StackCommandBuilder &addWait(uint32_t clocks);
    StackCommandBuilder &addSignalAccu();
    StackCommandBuilder &addMaskShiftAccu(uint32_t mask, uint8_t shift);
    StackCommandBuilder &addSetAccu(uint32_t value);
    StackCommandBuilder &addReadToAccu(uint32_t address, uint8_t amod, VMEDataWidth width, bool lateRead = false);
    StackCommandBuilder &addCompareLoopAccu(AccuComparator comparator, uint32_t value);
    StackCommandBuilder &addSoftwareDelay(const std::chrono::milliseconds &delay);

    // Reading
    std::vector<StackCommand> getCommands() const; // all groups in order
    size_t commandCount() const;
    StackCommand operator[](size_t index) const; // builds the full list on every call
    // The last command of the last group; empty when that group has no commands.
    std::optional<std::reference_wrapper<StackCommand>> getLastCommand();
    bool empty() const;

    std::string getName() const { return name_; }
    StackCommandBuilder &setName(const std::string &name);
    bool suppressPipeOutput() const { return suppressPipeOutput_; }
    StackCommandBuilder &setSuppressPipeOutput(bool suppress);

    // Extra top-level keys of the YAML form; not compared.
    void setYamlMeta(const std::string &key, const std::string &value) { yamlMeta_[key] = value; }
    const std::map<std::string, std::string> &getYamlMeta() const { return yamlMeta_; }
    std::string getYamlMeta(const std::string &key) const;

    // Removes all groups; name, YAML meta and the pipe output flag stay.
    void clear() { groups_.clear(); }

private:
    std::string name_;
    std::vector<Group> groups_;
    std::map<std::string, std::string> yamlMeta_;
    bool suppressPipeOutput_ = false;
};

// Whether executing the command (group, builder) writes words to the output pipe.
TARVOLK_VEXL_EXPORT bool produces_output(const StackCommand &cmd);
TARVOLK_VEXL_EXPORT bool produces_output(const StackCommandBuilder::Group &group);
TARVOLK_VEXL_EXPORT bool produces_output(const StackCommandBuilder &builder);

// Text form of one command, e.g. "vme_read 0x09 d32 0x00001000".
TARVOLK_VEXL_EXPORT std::string to_string(const StackCommand &cmd);
// Parses the text form. Throws std::runtime_error for an unknown keyword, width or comparator,
// std::invalid_argument for a missing argument or one that is not a number, std::out_of_range for a
// number outside 0..0xFFFFFFFF.
TARVOLK_VEXL_EXPORT StackCommand stack_command_from_string(const std::string &line);

TARVOLK_VEXL_EXPORT std::string to_string(const VMEDataWidth &width);
TARVOLK_VEXL_EXPORT VMEDataWidth vme_data_width_from_string(const std::string &str);
TARVOLK_VEXL_EXPORT std::optional<VMEDataWidth> parse_vme_datawidth(const std::string &str);

TARVOLK_VEXL_EXPORT std::string accu_comparator_to_string(AccuComparator comparator);
TARVOLK_VEXL_EXPORT AccuComparator accu_comparator_from_string(const std::string &str);

} // namespace tarvolk::vexl
