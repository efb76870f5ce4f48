// The ZIP backend's reader: archives read through libzip, and archives cut short read from their local
// headers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "listfile/zip_backend.h"
#include "listfile/zip_backend_directory.h"

struct zip;
struct zip_file;

namespace tarvolk::vexl::listfile::zip_backend
{

// Reads one archive at a time. Entries are addressed by their index in the central directory. What
// the reader needs of the directory beyond libzip's view of it is read once per archive, so that
// finding and opening an entry takes time independent of the number of entries.
//
// An archive cut short (a full disk, a killed writer: no central directory) is read from its local
// headers instead, which follow one another from the start of the file. The backend's writer fills in
// an entry's sizes only when it closes it, so the entry still open at the cut reaches to the end of the
// file. Reading an entry of such an archive ends with FormatError after its last byte, once its CRC,
// when the entry is whole, was checked; copies of its stored bytes are refused.
//
// An entry of an archive with a directory is checked when it is opened: its local header, its data
// descriptor where it has one, and its place in the file must agree with its directory record
// (CentralDirectory::checkEntry). Its stored bytes are not opened for a copy otherwise (FormatError);
// its data are read all the same, as far as the record and the file take them, so that what reached
// the file before a failure can be read, and the read that reaches the end, or fails, reports what
// disagrees as FormatError. Reads give no more than the directory declares, and the read that reaches
// the end of an entry checks that they gave what it declares.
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
    // The archive's comment as its end record holds it (empty for an archive cut short, which has none).
    std::string archiveComment() const;
    int32_t entryInfo(uint64_t index, EntryStat &stat) const;
    // Case-sensitive; the first entry of that name in directory order; EndOfList when no entry has it.
    int32_t locateEntry(const std::string &name, uint64_t &index) const;
    // Opens the entry for reading its data.
    int32_t openEntry(uint64_t index);
    // What disagrees in the open entry's local header, data descriptor or place; empty when nothing does.
    const std::string &entryProblem() const { return expected_.problem; }
    // Everything about the entry that a copy of its stored bytes needs, its DOS date and time as stored.
    int32_t rawEntryInfo(uint64_t index, RawEntry &entry) const;
    // Opens the entry for reading its stored (compressed) bytes; those of a stored entry, which are its
    // data, are checked against its CRC.
    int32_t openRawEntry(uint64_t index);
    // Returns the bytes read (0 at the end of the entry) or a negative code. The read that reaches the
    // end reports a CRC mismatch as CrcError, and bytes missing or beyond the declared size as
    // FormatError; so does every read after it.
    int64_t readEntry(void *dest, size_t size);
    // Ok also when the entry was closed before its end.
    int32_t closeEntry();
    int32_t closeArchive();
    int32_t closeFile();

    bool isArchiveOpen() const { return archive_ != nullptr || isRecovered(); }

  private:
    int32_t open(uint64_t index, unsigned flags);
    // What the directory declares of entry index, once CentralDirectory::checkEntry found its local
    // header and place in agreement; sets dataOffset. FormatError, with the problem, otherwise.
    int32_t checkedEntry(uint64_t index, DeclaredEntry &declared, uint64_t &dataOffset) const;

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
    // The directory as stored, read with the first call; nullptr when it does not read as expected.
    const CentralDirectory *directory() const;
    void fail(int32_t code, std::string words) const { problem_ = {code, std::move(words)}; }

    // A stored entry is read here, straight from the file, and its CRC checked with libdeflate: libzip
    // copies the bytes once more and checks them with zlib's far slower CRC. So are the stored bytes
    // of every entry copied, and the entries of an archive cut short, the deflated ones inflated here.
    struct StoredEntry
    {
        bool active = false;
        uint64_t offset = 0;      // of the data still to read
        uint64_t remaining = 0;
        const LocalEntry *cutFrom = nullptr;   // the entry of an archive cut short: its end reports the cut
    };

    // What the reads of the open entry must give, and what they gave so far.
    struct Expected
    {
        bool bounded = false;     // false for an entry cut short, whose sizes and CRC never reached the file
        uint64_t size = 0;
        bool checkCrc = false;    // false for the stored bytes of a compressed or encrypted entry
        uint32_t crc = 0;
        const char *declaredBy = "directory record";
        uint64_t given = 0;
        uint32_t crcSoFar = 0;
        int32_t failure = Ok;     // found at the end, and reported by every read from there on
        std::string problem{};    // what disagrees in its headers or place, reported in place of any failure
    };

    struct Inflater;

    int64_t readData(void *dest, size_t size);
    int64_t readStored(void *dest, size_t size);
    int64_t readInflated(void *dest, size_t size);
    int64_t endOfEntry();
    // Ends the entry's reads with the failure, or with its problem where it has one.
    int64_t failEntry(int32_t code, const std::string &words);

    int fd_ = -1;       // owned here until libzip takes it over in openArchive
    int dataFd_ = -1;   // a duplicate of the archive's descriptor, for the stored entries
    ::zip *archive_ = nullptr;
    ::zip_file *entry_ = nullptr;
    StoredEntry stored_;
    Expected expected_;
    std::unique_ptr<Inflater> inflater_;
    std::vector<LocalEntry> recovered_;
    // Caches of the open archive, filled when first needed: the directory as stored (empty when it does
    // not read as expected), and the index of the first entry of each name.
    mutable std::optional<CentralDirectory> directory_;
    mutable std::optional<std::unordered_map<std::string, uint64_t>> entryIndex_;
    mutable std::pair<int32_t, std::string> problem_{Ok, {}};
};

} // namespace tarvolk::vexl::listfile::zip_backend
