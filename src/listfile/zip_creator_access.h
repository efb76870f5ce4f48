// Internal entry points of ZipCreator: an archive on a stream that was opened elsewhere, a readout's
// archive (written beside the file it is to replace), the removal of an archive that is not to be
// kept, the clock of the timed flush, and entry names in messages.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "tarvolk/vexl/zip_listfile.h"

namespace tarvolk::vexl::listfile::detail
{

using SteadyClock = std::function<std::chrono::steady_clock::time_point ()>;

struct ZipCreatorAccess
{
    // What createArchive does with OverwriteMode::Overwrite, on the given stream instead of a file
    // opened by name. The creator takes the stream over and closes it, also when this fails; name is
    // what archiveName() reports.
    static void createArchive(ZipCreator &creator, std::FILE *stream, const std::string &name);
    // Closes the open archive, swallowing failures as the destructor does, and deletes its file when
    // createArchive made that file anew and the path still names it. A file that existed before
    // (replaced with OverwriteMode::Overwrite) or a stream handed over is only closed.
    static void removeArchive(ZipCreator &creator);
    // The archive of a readout at zipFilename (which archiveName() and the error texts report),
    // locked against other readouts until it is closed (open_archive_file). With DontOverwrite it
    // is a new file, as createArchive makes it. Otherwise the links at zipFilename are followed: a
    // new file is made where they lead to nothing; a regular file stays as it is until putInPlace,
    // the archive going into a new file beside it; a character device is written into. A file the
    // creator made counts as made anew (removeArchive deletes it). Throws ArchivePathError.
    static void createReadoutArchive(ZipCreator &creator, const std::string &zipFilename, OverwriteMode mode);
    // Renames the file that createReadoutArchive made beside a regular file over that file, also
    // while entries are written into it, unless another file has taken its place since; nothing
    // when there is no such file. Throws ArchivePathError.
    static void putInPlace(ZipCreator &creator);
    // Replaces std::chrono::steady_clock::now as the clock of the creator's timed flush.
    static void setClock(ZipCreator &creator, SteadyClock clock);
};

// The entry name as a message shows it: a NUL character, which no stored name can hold, as \0.
std::string printable_entry_name(const std::string &name);

} // namespace tarvolk::vexl::listfile::detail
