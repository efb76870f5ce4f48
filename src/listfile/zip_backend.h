// ZIP backend of the listfile archives: written here in the layout classic minizip gives them, read by
// libzip; both report minizip-ng error values so that the archive classes print the codes of the
// library they describe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct zip;
struct zip_file;

namespace tarvolk::vexl::listfile::zip_backend
{

// minizip-ng error values. The backend never reports -104 (minizip-ng's internal error): the archive
// update reads that value as "cancelled by the user".
enum Code: int32_t
{
    Ok = 0,
    StreamError = -1,
    DataError = -3,
    MemError = -4,
    EndOfList = -100,
    ParamError = -102,
    FormatError = -103,
    CrcError = -105,
    SupportError = -109,
    OpenError = -111,
    CloseError = -112,
    ReadError = -115,
    WriteError = -116,
};

// Throws std::runtime_error("<step>: <code>") unless code is Ok.
void check(const char *step, int32_t code);

// What a code says, in words, for an error text.
std::string describe(int32_t code);

// Throws std::runtime_error("<step>: <result>") when an lz4 frame function reports an error; returns the
// result otherwise. The code is printed as the unsigned 64-bit value lz4 returned.
size_t check_lz4(const char *step, size_t result);

// Settings of a new archive entry.
struct EntryHeader
{
    std::string name;
    int method = 0;               // 0 stored, 8 deflate
    int level = 0;                // deflate level
    std::time_t modified = 0;     // seconds since the epoch; before 1980 it is stored as 1980-01-01 00:00
    std::optional<uint32_t> dosTime;   // of a copy: its stored DOS date (high half) and time, written as they are
    uint16_t versionMadeBy = 0;   // host in the high byte, ZIP version in the low byte
    uint32_t externalAttributes = 0;
    // What a copy carries over from the entry it copies:
    bool utf8Name = false;        // general-purpose bit 11
    std::string localExtra;       // extra fields of the local header, as stored
    std::string centralExtra;     // extra fields of the central directory record, as stored
    std::string comment;
};

// What the 16-bit length fields of the headers take: a name or comment fills its own field, and an extra
// field shares its length with the ZIP64 field the writer adds (20 bytes in the local header, up to 28 in
// the directory record).
inline constexpr size_t MaxNameSize = 0xFFFF;
inline constexpr size_t MaxCommentSize = 0xFFFF;
inline constexpr size_t MaxLocalExtraSize = 0xFFFF - 20;
inline constexpr size_t MaxCentralExtraSize = 0xFFFF - 28;

// The first field of the header that does not fit, named with its length ("entry name of 65546 bytes, more
// than the 65535 that fit"); empty when all fit. Extra fields count without a ZIP64 field, which the writer
// replaces by its own.
std::string oversized_field(const EntryHeader &header);

// An entry as the directory of an archive describes it: enough to copy its stored bytes unchanged.
struct RawEntry
{
    EntryHeader header;   // method as stored; level unused
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    bool encrypted = false;
};

// Writes one archive at a time into a seekable file. The file is opened first, then the archive is
// started on it, so that a descriptor opened elsewhere can be handed over instead of a path. Stored
// bytes go to the file as they come, deflate output in pieces of 64 KiB; the headers carry ZIP64
// fields, and the layout is byte for byte the one classic minizip wrote for the same calls (but that
// a copied entry's comment follows its ZIP64 field, where readers look for it, and that the local
// header's ZIP64 field holds the entry's sizes, which readers compare with the other fields).
class Writer
{
  public:
    Writer();
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Creates or truncates the file; exclusive: creates it only when the path names no file (nor a
    // symbolic link), OpenError with errno EEXIST otherwise.
    int32_t openFile(const std::string &path, bool exclusive = false);
    // Takes over a stream opened elsewhere (OpenError when it is nullptr); the writer closes it.
    int32_t openStream(std::FILE *stream);
    bool isFileOpen() const { return file_.stream != nullptr; }
    // Starts a new archive on the open file.
    int32_t openArchive();
    // A header with a field too long for its length field (oversized_field) is refused with ParamError
    // before anything is written.
    int32_t openEntry(const EntryHeader &header);
    // An entry that takes the stored (compressed) bytes of a copy: stored or deflated, unencrypted.
    // The ZIP64 extra field of the source is dropped, since the library writes its own, and no data
    // descriptor is written (the sizes and CRC go into the headers on closeRawEntry).
    int32_t openRawEntry(const EntryHeader &header);
    // Writes all size bytes into the open entry (in pieces the library can take) or fails.
    int32_t writeEntry(const void *data, size_t size);
    int32_t closeEntry();
    // Closes an entry opened with openRawEntry, recording the uncompressed size and CRC of its data.
    int32_t closeRawEntry(uint64_t uncompressedSize, uint32_t crc);
    // Writes the central directory and releases the library's handle, also when that fails; Ok when
    // no archive is open.
    int32_t closeArchive();
    int32_t closeFile();
    // Hands what the open entry has received to the kernel (no fsync): deflate's output so far, with a
    // sync flush that ends it on a byte boundary, and the file's buffer.
    int32_t flush();

    bool isArchiveOpen() const { return archiveOpen_; }
    // The first failure met on the file (Ok when none), and the errno that came with it (0 when the
    // system gave none), for an error text.
    int32_t fileError() const { return file_.ioError; }
    int systemError() const { return file_.systemError; }

  private:
    // The file under the archive, with the first failure met on it: every later step reports it too,
    // as the archive is damaged from there on.
    struct File
    {
        std::FILE *stream = nullptr;
        int32_t ioError = Ok;
        int systemError = 0;

        void fail(int32_t code, int error)
        {
            if (ioError != Ok)
                return;
            ioError = code;
            systemError = error;
        }
    };

    // The open entry: its central directory record, completed on close, and what it has received.
    struct Entry
    {
        std::string central;
        uint64_t localHeader = 0;   // offsets in the file
        uint64_t zip64Field = 0;
        bool raw = false;
        uint32_t crc = 0;
        uint64_t compressed = 0;
        uint64_t uncompressed = 0;
    };

    // Deflate state of an entry compressed here, with the output not yet written.
    struct Deflater;

    int32_t open(const EntryHeader &header, bool raw);
    int32_t close(uint64_t uncompressedSize, uint32_t crc);
    int32_t deflate(int flush);
    void writeFile(const void *data, size_t size);
    uint64_t tell();
    void seek(uint64_t offset);

    File file_;
    bool archiveOpen_ = false;
    bool entryOpen_ = false;
    Entry entry_;
    std::unique_ptr<Deflater> deflater_;
    std::string centralDirectory_;
    uint64_t entryCount_ = 0;
};

// Directory record of one entry.
struct EntryStat
{
    std::string name;   // raw bytes as stored
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
};

// Reads one archive at a time. Entries are addressed by their index in the central directory.
//
// An archive cut short (a full disk, a killed writer: no central directory) is read from its local
// headers instead, which follow one another from the start of the file. The library's writer fills in
// an entry's sizes only when it closes it, so the entry still open at the cut reaches to the end of the
// file. Reading an entry of such an archive ends with FormatError after its last byte, once its CRC,
// when the entry is whole, was checked; copies of its stored bytes are refused.
class Reader
{
  public:
    Reader();
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    int32_t openFile(const std::string &path);
    // Reads the central directory of the open file, or the local headers of an archive cut short; on
    // failure the file is closed again.
    int32_t openArchive();
    // The open archive is one cut short, read from its local headers.
    bool isRecovered() const { return !recovered_.empty(); }
    // In words, what is wrong when the last call returned code (describe() unless the reader knows more).
    std::string problem(int32_t code) const;
    uint64_t entryCount() const;
    int32_t entryInfo(uint64_t index, EntryStat &stat) const;
    // Case-sensitive; EndOfList when no entry has that name.
    int32_t locateEntry(const std::string &name, uint64_t &index) const;
    int32_t openEntry(uint64_t index);
    // Everything about the entry that a copy of its stored bytes needs, its DOS date and time as stored.
    int32_t rawEntryInfo(uint64_t index, RawEntry &entry) const;
    // Opens the entry for reading its stored (compressed) bytes, which carry no CRC check.
    int32_t openRawEntry(uint64_t index);
    // Returns the bytes read (0 at the end of the entry) or a negative code. A CRC mismatch is
    // reported as CrcError by the read that reaches the end.
    int64_t readEntry(void *dest, size_t size);
    // Ok also when the entry was closed before its end.
    int32_t closeEntry();
    int32_t closeArchive();
    int32_t closeFile();

    bool isArchiveOpen() const { return archive_ != nullptr || isRecovered(); }

  private:
    int32_t open(uint64_t index, unsigned flags);

    // An entry of an archive cut short, as its local header gives it.
    struct LocalEntry
    {
        std::string name;
        int method = 0;
        bool encrypted = false;
        uint32_t crc = 0;
        uint64_t dataOffset = 0;
        uint64_t compressedSize = 0;     // of a cut entry: the bytes up to the end of the file
        uint64_t uncompressedSize = 0;   // of a cut entry: unknown, 0
        bool whole = false;              // its data ends before the cut
    };

    // Fills recovered_ from the local headers of the open file; false when it holds none.
    bool recover(uint64_t fileSize);
    int32_t openRecovered(uint64_t index);
    int32_t refuseCopy() const;
    // The DOS date and time of the entry as its directory record holds them; none when unreadable.
    std::optional<uint32_t> storedDosTime(uint64_t index) const;
    void fail(int32_t code, std::string words) const { problem_ = {code, std::move(words)}; }

    // A stored entry is read here, straight from the file, and its CRC checked with libdeflate: libzip
    // copies the bytes once more and checks them with zlib's far slower CRC. So are the entries of an
    // archive cut short, the deflated ones inflated here.
    struct StoredEntry
    {
        bool active = false;
        uint64_t offset = 0;      // of the data still to read
        uint64_t remaining = 0;
        uint32_t expected = 0;
        uint32_t crc = 0;
        bool failed = false;
        bool checkCrc = true;     // false for an entry cut short, whose CRC never reached the file
        const LocalEntry *cutFrom = nullptr;   // the entry of an archive cut short: its end reports the cut
    };

    struct Inflater;

    int64_t readStored(void *dest, size_t size);
    int64_t readInflated(void *dest, size_t size);
    int64_t endOfEntry();

    int fd_ = -1;       // owned here until libzip takes it over in openArchive
    int dataFd_ = -1;   // a duplicate of the archive's descriptor, for the stored entries
    ::zip *archive_ = nullptr;
    ::zip_file *entry_ = nullptr;
    StoredEntry stored_;
    std::unique_ptr<Inflater> inflater_;
    std::vector<LocalEntry> recovered_;
    // The DOS date and time fields of the directory records, read with the first copy; empty when the
    // directory does not read as expected.
    mutable std::optional<std::vector<uint32_t>> dosTimes_;
    mutable std::pair<int32_t, std::string> problem_{Ok, {}};
};

} // namespace tarvolk::vexl::listfile::zip_backend
