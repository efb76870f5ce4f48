// ZIP backend's reader: archives read through libzip, stored entries and stored bytes straight from the
// file with libdeflate's CRC, every entry checked against its local header and held to its declared size
// and CRC, and the entries of an archive cut short as its local headers give them.
#include "listfile/zip_backend_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zip.h>

#include "listfile/zip_backend_directory.h"
#include "listfile/zip_format.h"

namespace tarvolk::vexl::listfile::zip_backend
{

namespace
{

constexpr size_t InflateInputSize = 256 * 1024;
constexpr size_t MaxInflatePiece = size_t(1) << 30;   // what one inflate call's 32-bit count takes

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
        put_le(out, id, 2);
        put_le(out, size, 2);
        out.append(reinterpret_cast<const char *>(data), size);
    }
    return Ok;
}

std::string open_failure(const std::string &path, int error)
{
    if (error != ENOENT)
        return std::error_code(error, std::generic_category()).message();
    const auto folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    return !folder.empty() && !std::filesystem::is_directory(folder, ec) ? "no such folder" : "no such file";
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
        // the descriptor for what the reader reads itself: entry data, local headers and the directory
        dataFd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (dataFd_ < 0)
            error = ZIP_ER_OPEN;
        else if ((archive_ = zip_fdopen(fd_, ZIP_RDONLY, &error)))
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

uint64_t Reader::entryCount() const
{
    if (isRecovered())
        return recovered_.size();
    return archive_ ? static_cast<uint64_t>(zip_get_num_entries(archive_, 0)) : 0;
}

std::string Reader::archiveComment() const
{
    int size = 0;
    const char *comment = archive_ ? zip_get_archive_comment(archive_, &size, ZIP_FL_ENC_RAW) : nullptr;
    return comment ? std::string(comment, static_cast<size_t>(size)) : std::string();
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
    header.versionMadeBy = static_cast<uint16_t>(system << 8 | VersionZip64);
    header.externalAttributes = attributes;
    header.utf8Name = marked_utf8(archive_, index, header.name);
    entry.crc = st.crc;
    entry.compressedSize = st.comp_size;
    entry.uncompressedSize = st.size;
    entry.encrypted = st.encryption_method != ZIP_EM_NONE;
    return Ok;
}

const CentralDirectory *Reader::directory() const
{
    if (!directory_)
    {
        directory_.emplace();
        if (dataFd_ >= 0)
            directory_->read(dataFd_);
    }
    return directory_->recordCount() > 0 ? &*directory_ : nullptr;
}

std::optional<uint32_t> Reader::storedDosTime(uint64_t index) const
{
    // libzip gives the time only as a time_t, converted through local time
    const auto *records = directory();
    if (records && records->recordCount() == entryCount() && index < records->recordCount())
        return records->dosTime(index);
    return std::nullopt;
}

int32_t Reader::locateEntry(const std::string &name, uint64_t &index) const
{
    if (!isArchiveOpen())
        return ParamError;
    if (!entryIndex_)
    {
        // the first of two entries of one name is the one found; a name libzip cannot give is left out
        entryIndex_.emplace();
        for (uint64_t i = 0; i < entryCount(); ++i)
        {
            EntryStat stat;
            if (entryInfo(i, stat) == Ok)
                entryIndex_->emplace(std::move(stat.name), i);
        }
    }
    const auto found = entryIndex_->find(name);
    if (found == entryIndex_->end())
        return EndOfList;
    index = found->second;
    return Ok;
}

int32_t Reader::checkedEntry(uint64_t index, DeclaredEntry &declared, uint64_t &dataOffset) const
{
    zip_stat_t st;
    if (auto rc = stat_entry(archive_, index, declared.name, st); rc != Ok)
        return rc;
    declared.method = st.comp_method;
    declared.crc = st.crc;
    declared.compressedSize = st.comp_size;
    declared.uncompressedSize = st.size;
    declared.encrypted = st.encryption_method != ZIP_EM_NONE;
    const auto *records = directory();
    const auto problem = records && records->recordCount() == entryCount()
                             ? records->checkEntry(dataFd_, index, declared, dataOffset)
                             : std::string("the central directory cannot be read as expected");
    if (problem.empty())
        return Ok;
    fail(FormatError, problem);
    return FormatError;
}

int32_t Reader::openEntry(uint64_t index)
{
    if (isRecovered())
        return openRecovered(index);
    closeEntry();
    DeclaredEntry declared;
    uint64_t offset = 0;   // none: its local header cannot be read
    const auto checked = checkedEntry(index, declared, offset);
    if (checked != Ok && (checked != FormatError || offset == 0))
        return checked;
    // the data of a stored entry are read here; libzip inflates the others (and refuses encrypted ones)
    if (declared.method == MethodStored && !declared.encrypted)
        stored_ = {true, offset, declared.compressedSize, nullptr};
    else if (auto rc = open(index, 0); rc != Ok)
        return checked != Ok ? checked : rc;
    expected_ = {true, declared.uncompressedSize, true, declared.crc};
    if (checked != Ok)
        expected_.problem = problem(checked);
    return Ok;
}

int32_t Reader::openRecovered(uint64_t index)
{
    closeEntry();
    if (index >= recovered_.size())
        return ParamError;
    const auto &entry = recovered_[index];
    if (entry.encrypted || (entry.method != MethodStored && entry.method != MethodDeflate))
        return SupportError;
    stored_ = {true, entry.dataOffset, entry.compressedSize, &entry};
    expected_ = {entry.whole, entry.uncompressedSize, entry.whole, entry.crc, "local header"};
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
    closeEntry();
    DeclaredEntry declared;
    uint64_t offset = 0;
    if (auto rc = checkedEntry(index, declared, offset); rc != Ok)
        return rc;
    stored_ = {true, offset, declared.compressedSize, nullptr};
    // the stored bytes of a stored entry are its data
    expected_ = {true, declared.compressedSize, declared.method == MethodStored && !declared.encrypted, declared.crc};
    return Ok;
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
    if (!inflater_ && !stored_.active && !entry_)
        return ParamError;
    auto &expected = expected_;
    if (expected.failure != Ok)
        return expected.failure;
    if (size == 0)
        return 0;
    // at the declared end, a read asks for one byte more, which only an entry longer than declared gives
    const bool atEnd = expected.bounded && expected.given == expected.size;
    uint8_t probe = 0;
    const auto n = atEnd ? readData(&probe, 1)
                         : readData(dest, expected.bounded ? std::min<uint64_t>(size, expected.size - expected.given)
                                                           : size);
    if (n < 0)
        return expected.problem.empty() ? n : failEntry(static_cast<int32_t>(n), {});
    if (n == 0)
        return endOfEntry();
    if (atEnd)
        return failEntry(FormatError, fmt::format("the entry holds more than the {} bytes its {} declares",
                                                  expected.size, expected.declaredBy));
    if (expected.checkCrc)
        expected.crcSoFar = libdeflate_crc32(expected.crcSoFar, dest, static_cast<size_t>(n));
    expected.given += static_cast<uint64_t>(n);
    return n;
}

int64_t Reader::readData(void *dest, size_t size)
{
    if (inflater_)
        return readInflated(dest, size);
    if (stored_.active)
        return readStored(dest, size);
    auto n = zip_fread(entry_, dest, size);
    return n >= 0 ? n : from_libzip(zip_error_code_zip(zip_file_get_error(entry_)));
}

int64_t Reader::readStored(void *dest, size_t size)
{
    if (stored_.remaining == 0)
        return 0;
    const auto want = static_cast<size_t>(std::min<uint64_t>(size, stored_.remaining));
    const auto n = pread(dataFd_, dest, want, static_cast<off_t>(stored_.offset));
    if (n <= 0)
    {
        fail(ReadError, n < 0 ? std::error_code(errno, std::generic_category()).message()
                              : "the file ends before the entry does");
        return ReadError;
    }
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
        return static_cast<int64_t>(produced);
    return inflater.failure;
}

int64_t Reader::endOfEntry()
{
    // the end is where the size and the CRC are checked, and a mismatch reported by every read from there on
    const auto &expected = expected_;
    if (expected.bounded && expected.given != expected.size)
        return failEntry(FormatError, fmt::format("the entry ends after {} of the {} bytes its {} declares",
                                                  expected.given, expected.size, expected.declaredBy));
    if (expected.checkCrc && expected.crcSoFar != expected.crc)
        return failEntry(CrcError, {});
    if (!expected.problem.empty())
        return failEntry(FormatError, {});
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

int64_t Reader::failEntry(int32_t code, const std::string &words)
{
    // what disagrees in the entry's headers or place is what went wrong, whatever the read met
    auto &expected = expected_;
    expected.failure = expected.problem.empty() ? code : FormatError;
    if (!expected.problem.empty())
        fail(FormatError, expected.problem);
    else if (!words.empty())
        fail(code, words);
    return expected.failure;
}

int32_t Reader::closeEntry()
{
    inflater_.reset();
    stored_ = {};
    const bool crcFailed = std::exchange(expected_, {}).failure == CrcError;
    if (!entry_)
        return crcFailed ? CrcError : Ok;
    auto rc = from_libzip(zip_fclose(std::exchange(entry_, nullptr)));
    return rc == Ok && crcFailed ? CrcError : rc;
}

int32_t Reader::closeArchive()
{
    closeEntry();
    recovered_.clear();
    directory_.reset();
    entryIndex_.reset();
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
