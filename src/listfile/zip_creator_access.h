// Internal entry points of ZipCreator: an archive on a stream that was opened elsewhere, the removal of
// an archive that is not to be kept, and entry names in messages.
#pragma once

#include <cstdio>
#include <string>

#include "tarvolk/vexl/zip_listfile.h"

namespace tarvolk::vexl::listfile::detail
{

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
};

// The entry name as a message shows it: a NUL character, which no stored name can hold, as \0.
std::string printable_entry_name(const std::string &name);

} // namespace tarvolk::vexl::listfile::detail
