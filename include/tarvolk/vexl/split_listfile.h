// Split listfiles: SplitZipCreator writes a listfile as a series of numbered ZIP archives, starting a
// new part when the listfile entry reaches a size or an age; SplitZipReader reads the series back as
// one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/zip_listfile.h"

namespace tarvolk::vexl::listfile
{

class SplitZipCreator;
class SplitZipReader;

namespace detail
{
struct SplitZipCreatorAccess;
}

enum class SplitMode: int
{
    None = 0,     // one archive
    BySize = 1,   // a new part when the listfile entry holds splitSize bytes
    ByTime = 2,   // a new part when the listfile entry is splitTime seconds old
};

// Settings of a SplitZipCreator.
struct TARVOLK_VEXL_EXPORT SplitListfileSetup
{
    int entryType = ZipEntryInfo::ZIP;   // ZipEntryInfo::ZIP (deflated) or ZipEntryInfo::LZ4
    int compressLevel = 0;               // deflate or LZ4 level of the listfile entry
    OverwriteMode overwrite = OverwriteMode::DontOverwrite;   // for every part
    SplitMode splitMode = SplitMode::None;
    uint64_t splitSize = uint64_t(1) << 30;   // compared with ZipEntryInfo::bytesWrittenToFile()
    uint64_t splitTime = 3600;                // seconds
    std::string filenamePrefix;               // path and base name of the archives and entries
    // Carried along only: listfile entries are always named "*.vexllst", which is what readers search for.
    std::string listfileExtension = ".vexllst";
    // Written at the start of every part's listfile entry; empty when a readout writes into the set
    // (see SplitZipCreator).
    std::vector<uint8_t> preamble;
    // Called after each archive was created, before its listfile entry exists.
    std::function<void (SplitZipCreator *)> openArchiveCallback;
    // Called after the listfile entry of an archive was closed, while the archive is still open.
    std::function<void (SplitZipCreator *)> closeArchiveCallback;

    SplitListfileSetup();
    SplitListfileSetup(const SplitListfileSetup &);
    SplitListfileSetup(SplitListfileSetup &&) noexcept;
    SplitListfileSetup &operator=(const SplitListfileSetup &);
    SplitListfileSetup &operator=(SplitListfileSetup &&) noexcept;
    ~SplitListfileSetup();
};

// The name of the part after currentName ("<prefix>_partN.zip" becomes "<prefix>_part<N+1>.zip", N
// with at least three digits), or an empty string when currentName is not a part name.
TARVOLK_VEXL_EXPORT std::string next_archive_name(std::string currentName);

// Write handle over the listfile entry of a SplitZipCreator; its writes may start a new part. It
// must not outlive the creator.
class TARVOLK_VEXL_EXPORT SplitZipWriteHandle: public WriteHandle
{
  public:
    SplitZipWriteHandle(const SplitZipWriteHandle &) = default;
    SplitZipWriteHandle &operator=(const SplitZipWriteHandle &) = default;
    ~SplitZipWriteHandle() override;

    size_t write(const uint8_t *data, size_t size) override;

  private:
    friend class SplitZipCreator;
    explicit SplitZipWriteHandle(SplitZipCreator *creator)
        : creator_(creator)
    {
    }

    SplitZipCreator *creator_;
};

// Writes a listfile as one archive ("<prefix>.zip") or as parts "<prefix>_part001.zip", ...; each
// part is a complete archive whose listfile entry starts with the preamble. Failures throw
// std::runtime_error; those of the inner ZipCreator and of the callbacks pass through.
//
// Recording a readout into a split set so that the set replays whole: leave `preamble` empty, create
// the archive and the listfile entry, and hand the entry's handle (as a std::shared_ptr) to a
// make_vexl_readout factory that takes a write handle. The readout writes its own preamble, into part 1
// only, and each later part goes on with the data where the part before ended, so a SplitZipReader gives
// back exactly the bytes the readout wrote: replay them with make_vexl_replay from the reader's handle.
// The parts are then started on the readout's listfile thread, which also runs the callbacks; keep the
// creator until the readout is destroyed, then close it. The preamble has to land in part 1: with a
// splitSize or splitTime of 0, or a part-1 entry older than splitTime when start() writes the preamble
// (after the crate's initialisation), the magic would open a later part, where the reader drops it. The
// cost: the reader logs a warning at every later part, as it begins with data, not a magic, and a later
// part is no listfile of its own (it reads only as part of the set). Do not also give the readout's
// preamble as `preamble`: part 1 would hold two, later parts would put its system events into the middle
// of the data, and the set would not replay whole.
class TARVOLK_VEXL_EXPORT SplitZipCreator
{
  public:
    SplitZipCreator();
    ~SplitZipCreator();   // closes what is open, swallowing failures
    SplitZipCreator(const SplitZipCreator &) = delete;
    SplitZipCreator &operator=(const SplitZipCreator &) = delete;

    // Creates the first archive (part 1 when splitting).
    void createArchive(const SplitListfileSetup &setup);
    // Creates the listfile entry of the current archive, writes the preamble into it and returns the
    // handle to write the data through: one that starts new parts when splitting, the entry's own
    // otherwise.
    std::unique_ptr<WriteHandle> createListfileEntry();
    size_t writeToCurrentEntry(const uint8_t *data, size_t size);
    void closeCurrentEntry();
    // Closes the open entry, calls the close callback and closes the archive.
    void closeArchive();

    bool isOpen() const;
    bool hasOpenEntry() const;
    std::string archiveName() const;   // path of the current part
    const ZipEntryInfo &entryInfo() const;
    bool isSplitEntry() const;   // the open entry is the listfile entry that is split

    ZipCreator *getZipCreator();   // for callbacks that add entries of their own

    // Ordinary entries of the current archive: their writes never start a part and get no preamble.
    std::unique_ptr<WriteHandle> createZIPEntry(const std::string &entryName, int compressLevel);
    std::unique_ptr<WriteHandle> createZIPEntry(const std::string &entryName);
    std::unique_ptr<WriteHandle> createLZ4Entry(const std::string &entryName, int compressLevel);
    std::unique_ptr<WriteHandle> createLZ4Entry(const std::string &entryName);

  private:
    friend struct detail::SplitZipCreatorAccess;
    struct Private;
    std::unique_ptr<Private> d;
};

// Read handle over the stream of a SplitZipReader; copies share the reader.
class TARVOLK_VEXL_EXPORT SplitZipReadHandle: public ReadHandle
{
  public:
    explicit SplitZipReadHandle(SplitZipReader *reader)
        : reader_(reader)
    {
    }
    SplitZipReadHandle(const SplitZipReadHandle &) = default;
    SplitZipReadHandle &operator=(const SplitZipReadHandle &) = default;
    ~SplitZipReadHandle() override;

    size_t read(uint8_t *dest, size_t maxSize) override;
    // Following the parts: back to the first part, then reads forward to pos (across parts).
    size_t seek(size_t pos) override;

  private:
    SplitZipReader *reader_;
};

// Reads a series of parts as one stream: the listfile entry of the first part, then that of each
// following part, for as long as the next part's file exists. A following part's first 8 bytes are
// dropped only when they are a listfile magic ("VEXL_ETH", "VEXL_USB"), as with the parts a
// SplitZipCreator writes with a listfile preamble; any other start is logged as a warning and read as
// data, so a custom preamble that does not begin with a magic now arrives whole at every part.
// Failures of the inner ZipReader and of the callback pass through.
class TARVOLK_VEXL_EXPORT SplitZipReader
{
  public:
    SplitZipReader();
    ~SplitZipReader();
    SplitZipReader(const SplitZipReader &) = delete;
    SplitZipReader &operator=(const SplitZipReader &) = delete;

    void openArchive(const std::string &archiveName);
    void closeArchive();

    // Those of the current part's archive.
    std::vector<std::string> entryNameList();
    std::string firstListfileEntryName();
    std::string currentEntryName();
    const ZipEntryInfo &entryInfo() const;
    ZipReadHandle *currentEntry();

    // Opens the listfile entry of the current part; reads through the returned handle continue into
    // the following parts.
    SplitZipReadHandle *openFirstListfileEntry();
    // Opens an entry of the current part only.
    ZipReadHandle *openEntry(const std::string &name);
    void closeCurrentEntry();
    size_t readCurrentEntry(uint8_t *dest, size_t maxSize);

    // Called with the archive's name whenever another part becomes the current one (and by openArchive).
    void setArchiveChangedCallback(std::function<void (SplitZipReader *, const std::string &)> callback);

  private:
    friend class SplitZipReadHandle;
    size_t seekCurrentEntry(size_t pos);

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tarvolk::vexl::listfile
