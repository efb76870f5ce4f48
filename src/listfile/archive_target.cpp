// The readout's archive file: links followed, what a recording may replace or write into, and the
// lock (flock on the file itself) that keeps two runs, or a run and an archive update, off one file.
#include "listfile/archive_target.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "listfile/unique_file.h"
#include "listfile/zip_backend.h"
#include "tarvolk/vexl/archive_path.h"

namespace tarvolk::vexl::listfile
{

namespace detail
{

namespace
{

namespace fs = std::filesystem;

constexpr int MaxLinks = 40;       // the most links the kernel follows in one path
constexpr int OpenAttempts = 100;  // rounds against a path that changes while it is being opened

std::error_code system_code(int error) { return {error, std::generic_category()}; }

[[noreturn]] void fail_to_open(const std::string &path, int error)
{
    throw ArchivePathError(system_code(error), file_failure_text("mz_stream_open", zip_backend::OpenError, path,
                                                                 system_code(error).message()));
}

// What a path names once the links at its end are followed.
struct Target
{
    std::string path;   // the name the links lead to: the path itself when it is no link
    bool exists = false;
    struct stat info{};
};

Target follow_links(const std::string &path)
{
    fs::path current = fs::u8path(path);
    for (int links = 0;; ++links)
    {
        Target target{current.u8string()};
        if (::lstat(current.c_str(), &target.info) != 0)
        {
            if (errno != ENOENT)
                fail_to_open(path, errno);
            return target;
        }
        target.exists = true;
        if (!S_ISLNK(target.info.st_mode))
            return target;
        if (links == MaxLinks)
            fail_to_open(path, ELOOP);
        std::error_code ec;
        const auto next = fs::read_symlink(current, ec);
        if (ec)
            fail_to_open(path, ec.value());
        current = current.parent_path() / next;   // an absolute link replaces the whole path
    }
}

std::string shown(const std::string &path, const Target &target) { return shown_path(path, target.path); }

// What no recording goes into: a folder, a FIFO or socket (the ZIP writer seeks back in its file), a
// block device (a disk's contents are no old archive): the code and what it is, no text for a regular
// file or a character device.
std::pair<std::errc, const char *> kind_refusal(mode_t mode)
{
    if (S_ISDIR(mode))
        return {std::errc::is_a_directory, "is a folder"};
    if (S_ISFIFO(mode))
        return {std::errc::invalid_seek, "is a FIFO, into which a ZIP archive cannot be written"};
    if (S_ISSOCK(mode))
        return {std::errc::invalid_seek, "is a socket, into which a ZIP archive cannot be written"};
    if (!S_ISREG(mode) && !S_ISCHR(mode))
        return {std::errc::operation_not_permitted, "is a block device, which a recording does not overwrite"};
    return {std::errc(), nullptr};
}

// Refuses what an overwrite does not go into. A folder fails as opening it would.
void refuse_kind(const std::string &path, const Target &target)
{
    const auto [code, what] = kind_refusal(target.info.st_mode);
    if (!what)
        return;
    const auto name = shown(path, target);
    throw ArchivePathError(make_error_code(code),
                           code == std::errc::is_a_directory
                               ? file_failure_text("mz_stream_open", zip_backend::OpenError, name, what)
                               : fmt::format("output archive {} {}", name, what));
}

// What holds the lock of the file of fd, which another descriptor holds, as the refusals say it.
const char *holder_text(int fd)
{
    return held_by_update(fd) ? "is being updated by update_zip_archive" : "is being written by another run";
}

[[noreturn]] void refuse_busy(const std::string &name, const char *holder)
{
    throw ArchivePathError(make_error_code(std::errc::device_or_resource_busy),
                           fmt::format("output archive {} {}", name, holder));
}

// The folder that holds the file a path names; "." for a bare name.
std::string folder_of(const std::string &path)
{
    const auto folder = fs::u8path(path).parent_path().u8string();
    return folder.empty() ? "." : folder;
}

[[noreturn]] void refuse_beside(const std::string &path, const std::string &target, int error)
{
    throw ArchivePathError(system_code(error),
                           fmt::format("output archive {} cannot be overwritten: its replacement is written beside "
                                       "it first, and no file can be made in {}: {} (the old archive stays)",
                                       path, folder_of(target), system_code(error).message()));
}

bool folder_writable(const std::string &path)
{
    return ::faccessat(AT_FDCWD, folder_of(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// A readout's lock on its file, taken without waiting. The kernel drops it with the last descriptor
// of the open file, so a killed run leaves none.
Lock lock(int fd, int kind = LOCK_EX)
{
    if (::flock(fd, kind | LOCK_NB) == 0)
        return Lock::Taken;
    return errno == EWOULDBLOCK ? Lock::Busy : Lock::Unavailable;
}

// The byte whose lock marks an update's hold on a file: past the end of any archive, and never locked
// by a run.
struct flock update_mark(short type)
{
    struct flock mark{};
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = std::numeric_limits<off_t>::max();
    mark.l_len = 1;
    return mark;
}

// What holds the lock when another descriptor holds it, as the refusals say it; nullptr when none
// does. The test holds a shared lock only while it looks.
const char *busy_text(const std::string &path)
{
    const OwnedFd fd = open_for_lock(path);
    return fd && lock(fd.get(), LOCK_SH) == Lock::Busy ? holder_text(fd.get()) : nullptr;
}

std::optional<FileIdentity> regular_identity(const struct stat &info)
{
    return S_ISREG(info.st_mode) ? std::optional<FileIdentity>(FileIdentity{info.st_dev, info.st_ino}) : std::nullopt;
}

// Gives the file `from` the name `to`, which must name nothing; `from` is gone then.
int place_new(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    // a file system that cannot rename so (NFS): a second name, which link(2) never takes from a file
    if (::link(from.c_str(), to.c_str()) != 0)
        return -1;
    ::unlink(from.c_str());
    return 0;
}

// A new file at path, made beside it and locked, then given the path only where it names nothing:
// it never appears unlocked, so that no other readout takes it for an old archive of its own to
// replace. Invalid, errno set, when that fails (EEXIST: the path names something).
OwnedFd claim_new_file(const std::string &path, std::optional<CreatedFile> &created)
{
    std::string helper;
    OwnedFd fd(create_unique_file_beside(path, helper));
    if (!fd)
        return fd;
    lock(fd.get());
    if (place_new(helper, path) != 0)
    {
        const int error = errno;
        ::unlink(helper.c_str());
        errno = error;
        return {};
    }
    created = CreatedFile{path, *regular_file_of(fd.get())};
    return fd;
}

// Without overwrite the path names something: says what, where overwriting would not help either.
[[noreturn]] void refuse_existing(const std::string &path)
{
    using Refusal = std::pair<std::errc, const char *>;
    const Target target = follow_links(path);
    auto refusal = target.exists ? kind_refusal(target.info.st_mode) : Refusal{};
    if (!refusal.second && S_ISREG(target.info.st_mode))
        refusal = {std::errc::device_or_resource_busy, busy_text(target.path)};
    if (!refusal.second)
        throw ArchivePathError(make_error_code(std::errc::file_exists), exists_text(path));
    throw ArchivePathError(make_error_code(refusal.first),
                           fmt::format("output archive file exists ({}: it {})", shown(path, target), refusal.second));
}

OwnedFd open_new(const std::string &path, ArchiveFile &file)
{
    OwnedFd fd = claim_new_file(path, file.created);
    if (!fd && errno == EEXIST)
        refuse_existing(path);
    if (!fd)
        fail_to_open(path, errno);
    return fd;
}

// A character device, opened for writing as opening its path would; invalid when the path has
// changed meanwhile.
OwnedFd open_device(const std::string &path, const std::string &name)
{
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd && errno != ENOENT && errno != ELOOP)
        fail_to_open(name, errno);
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISCHR(info.st_mode))
        return {};
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The regular file at target locked for its replacement, and the replacement made beside it; invalid
// when the path has changed meanwhile. A file that may be neither read nor written is replaced
// unlocked.
OwnedFd replace_regular(const std::string &path, const Target &target, ArchiveFile &file)
{
    OwnedFd old = open_for_lock(target.path);
    if (!old && errno != EACCES)
    {
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO)
            return {};
        fail_to_open(path, errno);
    }
    if (old && lock(old.get()) == Lock::Busy)
        refuse_busy(shown(path, target), holder_text(old.get()));
    const auto identity = old ? regular_file_of(old.get())
                              : std::optional<FileIdentity>({target.info.st_dev, target.info.st_ino});
    if (!identity || regular_file_at(target.path) != identity)
        return {};
    std::string helper;
    OwnedFd fd(create_unique_file_beside(target.path, helper));
    if (!fd)
        refuse_beside(path, target.path, errno);
    lock(fd.get());
    file.created = CreatedFile{helper, *regular_file_of(fd.get())};
    file.replaced = ReplacedFile{target.path, *identity, std::move(old)};
    return fd;
}

OwnedFd open_over(const std::string &path, ArchiveFile &file)
{
    const Target target = follow_links(path);
    if (!target.exists)
    {
        OwnedFd fd = claim_new_file(target.path, file.created);
        if (!fd && errno != EEXIST)
            fail_to_open(path, errno);
        return fd;
    }
    refuse_kind(path, target);
    if (S_ISCHR(target.info.st_mode))
        return open_device(target.path, path);
    return replace_regular(path, target, file);
}

} // namespace

OwnedFd::OwnedFd(OwnedFd &&other) noexcept
    : fd_(other.release())
{
}

OwnedFd &OwnedFd::operator=(OwnedFd &&other) noexcept
{
    if (this != &other)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

OwnedFd::~OwnedFd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int OwnedFd::release() { return std::exchange(fd_, -1); }

std::optional<FileIdentity> regular_file_at(const std::string &path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? regular_identity(info) : std::nullopt;
}

std::optional<FileIdentity> regular_file_of(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 ? regular_identity(info) : std::nullopt;
}

std::string linked_file(const std::string &path) { return follow_links(path).path; }

std::string shown_path(const std::string &path, const std::string &file)
{
    return file == path ? path : fmt::format("{} (a link to {})", path, file);
}

OwnedFd open_for_lock(const std::string &path)
{
    constexpr int Flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    OwnedFd fd(::open(path.c_str(), O_RDONLY | Flags));
    if (!fd && errno == EACCES)
        fd = OwnedFd(::open(path.c_str(), O_WRONLY | Flags));
    return fd;
}

Lock lock_for_update(int fd)
{
    const Lock taken = lock(fd);
    if (taken != Lock::Taken)
        return taken;
    // should the mark fail, a refused run only names the holder wrongly
    auto mark = update_mark(F_RDLCK);
    ::fcntl(fd, F_OFD_SETLK, &mark);
    return taken;
}

bool held_by_update(int fd)
{
    auto mark = update_mark(F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &mark) == 0 && mark.l_type == F_RDLCK;
}

std::string exists_text(const std::string &path)
{
    return fmt::format("output archive file exists ({}: overwriting it must be asked for)", path);
}

std::string file_failure_text(const char *step, int32_t code, const std::string &path, const std::string &reason)
{
    return fmt::format("{}: {} ({}: {})", step, code, path, reason);
}

void remove_created_file(const CreatedFile &file)
{
    if (regular_file_at(file.path) == file.identity)
        ::unlink(file.path.c_str());
}

ArchiveFile open_archive_file(const std::string &path, bool overwrite)
{
    for (int attempt = 0; attempt < OpenAttempts; ++attempt)
    {
        ArchiveFile file;
        OwnedFd fd = overwrite ? open_over(path, file) : open_new(path, file);
        if (!fd)
            continue;
        file.stream = ::fdopen(fd.get(), "wb");
        if (!file.stream)
        {
            const int error = errno;
            if (file.created)
                remove_created_file(*file.created);
            fail_to_open(path, error);
        }
        fd.release();
        return file;
    }
    // what the path names changed on every attempt
    fail_to_open(path, EAGAIN);
}

void put_in_place(const std::string &archiveName, CreatedFile &created, ReplacedFile &replaced)
{
    struct stat info;
    int rc = -1;
    if (regular_file_at(replaced.path) == replaced.identity)
        rc = ::rename(created.path.c_str(), replaced.path.c_str());
    else if (::lstat(replaced.path.c_str(), &info) != 0 && errno == ENOENT)
        rc = place_new(created.path, replaced.path);   // the old file was deleted meanwhile
    else
        errno = EEXIST;
    if (rc == 0)
    {
        created.path = replaced.path;
        return;
    }
    const int error = errno;
    if (error == EEXIST)
        throw ArchivePathError(system_code(error),
                               fmt::format("output archive {} was not replaced: another file has taken the place "
                                           "of {} since the readout was made",
                                           archiveName, replaced.path));
    throw ArchivePathError(system_code(error),
                           fmt::format("output archive {} was not replaced: renaming {} to {} failed: {}", archiveName,
                                       created.path, replaced.path, system_code(error).message()));
}

} // namespace detail

std::error_code check_archive_path(const std::string &path, bool overwrite, std::string &why)
{
    using namespace detail;
    try
    {
        if (!overwrite)
        {
            struct stat info;
            if (::lstat(path.c_str(), &info) == 0)
                refuse_existing(path);
            if (!folder_writable(path))
                fail_to_open(path, errno);
            return {};
        }
        const Target target = follow_links(path);
        if (!target.exists && !folder_writable(target.path))
            fail_to_open(path, errno);
        if (!target.exists)
            return {};
        refuse_kind(path, target);
        if (const char *busy = S_ISREG(target.info.st_mode) ? busy_text(target.path) : nullptr)
            refuse_busy(shown(path, target), busy);
        if (S_ISREG(target.info.st_mode) && !folder_writable(target.path))
            refuse_beside(path, target.path, errno);
        return {};
    }
    catch (const ArchivePathError &e)
    {
        why = e.what();
        return e.code();
    }
}

} // namespace tarvolk::vexl::listfile
