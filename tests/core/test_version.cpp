// Tests of the library's version description.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tarvolk/vexl/version.h"

namespace
{

using tarvolk::vexl::GIT_VERSION;

// The text comes from `git describe` or the project version; either way it is one non-empty line.
TEST(Version, IsOneNonEmptyLine)
{
    const std::string version = GIT_VERSION;
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(version.find_first_of("\r\n\""), std::string::npos) << version;
}

} // namespace
