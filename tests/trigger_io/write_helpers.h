// Test helpers for trigger I/O register writes: plain comparable records of writes and block parts.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "tarvolk/vexl/trigger_io_registers.h"

namespace trigger_io_test
{

using tarvolk::vexl::trigger_io::BlockPart;
using tarvolk::vexl::trigger_io::RegisterWrite;

// A register write as a comparable value.
struct Write
{
    uint16_t address;
    uint16_t value;
    std::string comment;
    uint32_t options = 0;

    bool operator==(const Write &o) const
    {
        return address == o.address && value == o.value && comment == o.comment && options == o.options;
    }
};

inline void PrintTo(const Write &w, std::ostream *os)
{
    *os << std::hex << "{0x" << w.address << ", 0x" << w.value << std::dec << ", \"" << w.comment << "\", "
        << w.options << "}";
}

inline Write to_write(const RegisterWrite &w)
{
    return {w.address, w.value, w.comment, w.options};
}

// The writes among the parts; fails the test for a part that is a comment.
inline std::vector<Write> writes_of(const std::vector<BlockPart> &parts)
{
    std::vector<Write> result;
    for (const auto &part: parts)
    {
        if (const auto *w = std::get_if<RegisterWrite>(&part))
            result.push_back(to_write(*w));
        else
            ADD_FAILURE() << "comment part \"" << std::get<std::string>(part) << "\"";
    }
    return result;
}

// Every part of a setup as a line of text, blocks opened by their name.
inline std::vector<std::string> texts_of(const std::vector<tarvolk::vexl::trigger_io::ScriptPart> &parts)
{
    using tarvolk::vexl::trigger_io::UnitBlock;
    std::vector<std::string> result;
    auto write = [&](const RegisterWrite &w)
    {
        result.push_back(std::to_string(w.address) + " " + std::to_string(w.value) + " " + w.comment + " " +
                         std::to_string(w.options));
    };
    for (const auto &part: parts)
    {
        if (const auto *w = std::get_if<RegisterWrite>(&part))
            write(*w);
        else if (const auto *c = std::get_if<std::string>(&part))
            result.push_back("# " + *c);
        else
        {
            const auto &block = std::get<UnitBlock>(part);
            result.push_back("block " + block.name);
            for (const auto &p: block.parts)
            {
                if (const auto *bw = std::get_if<RegisterWrite>(&p))
                    write(*bw);
                else
                    result.push_back("  # " + std::get<std::string>(p));
            }
        }
    }
    return result;
}

} // namespace trigger_io_test
