// create_unique_file: an exclusively created file under an unguessable name, also one beside a file.
#include "listfile/unique_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace tarvolk::vexl::listfile::detail
{

namespace
{

constexpr int NameAttempts = 100;
constexpr const char *BesideTag = ".new-";
constexpr size_t NumberDigits = 20;   // of the largest 64-bit number

// The longest file name the folder takes.
size_t longest_name(const std::filesystem::path &folder)
{
    const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? size_t(limit) : size_t(NAME_MAX);
}

// The first bytes of a UTF-8 name, at most size of them, not ending inside a character.
std::string cut_name(const std::string &name, size_t size)
{
    if (name.size() <= size)
        return name;
    while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80)
        --size;
    return name.substr(0, size);
}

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

int create_unique_file_beside(const std::string &file, std::string &path)
{
    const auto target = std::filesystem::u8path(file);
    const auto folder = target.parent_path();
    const size_t suffix = std::char_traits<char>::length(BesideTag) + NumberDigits;
    const size_t longest = longest_name(folder);
    const auto name = cut_name(target.filename().u8string(), longest > suffix ? longest - suffix : 0);
    return create_unique_file(folder, name + BesideTag, 0666, path);
}

} // namespace tarvolk::vexl::listfile::detail
