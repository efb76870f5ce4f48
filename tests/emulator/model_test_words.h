// Word lists for the emulated controller's tests: the concatenation of word runs, command words.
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

// The command that writes value to the controller register at address.
inline Words write_local(uint16_t address, uint32_t value) { return {0x02040000u | address, value}; }

} // namespace model_test
