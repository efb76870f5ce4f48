// The file a readout records into: what its path names once the links are followed, which of those
// a recording may replace or write into, and the lock that keeps two runs, or a run and an archive
// update, off one file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarvolk::vexl::listfile::detail
{

// Which file a path names: device and inode, as lstat gives them for a regular file.
struct FileIdentity
{
    dev_t device;
    ino_t inode;

    bool operator==(const FileIdentity &other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }
};

std::optional<FileIdentity> regular_file_at(const std::string &path);

// The same for the file a descriptor is open on.
std::optional<FileIdentity> regular_file_of(int fd);

// A file that the creator made anew for its archive, and where it is.
struct CreatedFile
{
    std::string path;
    FileIdentity identity;
};

// A descriptor that closes with its owner, and with it the lock it may hold.
class OwnedFd
{
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd)
        : fd_(fd)
    {
    }
    OwnedFd(OwnedFd &&other) noexcept;
    OwnedFd &operator=(OwnedFd &&other) noexcept;
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    ~OwnedFd();

    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The regular file that a recording is to replace once its run has started: held locked meanwhile,
// so that no other run takes it for its own.
struct ReplacedFile
{
    std::string path;
    FileIdentity identity;
    OwnedFd lock;
};

// A readout's archive refused or failing to open: the message names the path, the code says why.
class ArchivePathError: public std::runtime_error
{
  public:
    ArchivePathError(std::error_code code, const std::string &message)
        : std::runtime_error(message), code_(code)
    {
    }
    std::error_code code() const { return code_; }

  private:
    std::error_code code_;
};

// The creator's text of a failed file operation: "<step>: <code> (<path>: <reason>)".
std::string file_failure_text(const char *step, int32_t code, const std::string &path, const std::string &reason);

// The text of an archive refused because its path names something and overwriting was not asked for.
std::string exists_text(const std::string &path);

// Deletes the file unless another has taken its name since it was made.
void remove_created_file(const CreatedFile &file);

// The name that the symbolic links at the end of path lead to (path itself when it is no link),
// followed as a readout follows them: chains of links, relative ones from the folder of the link, up
// to the kernel's limit. Throws ArchivePathError.
std::string linked_file(const std::string &path);

// The path as the messages name it: with the file its links lead to, when that has another name.
std::string shown_path(const std::string &path, const std::string &file);

// The outcome of taking a file's lock without waiting.
enum class Lock
{
    Taken,
    Busy,        // another descriptor holds it
    Unavailable, // the file system has no locks: the file is used unlocked
};

// A regular file opened for its lock only: read-only, or write-only where it may only be written; a
// FIFO that has taken its place meanwhile does not block the open. Invalid, errno set, on failure.
OwnedFd open_for_lock(const std::string &path);

// The lock an archive update holds on the archive it rewrites, from before it reads it until its
// replacement has the archive's name: the readouts' own lock, so that no run writes or replaces the
// file meanwhile, and a mark beside it by which a refused run (or update) tells that an update holds
// the file. Both go with the last descriptor of the open file.
Lock lock_for_update(int fd);

// Whether the lock on the file of fd, which another descriptor holds, is an update's.
bool held_by_update(int fd);

// The file a readout's archive goes into, opened: the stream (the caller's to close), the file made
// for it when there is one, and the file it is to replace.
struct ArchiveFile
{
    std::FILE *stream = nullptr;
    std::optional<CreatedFile> created;
    std::optional<ReplacedFile> replaced;
};

// Opens the archive file of a readout for path, locked against other readouts. Without overwrite a
// new file is made at the path, which must name nothing (a dangling link counts as something). With
// overwrite the path's links are followed to the file they name, and then: no file there is created;
// a regular file is replaced (by a file made beside it, which put_in_place moves there); a character
// device is written into. Anything else is refused, as is a file another readout writes. Throws
// ArchivePathError.
ArchiveFile open_archive_file(const std::string &path, bool overwrite);

// Moves the file made beside the one to replace into its place, unless another file has taken that
// place since (then it throws ArchivePathError and both stay as they are). created.path is then the
// replaced file's.
void put_in_place(const std::string &archiveName, CreatedFile &created, ReplacedFile &replaced);

} // namespace tarvolk::vexl::listfile::detail
