// update_zip_archive: rewrites a ZIP archive with entries added, replaced or deleted, through a
// temporary archive beside it that takes its place only when complete and on disk, holding the
// readouts' lock on the archive meanwhile.
#include "listfile/archive_update_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "listfile/archive_target.h"
#include "listfile/unique_file.h"
#include "listfile/zip_backend.h"
#include "listfile/zip_backend_reader.h"
#include "listfile/zip_backend_writer.h"
#include "listfile/zip_creator_access.h"
#include "listfile/zip_format.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/util_files.h"
#include "tarvolk/vexl/zip_listfile.h"

namespace tarvolk::vexl::listfile
{

namespace backend = zip_backend;

bool ZipUpdateResult::did_succeed() const { return !error && !exception; }

bool ZipUpdateResult::was_cancelled() const { return error == std::errc::operation_canceled; }

std::string ZipUpdateResult::error_message() const { return message; }

namespace detail
{

namespace
{

constexpr size_t CopyChunkSize = size_t(1) << 20;
constexpr const char *TempPrefix = "vexl_zip_updater";

using OperationMap = std::unordered_map<std::string, ZipOperation>;

const std::string &operation_filename(const ZipOperation &operation)
{
    return std::visit([](const auto &op) -> const std::string & { return op.filename; }, operation);
}

ZipUpdateResult failure(std::error_code code, std::string message)
{
    ZipUpdateResult result;
    result.error = code;
    result.message = std::move(message);
    return result;
}

ZipUpdateResult failure(std::errc code, std::string message)
{
    return failure(std::make_error_code(code), std::move(message));
}

std::system_error system_failure(const char *what) { return std::system_error(errno, std::generic_category(), what); }

// Measured on the volume of the file the archive's links lead to, which the update replaces.
ZipUpdateResult check_free_space(const std::string &file, double factor)
{
    const auto path = std::filesystem::u8path(file);
    const auto available = std::filesystem::space(path).available;
    return detail::check_free_space(std::filesystem::file_size(path), available, factor);
}

const char *operation_kind(const ZipOperation &operation)
{
    static constexpr const char *kinds[] = {"AddOperation", "UpdateOperation", "DeleteOperation"};
    return kinds[operation.index()];
}

// Each operation must name exactly one entry (an add: none, and a name the archive can store). Kept
// entries are copied by position, so an archive may hold a name twice, but an operation on such a
// name could not tell which entry it means.
ZipUpdateResult validate_operations(const std::vector<std::string> &entryNames, const ZipUpdateConfig &config)
{
    std::unordered_map<std::string, size_t> counts;
    for (const auto &name : entryNames)
        ++counts[name];
    for (const auto &operation : config.operations)
    {
        const auto &name = operation_filename(operation);
        const auto found = counts.find(name);
        const size_t count = found != counts.end() ? found->second : 0;
        const bool adds = std::holds_alternative<AddOperation>(operation);
        if (adds && count > 0)
            return failure(std::errc::file_exists, fmt::format("AddOperation: file {} already exists in ZIP", name));
        if (adds && name.find('\0') != std::string::npos)
            return failure(std::errc::invalid_argument, fmt::format("AddOperation: file name {} holds a NUL character",
                                                                    printable_entry_name(name)));
        if (adds && name.size() > backend::MaxNameSize)
            return failure(std::errc::filename_too_long,
                           fmt::format("AddOperation: file name of {} bytes, more than the {} that fit", name.size(),
                                       backend::MaxNameSize));
        if (!adds && count == 0)
            return failure(std::errc::no_such_file_or_directory,
                           fmt::format("{}: file {} does not exist in ZIP", operation_kind(operation), name));
        if (!adds && count > 1)
            return failure(std::errc::invalid_argument,
                           fmt::format("{}: file {} appears {} times in ZIP, so which entry is meant is ambiguous",
                                       operation_kind(operation), name, count));
    }
    return {};
}

ZipUpdateResult check_duplicates(OperationMap &map, const std::vector<ZipOperation> &operations)
{
    for (const auto &operation : operations)
    {
        if (!map.emplace(operation_filename(operation), operation).second)
            return failure(std::errc::invalid_argument,
                           fmt::format("Duplicate operation for file {} in ZIP", operation_filename(operation)));
    }
    return {};
}

// A kept entry is copied with its extra fields and comment: each must leave room in its length field for
// the ZIP64 field the copy gets. An entry whose fields cannot be read is left to the copy to report.
ZipUpdateResult check_kept_entries(const backend::Reader &reader, const std::vector<std::string> &entryNames,
                                   const OperationMap &map)
{
    backend::RawEntry entry;
    for (uint64_t index = 0; index < entryNames.size(); ++index)
    {
        if (map.count(entryNames[index]) > 0 || reader.rawEntryInfo(index, entry) != backend::Ok)
            continue;
        if (auto field = backend::oversized_field(entry.header); !field.empty())
            return failure(std::errc::value_too_large,
                           fmt::format("Entry '{}' cannot be copied: {}", entryNames[index], field));
    }
    return {};
}

size_t operation_data_size(const ZipOperation &operation)
{
    if (const auto *add = std::get_if<AddOperation>(&operation))
        return add->data.size();
    if (const auto *update = std::get_if<UpdateOperation>(&operation))
        return update->data.size();
    return 0;
}

// The bytes the new archive's entries will hold: the stored sizes of the kept entries, as the
// directory gives them (no entry is opened, so any entry can be kept), and the new data.
size_t estimate_total_bytes(const backend::Reader &reader, const OperationMap &map, const ZipUpdateConfig &config)
{
    size_t total = 0;
    backend::EntryStat stat;
    for (uint64_t i = 0; i < reader.entryCount(); ++i)
    {
        backend::check("mz_zip_reader_entry_get_info", reader.entryInfo(i, stat));
        const auto it = map.find(stat.name);
        total += it != map.end() ? operation_data_size(it->second) : stat.compressedSize;
    }
    for (const auto &operation : config.operations)
    {
        if (std::holds_alternative<AddOperation>(operation))
            total += operation_data_size(operation);
    }
    return total;
}

// The copy's status, and what the reader found wrong with the entry: a local header, data descriptor or
// place that disagrees with its directory record, or stored data that do not match their CRC.
std::string copy_failure_text(int status, const backend::Reader &reader)
{
    auto text = fmt::format("copy_zip_entry: {}", status);
    if (status == backend::SupportError)
        text += " (the entry is encrypted or compressed by a method other than store and deflate)";
    else if (status == backend::FormatError || status == backend::CrcError)
        text += fmt::format(" ({})", reader.problem(status));
    return text;
}

// The directory that holds the archive, where its replacement has to be written so that a rename can
// put it in place.
std::filesystem::path archive_directory(const std::string &archivePath)
{
    auto directory = std::filesystem::u8path(archivePath).parent_path();
    return directory.empty() ? std::filesystem::current_path() : directory;
}

// The temporary archive: a new file that no one else can have opened or linked, as it is created
// exclusively under an unguessable name. It is deleted again unless it was put in the archive's place.
class TempArchive
{
  public:
    explicit TempArchive(const std::filesystem::path &directory)
        : directory_(directory)
    {
        fd_ = create_unique_file(directory, TempPrefix, S_IRUSR | S_IWUSR, path_);
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(),
                                    fmt::format("cannot create a temporary archive in '{}'", directory.u8string()));
    }

    ~TempArchive()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!replaced_)
            util::delete_file(path_);
    }

    TempArchive(const TempArchive &) = delete;
    TempArchive &operator=(const TempArchive &) = delete;

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    const std::filesystem::path &directory() const { return directory_; }

    // Gives the file its final mode and puts it on disk.
    void finish(UpdateFileSystem &fileSystem, mode_t mode)
    {
        if (::fchmod(fd_, mode) != 0)
            throw system_failure("fchmod");
        if (fileSystem.fsync(fd_) != 0)
            throw system_failure("fsync");
        const int fd = std::exchange(fd_, -1);
        if (fileSystem.close(fd) != 0)
            throw system_failure("close");
    }

    void replaced() { replaced_ = true; }

  private:
    std::filesystem::path directory_;
    std::string path_;
    int fd_ = -1;
    bool replaced_ = false;
};

// Copies the stored bytes chunk by chunk, sending progress and polling for cancellation after each.
int32_t copy_entry_data(backend::Reader &reader, backend::Writer &writer, const std::string &name,
                        uint64_t compressedSize, const std::function<void (const ProgressEvent &)> &progress,
                        const std::function<bool ()> &cancel, size_t &bytes)
{
    std::vector<uint8_t> buffer(CopyChunkSize);
    ProgressEvent event;
    event.message = fmt::format("Copying entry '{}'", name);
    event.bytes_processed = 0;
    event.total_bytes = compressedSize;
    for (;;)
    {
        const auto n = reader.readEntry(buffer.data(), buffer.size());
        if (n <= 0)
            return static_cast<int32_t>(n);
        if (auto rc = writer.writeEntry(buffer.data(), static_cast<size_t>(n)); rc != backend::Ok)
            return rc;
        bytes += static_cast<size_t>(n);
        if (cancel && cancel())
            return CopyCancelled;
        if (progress)
        {
            event.bytes_processed = bytes;
            event.progress = static_cast<double>(bytes) / static_cast<double>(compressedSize);
            progress(event);
        }
    }
}

// One update of file (the one the archive's links lead to), from opening it to putting the new
// archive in its place. The members are destroyed in the order the cleanup needs: the new archive's
// writer, then the temporary file, then the old archive's reader, and last its lock.
class Update
{
  public:
    Update(const ZipUpdateConfig &config, std::string file, UpdateFileSystem &fileSystem, ZipUpdateResult &result)
        : config_(config),
          file_(std::move(file)),
          shown_(shown_path(config.archive_path, file_)),
          fileSystem_(fileSystem),
          result_(result)
    {
    }

    // Returns with the outcome in the result; exceptions of steps without a handler of their own
    // pass through.
    void run()
    {
        if (!lockArchive())
            return;
        reader_.openArchive(file_);
        const auto entries = reader_.entryNameList();
        OperationMap operations;
        if (!passed(checkArchiveNamed()) || !passed(validate_operations(entries, config_)) ||
            !passed(check_duplicates(operations, config_.operations)) ||
            !passed(check_kept_entries(rawReader(), entries, operations)))
            return;
        estimate_ = estimate_total_bytes(rawReader(), operations, config_);
        if (createTempArchive() && copyKeptEntries(entries, operations) && writeOperations() && closeArchives() &&
            passed(checkArchiveNamed()))
            replaceArchive();
    }

  private:
    // Takes a check's failure over; the log stays.
    bool passed(const ZipUpdateResult &check)
    {
        result_.error = check.error;
        result_.message = check.message;
        return check.did_succeed();
    }

    // Takes the readouts' lock on the file before it is read, held until its replacement has its name:
    // a run that writes the file, or that is about to replace it, holds that lock already. Where the
    // file system has no locks, checkArchiveNamed alone stands guard.
    bool lockArchive()
    {
        lock_ = open_for_lock(file_);
        if (!lock_)
            throw std::system_error(errno, std::generic_category(), fmt::format("cannot open {}", shown_));
        identity_ = regular_file_of(lock_.get());
        if (!identity_)
            throw std::runtime_error(fmt::format("{} is no regular file", shown_));
        if (fileSystem_.lock(lock_.get()) != Lock::Busy)
            return true;
        const char *holder = held_by_update(lock_.get()) ? "another update is writing it"
                                                         : "a run is writing it, or is about to replace it";
        return passed(failure(std::errc::device_or_resource_busy,
                              fmt::format("Cannot update ZIP archive {}: {}", shown_, holder)));
    }

    // Whether the file's name still names the file the update locked and read: one put there since
    // (by a run where the file system has no locks, or by hand) is never replaced.
    ZipUpdateResult checkArchiveNamed() const
    {
        struct stat info;
        if (::lstat(file_.c_str(), &info) != 0)
        {
            const std::error_code error(errno, std::generic_category());
            return failure(error, fmt::format("ZIP archive {} is gone since the update read it: {}", shown_,
                                              error.message()));
        }
        if (FileIdentity{info.st_dev, info.st_ino} != *identity_)
            return failure(std::errc::file_exists,
                           fmt::format("ZIP archive {} was replaced by another file while it was being updated; "
                                       "that file stays as it is",
                                       shown_));
        return {};
    }

    bool fail(const std::string &message)
    {
        result_.exception = std::current_exception();
        result_.message = message;
        return false;
    }

    bool cancelled()
    {
        result_.error = std::make_error_code(std::errc::operation_canceled);
        result_.message = "Operation was cancelled by user";
        return false;
    }

    backend::Reader &rawReader() { return *static_cast<backend::Reader *>(reader_.getRawReaderHandle()); }

    bool createTempArchive()
    {
        struct stat original{};
        if (::fstat(lock_.get(), &original) != 0)
            throw system_failure("fstat");
        mode_ = original.st_mode & 07777;
        const auto directory = archive_directory(file_);
        try
        {
            temp_.emplace(directory);
        }
        catch (const std::system_error &e)
        {
            return passed(failure(e.code(), fmt::format("Cannot update ZIP archive {}: the updated archive is written "
                                                        "beside it first, and no file can be made in {}: {} (the "
                                                        "archive stays as it was)",
                                                        shown_, directory.u8string(), e.code().message())));
        }
        creator_.emplace();
        ZipCreatorAccess::createArchive(*creator_, fileSystem_.openStream(temp_->fd()), temp_->path());
        // the archive's comment goes over as it is, as stock tools keep it
        auto &writer = *static_cast<backend::Writer *>(creator_->getRawWriterHandle());
        backend::check("mz_zip_writer_set_comment", writer.setArchiveComment(rawReader().archiveComment()));
        return true;
    }

    bool copyKeptEntries(const std::vector<std::string> &entries, const OperationMap &operations)
    {
        for (uint64_t index = 0; index < entries.size(); ++index)
        {
            const auto &name = entries[index];
            const auto it = operations.find(name);
            if (it != operations.end() && std::holds_alternative<UpdateOperation>(it->second))
                continue;
            if (it != operations.end() && std::holds_alternative<DeleteOperation>(it->second))
            {
                result_.log.push_back(fmt::format("Deleted file '{}' from ZIP", name));
                continue;
            }
            try
            {
                const auto copy = copy_zip_entry(reader_.getRawReaderHandle(), creator_->getRawWriterHandle(), index,
                                                 config_.progress_callback, config_.cancel_requested);
                if (copy.status == CopyCancelled)
                    return cancelled();
                if (copy.status != backend::Ok)
                    throw std::runtime_error(copy_failure_text(copy.status, rawReader()));
                result_.log.push_back(fmt::format("Copied entry '{}' to new ZIP ({} bytes)", name, copy.bytes));
                written_ += copy.bytes;
            }
            catch (const std::exception &e)
            {
                return fail(fmt::format("Failed to copy entry '{}': {}", name, e.what()));
            }
        }
        return true;
    }

    bool writeEntry(const std::string &name, const std::vector<uint8_t> &data, int level, const char *done,
                    const char *failed)
    {
        try
        {
            auto handle = creator_->createZIPEntry(name, level);
            written_ += handle->write(data.data(), data.size());
            creator_->closeCurrentEntry();
            result_.log.push_back(fmt::format(fmt::runtime(done), name));
            return true;
        }
        catch (const std::exception &e)
        {
            return fail(fmt::format(fmt::runtime(failed), name, e.what()));
        }
    }

    bool writeOperation(const ZipOperation &operation)
    {
        if (const auto *add = std::get_if<AddOperation>(&operation))
            return writeEntry(add->filename, add->data, add->compression_level, "Added file '{}' to ZIP",
                              "Failed to add file '{}': {}");
        if (const auto *update = std::get_if<UpdateOperation>(&operation))
            return writeEntry(update->filename, update->data, 0, "Updated file '{}' in ZIP",
                              "Failed to update file '{}': {}");
        return true;
    }

    void sendProgress(const ProgressEvent &event) const
    {
        if (config_.progress_callback)
            config_.progress_callback(event);
    }

    bool writeOperations()
    {
        for (const auto &operation : config_.operations)
        {
            if (config_.cancel_requested && config_.cancel_requested())
                return cancelled();
            if (!writeOperation(operation))
                return false;
            const auto &base = std::visit([](const auto &op) -> const ZipOperationBase & { return op; }, operation);
            ProgressEvent event;
            event.message = base.description.value_or(base.filename);
            // nothing to write at all counts as all done
            event.progress = estimate_ > 0 ? static_cast<double>(written_) / static_cast<double>(estimate_) : 1.0;
            event.bytes_processed = written_;
            event.total_bytes = estimate_;
            sendProgress(event);
        }
        ProgressEvent finalizing;
        finalizing.message = "Finalizing ZIP archive";
        sendProgress(finalizing);
        return true;
    }

    bool closeArchives()
    {
        try
        {
            creator_->closeArchive();
            temp_->finish(fileSystem_, mode_);
            reader_.closeArchive();
            return true;
        }
        catch (const std::exception &e)
        {
            return fail(fmt::format("Failed to close archive: {}", e.what()));
        }
    }

    void replaceArchive()
    {
        try
        {
            fileSystem_.rename(temp_->path(), file_);
            temp_->replaced();
        }
        catch (const std::exception &e)
        {
            fail(fmt::format("Failed to rename '{}' to {}: {}", temp_->path(), file_, e.what()));
            return;
        }
        syncDirectory();
    }

    // Puts the rename on disk. The new archive is in place already, so a failure here is only worth
    // a warning: after a crash the directory holds the old archive or the new one, whole either way.
    void syncDirectory()
    {
        const auto directory = temp_->directory().u8string();
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = fd >= 0 && fileSystem_.fsync(fd) == 0;
        const auto error = std::error_code(errno, std::generic_category());
        if (fd >= 0)
            ::close(fd);
        if (!synced)
            default_logger()->warn("update_zip_archive: cannot sync the directory '{}': {}", directory, error.message());
    }

    const ZipUpdateConfig &config_;
    const std::string file_;
    const std::string shown_;   // the archive's path as the messages name it
    UpdateFileSystem &fileSystem_;
    ZipUpdateResult &result_;
    OwnedFd lock_;
    std::optional<FileIdentity> identity_;   // of the file locked and read
    ZipReader reader_;
    std::optional<TempArchive> temp_;
    std::optional<ZipCreator> creator_;
    size_t estimate_ = 0;
    size_t written_ = 0;
    mode_t mode_ = 0;
};

} // namespace

UpdateFileSystem::~UpdateFileSystem() = default;

std::FILE *UpdateFileSystem::openStream(int fd)
{
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return nullptr;
    std::FILE *stream = ::fdopen(own, "wb");
    if (!stream)
        ::close(own);
    return stream;
}

int UpdateFileSystem::fsync(int fd) { return ::fsync(fd); }

int UpdateFileSystem::close(int fd) { return ::close(fd); }

void UpdateFileSystem::rename(const std::string &from, const std::string &to) { util::rename_file(from, to); }

Lock UpdateFileSystem::lock(int fd) { return lock_for_update(fd); }

ZipUpdateResult check_free_space(uintmax_t size, uintmax_t available, double factor)
{
    const double required = static_cast<double>(size) * factor;
    if (required > static_cast<double>(available))
        return failure(std::errc::no_space_on_device,
                       fmt::format("Not enough free space to update ZIP archive. Required: {} bytes, available: {} bytes",
                                   required, available));
    return {};
}

CopyResult copy_zip_entry(void *rawReader, void *rawWriter, uint64_t index,
                          std::function<void (const ProgressEvent &)> progress, std::function<bool ()> cancel)
{
    if (!rawReader || !rawWriter)
        return {backend::ParamError, 0};
    auto &reader = *static_cast<backend::Reader *>(rawReader);
    auto &writer = *static_cast<backend::Writer *>(rawWriter);

    backend::RawEntry entry;
    int32_t status = reader.rawEntryInfo(index, entry);
    if (status == backend::Ok && entry.encrypted)
        status = backend::SupportError;   // a copy would need the key to be readable
    if (status == backend::Ok)
        status = reader.openRawEntry(index);
    if (status != backend::Ok)
        return {status, 0};
    if (status = writer.openRawEntry(entry.header); status != backend::Ok)
    {
        reader.closeEntry();
        return {status, 0};
    }

    size_t bytes = 0;
    status = copy_entry_data(reader, writer, entry.header.name, entry.compressedSize, progress, cancel, bytes);
    // Both closes count: a copy whose header could not be completed must never replace the archive,
    // and neither must one that came up short.
    const auto readClosed = reader.closeEntry();
    const auto writeClosed = writer.closeRawEntry(entry.uncompressedSize, entry.crc);
    if (status == backend::Ok && bytes != entry.compressedSize)
        status = backend::ReadError;
    if (status == backend::Ok)
        status = readClosed != backend::Ok ? readClosed : writeClosed;
    return {status, bytes};
}

ZipUpdateResult update_zip_archive(const ZipUpdateConfig &config, UpdateFileSystem &fileSystem)
{
    std::string file;
    try
    {
        file = linked_file(config.archive_path);
    }
    catch (const ArchivePathError &e)
    {
        return failure(e.code(), fmt::format("Cannot update ZIP archive {}: its links cannot be followed: {}",
                                             config.archive_path, e.code().message()));
    }
    auto result = check_free_space(file, config.free_space_factor);
    if (!result.did_succeed())
        return result;
    try
    {
        Update(config, std::move(file), fileSystem, result).run();
    }
    catch (const std::exception &e)
    {
        result.error = std::make_error_code(std::errc::io_error);
        result.message = fmt::format("Exception during ZIP update: {}", e.what());
        return result;
    }
    if (result.did_succeed())
        default_logger()->debug("update_zip_archive: completed successfully, returning result");
    return result;
}

} // namespace detail

ZipUpdateResult update_zip_archive(const ZipUpdateConfig &config)
{
    detail::UpdateFileSystem fileSystem;
    return detail::update_zip_archive(config, fileSystem);
}

} // namespace tarvolk::vexl::listfile
