// SplitZipCreator: a listfile written as a series of numbered archives, and the names of the parts.
#include "tarvolk/vexl/split_listfile.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "listfile/split_part_name.h"
#include "listfile/split_zip_creator_access.h"
#include "listfile/zip_backend.h"
#include "tarvolk/vexl/util_files.h"

namespace tarvolk::vexl::listfile
{

namespace
{

std::string part_name(const std::string &prefix, uint64_t part, const char *suffix)
{
    // The number is padded to at least three digits and never cut: 7 gives "_part007", 1000 gives
    // "_part1000".
    return fmt::format("{}_part{:03d}{}", prefix, part, suffix);
}

} // namespace

SplitListfileSetup::SplitListfileSetup() = default;
SplitListfileSetup::SplitListfileSetup(const SplitListfileSetup &) = default;
SplitListfileSetup::SplitListfileSetup(SplitListfileSetup &&) noexcept = default;
SplitListfileSetup &SplitListfileSetup::operator=(const SplitListfileSetup &) = default;
SplitListfileSetup &SplitListfileSetup::operator=(SplitListfileSetup &&) noexcept = default;
SplitListfileSetup::~SplitListfileSetup() = default;

namespace detail
{

// Matches "^(.+)_part([0-9]+)\.zip" on the whole name by hand: std::regex recurses per character and
// overflows the stack on long names. The digits are the run before ".zip", "_part" must precede them,
// and the prefix is at least one character, none of them a line terminator.
std::optional<PartName> parse_part_name(const std::string &name)
{
    static const std::string marker = "_part";
    static const std::string suffix = ".zip";
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    const size_t digitsEnd = name.size() - suffix.size();
    size_t digitsBegin = digitsEnd;
    while (digitsBegin > 0 && name[digitsBegin - 1] >= '0' && name[digitsBegin - 1] <= '9')
        --digitsBegin;
    // "_part001.zip" fails here: its digits begin at 5, the marker's length, which would leave an
    // empty prefix. The same test keeps the subtraction from wrapping.
    if (digitsBegin == digitsEnd || digitsBegin <= marker.size() ||
        name.compare(digitsBegin - marker.size(), marker.size(), marker) != 0)
        return std::nullopt;
    auto prefix = name.substr(0, digitsBegin - marker.size());
    if (prefix.find_first_of("\n\r") != std::string::npos)
        return std::nullopt;
    // a number of more than 19 digits has no successor in 64 bits: no series gets there
    const auto digits = name.substr(digitsBegin, digitsEnd - digitsBegin);
    // For a number of zeros only, find_first_not_of returns npos; min turns that into the full
    // length, giving 0 significant digits.
    if (digits.size() - std::min(digits.find_first_not_of('0'), digits.size()) > 19)
        return std::nullopt;
    // At most 19 significant digits stay below 2^64, so stoull cannot overflow here.
    return PartName{std::move(prefix), std::stoull(digits)};
}

} // namespace detail

std::string next_archive_name(std::string currentName)
{
    const auto part = detail::parse_part_name(currentName);
    // The number is formatted anew, not edited in place: "run_part009.zip" gives
    // "run_part010.zip", but "run_part1.zip" gives "run_part002.zip". A name outside the pattern
    // gives an empty string.
    return part ? part_name(part->prefix, part->number + 1, ".zip") : std::string();
}

SplitZipWriteHandle::~SplitZipWriteHandle() = default;

// Writing through the creator, not to one entry, keeps this handle usable when the write itself
// moves on to a new part.
size_t SplitZipWriteHandle::write(const uint8_t *data, size_t size) { return creator_->writeToCurrentEntry(data, size); }

// Holds the state behind SplitZipCreator and the steps that change parts. A write to the split
// entry first asks newPartDue(); when it is, startNextPart() closes the archive, opens the next
// and creates its listfile entry before the bytes are written.
struct SplitZipCreator::Private
{
    SplitZipCreator *self;
    ZipCreator creator;   // declared before the setup: the callbacks go first, the creator last
    SplitListfileSetup setup;
    uint64_t part = 1;
    // True from createListfileEntry() in a split mode until that entry is closed or an ordinary
    // entry is created; only then can a write start a new part.
    bool splitEntry = false;
    detail::SteadyClock now = std::chrono::steady_clock::now;
    // Taken anew for each listfile entry, so the time limit applies to each part separately.
    std::chrono::steady_clock::time_point entryStart;

    explicit Private(SplitZipCreator *self)
        : self(self)
    {
    }

    bool splitting() const { return setup.splitMode != SplitMode::None; }

    std::string archiveName() const
    {
        return splitting() ? part_name(setup.filenamePrefix, part, ".zip") : setup.filenamePrefix + ".zip";
    }

    std::string entryName() const
    {
        // Only the archive name keeps the directories: prefix "out/run" gives archive
        // "out/run_part001.zip" with entry "run_part001.vexllst".
        return util::basename(splitting() ? part_name(setup.filenamePrefix, part, ".vexllst")
                                          : setup.filenamePrefix + ".vexllst");
    }

    // Checked before the archive is made, which would otherwise hold no listfile entry.
    void requireStorableEntryName() const
    {
        zip_backend::EntryHeader header;
        header.name = entryName() + (setup.entryType == ZipEntryInfo::LZ4 ? ".lz4" : "");
        if (auto field = zip_backend::oversized_field(header); !field.empty())
            throw std::runtime_error("SplitZipCreator: cannot write the listfile entry: " + field);
    }

    void openArchive()
    {
        creator.createArchive(archiveName(), setup.overwrite);
        // Runs for every part, before its listfile entry exists. A callback that adds an entry
        // must close it again, as createListfileEntry() throws while one is open.
        if (setup.openArchiveCallback)
            setup.openArchiveCallback(self);
    }

    void closeArchive()
    {
        if (creator.hasOpenEntry())
            creator.closeCurrentEntry();
        // Cleared before the callback, so that what the callback writes cannot start another part
        // while this one is closing.
        splitEntry = false;
        // The archive is still open here and the listfile entry already closed, so the callback
        // can add entries of its own.
        if (setup.closeArchiveCallback)
            setup.closeArchiveCallback(self);
        creator.closeArchive();
    }

    bool newPartDue() const
    {
        switch (setup.splitMode)
        {
        case SplitMode::BySize:
            // The size is tested before a write, so a part can pass the limit: with splitSize 1000
            // and 990 bytes written, the next write still goes into this part, whatever its size.
            return creator.entryInfo().bytesWrittenToFile() >= setup.splitSize;
        case SplitMode::ByTime:
        {
            // whole seconds compare exactly with a whole number of seconds, and never overflow
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - entryStart).count();
            // The cast to seconds truncates: at 59.9 s a limit of 60 is not yet reached. A
            // negative age, possible with a replaced clock, would become a huge unsigned number
            // without the first test.
            return age >= 0 && static_cast<uint64_t>(age) >= setup.splitTime;
        }
        case SplitMode::None:
            break;
        }
        return false;
    }

    // An entry created by the application: it is not the one that is split.
    std::unique_ptr<WriteHandle> ordinaryEntry(std::unique_ptr<WriteHandle> handle)
    {
        // The entry has been created by the time this runs; if creating it throws, the flag keeps
        // its value.
        splitEntry = false;
        return handle;
    }

    void startNextPart()
    {
        closeArchive();
        ++part;
        openArchive();
        // The returned handle is dropped, as the caller's existing one reaches the new entry
        // through the creator.
        self->createListfileEntry();
    }
};

SplitZipCreator::SplitZipCreator()
    : d(std::make_unique<Private>(this))
{
}

SplitZipCreator::~SplitZipCreator()
{
    // A destructor must not throw, so errors from closing, the callback's included, are lost here.
    // Call closeArchive() beforehand to see them.
    try
    {
        if (d->creator.isOpen())
            d->closeArchive();
    }
    catch (...)
    {
    }
}

void SplitZipCreator::createArchive(const SplitListfileSetup &setup)
{
    if (d->creator.isOpen())
        throw std::runtime_error("SplitZipCreator has an open archive");
    if (setup.entryType != ZipEntryInfo::ZIP && setup.entryType != ZipEntryInfo::LZ4)
        throw std::runtime_error(fmt::format("SplitZipCreator: unknown listfile entry type {}", setup.entryType));
    // the entry name is the prefix's last path component: without one the reader could not find it
    if (util::basename(setup.filenamePrefix).empty())
        throw std::runtime_error(fmt::format(
            "SplitZipCreator: the filename prefix '{}' ends in a directory separator or is empty; it must end in "
            "a file name",
            setup.filenamePrefix));
    d->setup = setup;
    if (d->splitting())
        d->part = 1;
    // Needs the setup and part number stored above, since the entry name is built from them.
    d->requireStorableEntryName();
    d->openArchive();
}

std::unique_ptr<WriteHandle> SplitZipCreator::createListfileEntry()
{
    if (d->creator.hasOpenEntry())
        throw std::runtime_error("SplitZipCreator has open archive entry");
    const auto name = d->entryName();
    auto handle = d->setup.entryType == ZipEntryInfo::LZ4 ? d->creator.createLZ4Entry(name, d->setup.compressLevel)
                                                           : d->creator.createZIPEntry(name, d->setup.compressLevel);
    d->splitEntry = d->splitting();
    d->entryStart = d->now();
    // Each part begins with the preamble, because startNextPart() also comes through here. It goes
    // to the ZipCreator's handle directly, so it cannot trigger a split itself.
    if (!d->setup.preamble.empty())
        handle->write(d->setup.preamble.data(), d->setup.preamble.size());
    if (!d->splitting())
        return handle;
    return std::unique_ptr<WriteHandle>(new SplitZipWriteHandle(this));
}

size_t SplitZipCreator::writeToCurrentEntry(const uint8_t *data, size_t size)
{
    // The check comes before the write, so the bytes of one call are never divided between two
    // parts.
    if (d->splitEntry && d->newPartDue())
        d->startNextPart();
    return d->creator.writeToCurrentEntry(data, size);
}

void SplitZipCreator::closeCurrentEntry()
{
    d->creator.closeCurrentEntry();
    d->splitEntry = false;
}

void SplitZipCreator::closeArchive() { d->closeArchive(); }

bool SplitZipCreator::isOpen() const { return d->creator.isOpen(); }

bool SplitZipCreator::hasOpenEntry() const { return d->creator.hasOpenEntry(); }

std::string SplitZipCreator::archiveName() const { return d->creator.archiveName(); }

const ZipEntryInfo &SplitZipCreator::entryInfo() const { return d->creator.entryInfo(); }

// The flag alone is not enough: an entry closed through getZipCreator() leaves it set.
bool SplitZipCreator::isSplitEntry() const { return d->splitEntry && d->creator.hasOpenEntry(); }

ZipCreator *SplitZipCreator::getZipCreator() { return &d->creator; }

std::unique_ptr<WriteHandle> SplitZipCreator::createZIPEntry(const std::string &entryName, int compressLevel)
{
    return d->ordinaryEntry(d->creator.createZIPEntry(entryName, compressLevel));
}

std::unique_ptr<WriteHandle> SplitZipCreator::createZIPEntry(const std::string &entryName)
{
    return createZIPEntry(entryName, 1);
}

std::unique_ptr<WriteHandle> SplitZipCreator::createLZ4Entry(const std::string &entryName, int compressLevel)
{
    return d->ordinaryEntry(d->creator.createLZ4Entry(entryName, compressLevel));
}

std::unique_ptr<WriteHandle> SplitZipCreator::createLZ4Entry(const std::string &entryName)
{
    return createLZ4Entry(entryName, 0);
}

namespace detail
{

// An entry already open keeps the start time of the old clock, so set the clock before
// createListfileEntry().
void SplitZipCreatorAccess::setClock(SplitZipCreator &creator, SteadyClock clock) { creator.d->now = std::move(clock); }

} // namespace detail

} // namespace tarvolk::vexl::listfile
