// Helpers of the fuzz targets: findings are traps, bad input reported by an exception is not.
#pragma once

#include <exception>

namespace fuzz
{

// A broken expectation is a finding: stop here so that libFuzzer saves the input.
inline void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Runs a reader on input that may be bad. A reader reports bad input by throwing a std::exception; any other
// way out (a crash, a sanitizer report, a hang) is a finding.
template <typename Read>
void tolerate_errors(Read &&read)
{
    try
    {
        read();
    }
    catch (const std::exception &)
    {
    }
}

} // namespace fuzz
