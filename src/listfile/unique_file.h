// New files of names no one else uses: the archives written beside the ones they are to replace.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tarvolk::vexl::listfile::detail
{

// Creates a file named prefix followed by a random number in directory (the current one when empty),
// exclusively: never a file that exists, nor through a symbolic link; a name that is taken is tried
// again with another number. Returns the descriptor (close-on-exec) and sets path, or -1 with errno set.
int create_unique_file(const std::filesystem::path &directory, const std::string &prefix, mode_t mode,
                       std::string &path);

// The same in the folder of file, under its name followed by ".new-" and the number (mode 0666 less
// the umask). The name is cut, at the start of a character, as far as the folder's longest name needs.
int create_unique_file_beside(const std::string &file, std::string &path);

} // namespace tarvolk::vexl::listfile::detail
