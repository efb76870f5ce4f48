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

constexpr int MethodStored = 0;
constexpr int MethodDeflate = 8;
constexpr int FlagUtf8Name = 0x0800;
constexpr uint16_t ExtraZip64 = 0x0001;

uint16_t load_u16(const std::string &bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

// The extra fields without the ZIP64 one. A malformed tail (a field running past the end) is kept as
// it is, since nothing here interprets it.
std::string without_zip64_extra(const std::string &extra)
{
    std::string out;
    size_t at = 0;
    while (at + 4 <= extra.size())
    {
        const size_t size = 4 + size_t(load_u16(extra, at + 2));
        if (at + size > extra.size())
            break;
        if (load_u16(extra, at) != ExtraZip64)
            out.append(extra, at, size);
        at += size;
    }
    out.append(extra, at, std::string::npos);
    return out;
}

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
    return openStream(std::fopen(path.c_str(), "wbe"));
}

int32_t Writer::openStream(std::FILE *stream)
{
    if (file_.stream)
    {
        if (stream)
            std::fclose(stream);
        return ParamError;
    }
    file_ = {};
    file_.stream = stream;
    return stream ? Ok : OpenError;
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
            static_cast<File *>(opaque)->fail(ReadError);
        return n;
    };
    funcs.zwrite_file = [](voidpf opaque, voidpf stream, const void *buf, uLong size) -> uLong {
        // a buffer that could not be written out may still count as written: the error flag tells
        auto *file = static_cast<std::FILE *>(stream);
        auto n = std::fwrite(buf, 1, size, file);
        if (n != size || std::ferror(file))
            static_cast<File *>(opaque)->fail(WriteError);
        return n;
    };
    funcs.ztell64_file = [](voidpf opaque, voidpf stream) -> ZPOS64_T {
        auto pos = ftello(static_cast<std::FILE *>(stream));
        if (pos < 0)
            static_cast<File *>(opaque)->fail(StreamError);
        return static_cast<ZPOS64_T>(pos);
    };
    funcs.zseek64_file = [](voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) -> long {
        int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
        auto *file = static_cast<std::FILE *>(stream);
        if (fseeko(file, static_cast<off_t>(offset), whence) == 0)
            return 0;
        // a seek writes out the buffered bytes first, so it fails when they cannot be written
        static_cast<File *>(opaque)->fail(std::ferror(file) ? WriteError : StreamError);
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

int32_t Writer::openEntry(const EntryHeader &header) { return open(header, false); }

int32_t Writer::openRawEntry(const EntryHeader &header)
{
    // classic minizip knows no other method, not even for stored bytes
    if (header.method != MethodStored && header.method != MethodDeflate)
        return SupportError;
    return open(header, true);
}

int32_t Writer::open(const EntryHeader &header, bool raw)
{
    zip_fileinfo info{};
    std::tm local{};
    localtime_r(&header.modified, &local);
    info.tmz_date = {static_cast<uInt>(local.tm_sec), static_cast<uInt>(local.tm_min),
                     static_cast<uInt>(local.tm_hour), static_cast<uInt>(local.tm_mday),
                     static_cast<uInt>(local.tm_mon), static_cast<uInt>(local.tm_year + 1900)};
    info.external_fa = header.externalAttributes;

    const auto localExtra = without_zip64_extra(header.localExtra);
    const auto centralExtra = without_zip64_extra(header.centralExtra);
    return translate(zipOpenNewFileInZip4_64(
        zip_, header.name.c_str(), &info, localExtra.data(), static_cast<uInt>(localExtra.size()),
        centralExtra.data(), static_cast<uInt>(centralExtra.size()),
        header.comment.empty() ? nullptr : header.comment.c_str(), header.method, raw ? 0 : header.level,
        raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, header.versionMadeBy,
        header.utf8Name ? FlagUtf8Name : 0, 1 /* zip64 */));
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

int32_t Writer::closeRawEntry(uint64_t uncompressedSize, uint32_t crc)
{
    return translate(zipCloseFileInZipRaw64(zip_, uncompressedSize, crc));
}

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
    auto *stream = std::exchange(file_.stream, nullptr);
    const bool failedBefore = std::ferror(stream) != 0;
    const bool closed = std::fclose(stream) == 0;
    return closed && !failedBefore ? Ok : CloseError;
}

int32_t Writer::translate(int classicCode) const
{
    switch (classicCode)
    {
    case ZIP_OK:
        // classic minizip checks neither every write nor any tell: a failure it missed fails the
        // step all the same, and every later one, as the archive is damaged from there on
        return file_.ioError;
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

constexpr uint8_t CopyZipVersion = 45;   // ZIP64 extra fields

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

int32_t archive_error(::zip *archive) { return from_libzip(zip_error_code_zip(zip_get_error(archive))); }

// The raw name and the directory record of an entry.
int32_t stat_entry(::zip *archive, uint64_t index, std::string &name, zip_stat_t &st)
{
    if (!archive)
        return ParamError;
    zip_stat_init(&st);
    const char *raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!raw || zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0)
        return archive_error(archive);
    name = raw;
    return Ok;
}

// Whether a non-ASCII name is marked as UTF-8. libzip tells it only through its strict decoding,
// which takes an unmarked name for CP437 and so re-codes every byte above 0x7F.
bool marked_utf8(::zip *archive, uint64_t index, const std::string &rawName)
{
    if (std::all_of(rawName.begin(), rawName.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; }))
        return false;
    const char *strict = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
    return strict && rawName == strict;
}

// The extra fields of one header (ZIP_FL_LOCAL or ZIP_FL_CENTRAL) in their stored form. libzip keeps
// the fields it interprets itself (ZIP64, UTF-8 name and comment) to itself.
int32_t extra_fields(::zip *archive, uint64_t index, zip_flags_t where, std::string &out)
{
    out.clear();
    const auto count = zip_file_extra_fields_count(archive, index, where);
    if (count < 0)
        return archive_error(archive);
    for (zip_uint16_t i = 0; i < static_cast<zip_uint16_t>(count); ++i)
    {
        zip_uint16_t id = 0, size = 0;
        const zip_uint8_t *data = zip_file_extra_field_get(archive, index, i, &id, &size, where);
        if (!data)
            return archive_error(archive);
        for (uint16_t word : {id, size})
        {
            out.push_back(static_cast<char>(word & 0xFF));
            out.push_back(static_cast<char>(word >> 8));
        }
        out.append(reinterpret_cast<const char *>(data), size);
    }
    return Ok;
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
    zip_stat_t st;
    if (auto rc = stat_entry(archive_, index, stat.name, st); rc != Ok)
        return rc;
    stat.compressedSize = st.comp_size;
    stat.uncompressedSize = st.size;
    return Ok;
}

int32_t Reader::rawEntryInfo(uint64_t index, RawEntry &entry) const
{
    zip_stat_t st;
    auto &header = entry.header;
    if (auto rc = stat_entry(archive_, index, header.name, st); rc != Ok)
        return rc;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0)
        return archive_error(archive_);
    if (auto rc = extra_fields(archive_, index, ZIP_FL_LOCAL, header.localExtra); rc != Ok)
        return rc;
    if (auto rc = extra_fields(archive_, index, ZIP_FL_CENTRAL, header.centralExtra); rc != Ok)
        return rc;
    zip_uint32_t commentSize = 0;
    const char *comment = zip_file_get_comment(archive_, index, &commentSize, ZIP_FL_ENC_RAW);
    header.comment.assign(comment ? comment : "", comment ? commentSize : 0);

    header.method = st.comp_method;
    header.level = 0;
    header.modified = st.mtime;
    // the ZIP version of the copy is the one its writer speaks; only the host is kept
    header.versionMadeBy = static_cast<uint16_t>(system << 8 | CopyZipVersion);
    header.externalAttributes = attributes;
    header.utf8Name = marked_utf8(archive_, index, header.name);
    entry.crc = st.crc;
    entry.compressedSize = st.comp_size;
    entry.uncompressedSize = st.size;
    entry.encrypted = st.encryption_method != ZIP_EM_NONE;
    return Ok;
}

int32_t Reader::locateEntry(const std::string &name, uint64_t &index) const
{
    if (!archive_)
        return ParamError;
    // no stored name holds a NUL; cut there, the name would find another entry
    auto found = name.find('\0') == std::string::npos ? zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW) : -1;
    if (found < 0)
        return EndOfList;
    index = static_cast<uint64_t>(found);
    return Ok;
}

int32_t Reader::openEntry(uint64_t index) { return open(index, 0); }

int32_t Reader::openRawEntry(uint64_t index) { return open(index, ZIP_FL_COMPRESSED); }

int32_t Reader::open(uint64_t index, unsigned flags)
{
    if (!archive_)
        return ParamError;
    closeEntry();
    entry_ = zip_fopen_index(archive_, index, flags);
    return entry_ ? Ok : archive_error(archive_);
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
