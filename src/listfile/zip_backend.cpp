// ZIP backend: the archive writer over classic minizip and the archive reader over libzip.
#include "listfile/zip_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <lz4frame.h>
#include <minizip/zip.h>
#include <zip.h>

namespace tarvolk::vexl::listfile::zip_backend
{

void check(const char *step, int32_t code)
{
    if (code != Ok)
        throw std::runtime_error(fmt::format("{}: {}", step, code));
}

size_t check_lz4(const char *step, size_t result)
{
    if (LZ4F_isError(result))
        throw std::runtime_error(fmt::format("{}: {}", step, static_cast<uint64_t>(result)));
    return result;
}

// Writer -----------------------------------------------------------------------------------------

namespace
{

// Largest piece handed to one classic minizip entry write: well below the 2 GiB that a signed 32-bit
// count can hold, so no length ever wraps.
constexpr size_t MaxEntryWritePiece = size_t(1) << 30;

} // namespace

Writer::~Writer()
{
    closeArchive();
    closeFile();
}

int32_t Writer::openFile(const std::string &path)
{
    if (file_.stream)
        return ParamError;
    file_ = {};
    file_.stream = std::fopen(path.c_str(), "wbe");
    return file_.stream ? Ok : OpenError;
}

int32_t Writer::openArchive()
{
    if (!file_.stream || zip_)
        return ParamError;

    // The file callbacks find the writer's file state through their opaque pointer. Closing is left to
    // closeFile, so that a failed final flush is reported as the file's own close failure.
    zlib_filefunc64_def funcs{};
    funcs.opaque = &file_;
    funcs.zopen64_file = [](voidpf opaque, const void *, int) -> voidpf {
        return static_cast<File *>(opaque)->stream;
    };
    funcs.zread_file = [](voidpf opaque, voidpf stream, void *buf, uLong size) -> uLong {
        auto n = std::fread(buf, 1, size, static_cast<std::FILE *>(stream));
        if (n != size)
            static_cast<File *>(opaque)->ioError = ReadError;
        return n;
    };
    funcs.zwrite_file = [](voidpf opaque, voidpf stream, const void *buf, uLong size) -> uLong {
        auto n = std::fwrite(buf, 1, size, static_cast<std::FILE *>(stream));
        if (n != size)
            static_cast<File *>(opaque)->ioError = WriteError;
        return n;
    };
    funcs.ztell64_file = [](voidpf opaque, voidpf stream) -> ZPOS64_T {
        auto pos = ftello(static_cast<std::FILE *>(stream));
        if (pos < 0)
            static_cast<File *>(opaque)->ioError = StreamError;
        return static_cast<ZPOS64_T>(pos);
    };
    funcs.zseek64_file = [](voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) -> long {
        int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
        auto *file = static_cast<std::FILE *>(stream);
        if (fseeko(file, static_cast<off_t>(offset), whence) == 0)
            return 0;
        // a seek writes out the buffered bytes first, so it fails when they cannot be written
        static_cast<File *>(opaque)->ioError = std::ferror(file) ? WriteError : StreamError;
        return -1;
    };
    funcs.zclose_file = [](voidpf, voidpf) -> int { return 0; };
    funcs.zerror_file = [](voidpf, voidpf stream) -> int { return std::ferror(static_cast<std::FILE *>(stream)); };

    file_.ioError = Ok;
    zip_ = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &funcs);
    if (zip_)
        return Ok;
    return file_.ioError != Ok ? file_.ioError : MemError;
}

int32_t Writer::openEntry(const EntryHeader &header)
{
    zip_fileinfo info{};
    std::tm local{};
    localtime_r(&header.modified, &local);
    info.tmz_date = {static_cast<uInt>(local.tm_sec), static_cast<uInt>(local.tm_min),
                     static_cast<uInt>(local.tm_hour), static_cast<uInt>(local.tm_mday),
                     static_cast<uInt>(local.tm_mon), static_cast<uInt>(local.tm_year + 1900)};
    info.external_fa = header.externalAttributes;

    return translate(zipOpenNewFileInZip4_64(
        zip_, header.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, header.method, header.level,
        0 /* raw */, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, header.versionMadeBy,
        0 /* flag base */, 1 /* zip64 */));
}

int32_t Writer::writeEntry(const void *data, size_t size)
{
    auto *bytes = static_cast<const uint8_t *>(data);
    do
    {
        auto piece = std::min(size, MaxEntryWritePiece);
        // classic minizip returns ZIP_OK, not a byte count, after writing all of the piece
        if (auto rc = translate(zipWriteInFileInZip(zip_, bytes, static_cast<unsigned>(piece))); rc != Ok)
            return rc;
        bytes += piece;
        size -= piece;
    }
    while (size > 0);
    return Ok;
}

int32_t Writer::closeEntry() { return translate(zipCloseFileInZip(zip_)); }

int32_t Writer::closeArchive()
{
    if (!zip_)
        return Ok;
    // zipClose frees the handle even when it fails: never call it twice
    auto rc = zipClose(std::exchange(zip_, nullptr), nullptr);
    return translate(rc);
}

int32_t Writer::closeFile()
{
    if (!file_.stream)
        return Ok;
    auto rc = std::fclose(std::exchange(file_.stream, nullptr));
    return rc == 0 ? Ok : CloseError;
}

int32_t Writer::translate(int classicCode) const
{
    switch (classicCode)
    {
    case ZIP_OK:
        return Ok;
    case ZIP_ERRNO:
        return file_.ioError != Ok ? file_.ioError : StreamError;
    case ZIP_INTERNALERROR:
        return StreamError;
    default:
        return classicCode;
    }
}

// Reader -----------------------------------------------------------------------------------------

namespace
{

int32_t from_libzip(int zipError)
{
    switch (zipError)
    {
    case ZIP_ER_OK:
        return Ok;
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
        return FormatError;
    case ZIP_ER_OPEN:
        return OpenError;
    case ZIP_ER_READ:
    case ZIP_ER_EOF:
        return ReadError;
    case ZIP_ER_MEMORY:
        return MemError;
    case ZIP_ER_CRC:
        return CrcError;
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
        return DataError;
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_OPNOTSUPP:
        return SupportError;
    case ZIP_ER_NOENT:
    case ZIP_ER_DELETED:
        return EndOfList;
    case ZIP_ER_INVAL:
        return ParamError;
    case ZIP_ER_CLOSE:
        return CloseError;
    default:   // seek, tell, internal and the rest: a failing stream
        return StreamError;
    }
}

} // namespace

Reader::~Reader()
{
    closeArchive();
    closeFile();
}

int32_t Reader::openFile(const std::string &path)
{
    if (fd_ >= 0 || archive_)
        return ParamError;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0 ? Ok : OpenError;
}

int32_t Reader::openArchive()
{
    if (fd_ < 0 || archive_)
        return ParamError;

    // libzip takes an empty file for an empty archive; it holds no end record, so it is none
    struct stat st{};
    int error = ZIP_ER_OK;
    if (fstat(fd_, &st) != 0)
        error = ZIP_ER_READ;
    else if (st.st_size == 0)
        error = ZIP_ER_NOZIP;
    else if ((archive_ = zip_fdopen(fd_, ZIP_RDONLY, &error)))
        fd_ = -1;   // libzip owns the descriptor now

    if (archive_)
        return Ok;
    closeFile();
    return from_libzip(error);
}

uint64_t Reader::entryCount() const
{
    return archive_ ? static_cast<uint64_t>(zip_get_num_entries(archive_, 0)) : 0;
}

int32_t Reader::entryInfo(uint64_t index, EntryStat &stat) const
{
    if (!archive_)
        return ParamError;
    zip_stat_t st;
    zip_stat_init(&st);
    const char *name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
    if (!name || zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0)
        return from_libzip(zip_error_code_zip(zip_get_error(archive_)));
    stat.name = name;
    stat.compressedSize = st.comp_size;
    stat.uncompressedSize = st.size;
    return Ok;
}

int32_t Reader::locateEntry(const std::string &name, uint64_t &index) const
{
    if (!archive_)
        return ParamError;
    auto found = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW);
    if (found < 0)
        return EndOfList;
    index = static_cast<uint64_t>(found);
    return Ok;
}

int32_t Reader::openEntry(uint64_t index)
{
    if (!archive_)
        return ParamError;
    closeEntry();
    entry_ = zip_fopen_index(archive_, index, 0);
    return entry_ ? Ok : from_libzip(zip_error_code_zip(zip_get_error(archive_)));
}

int64_t Reader::readEntry(void *dest, size_t size)
{
    if (!entry_)
        return ParamError;
    auto n = zip_fread(entry_, dest, size);
    return n >= 0 ? n : from_libzip(zip_error_code_zip(zip_file_get_error(entry_)));
}

int32_t Reader::closeEntry()
{
    if (!entry_)
        return Ok;
    return from_libzip(zip_fclose(std::exchange(entry_, nullptr)));
}

int32_t Reader::closeArchive()
{
    closeEntry();
    if (archive_)
        zip_discard(std::exchange(archive_, nullptr));   // read-only: nothing to write back
    return Ok;
}

int32_t Reader::closeFile()
{
    if (fd_ < 0)
        return Ok;
    return ::close(std::exchange(fd_, -1)) == 0 ? Ok : CloseError;
}

} // namespace tarvolk::vexl::listfile::zip_backend
