// SplitZipReader: reads a series of listfile archives as one stream, part after part.
#include "tarvolk/vexl/split_listfile.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "listfile/held_read_error.h"
#include "listfile/skip_reading.h"
#include "listfile/split_part_name.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/util_files.h"

namespace tarvolk::vexl::listfile
{

namespace
{

constexpr size_t PartMagicSize = 8;

// Reads until size bytes are there or the entry ends (reads of ZIP entries may come up short).
size_t read_up_to(ZipReader &reader, uint8_t *dest, size_t size)
{
    size_t copied = 0;
    for (size_t n = 1; copied < size && n > 0; copied += n)
        n = reader.readCurrentEntry(dest + copied, size - copied);
    return copied;
}

// The first part of the series numbered after the missing one, when the series has one: the set is then
// damaged, not ended. Empty when there is none.
std::string later_part(const std::string &missing)
{
    const std::filesystem::path missingPath(missing);
    const auto gap = detail::parse_part_name(missingPath.filename().string());
    if (!gap)
        return {};
    const auto folder = missingPath.has_parent_path() ? missingPath.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    std::optional<uint64_t> first;
    std::string firstName;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        const auto name = it->path().filename().string();
        const auto part = detail::parse_part_name(name);
        const bool later = part && part->prefix == gap->prefix && part->number > gap->number;
        if (later && (!first || part->number < *first))
        {
            first = part->number;
            firstName = name;
        }
    }
    return first ? (missingPath.parent_path() / firstName).string() : std::string();
}

bool is_known_magic(const std::array<uint8_t, PartMagicSize> &magic)
{
    const std::string text(magic.begin(), magic.end());
    return text == "VEXL_ETH" || text == "VEXL_USB";
}

} // namespace

SplitZipReadHandle::~SplitZipReadHandle() = default;

size_t SplitZipReadHandle::read(uint8_t *dest, size_t maxSize) { return reader_->readCurrentEntry(dest, maxSize); }

size_t SplitZipReadHandle::seek(size_t pos) { return reader_->seekCurrentEntry(pos); }

struct SplitZipReader::Private
{
    SplitZipReader *self;
    ZipReader reader;
    SplitZipReadHandle handle;
    bool follow = false;
    std::string firstArchiveName;
    std::string currentArchiveName;
    std::function<void (SplitZipReader *, const std::string &)> archiveChanged;
    std::shared_ptr<spdlog::logger> logger = get_logger("SplitZipReader");
    HeldReadError heldError;
    // The first bytes of the current later part when they were no magic: kept[keptBegin, keptEnd) are
    // still to be handed out.
    std::array<uint8_t, PartMagicSize> kept{};
    size_t keptBegin = 0;
    size_t keptEnd = 0;

    explicit Private(SplitZipReader *self)
        : self(self),
          handle(self)
    {
    }

    // Makes the archive of that name the current part.
    void switchTo(const std::string &name)
    {
        reader.closeArchive();
        reader.openArchive(name);
        currentArchiveName = name;
        if (archiveChanged)
            archiveChanged(self, name);
    }

    // Moves on to the next part's listfile entry, past its magic if it begins with one; false when there is
    // no next part.
    bool openNextPart()
    {
        const auto next = next_archive_name(currentArchiveName);
        logger->debug("firstArchiveName={}, currentArchvieName={}, nextArchiveName={}", firstArchiveName,
                      currentArchiveName, next);
        if (!util::file_exists(next))
        {
            if (const auto later = later_part(next); !later.empty())
                throw std::runtime_error(fmt::format(
                    "SplitZipReader: part {} of the split listfile is missing, but the later part {} exists: the "
                    "set is damaged",
                    next, later));
            return false;
        }
        switchTo(next);
        const auto entryName = reader.firstListfileEntryName();
        reader.openEntry(entryName);
        if (!keepPartStart())
            logger->warn("SplitZipReader: archive={}, entry={}: invalid magic bytes at start of file: '{}'!", next,
                         entryName, std::string(kept.begin(), kept.end()));
        return true;
    }

    // Reads the first bytes of a later part: a magic is dropped, anything else is data, kept to be handed
    // out ahead of the rest of the part. True when they were a magic.
    bool keepPartStart()
    {
        kept.fill(0);
        const auto got = read_up_to(reader, kept.data(), kept.size());
        const bool magic = is_known_magic(kept);
        keptBegin = 0;
        keptEnd = magic ? 0 : got;
        return magic;
    }

    size_t takeKept(uint8_t *dest, size_t maxSize)
    {
        const auto n = std::min(maxSize, keptEnd - keptBegin);
        std::copy_n(kept.begin() + static_cast<std::ptrdiff_t>(keptBegin), n, dest);
        keptBegin += n;
        return n;
    }

    // Forgets what an earlier read of the stream left: its held error and the bytes it kept.
    void restartStream()
    {
        heldError.clear();
        keptBegin = 0;
        keptEnd = 0;
    }

    // The parts before a bad one are handed out whole before its error.
    size_t readFollowing(uint8_t *dest, size_t maxSize)
    {
        heldError.rethrow();
        size_t copied = 0;
        try
        {
            while (copied < maxSize)
            {
                if (keptBegin < keptEnd)
                {
                    copied += takeKept(dest + copied, maxSize - copied);
                    continue;
                }
                const auto n = reader.readCurrentEntry(dest + copied, maxSize - copied);
                copied += n;
                if (n == 0 && !openNextPart())
                    break;
            }
        }
        catch (const std::exception &)
        {
            return heldError.hold(copied);
        }
        return copied;
    }

    // Back to the start of the first part's listfile entry, then forward by reading across the parts.
    size_t seekFollowing(size_t pos)
    {
        restartStream();
        if (currentArchiveName != firstArchiveName)
            switchTo(firstArchiveName);
        reader.closeCurrentEntry();
        reader.openEntry(reader.firstListfileEntryName());
        return skip_by_reading(handle, pos);
    }
};

SplitZipReader::SplitZipReader()
    : d(std::make_unique<Private>(this))
{
}

SplitZipReader::~SplitZipReader() = default;

void SplitZipReader::openArchive(const std::string &archiveName)
{
    d->reader.openArchive(archiveName);
    d->firstArchiveName = archiveName;
    d->currentArchiveName = archiveName;
    if (d->archiveChanged)
        d->archiveChanged(this, archiveName);
}

void SplitZipReader::closeArchive() { d->reader.closeArchive(); }

std::vector<std::string> SplitZipReader::entryNameList() { return d->reader.entryNameList(); }

std::string SplitZipReader::firstListfileEntryName() { return d->reader.firstListfileEntryName(); }

std::string SplitZipReader::currentEntryName() { return d->reader.currentEntryName(); }

const ZipEntryInfo &SplitZipReader::entryInfo() const { return d->reader.entryInfo(); }

ZipReadHandle *SplitZipReader::currentEntry() { return d->reader.currentEntry(); }

SplitZipReadHandle *SplitZipReader::openFirstListfileEntry()
{
    d->reader.openEntry(d->reader.firstListfileEntryName());
    d->restartStream();
    d->follow = true;
    return &d->handle;
}

ZipReadHandle *SplitZipReader::openEntry(const std::string &name)
{
    d->follow = false;
    return d->reader.openEntry(name);
}

void SplitZipReader::closeCurrentEntry()
{
    d->reader.closeCurrentEntry();
    d->restartStream();
    d->follow = false;
}

size_t SplitZipReader::readCurrentEntry(uint8_t *dest, size_t maxSize)
{
    return d->follow ? d->readFollowing(dest, maxSize) : d->reader.readCurrentEntry(dest, maxSize);
}

void SplitZipReader::setArchiveChangedCallback(std::function<void (SplitZipReader *, const std::string &)> callback)
{
    d->archiveChanged = std::move(callback);
}

size_t SplitZipReader::seekCurrentEntry(size_t pos)
{
    return d->follow ? d->seekFollowing(pos) : d->reader.currentEntry()->seek(pos);
}

} // namespace tarvolk::vexl::listfile
