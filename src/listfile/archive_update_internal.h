// Internal steps of the archive update, and the file-system seam through which tests make its
// writes, closes and rename fail, or its file system one without locks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "listfile/archive_target.h"
#include "tarvolk/vexl/archive_update.h"

namespace tarvolk::vexl::listfile::detail
{

// The file-system steps of an update, which tests replace to make one of them fail.
class UpdateFileSystem
{
  public:
    virtual ~UpdateFileSystem();
    // A stream writing to fd, the temporary archive, which stays open and the caller's; nullptr on
    // failure.
    virtual std::FILE *openStream(int fd);
    // As the system calls: -1 with errno set on failure.
    virtual int fsync(int fd);
    virtual int close(int fd);
    // util::rename_file.
    virtual void rename(const std::string &from, const std::string &to);
    // lock_for_update.
    virtual Lock lock(int fd);
};

ZipUpdateResult update_zip_archive(const ZipUpdateConfig &config, UpdateFileSystem &fileSystem);

// The free-space rule: size × factor must not exceed the available bytes.
ZipUpdateResult check_free_space(uintmax_t size, uintmax_t available, double factor);

// What copy_zip_entry reports for a cancellation; no ZIP backend step reports this value.
constexpr int CopyCancelled = -104;

struct CopyResult
{
    int status;     // 0, CopyCancelled or the ZIP backend's code of the failing step
    size_t bytes;   // stored bytes copied
};

// Copies the entry at index (its position in the directory) as stored from the reader to the writer (the
// raw handles of a ZipReader and a ZipCreator), sending a progress event after each chunk and polling
// cancel. By position, since an archive may hold two entries of one name.
CopyResult copy_zip_entry(void *reader, void *writer, uint64_t index,
                          std::function<void (const ProgressEvent &)> progress, std::function<bool ()> cancel);

} // namespace tarvolk::vexl::listfile::detail
