// The crate configuration file of a readout: read by the reader its name asks for, refused when it
// cannot be read or its readout stacks and their triggers cannot take data (before connecting, and
// against the connected controller's stack count), and warned about for readout stacks it disables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tarvolk/vexl.h>

#include "program.h"

namespace examples
{

// The readout stacks a controller runs at most (16 stacks from firmware 0x37 on; stack 0 is the
// immediate stack).
constexpr size_t MaxReadoutStacks = 15;

// A file named *.json is read as JSON, any other as YAML. Throws what the reader throws.
inline tarvolk::vexl::CrateConfig read_crate_file(const std::string &path)
{
    using namespace tarvolk::vexl;
    if (std::filesystem::path(path).extension() == ".json")
        return crate_config_from_file(path);
    return crate_config_from_yaml_file(path);
}

// What the configuration is refused for, and what it is warned about: its disabled readout stacks
// while another takes data (they record nothing). One line each naming the keys; entries are counted
// from 0, as event indexes are.
struct CrateCheck
{
    std::vector<std::string> faults;
    std::vector<std::string> warnings;
};

namespace detail
{

inline unsigned trigger_type(uint32_t trigger)
{
    return (trigger >> tarvolk::vexl::stacks::TriggerTypeShift) & tarvolk::vexl::stacks::TriggerTypeMask;
}

// Why the value of a stack trigger register cannot hold the trigger, or nothing.
inline std::string trigger_value_fault(uint32_t trigger)
{
    if (trigger > 0xffff)
        return "a trigger is a 16-bit value";
    if (trigger_type(trigger) > static_cast<unsigned>(tarvolk::vexl::stacks::TriggerType::TriggerIO))
        return fmt::format("its type (bits 5-7) is {}, and the types are 0 (NoTrigger) to 3 (TriggerIO)",
                           trigger_type(trigger));
    return {};
}

// Why readout stack i never runs, or nothing: its trigger entry is missing or of type 0 (a value that
// is no trigger is a fault of its own).
inline std::string disabled_stack(const tarvolk::vexl::CrateConfig &config, size_t i)
{
    std::string trigger;
    if (i >= config.triggers.size())
        trigger = "no trigger";
    else if (!config.triggers[i])
        trigger = "the trigger 0";
    else if (config.triggers[i] <= 0xffff && trigger_type(config.triggers[i]) == 0)
        trigger = fmt::format("the trigger 0x{:x}, of type 0 (NoTrigger),", config.triggers[i]);
    else
        return {};
    return fmt::format("\"readout_stacks\" entry {} ('{}') has {} in \"stack_triggers\": it is disabled", i,
                       config.stacks[i].getName(), trigger);
}

// The faults of stack trigger i: a value that is no trigger, or a trigger that arms a readout stack
// the configuration does not have or one without readout commands. A trigger of type 0 arms nothing.
inline void check_trigger(const tarvolk::vexl::CrateConfig &config, size_t i, std::vector<std::string> &faults)
{
    const uint32_t trigger = config.triggers[i];
    if (auto fault = trigger_value_fault(trigger); !fault.empty())
        faults.push_back(fmt::format("\"stack_triggers\" entry {} (0x{:x}) is no trigger: {}", i, trigger, fault));
    else if (trigger_type(trigger) == 0)
        return;
    else if (i >= config.stacks.size())
        faults.push_back(fmt::format("\"stack_triggers\" entry {} (0x{:x}) arms a readout stack that "
                                     "\"readout_stacks\" does not have",
                                     i, trigger));
    else if (config.stacks[i].commandCount() == 0)
        faults.push_back(fmt::format("\"stack_triggers\" entry {} (0x{:x}) arms \"readout_stacks\" entry {} "
                                     "('{}'), which has no readout commands",
                                     i, trigger, i, config.stacks[i].getName()));
}

// Prints the header line and the lines under it on standard error.
inline void print_lines(const std::string &header, const std::vector<std::string> &lines)
{
    std::fprintf(stderr, "%s:\n", header.c_str());
    for (const auto &line: lines)
        std::fprintf(stderr, "  %s\n", line.c_str());
}

// 0 when there are no faults, else UsageStatus after them on standard error.
inline int refuse(const std::vector<std::string> &faults, const char *program, const std::string &path)
{
    if (faults.empty())
        return 0;
    print_lines(fmt::format("{}: the crate configuration {} cannot take data", program, path), faults);
    return UsageStatus;
}

} // namespace detail

// A disabled readout stack is one whose trigger entry is missing or of type 0: a warning while another
// readout stack takes data, else a fault. Also refused: no readout stacks, more than MaxReadoutStacks
// of them, and the faults of check_trigger.
inline CrateCheck check_crate_config(const tarvolk::vexl::CrateConfig &config)
{
    CrateCheck check;
    if (config.stacks.empty())
        check.faults.push_back("\"readout_stacks\" is missing or empty: there is nothing to read out");
    if (config.stacks.size() > MaxReadoutStacks)
        check.faults.push_back(fmt::format("\"readout_stacks\" has {} entries: a controller runs at most {} "
                                           "readout stacks",
                                           config.stacks.size(), MaxReadoutStacks));
    for (size_t i = 0; i < config.triggers.size(); ++i)
        detail::check_trigger(config, i, check.faults);
    std::vector<std::string> disabled;
    bool takesData = false;
    for (size_t i = 0; i < config.stacks.size(); ++i)
    {
        auto line = detail::disabled_stack(config, i);
        if (!line.empty())
            disabled.push_back(line);
        else if (config.stacks[i].commandCount() && detail::trigger_value_fault(config.triggers[i]).empty())
            takesData = true;
    }
    auto &to = takesData ? check.warnings : check.faults;
    to.insert(to.end(), disabled.begin(), disabled.end());
    return check;
}

// Reads the crate file into `config` and checks it: 0 when it can take data (after a warning on
// standard error for each disabled readout stack), else UsageStatus after what the reader said or the
// configuration's faults on standard error.
inline int read_workable_crate(const std::string &path, const char *program, tarvolk::vexl::CrateConfig &config)
{
    try
    {
        config = read_crate_file(path);
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "%s: the crate configuration %s cannot be read: %s\n", program, path.c_str(), e.what());
        return UsageStatus;
    }
    const auto check = check_crate_config(config);
    if (!check.warnings.empty())
        detail::print_lines(fmt::format("{}: warning: the crate configuration {} disables readout stacks, which "
                                        "record nothing",
                                        program, path),
                            check.warnings);
    return detail::refuse(check.faults, program, path);
}

// 0 when the connected controller runs as many readout stacks as the configuration has, else
// UsageStatus after saying so on standard error.
inline int refuse_stacks_beyond_controller(const tarvolk::vexl::CrateConfig &config, tarvolk::vexl::VEXL &vexl,
                                           const char *program, const std::string &path)
{
    const size_t count = vexl.getReadoutStackCount();
    if (config.stacks.size() <= count)
        return 0;
    return detail::refuse({fmt::format("\"readout_stacks\" has {} entries, and the controller (firmware 0x{:x}) "
                                       "runs {} readout stacks",
                                       config.stacks.size(), vexl.firmwareRevision(), count)},
                          program, path);
}

} // namespace examples
