// create_unique_file: an exclusively created file under an unguessable name.
#include "listfile/unique_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace tarvolk::vexl::listfile::detail
{

namespace
{

constexpr int NameAttempts = 100;

} // namespace

int create_unique_file(const std::filesystem::path &directory, const std::string &prefix, mode_t mode,
                       std::string &path)
{
    std::random_device random;
    int fd = -1;
    for (int attempt = 0; attempt < NameAttempts; ++attempt)
    {
        const uint64_t number = uint64_t(random()) << 32 | random();
        path = (directory / (prefix + std::to_string(number))).make_preferred().u8string();
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    return fd;
}

} // namespace tarvolk::vexl::listfile::detail
