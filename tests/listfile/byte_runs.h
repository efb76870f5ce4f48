// Byte runs for the listfile tests: the concatenation of runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace listfile_test
{

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> result;
    for (const auto &part: parts)
        result.insert(result.end(), part.begin(), part.end());
    return result;
}

} // namespace listfile_test
