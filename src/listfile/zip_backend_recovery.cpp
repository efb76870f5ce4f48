// ZIP backend's recovery of an archive cut short (a full disk, a killed writer: no central directory):
// its entries found from their local headers, which follow one another from the start of the file.
#include "listfile/zip_backend_reader.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "listfile/zip_backend_directory.h"
#include "listfile/zip_format.h"

namespace tarvolk::vexl::listfile::zip_backend
{

namespace
{

// The sizes of a local header whose 32-bit fields are saturated, from its ZIP64 field (which holds the
// saturated ones only, uncompressed first); false when there is none.
bool local_zip64_sizes(const std::vector<uint8_t> &extra, uint64_t &compressed, uint64_t &uncompressed)
{
    for (size_t at = 0; at + 4 <= extra.size(); at += 4 + load_le(&extra[at + 2], 2))
    {
        const size_t size = load_le(&extra[at + 2], 2);
        if (load_le(&extra[at], 2) != ExtraZip64 || at + 4 + size > extra.size())
            continue;
        const size_t needed = 8 * ((uncompressed == Saturated32) + (compressed == Saturated32));
        if (size < needed)
            return false;
        const uint8_t *field = &extra[at + 4];
        if (uncompressed == Saturated32)
            uncompressed = load_le(field, 8), field += 8;
        if (compressed == Saturated32)
            compressed = load_le(field, 8);
        return true;
    }
    return false;
}

} // namespace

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

int32_t Reader::refuseCopy() const
{
    fail(FormatError, "the archive is cut short: its entries cannot be copied");
    return FormatError;
}

} // namespace tarvolk::vexl::listfile::zip_backend
