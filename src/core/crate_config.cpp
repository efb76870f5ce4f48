// CrateConfig: construction, comparison and the event and module view of its readout stacks.
#include "tarvolk/vexl/crate_config.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tarvolk::vexl
{

namespace
{

// Presents a crate configuration as events and modules: each readout stack is an event and each
// group in it a module. The accessors resolve their indices through event_stack and module_group,
// which throw std::out_of_range instead of indexing out of bounds. The helpers return references
// into the configuration, while the public accessors return copies.
const StackCommandBuilder &event_stack(const CrateConfig &config, int eventIndex)
{
    if (eventIndex < 0 || static_cast<size_t>(eventIndex) >= config.stacks.size())
        throw std::out_of_range(fmt::format("event index {} out of range ({} events)", eventIndex,
                                            config.stacks.size()));
    return config.stacks[eventIndex];
}

// The event index is resolved first, so if both indices are bad the exception speaks of the event.
// With 3 groups, indices 0 to 2 are valid.
const StackCommandBuilder::Group &module_group(const CrateConfig &config, int eventIndex, int moduleIndex)
{
    const auto &stack = event_stack(config, eventIndex);
    if (moduleIndex < 0 || static_cast<size_t>(moduleIndex) >= stack.getGroupCount())
        throw std::out_of_range(fmt::format("module index {} out of range (event {} has {} modules)",
                                            moduleIndex, eventIndex, stack.getGroupCount()));
    return stack.getGroup(static_cast<size_t>(moduleIndex));
}

} // namespace

CrateConfig::CrateConfig() = default;
CrateConfig::CrateConfig(const CrateConfig &) = default;
CrateConfig::CrateConfig(CrateConfig &&) = default;
CrateConfig &CrateConfig::operator=(const CrateConfig &) = default;
CrateConfig &CrateConfig::operator=(CrateConfig &&) = default;
CrateConfig::~CrateConfig() = default;

// Stacks are compared in order, so two configurations with the same stacks in a different order
// are not equal.
bool CrateConfig::operator==(const CrateConfig &o) const
{
    return crateId == o.crateId
        && connectionType == o.connectionType
        && usbIndex == o.usbIndex
        && usbSerial == o.usbSerial
        && ethHost == o.ethHost
        && stacks == o.stacks
        && triggers == o.triggers
        && initRegisters == o.initRegisters
        && initTriggerIO == o.initTriggerIO
        && initCommands == o.initCommands
        && stopCommands == o.stopCommands
        && mcstDaqStart == o.mcstDaqStart
        && mcstDaqStop == o.mcstDaqStop;
}

// Defined through operator== so that the two cannot disagree.
bool CrateConfig::operator!=(const CrateConfig &o) const
{
    return !(*this == o);
}

size_t CrateConfig::getNumberOfEvents() const
{
    return stacks.size();
}

std::string CrateConfig::getEventName(int eventIndex) const
{
    return event_stack(*this, eventIndex).getName();
}

// Returns a copy: changing it does not change the configuration.
StackCommandBuilder CrateConfig::getEventReadoutStack(int eventIndex) const
{
    return event_stack(*this, eventIndex);
}

size_t CrateConfig::getNumberOfModules(int eventIndex) const
{
    return event_stack(*this, eventIndex).getGroupCount();
}

std::string CrateConfig::getModuleName(int eventIndex, int moduleIndex) const
{
    return module_group(*this, eventIndex, moduleIndex).name;
}

// Also a copy, which stays valid after the configuration is changed or destroyed.
StackCommandBuilder::Group CrateConfig::getModuleReadoutCommands(int eventIndex, int moduleIndex) const
{
    return module_group(*this, eventIndex, moduleIndex);
}

} // namespace tarvolk::vexl
