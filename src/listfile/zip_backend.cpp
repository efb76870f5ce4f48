// ZIP backend: the archive writer over classic minizip and the archive reader over libzip.
#include "listfile/zip_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zip.h>

namespace tarvolk::vexl::listfile::zip_backend
{

void check(const char *step, int32_t code)
{
    if (code != Ok)
        throw std::runtime_error(fmt::format("{}: {}", step, code));
}

std::string describe(int32_t code)
{
    switch (code)
    {
    case Ok: return "no error";
    case StreamError: return "the file cannot be read or positioned";
    case DataError: return "the compressed data is damaged";
    case MemError: return "out of memory";
    case EndOfList: return "no such entry";
    case ParamError: return "not possible in this state";
    case FormatError: return "not a ZIP archive";
    case CrcError: return "the data does not match its CRC: it is damaged";
    case SupportError: return "not supported: the entry is encrypted or compressed by an unknown method";
    case OpenError: return "the file cannot be opened";
    case CloseError: return "closing the file failed";
    case ReadError: return "reading the file failed";
    case WriteError: return "writing the file failed";
    }
    return "unknown error";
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

// Largest piece handed to one deflate call: the count must fit zlib's 32-bit length, and the pieces
// are the ones the archives were always compressed in (deflate's stored blocks follow them).
constexpr size_t MaxDeflatePiece = size_t(1) << 30;
constexpr size_t DeflateBufferSize = 64 * 1024;

constexpr int MethodStored = 0;
constexpr int MethodDeflate = 8;
constexpr int FlagUtf8Name = 0x0800;
constexpr uint16_t ExtraZip64 = 0x0001;
constexpr uint32_t Saturated32 = 0xFFFFFFFF;
constexpr uint16_t VersionNeeded = 20;
constexpr uint16_t VersionZip64 = 45;
constexpr size_t CentralHeaderSize = 46;
constexpr size_t LocalHeaderSize = 30;
constexpr size_t LocalZip64FieldSize = 20;

uint16_t load_u16(const std::string &bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

// Appends value as a little-endian number of the given byte count.
void put(std::string &out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i, value >>= 8)
        out.push_back(static_cast<char>(value & 0xFF));
}

void put_at(std::string &out, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i, value >>= 8)
        out[at + i] = static_cast<char>(value & 0xFF);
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

// The DOS date (high half) and time of t in local time. DOS dates begin with 1980: an earlier time is
// stored as the first moment they hold, 1980-01-01 00:00.
uint32_t dos_date_time(std::time_t t)
{
    constexpr uint32_t FirstDosDay = (1 << 5 | 1) << 16;   // day 1 of month 1 of year 0 (1980), at 00:00
    std::tm local{};
    localtime_r(&t, &local);
    if (local.tm_year < 80)
        return FirstDosDay;
    const uint32_t year = static_cast<uint32_t>(local.tm_year - 80);
    const uint32_t date = static_cast<uint32_t>(local.tm_mday) + 32 * static_cast<uint32_t>(local.tm_mon + 1) + 512 * year;
    const uint32_t time = static_cast<uint32_t>(local.tm_sec / 2) + 32 * static_cast<uint32_t>(local.tm_min) +
                          2048 * static_cast<uint32_t>(local.tm_hour);
    return date << 16 | time;
}

// The general-purpose bits that tell the deflate level.
uint16_t level_flags(int level)
{
    switch (level)
    {
    case 8:
    case 9:
        return 2;
    case 2:
        return 4;
    case 1:
        return 6;
    default:
        return 0;
    }
}

} // namespace

std::string oversized_field(const EntryHeader &header)
{
    const std::pair<const char *, std::pair<size_t, size_t>> fields[] = {
        {"entry name", {header.name.size(), MaxNameSize}},
        {"local extra field", {without_zip64_extra(header.localExtra).size(), MaxLocalExtraSize}},
        {"central extra field", {without_zip64_extra(header.centralExtra).size(), MaxCentralExtraSize}},
        {"comment", {header.comment.size(), MaxCommentSize}},
    };
    for (const auto &[field, sizes] : fields)
    {
        if (sizes.first > sizes.second)
            return fmt::format("{} of {} bytes, more than the {} that fit", field, sizes.first, sizes.second);
    }
    return {};
}

struct Writer::Deflater
{
    z_stream stream{};
    std::vector<uint8_t> out = std::vector<uint8_t>(DeflateBufferSize);

    ~Deflater() { deflateEnd(&stream); }
    size_t pending() const { return out.size() - stream.avail_out; }
    void restart()
    {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
    }
};

Writer::Writer() = default;

Writer::~Writer()
{
    closeArchive();
    closeFile();
}

int32_t Writer::openFile(const std::string &path, bool exclusive)
{
    if (file_.stream)
        return ParamError;
    auto *stream = std::fopen(path.c_str(), exclusive ? "wbxe" : "wbe");
    const int error = errno;
    const auto rc = openStream(stream);
    if (rc != Ok)
        file_.fail(rc, error);
    return rc;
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
    if (!file_.stream || archiveOpen_)
        return ParamError;
    file_.ioError = Ok;
    archiveOpen_ = true;
    centralDirectory_.clear();
    entryCount_ = 0;
    return Ok;
}

int32_t Writer::openEntry(const EntryHeader &header) { return open(header, false); }

int32_t Writer::openRawEntry(const EntryHeader &header)
{
    // the two methods whose entries this writer lays out
    if (header.method != MethodStored && header.method != MethodDeflate)
        return SupportError;
    return open(header, true);
}

void Writer::writeFile(const void *data, size_t size)
{
    // a buffer that could not be written out may still count as written: the error flag tells; a
    // write that failed without saying why leaves errno 0
    errno = 0;
    if (size > 0 && (std::fwrite(data, 1, size, file_.stream) != size || std::ferror(file_.stream)))
        file_.fail(WriteError, errno);
}

uint64_t Writer::tell()
{
    errno = 0;
    auto pos = ftello(file_.stream);
    if (pos >= 0)
        return static_cast<uint64_t>(pos);
    file_.fail(StreamError, errno);
    return 0;
}

void Writer::seek(uint64_t offset)
{
    // a seek writes out the buffered bytes first, so it fails when they cannot be written
    errno = 0;
    if (fseeko(file_.stream, static_cast<off_t>(offset), SEEK_SET) != 0)
        file_.fail(std::ferror(file_.stream) ? WriteError : StreamError, errno);
}

int32_t Writer::open(const EntryHeader &header, bool raw)
{
    if (!archiveOpen_ || !oversized_field(header).empty())
        return ParamError;
    if (entryOpen_)
        closeEntry();
    const int level = raw ? 0 : header.level;
    const uint16_t flags = (header.utf8Name ? FlagUtf8Name : 0) | level_flags(level);
    const uint32_t modified = header.dosTime ? *header.dosTime : dos_date_time(header.modified);
    const auto localExtra = without_zip64_extra(header.localExtra);
    const auto centralExtra = without_zip64_extra(header.centralExtra);

    entry_ = {};
    entry_.raw = raw;
    entry_.localHeader = tell();
    auto &c = entry_.central;
    put(c, 0x02014b50, 4);
    put(c, header.versionMadeBy, 2);
    put(c, VersionNeeded, 2);
    put(c, flags, 2);
    put(c, static_cast<uint16_t>(header.method), 2);
    put(c, modified, 4);
    put(c, 0, 12);   // CRC and sizes, filled in on close
    put(c, header.name.size(), 2);
    put(c, centralExtra.size(), 2);
    put(c, header.comment.size(), 2);
    put(c, 0, 4);    // disk number, internal attributes
    put(c, header.externalAttributes, 4);
    put(c, std::min<uint64_t>(entry_.localHeader, Saturated32), 4);
    c += header.name;
    c += centralExtra;
    c += header.comment;

    std::string local;
    put(local, 0x04034b50, 4);
    put(local, VersionZip64, 2);
    put(local, flags, 2);
    put(local, static_cast<uint16_t>(header.method), 2);
    put(local, modified, 4);
    put(local, 0, 4);
    put(local, Saturated32, 4);
    put(local, Saturated32, 4);
    put(local, header.name.size(), 2);
    put(local, localExtra.size() + LocalZip64FieldSize, 2);
    local += header.name;
    local += localExtra;
    entry_.zip64Field = entry_.localHeader + local.size();
    put(local, ExtraZip64, 2);
    put(local, 16, 2);
    put(local, 0, 16);   // sizes, filled in on close
    writeFile(local.data(), local.size());

    if (header.method == MethodDeflate && !raw)
    {
        deflater_ = std::make_unique<Deflater>();
        if (auto rc = deflateInit2(&deflater_->stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
        {
            deflater_.reset();
            return rc;
        }
        deflater_->restart();
    }
    entryOpen_ = true;
    return file_.ioError;
}

int32_t Writer::deflate(int flush)
{
    auto &zs = deflater_->stream;
    // a sync flush is complete once deflate leaves room in its output
    for (bool synced = false;;)
    {
        if (zs.avail_out == 0)
        {
            writeFile(deflater_->out.data(), deflater_->out.size());
            entry_.compressed += deflater_->out.size();
            deflater_->restart();
        }
        if (zs.avail_in == 0 && (flush == Z_NO_FLUSH || synced))
            return Ok;
        auto rc = ::deflate(&zs, flush);
        if (rc == Z_STREAM_END)
            return Ok;
        // a second sync flush without new input has nothing to do, which zlib reports as Z_BUF_ERROR
        if (flush == Z_SYNC_FLUSH && (rc == Z_OK || rc == Z_BUF_ERROR))
            synced = zs.avail_out != 0;
        else if (rc != Z_OK)
            return rc;
    }
}

int32_t Writer::writeEntry(const void *data, size_t size)
{
    if (!entryOpen_)
        return ParamError;
    if (size == 0)
        return file_.ioError;
    if (!entry_.raw)
    {
        entry_.crc = libdeflate_crc32(entry_.crc, data, size);
        entry_.uncompressed += size;
    }
    if (!deflater_)
    {
        writeFile(data, size);
        entry_.compressed += size;
        return file_.ioError;
    }
    auto *bytes = static_cast<const uint8_t *>(data);
    do
    {
        auto piece = std::min(size, MaxDeflatePiece);
        deflater_->stream.next_in = const_cast<Bytef *>(bytes);
        deflater_->stream.avail_in = static_cast<uInt>(piece);
        if (auto rc = deflate(Z_NO_FLUSH); rc != Ok)
            return rc;
        bytes += piece;
        size -= piece;
    }
    while (size > 0 && file_.ioError == Ok);
    return file_.ioError;
}

int32_t Writer::closeEntry()
{
    if (!entryOpen_)
        return ParamError;
    if (deflater_)
    {
        auto rc = deflate(Z_FINISH);
        const auto pending = deflater_->pending();
        writeFile(deflater_->out.data(), pending);
        entry_.compressed += pending;
        // deflate tells text from binary data, and the directory records what it found
        if (deflater_->stream.data_type == Z_TEXT)
            put_at(entry_.central, 36, 1, 2);
        deflater_.reset();
        if (rc != Ok)
        {
            entryOpen_ = false;
            return rc;
        }
    }
    return close(entry_.uncompressed, entry_.crc);
}

int32_t Writer::closeRawEntry(uint64_t uncompressedSize, uint32_t crc)
{
    if (!entryOpen_)
        return ParamError;
    return close(uncompressedSize, crc);
}

int32_t Writer::close(uint64_t uncompressedSize, uint32_t crc)
{
    entryOpen_ = false;
    const uint64_t compressedSize = entry_.compressed;
    const bool bigSizes = compressedSize >= Saturated32 || uncompressedSize >= Saturated32;
    auto &c = entry_.central;
    if (bigSizes || entry_.localHeader >= Saturated32)
    {
        put_at(c, 4, VersionZip64, 2);   // the version made by loses its host
        put_at(c, 6, VersionZip64, 2);
    }
    put_at(c, 16, crc, 4);
    put_at(c, 20, std::min<uint64_t>(compressedSize, Saturated32), 4);
    put_at(c, 24, std::min<uint64_t>(uncompressedSize, Saturated32), 4);

    // the ZIP64 field of the directory holds the values that do not fit their 32-bit fields
    std::string zip64;
    for (uint64_t value : {uncompressedSize, compressedSize, entry_.localHeader})
        if (value >= Saturated32)
            put(zip64, value, 8);
    if (!zip64.empty())
    {
        const size_t nameSize = load_u16(c, 28), extraSize = load_u16(c, 30);
        std::string field;
        put(field, ExtraZip64, 2);
        put(field, zip64.size(), 2);
        c.insert(CentralHeaderSize + nameSize + extraSize, field + zip64);
        put_at(c, 30, extraSize + field.size() + zip64.size(), 2);
    }
    centralDirectory_ += c;
    ++entryCount_;

    const uint64_t end = tell();
    seek(entry_.localHeader + 14);
    std::string sizes;
    put(sizes, crc, 4);
    if (!bigSizes)
    {
        put(sizes, compressedSize, 4);
        put(sizes, uncompressedSize, 4);
    }
    writeFile(sizes.data(), sizes.size());
    // the local ZIP64 field holds the sizes whether or not the 32-bit fields do: readers check the two
    // against each other
    sizes.clear();
    put(sizes, uncompressedSize, 8);
    put(sizes, compressedSize, 8);
    seek(entry_.zip64Field + 4);
    writeFile(sizes.data(), sizes.size());
    seek(end);
    return file_.ioError;
}

int32_t Writer::closeArchive()
{
    if (!archiveOpen_)
        return Ok;
    int32_t rc = entryOpen_ ? closeEntry() : Ok;
    archiveOpen_ = false;
    const uint64_t directory = tell();
    writeFile(centralDirectory_.data(), centralDirectory_.size());
    std::string end;
    if (directory >= Saturated32 || entryCount_ > 0xFFFF)
    {
        const uint64_t record = tell();
        put(end, 0x06064b50, 4);
        put(end, 44, 8);
        put(end, VersionZip64, 2);
        put(end, VersionZip64, 2);
        put(end, 0, 8);   // disk numbers
        put(end, entryCount_, 8);
        put(end, entryCount_, 8);
        put(end, centralDirectory_.size(), 8);
        put(end, directory, 8);
        put(end, 0x07064b50, 4);
        put(end, 0, 4);
        put(end, record, 8);
        put(end, 1, 4);
    }
    put(end, 0x06054b50, 4);
    put(end, 0, 4);   // disk numbers
    put(end, std::min<uint64_t>(entryCount_, 0xFFFF), 2);
    put(end, std::min<uint64_t>(entryCount_, 0xFFFF), 2);
    put(end, centralDirectory_.size() & Saturated32, 4);
    put(end, std::min<uint64_t>(directory, Saturated32), 4);
    put(end, 0, 2);   // no comment
    writeFile(end.data(), end.size());
    centralDirectory_.clear();
    return rc != Ok ? rc : file_.ioError;
}

int32_t Writer::closeFile()
{
    if (!file_.stream)
        return Ok;
    auto *stream = std::exchange(file_.stream, nullptr);
    const bool failedBefore = std::ferror(stream) != 0;
    errno = 0;
    const bool closed = std::fclose(stream) == 0;
    if (!closed)
        file_.fail(CloseError, errno);
    return closed && !failedBefore ? Ok : CloseError;
}

int32_t Writer::flush()
{
    if (!entryOpen_)
        return ParamError;
    if (deflater_)
    {
        if (auto rc = deflate(Z_SYNC_FLUSH); rc != Ok)
            return rc;
        const auto pending = deflater_->pending();
        writeFile(deflater_->out.data(), pending);
        entry_.compressed += pending;
        deflater_->restart();
    }
    errno = 0;
    if (std::fflush(file_.stream) != 0)
        file_.fail(WriteError, errno);
    return file_.ioError;
}

// Reader -----------------------------------------------------------------------------------------

namespace
{

constexpr uint8_t CopyZipVersion = 45;   // ZIP64 extra fields
constexpr uint32_t ExtraZip64Id = 0x0001;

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

uint32_t load_le(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return static_cast<uint32_t>(v);
}

uint64_t load_u64(const uint8_t *p) { return uint64_t(load_le(p + 4, 4)) << 32 | load_le(p, 4); }

bool read_at(int fd, uint64_t offset, void *dest, size_t size)
{
    return pread(fd, dest, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The offset and size of the central directory, from the end records; false when they cannot be found.
bool central_directory(int fd, uint64_t &offset, uint64_t &size)
{
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size < 22)
        return false;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    std::vector<uint8_t> tail(std::min<uint64_t>(fileSize, 22 + 0xFFFF));
    const uint64_t tailStart = fileSize - tail.size();
    if (!read_at(fd, tailStart, tail.data(), tail.size()))
        return false;
    size_t at = tail.size() - 22;
    while (load_le(&tail[at], 4) != 0x06054b50)
    {
        if (at == 0)
            return false;
        --at;
    }
    offset = load_le(&tail[at + 16], 4);
    size = load_le(&tail[at + 12], 4);
    if (offset == 0xFFFFFFFF || size == 0xFFFFFFFF)
    {
        uint8_t locator[20], end64[56];
        if (tailStart + at < 20 || !read_at(fd, tailStart + at - 20, locator, sizeof(locator)) ||
            load_le(locator, 4) != 0x07064b50 || !read_at(fd, load_u64(locator + 8), end64, sizeof(end64)) ||
            load_le(end64, 4) != 0x06064b50)
            return false;
        size = load_u64(end64 + 40);
        offset = load_u64(end64 + 48);
    }
    // A directory said to reach past the end of the file belongs to bytes that only look like an end
    // record (libzip reads the archive through another one); its size is not to be trusted.
    return offset <= fileSize && size <= fileSize - offset;
}

// The central directory of the archive in fd; false when it cannot be found or read.
bool read_central_directory(int fd, std::vector<uint8_t> &cd)
{
    uint64_t cdOffset = 0, cdSize = 0;
    if (!central_directory(fd, cdOffset, cdSize) || cdSize > (uint64_t(1) << 31))
        return false;
    cd.resize(cdSize);
    return read_at(fd, cdOffset, cd.data(), cd.size());
}

// Where the directory record at `at` ends; 0 when no whole record is there.
size_t record_end(const std::vector<uint8_t> &cd, size_t at)
{
    if (at + 46 > cd.size() || load_le(&cd[at], 4) != 0x02014b50)
        return 0;
    const size_t next = at + 46 + load_le(&cd[at + 28], 2) + load_le(&cd[at + 30], 2) + load_le(&cd[at + 32], 2);
    return next <= cd.size() ? next : 0;
}

// The central directory record of entry index: its position in cd, or false.
bool find_record(const std::vector<uint8_t> &cd, uint64_t index, size_t &at)
{
    at = 0;
    for (uint64_t i = 0;; ++i)
    {
        const size_t next = record_end(cd, at);
        if (next == 0)
            return false;
        if (i == index)
            return true;
        at = next;
    }
}

// The DOS date (high half) and time fields of the directory records, in directory order; false when
// the directory cannot be read.
bool directory_dos_times(int fd, std::vector<uint32_t> &times)
{
    std::vector<uint8_t> cd;
    if (!read_central_directory(fd, cd))
        return false;
    times.clear();
    for (size_t at = 0, next; (next = record_end(cd, at)) != 0; at = next)
        times.push_back(load_le(&cd[at + 12], 4));
    return true;
}

// The local header offset of a central directory record that find_record checked, or false.
bool local_header_offset(const uint8_t *record, uint64_t &offset)
{
    offset = load_le(record + 42, 4);
    if (offset != 0xFFFFFFFF)
        return true;
    // the ZIP64 field holds the sizes first, each only where its 32-bit field is saturated
    const uint8_t *extra = record + 46 + load_le(record + 28, 2);
    const uint8_t *end = extra + load_le(record + 30, 2);
    while (extra + 4 <= end && load_le(extra, 2) != ExtraZip64Id)
        extra += 4 + load_le(extra + 2, 2);
    const size_t skip = 8 * ((load_le(record + 24, 4) == 0xFFFFFFFF) + (load_le(record + 20, 4) == 0xFFFFFFFF));
    if (extra + 4 > end || skip + 8 > load_le(extra + 2, 2) || extra + 4 + skip + 8 > end)
        return false;
    offset = load_u64(extra + 4 + skip);
    return true;
}

// Where the data of entry index begins, found through its central directory record (which must carry
// name) and its local header; false when the records cannot be read as expected.
bool data_offset(int fd, uint64_t index, const std::string &name, uint64_t &dataOffset)
{
    std::vector<uint8_t> cd;
    size_t at = 0;
    uint64_t local = 0;
    if (!read_central_directory(fd, cd) || !find_record(cd, index, at) ||
        name != std::string(reinterpret_cast<const char *>(&cd[at + 46]), load_le(&cd[at + 28], 2)) ||
        !local_header_offset(&cd[at], local))
        return false;
    uint8_t header[30];
    if (!read_at(fd, local, header, sizeof(header)) || load_le(header, 4) != 0x04034b50)
        return false;
    dataOffset = local + 30 + load_le(header + 26, 2) + load_le(header + 28, 2);
    return true;
}

std::string open_failure(const std::string &path, int error)
{
    if (error != ENOENT)
        return std::error_code(error, std::generic_category()).message();
    const auto folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    return !folder.empty() && !std::filesystem::is_directory(folder, ec) ? "no such folder" : "no such file";
}

constexpr uint32_t LocalHeaderSignature = 0x04034b50;
constexpr size_t InflateInputSize = 256 * 1024;
constexpr size_t MaxInflatePiece = size_t(1) << 30;   // what one inflate call's 32-bit count takes

// The sizes of a local header whose 32-bit fields are saturated, from its ZIP64 field (which holds the
// saturated ones only, uncompressed first); false when there is none.
bool local_zip64_sizes(const std::vector<uint8_t> &extra, uint64_t &compressed, uint64_t &uncompressed)
{
    for (size_t at = 0; at + 4 <= extra.size(); at += 4 + load_le(&extra[at + 2], 2))
    {
        const size_t size = load_le(&extra[at + 2], 2);
        if (load_le(&extra[at], 2) != ExtraZip64Id || at + 4 + size > extra.size())
            continue;
        const size_t needed = 8 * ((uncompressed == Saturated32) + (compressed == Saturated32));
        if (size < needed)
            return false;
        const uint8_t *field = &extra[at + 4];
        if (uncompressed == Saturated32)
            uncompressed = load_u64(field), field += 8;
        if (compressed == Saturated32)
            compressed = load_u64(field);
        return true;
    }
    return false;
}

} // namespace

struct Reader::Inflater
{
    z_stream stream{};
    std::vector<uint8_t> input = std::vector<uint8_t>(InflateInputSize);
    bool ended = false;
    int32_t failure = Ok;   // reported by every read once the bytes inflated before it are out

    ~Inflater() { inflateEnd(&stream); }
};

Reader::Reader() = default;

Reader::~Reader()
{
    closeArchive();
    closeFile();
}

std::string Reader::problem(int32_t code) const
{
    return problem_.first == code && !problem_.second.empty() ? problem_.second : describe(code);
}

int32_t Reader::openFile(const std::string &path)
{
    if (fd_ >= 0 || isArchiveOpen())
        return ParamError;
    problem_ = {};
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0)
        return Ok;
    fail(OpenError, open_failure(path, errno));
    return OpenError;
}

int32_t Reader::openArchive()
{
    if (fd_ < 0 || isArchiveOpen())
        return ParamError;
    problem_ = {};

    // libzip takes an empty file for an empty archive; it holds no end record, so it is none
    struct stat st{};
    int error = ZIP_ER_OK;
    if (fstat(fd_, &st) != 0)
        error = ZIP_ER_READ;
    else if (st.st_size == 0)
        error = ZIP_ER_NOZIP;
    else
    {
        dataFd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);   // without it, stored entries go through libzip
        if ((archive_ = zip_fdopen(fd_, ZIP_RDONLY, &error)))
            fd_ = -1;   // libzip owns the descriptor now
    }

    if (archive_)
        return Ok;
    const int32_t code = from_libzip(error);
    if (code == FormatError && dataFd_ >= 0 && recover(static_cast<uint64_t>(st.st_size)))
    {
        closeFile();   // the entries are read through dataFd_
        return Ok;
    }
    if (S_ISDIR(st.st_mode))
        fail(code, "is a directory");
    else if (st.st_size == 0)
        fail(code, "the file is empty");
    else if (problem_.first != code)
        fail(code, describe(code));
    closeArchive();
    closeFile();
    return code;
}

bool Reader::recover(uint64_t fileSize)
{
    uint8_t header[LocalHeaderSize];
    uint64_t at = 0;
    while (at + LocalHeaderSize <= fileSize && read_at(dataFd_, at, header, sizeof(header)) &&
           load_le(header, 4) == LocalHeaderSignature)
    {
        const size_t nameSize = load_le(header + 26, 2), extraSize = load_le(header + 28, 2);
        std::vector<uint8_t> names(nameSize + extraSize);
        const uint64_t dataOffset = at + LocalHeaderSize + names.size();
        if (dataOffset > fileSize || !read_at(dataFd_, at + LocalHeaderSize, names.data(), names.size()))
            break;
        LocalEntry entry;
        entry.name.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(nameSize));
        entry.method = static_cast<int>(load_le(header + 8, 2));
        entry.encrypted = load_le(header + 6, 2) & 1;
        entry.crc = load_le(header + 14, 4);
        entry.dataOffset = dataOffset;
        uint64_t compressed = load_le(header + 18, 4), uncompressed = load_le(header + 22, 4);
        // The writer leaves the ZIP64 sizes at zero until it closes the entry; a data descriptor (bit 3)
        // gives the sizes only after the data.
        const std::vector<uint8_t> extra(names.begin() + static_cast<std::ptrdiff_t>(nameSize), names.end());
        bool sized = !(load_le(header + 6, 2) & 8);
        if (compressed == Saturated32 || uncompressed == Saturated32)
            sized = sized && local_zip64_sizes(extra, compressed, uncompressed) && (compressed | uncompressed) != 0;
        entry.whole = sized && compressed <= fileSize - dataOffset;
        entry.compressedSize = entry.whole ? compressed : fileSize - dataOffset;
        entry.uncompressedSize = entry.whole ? uncompressed : entry.method == MethodStored ? entry.compressedSize : 0;
        recovered_.push_back(std::move(entry));
        if (!recovered_.back().whole)
            break;
        at = dataOffset + compressed;
    }
    if (recovered_.empty() && fileSize >= 4 && read_at(dataFd_, 0, header, 4) &&
        load_le(header, 4) == LocalHeaderSignature)
        fail(FormatError, "the archive is cut short inside the header of its first entry");
    return isRecovered();
}

uint64_t Reader::entryCount() const
{
    if (isRecovered())
        return recovered_.size();
    return archive_ ? static_cast<uint64_t>(zip_get_num_entries(archive_, 0)) : 0;
}

int32_t Reader::entryInfo(uint64_t index, EntryStat &stat) const
{
    if (isRecovered())
    {
        if (index >= recovered_.size())
            return ParamError;
        const auto &entry = recovered_[index];
        stat = {entry.name, entry.compressedSize, entry.uncompressedSize};
        return Ok;
    }
    zip_stat_t st;
    if (auto rc = stat_entry(archive_, index, stat.name, st); rc != Ok)
        return rc;
    stat.compressedSize = st.comp_size;
    stat.uncompressedSize = st.size;
    return Ok;
}

int32_t Reader::rawEntryInfo(uint64_t index, RawEntry &entry) const
{
    if (isRecovered())
        return refuseCopy();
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
    header.dosTime = storedDosTime(index);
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

std::optional<uint32_t> Reader::storedDosTime(uint64_t index) const
{
    if (!dosTimes_)
    {
        // libzip gives the time only as a time_t, converted through local time
        dosTimes_.emplace();
        if (dataFd_ < 0 || !directory_dos_times(dataFd_, *dosTimes_) || dosTimes_->size() != entryCount())
            dosTimes_->clear();
    }
    if (index < dosTimes_->size())
        return (*dosTimes_)[index];
    return std::nullopt;
}

int32_t Reader::locateEntry(const std::string &name, uint64_t &index) const
{
    if (isRecovered())
    {
        auto it = std::find_if(recovered_.begin(), recovered_.end(), [&](const LocalEntry &e) { return e.name == name; });
        index = static_cast<uint64_t>(it - recovered_.begin());
        return it != recovered_.end() ? Ok : EndOfList;
    }
    if (!archive_)
        return ParamError;
    // no stored name holds a NUL; cut there, the name would find another entry
    auto found = name.find('\0') == std::string::npos ? zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW) : -1;
    if (found < 0)
        return EndOfList;
    index = static_cast<uint64_t>(found);
    return Ok;
}

int32_t Reader::openEntry(uint64_t index)
{
    if (isRecovered())
        return openRecovered(index);
    // libzip opens every entry, so that it checks the local header; the data of a stored one is read here
    if (auto rc = open(index, 0); rc != Ok)
        return rc;
    zip_stat_t st;
    zip_stat_init(&st);
    uint64_t offset = 0;
    const char *name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
    if (dataFd_ >= 0 && name && zip_stat_index(archive_, index, 0, &st) == 0 && st.comp_method == ZIP_CM_STORE &&
        st.encryption_method == ZIP_EM_NONE && st.comp_size == st.size && (st.valid & ZIP_STAT_CRC) &&
        data_offset(dataFd_, index, name, offset))
        stored_ = {true, offset, st.size, st.crc, 0, false};
    return Ok;
}

int32_t Reader::refuseCopy() const
{
    fail(FormatError, "the archive is cut short: its entries cannot be copied");
    return FormatError;
}

int32_t Reader::openRecovered(uint64_t index)
{
    closeEntry();
    if (index >= recovered_.size())
        return ParamError;
    const auto &entry = recovered_[index];
    if (entry.encrypted || (entry.method != MethodStored && entry.method != MethodDeflate))
        return SupportError;
    stored_ = {true, entry.dataOffset, entry.compressedSize, entry.crc, 0, false, entry.whole, &entry};
    if (entry.method == MethodDeflate)
    {
        inflater_ = std::make_unique<Inflater>();
        if (inflateInit2(&inflater_->stream, -MAX_WBITS) != Z_OK)
        {
            closeEntry();
            return MemError;
        }
    }
    return Ok;
}

int32_t Reader::openRawEntry(uint64_t index)
{
    if (isRecovered())
        return refuseCopy();
    return open(index, ZIP_FL_COMPRESSED);
}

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
    if (inflater_)
        return readInflated(dest, size);
    if (stored_.active)
        return readStored(dest, size);
    if (!entry_)
        return ParamError;
    auto n = zip_fread(entry_, dest, size);
    return n >= 0 ? n : from_libzip(zip_error_code_zip(zip_file_get_error(entry_)));
}

int64_t Reader::readStored(void *dest, size_t size)
{
    if (stored_.remaining == 0)
        return endOfEntry();
    const auto want = static_cast<size_t>(std::min<uint64_t>(size, stored_.remaining));
    const auto n = pread(dataFd_, dest, want, static_cast<off_t>(stored_.offset));
    if (n <= 0)
    {
        fail(ReadError, n < 0 ? std::error_code(errno, std::generic_category()).message()
                              : "the file ends before the entry does");
        return ReadError;
    }
    stored_.crc = libdeflate_crc32(stored_.crc, dest, static_cast<size_t>(n));
    stored_.offset += static_cast<uint64_t>(n);
    stored_.remaining -= static_cast<uint64_t>(n);
    return n;
}

int64_t Reader::readInflated(void *dest, size_t size)
{
    auto &inflater = *inflater_;
    auto &zs = inflater.stream;
    zs.next_out = static_cast<Bytef *>(dest);
    zs.avail_out = static_cast<uInt>(std::min(size, MaxInflatePiece));
    const uInt room = zs.avail_out;
    while (zs.avail_out > 0 && !inflater.ended && inflater.failure == Ok)
    {
        if (zs.avail_in == 0)
        {
            if (stored_.remaining == 0)
                break;   // the data ends before the deflate stream does
            const auto want = static_cast<size_t>(std::min<uint64_t>(inflater.input.size(), stored_.remaining));
            const auto n = pread(dataFd_, inflater.input.data(), want, static_cast<off_t>(stored_.offset));
            if (n <= 0)
            {
                inflater.failure = ReadError;
                fail(ReadError, std::error_code(errno, std::generic_category()).message());
                break;
            }
            stored_.offset += static_cast<uint64_t>(n);
            stored_.remaining -= static_cast<uint64_t>(n);
            zs.next_in = inflater.input.data();
            zs.avail_in = static_cast<uInt>(n);
        }
        const int rc = ::inflate(&zs, Z_NO_FLUSH);
        inflater.ended = rc == Z_STREAM_END;
        if (rc != Z_OK && !inflater.ended)
        {
            inflater.failure = DataError;
            fail(DataError, "the deflated data is damaged");
        }
    }
    const size_t produced = room - zs.avail_out;
    if (produced > 0)
    {
        stored_.crc = libdeflate_crc32(stored_.crc, dest, produced);
        return static_cast<int64_t>(produced);
    }
    return inflater.failure != Ok ? inflater.failure : endOfEntry();
}

int64_t Reader::endOfEntry()
{
    // the end is where the CRC is checked, and a mismatch reported by every read from there on
    stored_.failed = stored_.failed || (stored_.checkCrc && stored_.crc != stored_.expected);
    if (stored_.failed)
        return CrcError;
    const auto *cut = stored_.cutFrom;
    if (!cut)
        return 0;
    fail(FormatError,
         cut->whole ? fmt::format("the archive is cut short (its central directory is missing); entry {} is whole",
                                  cut->name)
                    : fmt::format("the archive is cut short inside entry {}, {} bytes into its data", cut->name,
                                  cut->compressedSize));
    return FormatError;
}

int32_t Reader::closeEntry()
{
    inflater_.reset();
    const bool crcFailed = std::exchange(stored_, {}).failed;
    if (!entry_)
        return crcFailed ? CrcError : Ok;
    auto rc = from_libzip(zip_fclose(std::exchange(entry_, nullptr)));
    return rc == Ok && crcFailed ? CrcError : rc;
}

int32_t Reader::closeArchive()
{
    closeEntry();
    recovered_.clear();
    dosTimes_.reset();
    if (archive_)
        zip_discard(std::exchange(archive_, nullptr));   // read-only: nothing to write back
    if (dataFd_ >= 0)
        ::close(std::exchange(dataFd_, -1));
    return Ok;
}

int32_t Reader::closeFile()
{
    if (fd_ < 0)
        return Ok;
    return ::close(std::exchange(fd_, -1)) == 0 ? Ok : CloseError;
}

} // namespace tarvolk::vexl::listfile::zip_backend
