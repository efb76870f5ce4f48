// Word lists for the emulated controller's tests: the concatenation of word runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace model_test
{

using Words = std::vector<uint32_t>;

inline Words join(std::initializer_list<Words> parts)
{
    Words all;
    for (const auto &part: parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace model_test
