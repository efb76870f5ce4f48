// ZIP listfiles: ZipCreator writes archives whose entries are deflated or hold an LZ4 frame, ZipReader
// reads them back, each with a listfile handle over its current entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/listfile_handles.h"

namespace tarvolk::vexl::listfile
{

// What createArchive does with an existing file. Any value other than DontOverwrite overwrites.
enum class OverwriteMode: int
{
    DontOverwrite = 0,
    Overwrite = 1,
};

// State and byte counters of the current (or last) entry of a ZipCreator or ZipReader.
struct TARVOLK_VEXL_EXPORT ZipEntryInfo
{
    enum Type
    {
        ZIP = 0,   // deflated (or, when read, stored) by the ZIP library
        LZ4 = 1,   // an LZ4 frame stored in the archive
    };

    int type = ZIP;
    std::string name;   // as stored in the archive, with ".lz4" for LZ4 entries
    bool isOpen = false;
    // writer: bytes handed to the entry, for LZ4 entries including the frame header and end mark
    uint64_t uncompressedBytesTotal = 0;
    // writer, LZ4 entries: LZ4 frame bytes written into the ZIP entry
    uint64_t compressedBytesTotal = 0;
    // reader: bytes handed out, and (LZ4 entries) raw entry bytes read
    uint64_t uncompressedBytesRead = 0;
    uint64_t compressedBytesRead = 0;
    // reader: sizes from the archive directory
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;

    ZipEntryInfo();
    ZipEntryInfo(const ZipEntryInfo &);
    ZipEntryInfo(ZipEntryInfo &&) noexcept;
    ZipEntryInfo &operator=(const ZipEntryInfo &);
    ZipEntryInfo &operator=(ZipEntryInfo &&) noexcept;
    ~ZipEntryInfo();

    // The bytes the entry has received before the ZIP library's own compression: the LZ4 frame bytes
    // of an LZ4 entry, the uncompressed bytes of a ZIP entry.
    uint64_t bytesWrittenToFile() const;
};

class ZipCreator;
class ZipReader;

namespace detail
{
struct ZipCreatorAccess;
}

// Write handle over the open entry of a ZipCreator; it must not outlive the creator, and it throws
// when used after its entry was closed.
class TARVOLK_VEXL_EXPORT ZipEntryWriteHandle: public WriteHandle
{
  public:
    ZipEntryWriteHandle(const ZipEntryWriteHandle &) = default;
    ZipEntryWriteHandle &operator=(const ZipEntryWriteHandle &) = default;
    ~ZipEntryWriteHandle() override;

    size_t write(const uint8_t *data, size_t size) override;

  private:
    friend class ZipCreator;
    explicit ZipEntryWriteHandle(ZipCreator *creator)
        : creator_(creator)
    {
    }

    ZipCreator *creator_;
};

// Creates ZIP archives one at a time and writes their entries one at a time. Every failure throws
// std::runtime_error, either with a fixed text or as "<step>: <code>" where code is the ZIP library's
// error value or the result of the lz4 frame function.
class TARVOLK_VEXL_EXPORT ZipCreator
{
  public:
    ZipCreator();
    ~ZipCreator();   // closes the open entry and archive, swallowing failures
    ZipCreator(const ZipCreator &) = delete;
    ZipCreator &operator=(const ZipCreator &) = delete;

    void createArchive(const std::string &zipFilename, const OverwriteMode &mode);
    bool isOpen() const;
    // Writes the central directory and closes the file. Close the entry first: this neither closes
    // it nor changes hasOpenEntry().
    void closeArchive();

    // A deflated entry (compressLevel 1 is zlib's fastest).
    std::unique_ptr<WriteHandle> createZIPEntry(const std::string &entryName, int compressLevel);
    std::unique_ptr<WriteHandle> createZIPEntry(const std::string &entryName);
    // A stored entry named entryName + ".lz4" holding one LZ4 frame (compressLevel 0 is lz4's fast mode).
    std::unique_ptr<WriteHandle> createLZ4Entry(const std::string &entryName, int compressLevel);
    std::unique_ptr<WriteHandle> createLZ4Entry(const std::string &entryName);

    // Writes all size bytes into the open entry and returns size.
    size_t writeToCurrentEntry(const uint8_t *data, size_t size);
    bool hasOpenEntry() const;
    const ZipEntryInfo &entryInfo() const;
    void closeCurrentEntry();
    std::string archiveName() const;

    // The library's internal ZIP writer of the open archive (nullptr while no archive is open), which
    // the archive update copies entries with. Valid until the archive is closed.
    void *getRawWriterHandle() const;

  private:
    friend struct detail::ZipCreatorAccess;
    struct Private;
    std::unique_ptr<Private> d;
};

// Read handle over the current entry of a ZipReader; copies share the reader.
class TARVOLK_VEXL_EXPORT ZipReadHandle: public ReadHandle
{
  public:
    explicit ZipReadHandle(ZipReader *reader)
        : reader_(reader)
    {
    }
    ZipReadHandle(const ZipReadHandle &) = default;
    ZipReadHandle &operator=(const ZipReadHandle &) = default;
    ~ZipReadHandle() override;

    size_t read(uint8_t *dest, size_t maxSize) override;
    // Re-opens the entry and skips pos bytes: the cost grows with pos.
    size_t seek(size_t pos) override;

  private:
    ZipReader *reader_;
};

// Reads ZIP archives one at a time and their entries one at a time; entries whose name ends in ".lz4"
// are decompressed as LZ4 frames. Every failure throws std::runtime_error, with a fixed text or as
// "<step>: <code>". Reading an entry to its end verifies its CRC: a mismatch throws from that read.
// The directory's record of an entry is what counts: reads never give more than its size, and the read
// that reaches the end of the entry throws, naming it, when the data ended before that size or went on
// beyond it. An entry whose local header, data descriptor or place in the file disagrees with its record
// (its data reaching into another entry's or into the directory) reads as far as the record and the file
// take it, so that what reached the file before a failure is not lost, and then throws, saying what
// disagrees. An entry closed before its end is not checked.
class TARVOLK_VEXL_EXPORT ZipReader
{
  public:
    ZipReader();
    ~ZipReader();   // closes the archive, swallowing failures
    ZipReader(ZipReader &&other) noexcept;
    ZipReader &operator=(ZipReader &&other) noexcept;   // swaps the two readers' states
    ZipReader(const ZipReader &) = delete;
    ZipReader &operator=(const ZipReader &) = delete;

    void openArchive(const std::string &archiveName);
    void closeArchive();
    std::vector<std::string> entryNameList();   // in central directory order
    // The first entry name containing ".vexllst" after at least one other character (the search of the
    // regular expression ".+\.vexllst(\.lz4)?"), or an empty string.
    std::string firstListfileEntryName();

    // Opens the entry (case-sensitive name; of two entries of one name the first in directory order) and
    // returns the reader's handle, which reads it. The archive's directory is read once, so that an entry
    // opens in time independent of the number of entries.
    ZipReadHandle *openEntry(const std::string &name);
    ZipReadHandle *currentEntry();
    // LZ4 entries fill dest unless the entry ends; ZIP entries may return fewer bytes. 0 at the end.
    size_t readCurrentEntry(uint8_t *dest, size_t maxSize);
    void closeCurrentEntry();
    std::string currentEntryName();
    const ZipEntryInfo &entryInfo() const;

    // The library's internal ZIP reader of the open archive (nullptr while no archive is open), which
    // the archive update copies entries with. Valid until the archive is closed.
    void *getRawReaderHandle() const;

  private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tarvolk::vexl::listfile
