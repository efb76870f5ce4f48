// The library's version description, set by the build.
#include "tarvolk/vexl/version.h"

namespace tarvolk::vexl
{

const char *const GIT_VERSION = TARVOLK_VEXL_GIT_VERSION;

} // namespace tarvolk::vexl
