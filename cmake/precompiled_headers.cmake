# Precompiled headers: headers that nearly every source includes are parsed once, not once per source.
# Sources keep their own includes, so a build with TARVOLK_VEXL_PCH=OFF shows any include that is missing.
#
# Only headers that most sources of a target include belong here: GCC loads the whole precompiled file
# for every source, and that costs about as much as parsing yaml-cpp, nlohmann-json or asio, which only
# a few sources include.

set(VEXL_PCH_LIBRARY_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <future> <memory> <mutex>
  <optional> <stdexcept> <string> <system_error> <thread> <utility> <vector>
  <fmt/format.h> <spdlog/spdlog.h>)

# The test suites: GoogleTest and GoogleMock besides what the library's headers bring.
set(VEXL_PCH_TEST_HEADERS ${VEXL_PCH_LIBRARY_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Gives target the precompiled header of the given kind (LIBRARY or TEST).
function(vexl_precompile_headers target kind)
  if(TARVOLK_VEXL_PCH)
    target_precompile_headers(${target} PRIVATE ${VEXL_PCH_${kind}_HEADERS})
  endif()
endfunction()
