// Tests of reading environment variables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tarvolk/vexl/util_env.h"

using tarvolk::vexl::util::get_env_variable;

namespace
{

// Checks that get_env_variable keeps an unset variable, reported as nullopt, apart from one set to
// an empty string, and that it returns other values unchanged.
TEST(GetEnvVariable, UnsetEmptyAndSetVariables)
{
    const char *name = "TARVOLK_VEXL_TEST_ENV_VARIABLE";
    ::unsetenv(name);
    EXPECT_EQ(get_env_variable(name), std::nullopt);

    ::setenv(name, "", 1);
    EXPECT_EQ(get_env_variable(name), std::string());

    ::setenv(name, "usb://serial 42", 1);
    EXPECT_EQ(get_env_variable(name), std::string("usb://serial 42"));
    ::unsetenv(name);
}

} // namespace
