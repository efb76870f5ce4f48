// Whether a readout can record into an archive path: its rules for what the path may name, for
// programs that check the path before they connect to a controller.
#pragma once

#include <string>
#include <system_error>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::listfile
{

// What a readout made now with this archive path and overwrite setting would refuse, found without
// changing anything; why is then set to the readout's message, which names the path. Without
// overwrite the path must name nothing (a dangling link counts as something). With overwrite its
// symbolic links are followed to the file they name: nothing there is created, a regular file is
// replaced (by a file written beside it, moved into its place once a run has started), a character
// device is written into. The codes: std::errc::file_exists (the path names something and overwrite
// is not set), std::errc::is_a_directory (a folder), std::errc::invalid_seek (a FIFO or socket),
// std::errc::operation_not_permitted (a block device), std::errc::device_or_resource_busy (another
// readout writes the file), or the system's error where no file can be made in the folder. The
// factory applies the same rules when it opens the archive; the path may change in between.
TARVOLK_VEXL_EXPORT std::error_code check_archive_path(const std::string &path, bool overwrite, std::string &why);

} // namespace tarvolk::vexl::listfile
