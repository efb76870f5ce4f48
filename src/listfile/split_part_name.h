// The numbered archive names of a split listfile, "<prefix>_part<number>.zip", taken apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvolk::vexl::listfile::detail
{

struct PartName
{
    std::string prefix;   // with the directories of the name
    uint64_t number;
};

// The prefix and number of a name that is wholly "<prefix>_part<digits>.zip": a prefix of at least one
// character, none of them a line terminator, and a number of at most 19 significant digits (so that the
// next one fits 64 bits); none for any other name.
std::optional<PartName> parse_part_name(const std::string &name);

} // namespace tarvolk::vexl::listfile::detail
