// Path splitting and small file operations: existence, deletion and replacing one file by another.
#pragma once

#include <string>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::util
{

// Both '/' and '\' count as path separators, so that Windows paths split as well.

// The text after the last separator (empty when the path ends with one), or the whole path.
TARVOLK_VEXL_EXPORT std::string basename(const std::string &path);

// The text before the last separator, not counting a separator at index 0; empty when there is none.
// A trailing separator is cut off by itself: dirname("dir/") is "dir".
TARVOLK_VEXL_EXPORT std::string dirname(const std::string &path);

// True when the path names an existing file or directory (symbolic links are followed).
TARVOLK_VEXL_EXPORT bool file_exists(const std::string &path);

// Deletes a file, or a directory if it is empty; false on any failure.
TARVOLK_VEXL_EXPORT bool delete_file(const std::string &path);

// Puts the file 'from' in the place of 'to' in one step, replacing an existing 'to'. Afterwards
// 'from' is gone. Throws std::system_error (a std::runtime_error) carrying the system's error code
// on failure, leaving both files as the failing call left them.
TARVOLK_VEXL_EXPORT void rename_file(const std::string &from, const std::string &to);

} // namespace tarvolk::vexl::util
