// Decoding of the command buffers the emulator received, for checks on what the controller sent.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "controller_model.h"

namespace tarvolk::vexl::test
{

// The (address, value) pairs of a buffer's register writes, in order.
inline std::vector<std::pair<uint16_t, uint32_t>> write_locals(const std::vector<uint32_t> &words)
{
    std::vector<std::pair<uint16_t, uint32_t>> writes;
    for (size_t i = 0; i < words.size(); ++i)
    {
        const uint16_t type = words[i] >> 16;
        if (type == super_cmd::WriteLocal && i + 1 < words.size())
            writes.emplace_back(words[i] & 0xFFFF, words[i + 1]);
        if (type == super_cmd::WriteLocal || type == super_cmd::ReadLocalBlock)
            ++i;
    }
    return writes;
}

inline bool writes_register(const std::vector<uint32_t> &words, uint16_t address)
{
    for (const auto &[a, v]: write_locals(words))
        if (a == address)
            return true;
    return false;
}

inline bool reads_register(const std::vector<uint32_t> &words, uint16_t address)
{
    for (size_t i = 0; i < words.size(); ++i)
    {
        const uint16_t type = words[i] >> 16;
        if (type == super_cmd::ReadLocal && (words[i] & 0xFFFF) == address)
            return true;
        if (type == super_cmd::WriteLocal || type == super_cmd::ReadLocalBlock)
            ++i;
    }
    return false;
}

template <typename Pred>
size_t count_requests(const Observations &obs, Pred &&pred)
{
    size_t n = 0;
    for (const auto &request: obs.requests)
        n += pred(request.words) ? 1 : 0;
    return n;
}

// Requests that upload a stack into the immediate stack (its start word goes to 0x2004).
inline size_t immediate_stack_uploads(const Observations &obs)
{
    return count_requests(obs, [](const auto &words) { return writes_register(words, 0x2004); });
}

} // namespace tarvolk::vexl::test
