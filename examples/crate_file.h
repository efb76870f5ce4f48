// The crate configuration file of a readout: read by the reader its name asks for, and refused when
// its readout stacks and their triggers cannot take data.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tarvolk/vexl.h>

#include "program.h"

namespace examples
{

// A file named *.json is read as JSON, any other as YAML.
inline tarvolk::vexl::CrateConfig read_crate_file(const std::string &path)
{
    using namespace tarvolk::vexl;
    if (std::filesystem::path(path).extension() == ".json")
        return crate_config_from_file(path);
    return crate_config_from_yaml_file(path);
}

// What keeps the configuration from reading its crate out, one line each naming the keys: no
// readout stacks, a stack trigger that arms a stack without readout commands, and a readout stack
// whose trigger is missing or 0 (it never runs). Entries are counted from 0, as event indexes are.
inline std::vector<std::string> crate_config_faults(const tarvolk::vexl::CrateConfig &config)
{
    std::vector<std::string> faults;
    if (config.stacks.empty())
        faults.push_back("\"readout_stacks\" is missing or empty: there is nothing to read out");
    for (size_t i = 0; i < config.triggers.size(); ++i)
    {
        if (!config.triggers[i])
            continue;
        if (i >= config.stacks.size())
            faults.push_back(fmt::format("\"stack_triggers\" entry {} (0x{:x}) arms a readout stack that "
                                         "\"readout_stacks\" does not have",
                                         i, config.triggers[i]));
        else if (config.stacks[i].commandCount() == 0)
            faults.push_back(fmt::format("\"stack_triggers\" entry {} (0x{:x}) arms \"readout_stacks\" entry {} "
                                         "('{}'), which has no readout commands",
                                         i, config.triggers[i], i, config.stacks[i].getName()));
    }
    for (size_t i = 0; i < config.stacks.size(); ++i)
        if (i >= config.triggers.size() || !config.triggers[i])
            faults.push_back(fmt::format("\"readout_stacks\" entry {} ('{}') has {} in \"stack_triggers\": it "
                                         "never runs",
                                         i, config.stacks[i].getName(),
                                         i >= config.triggers.size() ? "no trigger" : "the trigger 0"));
    return faults;
}

// 0 when the configuration can take data, else UsageStatus after its faults on standard error.
inline int refuse_unworkable_crate(const tarvolk::vexl::CrateConfig &config, const char *program,
                                   const std::string &path)
{
    const auto faults = crate_config_faults(config);
    if (faults.empty())
        return 0;
    std::fprintf(stderr, "%s: the crate configuration %s cannot take data:\n", program, path.c_str());
    for (const auto &fault: faults)
        std::fprintf(stderr, "  %s\n", fault.c_str());
    return UsageStatus;
}

} // namespace examples
