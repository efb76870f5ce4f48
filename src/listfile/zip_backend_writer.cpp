// ZIP backend's writer: entries streamed into the file, stored or deflated, their sizes and CRC put into
// the headers on close, and the central directory written at the end.
#include "listfile/zip_backend_writer.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include "listfile/zip_format.h"

namespace tarvolk::vexl::listfile::zip_backend
{

namespace
{

// Largest piece handed to one deflate call: the count must fit zlib's 32-bit length, and the pieces
// are the ones the archives were always compressed in (deflate's stored blocks follow them).
constexpr size_t MaxDeflatePiece = size_t(1) << 30;
constexpr size_t DeflateBufferSize = 64 * 1024;

// The extra fields without the ZIP64 one. A malformed tail (a field running past the end) is kept as
// it is, since nothing here interprets it.
std::string without_zip64_extra(const std::string &extra)
{
    std::string out;
    size_t at = 0;
    while (at + 4 <= extra.size())
    {
        const size_t size = 4 + size_t(load_le(extra, at + 2, 2));
        if (at + size > extra.size())
            break;
        if (load_le(extra, at, 2) != ExtraZip64)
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
    put_le(c, CentralHeaderSignature, 4);
    put_le(c, header.versionMadeBy, 2);
    put_le(c, VersionNeeded, 2);
    put_le(c, flags, 2);
    put_le(c, static_cast<uint16_t>(header.method), 2);
    put_le(c, modified, 4);
    put_le(c, 0, 12);   // CRC and sizes, filled in on close
    put_le(c, header.name.size(), 2);
    put_le(c, centralExtra.size(), 2);
    put_le(c, header.comment.size(), 2);
    put_le(c, 0, 4);    // disk number, internal attributes
    put_le(c, header.externalAttributes, 4);
    put_le(c, std::min<uint64_t>(entry_.localHeader, Saturated32), 4);
    c += header.name;
    c += centralExtra;
    c += header.comment;

    std::string local;
    put_le(local, LocalHeaderSignature, 4);
    put_le(local, VersionZip64, 2);
    put_le(local, flags, 2);
    put_le(local, static_cast<uint16_t>(header.method), 2);
    put_le(local, modified, 4);
    put_le(local, 0, 4);
    put_le(local, Saturated32, 4);
    put_le(local, Saturated32, 4);
    put_le(local, header.name.size(), 2);
    put_le(local, localExtra.size() + LocalZip64FieldSize, 2);
    local += header.name;
    local += localExtra;
    entry_.zip64Field = entry_.localHeader + local.size();
    put_le(local, ExtraZip64, 2);
    put_le(local, LocalZip64FieldSize - 4, 2);
    put_le(local, 0, 16);   // sizes, filled in on close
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
            put_le_at(entry_.central, 36, 1, 2);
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
        put_le_at(c, 4, VersionZip64, 2);   // the version made by loses its host
        put_le_at(c, 6, VersionZip64, 2);
    }
    put_le_at(c, 16, crc, 4);
    put_le_at(c, 20, std::min<uint64_t>(compressedSize, Saturated32), 4);
    put_le_at(c, 24, std::min<uint64_t>(uncompressedSize, Saturated32), 4);

    // the ZIP64 field of the directory holds the values that do not fit their 32-bit fields
    std::string zip64;
    for (uint64_t value : {uncompressedSize, compressedSize, entry_.localHeader})
        if (value >= Saturated32)
            put_le(zip64, value, 8);
    if (!zip64.empty())
    {
        const size_t nameSize = load_le(c, 28, 2), extraSize = load_le(c, 30, 2);
        std::string field;
        put_le(field, ExtraZip64, 2);
        put_le(field, zip64.size(), 2);
        c.insert(CentralHeaderSize + nameSize + extraSize, field + zip64);
        put_le_at(c, 30, extraSize + field.size() + zip64.size(), 2);
    }
    centralDirectory_ += c;
    ++entryCount_;

    const uint64_t end = tell();
    seek(entry_.localHeader + 14);
    std::string sizes;
    put_le(sizes, crc, 4);
    if (!bigSizes)
    {
        put_le(sizes, compressedSize, 4);
        put_le(sizes, uncompressedSize, 4);
    }
    writeFile(sizes.data(), sizes.size());
    // the local ZIP64 field holds the sizes whether or not the 32-bit fields do: readers check the two
    // against each other
    sizes.clear();
    put_le(sizes, uncompressedSize, 8);
    put_le(sizes, compressedSize, 8);
    seek(entry_.zip64Field + 4);
    writeFile(sizes.data(), sizes.size());
    seek(end);
    return file_.ioError;
}

int32_t Writer::setArchiveComment(const std::string &comment)
{
    if (!archiveOpen_ || comment.size() > MaxCommentSize)
        return ParamError;
    comment_ = comment;
    return Ok;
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
    if (directory >= Saturated32 || entryCount_ > MaxField16)
    {
        const uint64_t record = tell();
        put_le(end, Zip64EndRecordSignature, 4);
        put_le(end, Zip64EndRecordSize - 12, 8);   // the size of the rest of the record
        put_le(end, VersionZip64, 2);
        put_le(end, VersionZip64, 2);
        put_le(end, 0, 8);   // disk numbers
        put_le(end, entryCount_, 8);
        put_le(end, entryCount_, 8);
        put_le(end, centralDirectory_.size(), 8);
        put_le(end, directory, 8);
        put_le(end, Zip64LocatorSignature, 4);
        put_le(end, 0, 4);
        put_le(end, record, 8);
        put_le(end, 1, 4);
    }
    put_le(end, EndRecordSignature, 4);
    put_le(end, 0, 4);   // disk numbers
    put_le(end, std::min<uint64_t>(entryCount_, MaxField16), 2);
    put_le(end, std::min<uint64_t>(entryCount_, MaxField16), 2);
    put_le(end, centralDirectory_.size() & Saturated32, 4);
    put_le(end, std::min<uint64_t>(directory, Saturated32), 4);
    put_le(end, comment_.size(), 2);
    end += comment_;
    writeFile(end.data(), end.size());
    centralDirectory_.clear();
    comment_.clear();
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

} // namespace tarvolk::vexl::listfile::zip_backend
