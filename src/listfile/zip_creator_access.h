// Internal entry points of ZipCreator: an archive on a stream that was opened elsewhere, an archive
// written beside the file it is to replace, the removal of an archive that is not to be kept, the
// clock of the timed flush, and entry names in messages.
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
    // What createArchive does with OverwriteMode::Overwrite, but into a new file beside zipFilename,
    // under a name of its own: whatever zipFilename names stays as it is until putInPlace. The
    // archive counts as made anew (removeArchive deletes the new file); archiveName() reports
    // zipFilename, and so do the error texts.
    static void createArchiveBeside(ZipCreator &creator, const std::string &zipFilename);
    // Renames the file of createArchiveBeside over zipFilename, also while entries are written into
    // it; nothing when the archive was not made beside its path. Throws std::system_error.
    static void putInPlace(ZipCreator &creator);
    // Replaces std::chrono::steady_clock::now as the clock of the creator's timed flush.
    static void setClock(ZipCreator &creator, SteadyClock clock);
};

// The entry name as a message shows it: a NUL character, which no stored name can hold, as \0.
std::string printable_entry_name(const std::string &name);

} // namespace tarvolk::vexl::listfile::detail
