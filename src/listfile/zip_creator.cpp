// ZipCreator: ZIP listfile archives with deflated entries and stored LZ4 frame entries.
#include "tarvolk/vexl/zip_listfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <lz4frame.h>

#include "listfile/archive_target.h"
#include "listfile/zip_backend.h"
#include "listfile/zip_backend_writer.h"
#include "listfile/zip_creator_access.h"
#include "listfile/zip_format.h"
#include "tarvolk/vexl/util_files.h"

namespace tarvolk::vexl::listfile
{

namespace
{

namespace backend = zip_backend;

constexpr uint16_t VersionMadeBy = 0x0A00 | backend::VersionZip64;   // host NTFS, ZIP 4.5
constexpr uint32_t ExternalAttributes = 0x01A48000;  // regular file, rw-r--r--
constexpr size_t LZ4InputChunk = size_t(1) << 20;    // the input size the output buffer is sized for
// The longest a write waits for the entry's bytes to reach the kernel: a killed recording or a full disk
// loses about that much.
constexpr auto FlushInterval = std::chrono::seconds(1);

LZ4F_preferences_t lz4_preferences()
{
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max4MB;
    prefs.frameInfo.blockMode = LZ4F_blockLinked;
    prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
    prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    prefs.frameInfo.frameType = LZ4F_frame;
    prefs.frameInfo.contentSize = 0;
    prefs.frameInfo.dictID = 0;
    prefs.autoFlush = 0;
    prefs.favorDecSpeed = 0;
    return prefs;
}

// Leaves new elements uninitialised: storage that the LZ4 compressor writes before anything reads it
// needs no zeroing, and its pages are touched only as far as the compressor's output reaches.
template <typename T>
struct UninitialisedAllocator: std::allocator<T>
{
    template <typename U>
    struct rebind
    {
        using other = UninitialisedAllocator<U>;
    };

    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept
    {
    }

    template <typename U>
    void construct(U *p) noexcept
    {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};

using detail::CreatedFile;

std::optional<CreatedFile> created_file(const std::string &path)
{
    const auto identity = detail::regular_file_at(path);
    return identity ? std::optional<CreatedFile>(CreatedFile{path, *identity}) : std::nullopt;
}

// Failures of the file itself, which the error texts explain with the path and the system's reason.
bool is_file_failure(int32_t code)
{
    return code == backend::OpenError || code == backend::WriteError || code == backend::StreamError ||
           code == backend::CloseError;
}

[[noreturn]] void fail_on_file(const char *step, int32_t code, const std::string &path, const std::string &reason)
{
    throw std::runtime_error(detail::file_failure_text(step, code, path, reason));
}

std::string system_reason(int error) { return std::error_code(error, std::generic_category()).message(); }

} // namespace

ZipEntryInfo::ZipEntryInfo() = default;
ZipEntryInfo::ZipEntryInfo(const ZipEntryInfo &) = default;
ZipEntryInfo::ZipEntryInfo(ZipEntryInfo &&) noexcept = default;
ZipEntryInfo &ZipEntryInfo::operator=(const ZipEntryInfo &) = default;
ZipEntryInfo &ZipEntryInfo::operator=(ZipEntryInfo &&) noexcept = default;
ZipEntryInfo::~ZipEntryInfo() = default;

uint64_t ZipEntryInfo::bytesWrittenToFile() const
{
    return type != ZIP ? compressedBytesTotal : uncompressedBytesTotal;
}

ZipEntryWriteHandle::~ZipEntryWriteHandle() = default;

size_t ZipEntryWriteHandle::write(const uint8_t *data, size_t size)
{
    return creator_->writeToCurrentEntry(data, size);
}

struct ZipCreator::Private
{
    backend::Writer writer;
    ZipEntryInfo entryInfo;
    LZ4F_preferences_t lz4Prefs = lz4_preferences();
    LZ4F_cctx *lz4Context = nullptr;
    std::vector<uint8_t, UninitialisedAllocator<uint8_t>> lz4Output;
    std::string archiveName;
    // The file of the open archive when the creator made it anew (the path named no file before, or
    // the archive went beside the path), and where it is.
    std::optional<detail::CreatedFile> createdFile;
    // The file that the archive made beside it is to replace, held locked until it is replaced.
    std::optional<detail::ReplacedFile> replacedFile;
    detail::SteadyClock now = std::chrono::steady_clock::now;
    // When the entry's bytes last went to the kernel; the entry's first write counts as a flush.
    std::optional<std::chrono::steady_clock::time_point> lastFlush;

    ~Private() { LZ4F_freeCompressionContext(lz4Context); }

    void openEntry(const std::string &name, int method, int level)
    {
        // the stored name would end at the NUL and could repeat the name of another entry
        if (name.find('\0') != std::string::npos)
            throw std::runtime_error(
                fmt::format("ZipCreator: entry name {} holds a NUL character", detail::printable_entry_name(name)));
        backend::EntryHeader header;
        header.name = name;
        header.method = method;
        header.level = level;
        header.modified = std::time(nullptr);
        header.versionMadeBy = VersionMadeBy;
        header.externalAttributes = ExternalAttributes;
        // refused before the header is written: a length that overflows its field breaks the archive
        if (auto field = backend::oversized_field(header); !field.empty())
            throw std::runtime_error("ZipCreator: cannot write the entry: " + field);
        check("mz_zip_writer_entry_open", writer.openEntry(header));

        entryInfo = {};
        entryInfo.name = name;
        entryInfo.isOpen = true;
        lastFlush.reset();
    }

    // Throws "<step>: <code>"; a failure of the file goes on with " (<path>: <reason>)", the reason
    // being the system's for the first failure met on the file.
    void check(const char *step, int32_t code, const std::string &path) const
    {
        if (code == backend::Ok)
            return;
        if (!is_file_failure(code))
            backend::check(step, code);
        const int error = writer.fileError() != backend::Ok ? writer.systemError() : 0;
        fail_on_file(step, code, path, error != 0 ? system_reason(error) : backend::describe(code));
    }

    void check(const char *step, int32_t code) const { check(step, code, archiveName); }

    void writeEntry(const uint8_t *data, size_t size)
    {
        check("mz_zip_writer_entry_write", writer.writeEntry(data, size));
    }

    // The timed flush, after a write: when the entry last flushed a second or more ago, everything it
    // has received goes to the kernel, so that a killed process or a full disk loses about the last
    // second of it at most. The first write only starts the clock, so that an entry opened long
    // before its data (a readout's, at the factory) does not flush its first bytes on their own.
    void flushIfDue()
    {
        const auto t = now();
        if (lastFlush && t - *lastFlush < FlushInterval)
            return;
        if (lastFlush)
            flush();
        lastFlush = t;
    }

    // The LZ4 block being collected ends early, deflate makes a sync flush, and the file's buffer is
    // written out (no fsync): what is in the file then reads back.
    void flush()
    {
        if (entryInfo.type == ZipEntryInfo::LZ4)
            writeLZ4Output(backend::check_lz4(
                "LZ4F_flush", LZ4F_flush(lz4Context, lz4Output.data(), lz4Output.size(), nullptr)));
        check("mz_zip_writer_entry_write", writer.flush());
    }

    // Writes n bytes of the LZ4 output buffer into the entry and counts them as frame bytes.
    void writeLZ4Output(size_t n)
    {
        writeEntry(lz4Output.data(), n);
        entryInfo.compressedBytesTotal += n;
    }

    // The compression context and the output buffer serve one entry after the other (LZ4F_compressBegin
    // starts every frame afresh), sparing each entry the page faults of some 8 MiB of new memory.
    void startLZ4Frame(int compressLevel)
    {
        if (!lz4Context)
            backend::check_lz4("LZ4F_createCompressionContext",
                               LZ4F_createCompressionContext(&lz4Context, LZ4F_VERSION));
        lz4Prefs.compressionLevel = compressLevel;
        lz4Output.resize(LZ4F_compressBound(LZ4InputChunk, &lz4Prefs));
        auto n = backend::check_lz4("LZ4F_compressBegin",
                                    LZ4F_compressBegin(lz4Context, lz4Output.data(), lz4Output.size(), &lz4Prefs));
        writeLZ4Output(n);
        entryInfo.uncompressedBytesTotal += n;
    }

    void writeLZ4(const uint8_t *data, size_t size)
    {
        while (size > 0)
        {
            auto chunk = std::min(size, LZ4InputChunk);
            auto m = backend::check_lz4("LZ4F_compressUpdate",
                                        LZ4F_compressUpdate(lz4Context, lz4Output.data(), lz4Output.size(), data,
                                                            chunk, nullptr));
            writeLZ4Output(m);
            entryInfo.uncompressedBytesTotal += chunk;
            data += chunk;
            size -= chunk;
        }
    }

    void endLZ4Frame()
    {
        auto m = backend::check_lz4("LZ4F_compressEnd",
                                    LZ4F_compressEnd(lz4Context, lz4Output.data(), lz4Output.size(), nullptr));
        writeLZ4Output(m);
        entryInfo.uncompressedBytesTotal += m;
    }

    // Starts the archive on the writer's open file.
    void startArchive(const std::string &name)
    {
        check("mz_zip_writer_open", writer.openArchive(), name);
        archiveName = name;
    }

    void requireNoOpenEntry() const
    {
        if (entryInfo.isOpen)
            throw std::runtime_error("ZipCreator has open archive entry");
    }

    void requireOpenEntry() const
    {
        if (!entryInfo.isOpen)
            throw std::runtime_error("ZipCreator has no open archive entry");
    }
};

ZipCreator::ZipCreator()
    : d(std::make_unique<Private>())
{
}

ZipCreator::~ZipCreator()
{
    try
    {
        closeCurrentEntry();
    }
    catch (...)
    {
    }
    try
    {
        closeArchive();
    }
    catch (...)
    {
    }
}

void ZipCreator::createArchive(const std::string &zipFilename, const OverwriteMode &mode)
{
    if (isOpen())
        throw std::runtime_error("ZipCreator has an open archive");
    // Refusing to overwrite creates the file exclusively: of two creators on one path one gets it, and
    // the other truncates nothing.
    const bool exclusive = mode == OverwriteMode::DontOverwrite;
    const bool existed = !exclusive && util::file_exists(zipFilename);
    const auto rc = d->writer.openFile(zipFilename, exclusive);
    if (exclusive && rc == backend::OpenError && d->writer.systemError() == EEXIST)
        throw std::runtime_error(detail::exists_text(zipFilename));
    d->check("mz_stream_open", rc, zipFilename);
    d->startArchive(zipFilename);
    d->createdFile = existed ? std::nullopt : created_file(zipFilename);
}

bool ZipCreator::isOpen() const { return d->writer.isFileOpen(); }

void ZipCreator::closeArchive()
{
    d->replacedFile.reset();
    d->check("mz_zip_writer_close", d->writer.closeArchive());
    d->check("mz_stream_close", d->writer.closeFile());
    d->archiveName.clear();
    d->createdFile.reset();
}

std::unique_ptr<WriteHandle> ZipCreator::createZIPEntry(const std::string &entryName, int compressLevel)
{
    d->requireNoOpenEntry();
    d->openEntry(entryName, backend::MethodDeflate, compressLevel);
    d->entryInfo.type = ZipEntryInfo::ZIP;
    return std::unique_ptr<WriteHandle>(new ZipEntryWriteHandle(this));
}

std::unique_ptr<WriteHandle> ZipCreator::createZIPEntry(const std::string &entryName)
{
    return createZIPEntry(entryName, 1);
}

std::unique_ptr<WriteHandle> ZipCreator::createLZ4Entry(const std::string &entryName, int compressLevel)
{
    d->requireNoOpenEntry();
    d->openEntry(entryName + ".lz4", backend::MethodStored, 0);
    d->entryInfo.type = ZipEntryInfo::LZ4;
    d->startLZ4Frame(compressLevel);
    return std::unique_ptr<WriteHandle>(new ZipEntryWriteHandle(this));
}

std::unique_ptr<WriteHandle> ZipCreator::createLZ4Entry(const std::string &entryName)
{
    return createLZ4Entry(entryName, 0);
}

size_t ZipCreator::writeToCurrentEntry(const uint8_t *data, size_t size)
{
    d->requireOpenEntry();
    if (d->entryInfo.type == ZipEntryInfo::LZ4)
        d->writeLZ4(data, size);
    else
    {
        d->writeEntry(data, size);
        d->entryInfo.uncompressedBytesTotal += size;
    }
    if (size > 0)
        d->flushIfDue();
    return size;
}

bool ZipCreator::hasOpenEntry() const { return d->entryInfo.isOpen; }

const ZipEntryInfo &ZipCreator::entryInfo() const { return d->entryInfo; }

void ZipCreator::closeCurrentEntry()
{
    d->requireOpenEntry();
    if (d->entryInfo.type == ZipEntryInfo::LZ4)
        d->endLZ4Frame();
    d->check("mz_zip_writer_entry_close", d->writer.closeEntry());
    d->entryInfo.isOpen = false;
}

std::string ZipCreator::archiveName() const { return d->archiveName; }

void *ZipCreator::getRawWriterHandle() const { return d->writer.isArchiveOpen() ? &d->writer : nullptr; }

namespace detail
{

void ZipCreatorAccess::createArchive(ZipCreator &creator, std::FILE *stream, const std::string &name)
{
    if (creator.isOpen())
    {
        if (stream)
            std::fclose(stream);
        throw std::runtime_error("ZipCreator has an open archive");
    }
    creator.d->check("mz_stream_open", creator.d->writer.openStream(stream), name);
    creator.d->startArchive(name);
    creator.d->createdFile.reset();
}

void ZipCreatorAccess::createReadoutArchive(ZipCreator &creator, const std::string &zipFilename,
                                             OverwriteMode mode)
{
    if (creator.isOpen())
        throw std::runtime_error("ZipCreator has an open archive");
    auto file = open_archive_file(zipFilename, mode != OverwriteMode::DontOverwrite);
    try
    {
        createArchive(creator, file.stream, zipFilename);
    }
    catch (...)
    {
        if (file.created)
            remove_created_file(*file.created);
        throw;
    }
    creator.d->createdFile = std::move(file.created);
    creator.d->replacedFile = std::move(file.replaced);
}

void ZipCreatorAccess::putInPlace(ZipCreator &creator)
{
    auto &d = *creator.d;
    if (!d.replacedFile)
        return;
    put_in_place(d.archiveName, *d.createdFile, *d.replacedFile);
    d.replacedFile.reset();
}

void ZipCreatorAccess::setClock(ZipCreator &creator, SteadyClock clock) { creator.d->now = std::move(clock); }

void ZipCreatorAccess::removeArchive(ZipCreator &creator)
{
    const auto created = std::exchange(creator.d->createdFile, std::nullopt);
    creator.d->replacedFile.reset();
    try
    {
        if (creator.hasOpenEntry())
            creator.closeCurrentEntry();
    }
    catch (...)
    {
    }
    try
    {
        creator.closeArchive();
    }
    catch (...)
    {
    }
    // Never a file that was there before, nor one that took the archive's place since.
    if (created)
        remove_created_file(*created);
}

std::string printable_entry_name(const std::string &name)
{
    std::string shown;
    for (char c : name)
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return shown;
}

} // namespace detail

} // namespace tarvolk::vexl::listfile
