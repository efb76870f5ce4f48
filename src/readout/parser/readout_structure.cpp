// The module layouts of the readout stacks and a ready parser state built from them.
#include <algorithm>
#include <stdexcept>

#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/readout_parser.h"

namespace tarvolk::vexl::readout_parser
{

namespace
{

using CommandType = StackCommand::CommandType;

// Fresh states start with this much room in the work buffer (1 MiB).
constexpr size_t InitialWorkBufferWords = 0x40000;
// Both fixed lengths are stored as uint8_t, so a module may have at most 255 words on each side of
// its dynamic part.
constexpr unsigned MaxFixedPartWords = std::numeric_limits<uint8_t>::max();

// Where the walk stands relative to the dynamic part. It only moves forward, which is how a second
// block read is detected.
enum class LayoutPosition
{
    Prefix,
    AfterDynamic,
    Suffix,
};

// Walks one group's commands and accumulates the module's layout.
class ModuleLayoutBuilder
{
public:
    // The group is copied into the result. A group without the vendor key counts as a module of
    // another vendor.
    ModuleLayoutBuilder(const StackCommandBuilder::Group &group)
    {
        result_.group = group;
        const auto vendor = group.meta.find("vme_module_vendor");
        tarvolkModule_ = vendor != group.meta.end() && vendor->second == "tarvolk";
    }

    void add(const StackCommand &cmd)
    {
        switch (cmd.type)
        {
        case CommandType::VMERead:
        case CommandType::VMEReadSwapped:
        case CommandType::VMEReadMem:
        case CommandType::VMEReadMemSwapped:
            // With the accumulator set, even a read with a non-block address modifier is dynamic,
            // because its word count is not fixed by the command list.
            if (accumulator_ || vme_amods::is_block_mode(cmd.amod))
                addDynamic(cmd);
            else
                addWords(1);
            break;
        case CommandType::WriteSpecial:
        case CommandType::WriteMarker:
            addWords(1);
            break;
        case CommandType::Custom:
            addWords(cmd.transfers & 0xFF);
            break;
        // The flag lasts until the next VME read or a SignalAccu; commands in between still count
        // as fixed words.
        case CommandType::VMEReadToAccu:
        case CommandType::CompareLoopAccu:
        case CommandType::SetAccu:
            accumulator_ = true;
            break;
        case CommandType::SignalAccu:
            accumulator_ = false;
            break;
        case CommandType::VMEWrite:
            break;
        default:
            get_logger("readout_parser")
                ->debug("parse_module_readout_commands: ignoring unhandled readout command {}", to_string(cmd));
            break;
        }
    }

    const ModuleReadoutStructure &result() const { return result_; }

private:
    void addDynamic(const StackCommand &cmd)
    {
        if (position_ == LayoutPosition::AfterDynamic)
            throw std::runtime_error("multiple block reads in module readout");
        if (position_ == LayoutPosition::Suffix)
            throw std::runtime_error("block read inside the suffix part in module readout");
        result_.hasDynamic = true;
        result_.strip2eSSTFillers = vme_amods::is_esst64_mode(cmd.amod) && tarvolkModule_;
        // The accumulator applies to one read only: a single read that follows counts as one
        // suffix word.
        accumulator_ = false;
        position_ = LayoutPosition::AfterDynamic;
    }

    void addWords(unsigned words)
    {
        // A module without a dynamic part never leaves Prefix, so all its words end up in
        // prefixLen and suffixLen stays as it was.
        if (position_ == LayoutPosition::Prefix)
        {
            addChecked(result_.prefixLen, words, "more than 255 words before the dynamic part in module readout");
        }
        else
        {
            addChecked(result_.suffixLen, words, "more than 255 words after the dynamic part in module readout");
            position_ = LayoutPosition::Suffix;
        }
    }

    static void addChecked(uint8_t &length, unsigned words, const char *error)
    {
        // The sum is computed as unsigned and cannot wrap at 256: 250 + 5 is accepted, 250 + 6
        // throws before the length changes.
        if (length + words > MaxFixedPartWords)
            throw std::runtime_error(error);
        length += words;
    }

    ModuleReadoutStructure result_;
    bool tarvolkModule_ = false;
    bool accumulator_ = false;
    LayoutPosition position_ = LayoutPosition::Prefix;
};

// Command order decides the layout: a marker, a block read and two single reads give prefixLen 1,
// a dynamic part and suffixLen 2. Layout errors leave as std::runtime_error.
ModuleReadoutStructure parse_module_readout_commands(const StackCommandBuilder::Group &group)
{
    ModuleLayoutBuilder builder(group);
    for (const auto &cmd: group.commands)
        builder.add(cmd);
    return builder.result();
}

} // namespace

// The result is indexed by stack, then by group, in the order given. A group without commands
// still gets an entry, so later modules keep their index.
ReadoutStructure build_readout_structure(const std::vector<StackCommandBuilder> &readoutStacks)
{
    ReadoutStructure result;
    result.reserve(readoutStacks.size());
    for (const auto &stack: readoutStacks)
    {
        std::vector<ModuleReadoutStructure> modules;
        for (const auto &group: stack.getGroups())
            modules.push_back(parse_module_readout_commands(group));
        result.push_back(std::move(modules));
    }
    return result;
}

ReadoutParserState make_readout_parser(const std::vector<StackCommandBuilder> &readoutStacks, void *userContext)
{
    ReadoutParserState state;
    state.readoutStructure = build_readout_structure(readoutStacks);

    // The per-module buffers are shared by all stacks and so sized for the largest: stacks with 2,
    // 5 and 3 modules give 5 entries.
    size_t maxModules = 0;
    for (const auto &modules: state.readoutStructure)
        maxModules = std::max(maxModules, modules.size());
    state.moduleSpans.resize(maxModules);
    state.moduleDataBuffer.resize(maxModules);

    if (state.workBuffer.free() < InitialWorkBufferWords)
        state.workBuffer.buffer.resize(state.workBuffer.buffer.size() + InitialWorkBufferWords);

    // Only the pointer is stored, so the caller keeps ownership of the context.
    state.userContext = userContext;
    return state;
}

} // namespace tarvolk::vexl::readout_parser
