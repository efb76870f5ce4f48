// Parts of the connect-time dialog that are not part of the library's interface.
#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

namespace tarvolk::vexl
{

// Checks a super response against its request, both with their framing words: the request words at
// positions 1 to size - 2 (not the start word, not the final end word) must come back at the same
// positions.
std::error_code check_mirror(const std::vector<uint32_t> &request, const std::vector<uint32_t> &response);

} // namespace tarvolk::vexl
