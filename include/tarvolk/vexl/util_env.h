// Reading environment variables.
#pragma once

#include <optional>
#include <string>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::util
{

// The value of the environment variable, or nothing when it is not set.
TARVOLK_VEXL_EXPORT std::optional<std::string> get_env_variable(const char *name);

} // namespace tarvolk::vexl::util
