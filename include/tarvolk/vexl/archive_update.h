// Archive update: adds, replaces and deletes entries of an existing ZIP archive by writing a new one
// beside it and putting that in its place, so that the old archive survives every failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::listfile
{

struct ZipOperationBase
{
    std::string filename;   // entry name, compared byte for byte
    std::optional<std::string> description;   // text of the progress event after this operation
};

// A new entry; its name must not exist yet.
struct AddOperation: ZipOperationBase
{
    std::vector<uint8_t> data;
    int compression_level = 0;   // deflate level
};

// New contents of an existing entry, which moves behind all kept entries.
struct UpdateOperation: ZipOperationBase
{
    std::vector<uint8_t> data;
};

// Removes an existing entry.
struct DeleteOperation: ZipOperationBase
{
};

using ZipOperation = std::variant<AddOperation, UpdateOperation, DeleteOperation>;

struct ProgressEvent
{
    std::string message;
    double progress = 0.0;   // fraction done: of the entry being copied, or of the whole update
    std::optional<size_t> bytes_processed;
    std::optional<size_t> total_bytes;
};

struct ZipUpdateConfig
{
    std::string archive_path;   // UTF-8
    std::vector<ZipOperation> operations;   // applied in order
    // the free space needed on the archive's volume, as a multiple of the archive's size
    double free_space_factor = 1.2;
    std::function<void (const ProgressEvent &)> progress_callback;
    std::function<bool ()> cancel_requested;   // polled; true cancels the update
};

// The outcome of an update. did_succeed() is the test of success; error alone is not: a failed copy,
// write, close or rename step leaves error zero and sets exception, so `if (result.error)` takes such
// a failure for success.
struct TARVOLK_VEXL_EXPORT ZipUpdateResult
{
    std::error_code error;                // std::errc values of the generic category; zero also after some failures
    std::exception_ptr exception;         // of a failed copy, write, close or rename step
    std::string message;                  // what failed
    std::vector<std::string> log;         // one line per action done

    // True when error is zero and exception is null.
    bool did_succeed() const;
    bool was_cancelled() const;
    std::string error_message() const;
};

// Applies the operations: kept entries are copied as stored, then the added and updated ones are
// written in list order, into a new archive that keeps the old one's archive comment byte for byte and
// replaces the old one only when it is complete and on disk. Every failure is reported in the result
// and leaves the old archive as it was, except that a failure to query the free space or the
// archive's size throws std::filesystem::filesystem_error.
//
// A path that is a symbolic link (or a chain of them, relative ones too) updates the file the links
// lead to, as a readout's overwrite does: the new archive is written in that file's folder, the free
// space measured there, and the links stay. A folder in which no file can be made fails the update.
// The update holds a readout's lock on that file from before it reads it until after its rename:
// an archive a run writes, or is about to replace, fails with std::errc::device_or_resource_busy, and
// a run started meanwhile is refused as busy. Should the path name another file before the rename
// (where the file system has no locks), the update fails and that file stays.
// A kept entry whose local header, data descriptor or place in the file disagrees with its
// directory record (entries that overlap among them), and a stored entry whose data do not match their
// CRC, fail the copy: such an archive is not updated.
TARVOLK_VEXL_EXPORT ZipUpdateResult update_zip_archive(const ZipUpdateConfig &config);

} // namespace tarvolk::vexl::listfile
