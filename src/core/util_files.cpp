// Path splitting, file existence, deletion, replacement and unique temporary names.
#include "tarvolk/vexl/util_files.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "core/util_files.h"

namespace tarvolk::vexl
{

namespace util
{

namespace
{

bool is_separator(char c) { return c == '/' || c == '\\'; }

} // namespace

std::string basename(const std::string &path)
{
    const auto separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string dirname(const std::string &path)
{
    for (size_t i = path.size(); i-- > 1;)
    {
        if (is_separator(path[i]))
            return path.substr(0, i);
    }
    return {};
}

bool file_exists(const std::string &path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool delete_file(const std::string &path)
{
    // lstat: a symbolic link is removed itself, never the directory it points to.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    const int result = S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    return result == 0;
}

void rename_file(const std::string &from, const std::string &to)
{
    std::error_code ignored;
    const bool replacing = std::filesystem::exists(to, ignored);

    // rename(2) replaces an existing target atomically within one file system.
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), replacing ? "ReplaceFileW failed" : "MoveFileExW failed");

    // Normally 'from' is gone now. It is left when both names were links to the same file, which
    // rename(2) treats as done.
    if (replacing)
        std::filesystem::remove(from);
}

} // namespace util

std::string make_unique_filename(const std::string &prefix)
{
    std::mt19937 generator(std::random_device{}());
    std::uniform_int_distribution<unsigned> number(0, 999999);
    for (;;)
    {
        auto name = prefix + std::to_string(number(generator));
        if (!std::filesystem::exists(name))
            return name;
    }
}

} // namespace tarvolk::vexl
