// ZipReader: reads ZIP listfile archives entry by entry, decompressing LZ4 frame entries itself.
#include "tarvolk/vexl/zip_listfile.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <lz4frame.h>

#include "listfile/held_read_error.h"
#include "listfile/skip_reading.h"
#include "listfile/zip_backend.h"
#include "listfile/zip_backend_reader.h"
#include "listfile/zip_creator_access.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::listfile
{

namespace
{

namespace backend = zip_backend;

constexpr size_t LZ4InputSize = size_t(1) << 20;   // raw entry bytes read at a time

bool is_lz4_entry_name(const std::string &name)
{
    static const std::string suffix = ".lz4";
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether the regular expression ".+\.vexllst(\.lz4)?" finds a match in name: ".vexllst" preceded by
// a character other than a line terminator. Written out because std::regex recurses per character
// and overflows the stack on the long names an archive may hold.
bool is_listfile_entry_name(const std::string &name)
{
    static const std::string marker = ".vexllst";
    for (auto i = name.find(marker, 1); i != std::string::npos; i = name.find(marker, i + 1))
    {
        if (name[i - 1] != '\n' && name[i - 1] != '\r')
            return true;
    }
    return false;
}

void require_known_block_size(LZ4F_blockSizeID_t id)
{
    switch (id)
    {
    case LZ4F_default:
    case LZ4F_max64KB:
    case LZ4F_max256KB:
    case LZ4F_max1MB:
    case LZ4F_max4MB:
        return;
    }
    throw std::runtime_error("impossible LZ4 block size with current frame specification (<=v1.6.1)");
}

} // namespace

ZipReadHandle::~ZipReadHandle() = default;

size_t ZipReadHandle::read(uint8_t *dest, size_t maxSize) { return reader_->readCurrentEntry(dest, maxSize); }

size_t ZipReadHandle::seek(size_t pos)
{
    auto name = reader_->currentEntryName();
    reader_->closeCurrentEntry();
    reader_->openEntry(name);
    return skip_by_reading(*this, pos);
}

struct ZipReader::Private
{
    backend::Reader reader;
    std::string archiveName;
    std::vector<std::string> entryNames;
    ZipReadHandle handle;
    ZipEntryInfo entryInfo;
    HeldReadError heldError;

    // LZ4 read state: raw entry bytes not yet decompressed
    LZ4F_dctx *lz4Context = nullptr;
    std::vector<uint8_t> input = std::vector<uint8_t>(LZ4InputSize);
    size_t inputPos = 0;
    size_t inputCount = 0;
    bool frameEnded = false;
    size_t nextInputHint = 0;   // what the frame library expects next: the rest of a block and the next block header

    explicit Private(ZipReader *owner)
        : handle(owner)
    {
        backend::check_lz4("LZ4F_createDecompressionContext",
                           LZ4F_createDecompressionContext(&lz4Context, LZ4F_VERSION));
    }

    ~Private() { LZ4F_freeDecompressionContext(lz4Context); }

    Private(const Private &) = delete;
    Private &operator=(const Private &) = delete;

    // Errors name the archive, the entry when one is concerned, and what is wrong, after the error itself:
    // of an entry that disagrees with its directory record, what disagrees.
    [[noreturn]] void fail(const std::string &error, bool inEntry, const std::string &words) const
    {
        const auto where = inEntry ? fmt::format("{}, entry {}", archiveName, entryInfo.name) : archiveName;
        const auto &problem = reader.entryProblem();
        throw std::runtime_error(fmt::format("{} ({}: {})", error, where, inEntry && !problem.empty() ? problem : words));
    }

    void check(const char *step, int32_t code, bool inEntry = false) const
    {
        if (code != backend::Ok)
            fail(fmt::format("{}: {}", step, code), inEntry, reader.problem(code));
    }

    size_t rawRead(uint8_t *dest, size_t size)
    {
        auto n = reader.readEntry(dest, size);
        if (n < 0)
            check("mz_zip_reader_entry_read", static_cast<int32_t>(n), true);
        return static_cast<size_t>(n);
    }

    bool fillInput()
    {
        inputPos = 0;
        inputCount = rawRead(input.data(), input.size());
        entryInfo.compressedBytesRead += inputCount;
        return inputCount > 0;
    }

    // The buffers keep their storage from entry to entry, sparing each entry the page faults of new memory.
    void resetLZ4()
    {
        heldError.clear();
        LZ4F_resetDecompressionContext(lz4Context);
        inputPos = inputCount = 0;
        frameEnded = false;
        nextInputHint = 0;
    }

    // Reads the first raw bytes of an LZ4 entry and its frame header.
    void startLZ4Frame()
    {
        if (!fillInput())
            throw std::runtime_error("ZipReader::openEntry: not enough data to initialise LZ4 decompression");
        LZ4F_frameInfo_t info{};
        size_t consumed = inputCount;
        const auto rc = LZ4F_getFrameInfo(lz4Context, &info, input.data(), &consumed);
        if (LZ4F_isError(rc))
        {
            // An entry that ends inside its frame header may end so because the archive is cut short:
            // reading on reports that first.
            if (inputCount < LZ4F_HEADER_SIZE_MAX)
                rawRead(input.data() + inputCount, input.size() - inputCount);
            fail(fmt::format("LZ4F_getFrameInfo: {}", static_cast<uint64_t>(rc)), true,
                 "the LZ4 frame header is damaged");
        }
        inputPos += consumed;
        inputCount -= consumed;
        nextInputHint = rc;
        require_known_block_size(info.blockSizeID);
    }

    // Decompresses straight into dest. A block that does not fit waits in the frame library, which
    // hands it out over the following calls, as it does for the baseline of a bare LZ4F_decompress.
    // A call that fails reports no output, so a damaged block header (or end mark) must not share its
    // call with the output of the block before it: a call takes no input beyond the end of the current
    // block, and while the library waits for a header, what it still holds of the block leaves through a
    // call without input before the header goes in.
    size_t decompress(uint8_t *dest, size_t room)
    {
        constexpr size_t BlockHeaderSize = 4;
        if (nextInputHint > 0 && nextInputHint <= BlockHeaderSize)
        {
            const auto flushed = decompressStep(dest, room, 0);
            if (flushed > 0 || inputCount == 0)
                return flushed;
        }
        return decompressStep(dest, room,
                              nextInputHint > BlockHeaderSize ? std::min(inputCount, nextInputHint - BlockHeaderSize)
                              : nextInputHint > 0             ? std::min(inputCount, nextInputHint)
                                                              : inputCount);
    }

    // One call of the frame library on the next `consumed` raw bytes.
    size_t decompressStep(uint8_t *dest, size_t room, size_t consumed)
    {
        size_t produced = room;
        auto rc = LZ4F_decompress(lz4Context, dest, &produced, input.data() + inputPos, &consumed, nullptr);
        if (LZ4F_isError(rc))
            fail(fmt::format("LZ4F_decompress: {}", static_cast<int32_t>(rc)), true, "an LZ4 block is damaged");
        inputPos += consumed;
        inputCount -= consumed;
        frameEnded = rc == 0;
        nextInputHint = rc;
        return produced;
    }

    // Every whole block before a damaged or missing one is handed out: the error that ends the frame
    // waits for the next read when this one has bytes to return.
    size_t readLZ4(uint8_t *dest, size_t maxSize)
    {
        size_t copied = 0;
        try
        {
            while (copied < maxSize)
            {
                if (inputCount == 0)
                {
                    // the rest of a block decompressed earlier comes before new input
                    if (!frameEnded)
                    {
                        auto n = decompress(dest + copied, maxSize - copied);
                        copied += n;
                        if (n > 0)
                            continue;
                    }
                    if (!fillInput())
                    {
                        if (!frameEnded)
                            throw std::runtime_error(
                                "ZipReader::readCurrentEntry: the LZ4 frame ends before its end mark");
                        break;
                    }
                }
                copied += decompress(dest + copied, maxSize - copied);
            }
        }
        catch (const std::exception &)
        {
            return heldError.hold(copied);
        }
        return copied;
    }
};

ZipReader::ZipReader()
    : d(std::make_unique<Private>(this))
{
}

ZipReader::~ZipReader()
{
    if (!d)
        return;
    try
    {
        closeArchive();
    }
    catch (...)
    {
    }
}

ZipReader::ZipReader(ZipReader &&other) noexcept
    : d(std::move(other.d))
{
    if (d)
        d->handle = ZipReadHandle(this);
}

ZipReader &ZipReader::operator=(ZipReader &&other) noexcept
{
    std::swap(d, other.d);
    if (d)
        d->handle = ZipReadHandle(this);
    if (other.d)
        other.d->handle = ZipReadHandle(&other);
    return *this;
}

void ZipReader::openArchive(const std::string &archiveName)
{
    d->archiveName = archiveName;
    d->check("mz_stream_os_open", d->reader.openFile(archiveName));
    d->check("mz_zip_reader_open", d->reader.openArchive());
    d->entryNames.clear();
    backend::EntryStat stat;
    for (uint64_t i = 0; i < d->reader.entryCount(); ++i)
    {
        d->check("mz_zip_reader_entry_get_info", d->reader.entryInfo(i, stat));
        d->entryNames.push_back(stat.name);
    }
    if (d->reader.isRecovered())
        get_logger("ZipReader")
            ->warn("{}: reading a cut archive: its central directory is missing (the recording did not end "
                   "cleanly); its entries are read from their local headers, up to the end of the file",
                   archiveName);
}

void ZipReader::closeArchive()
{
    d->check("mz_zip_reader_close", d->reader.closeArchive());
    d->check("mz_stream_os_close", d->reader.closeFile());
    d->entryNames.clear();
}

std::vector<std::string> ZipReader::entryNameList() { return d->entryNames; }

std::string ZipReader::firstListfileEntryName()
{
    auto it = std::find_if(d->entryNames.begin(), d->entryNames.end(), is_listfile_entry_name);
    return it != d->entryNames.end() ? *it : std::string();
}

ZipReadHandle *ZipReader::openEntry(const std::string &name)
{
    uint64_t index = 0;
    backend::EntryStat stat;
    if (auto rc = d->reader.locateEntry(name, index); rc != backend::Ok)
        d->fail(fmt::format("mz_zip_reader_locate_entry: {}", rc), false,
                fmt::format("no entry named {}", detail::printable_entry_name(name)));
    d->entryInfo = {};
    d->entryInfo.name = name;   // named by the errors from here on
    d->check("mz_zip_reader_entry_open", d->reader.openEntry(index), true);
    d->check("mz_zip_reader_entry_get_info", d->reader.entryInfo(index, stat), true);
    d->resetLZ4();

    d->entryInfo.compressedSize = stat.compressedSize;
    d->entryInfo.uncompressedSize = stat.uncompressedSize;
    d->entryInfo.type = is_lz4_entry_name(name) ? ZipEntryInfo::LZ4 : ZipEntryInfo::ZIP;
    if (d->entryInfo.type == ZipEntryInfo::LZ4)
        d->startLZ4Frame();
    d->entryInfo.isOpen = true;
    return &d->handle;
}

ZipReadHandle *ZipReader::currentEntry() { return &d->handle; }

size_t ZipReader::readCurrentEntry(uint8_t *dest, size_t maxSize)
{
    d->heldError.rethrow();
    auto n = d->entryInfo.type == ZipEntryInfo::LZ4 ? d->readLZ4(dest, maxSize) : d->rawRead(dest, maxSize);
    d->entryInfo.uncompressedBytesRead += n;
    return n;
}

void ZipReader::closeCurrentEntry()
{
    // a CRC error here means the entry was closed before its end; a full read reported it already
    auto rc = d->reader.closeEntry();
    if (rc != backend::CrcError)
        d->check("mz_zip_reader_entry_close", rc, true);
    d->entryInfo.isOpen = false;
}

std::string ZipReader::currentEntryName() { return d->entryInfo.name; }

const ZipEntryInfo &ZipReader::entryInfo() const { return d->entryInfo; }

void *ZipReader::getRawReaderHandle() const { return d->reader.isArchiveOpen() ? &d->reader : nullptr; }

} // namespace tarvolk::vexl::listfile
