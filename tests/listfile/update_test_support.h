// Helpers of the archive update tests: a file system without locks, a step run while an update
// copies, an update that adds an entry, and the entries of an archive.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "listfile/archive_update_internal.h"
#include "tarvolk/vexl/zip_listfile.h"

namespace zip_test
{

// A file system without locks, where the update's check of the path before its rename stands alone.
class LocklessFileSystem: public tarvolk::vexl::listfile::detail::UpdateFileSystem
{
  public:
    tarvolk::vexl::listfile::detail::Lock lock(int) override
    {
        return tarvolk::vexl::listfile::detail::Lock::Unavailable;
    }
};

// Calls step at the update's first progress event: while it copies the first entry. (The update
// copies its callback for each entry.)
inline void during_update(tarvolk::vexl::listfile::ZipUpdateConfig &config, std::function<void()> step)
{
    config.progress_callback = [step = std::move(step), done = std::make_shared<bool>(false)](
                                   const tarvolk::vexl::listfile::ProgressEvent &) {
        if (!std::exchange(*done, true))
            step();
    };
}

// An update of the archive that adds the entry name, holding its name.
inline tarvolk::vexl::listfile::ZipUpdateConfig adding_update(const std::filesystem::path &archive,
                                                              const std::string &name)
{
    tarvolk::vexl::listfile::AddOperation add;
    add.filename = name;
    add.data.assign(name.begin(), name.end());
    tarvolk::vexl::listfile::ZipUpdateConfig update;
    update.archive_path = archive.string();
    update.operations = {add};
    return update;
}

// The entry names of the archive, in directory order.
inline std::vector<std::string> archive_entries(const std::filesystem::path &archive)
{
    tarvolk::vexl::listfile::ZipReader reader;
    reader.openArchive(archive.string());
    return reader.entryNameList();
}

} // namespace zip_test
