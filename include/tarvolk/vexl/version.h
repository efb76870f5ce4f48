// The library's version description.
#pragma once

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl
{

// The full version description of the library: `git describe` of the source repository at configure
// time, or the project version when the sources were not in a repository.
TARVOLK_VEXL_EXPORT extern const char *const GIT_VERSION;

} // namespace tarvolk::vexl
