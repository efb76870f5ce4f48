// Internal file helpers: names for temporary files.
#pragma once

#include <string>

namespace tarvolk::vexl
{

// prefix followed by a random number from 0 to 999999 such that no file or directory of that name
// exists at the time of the call. Throws std::filesystem::filesystem_error when the test fails.
std::string make_unique_filename(const std::string &prefix);

} // namespace tarvolk::vexl
