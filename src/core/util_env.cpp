// Reading environment variables.
#include "tarvolk/vexl/util_env.h"

#include <cstdlib>

namespace tarvolk::vexl::util
{

// Copies the variable's value into a string; an unset variable gives nullopt, an empty one an
// empty string.
std::optional<std::string> get_env_variable(const char *name)
{
    if (const char *value = std::getenv(name))
        return std::string(value);
    return {};
}

} // namespace tarvolk::vexl::util
