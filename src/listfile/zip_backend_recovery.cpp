// ZIP backend's recovery of an archive cut short (a full disk, a killed writer: no central directory):
// its entries found from their local headers, which follow one another from the start of the file.
#include "listfile/zip_backend_reader.h"

#include <cstdint>
#include <utility>

#include "listfile/zip_backend_directory.h"
#include "listfile/zip_format.h"

namespace tarvolk::vexl::listfile::zip_backend
{

bool Reader::recover(uint64_t fileSize)
{
    LocalHeader header;
    uint64_t at = 0;
    while (read_local_header(dataFd_, at, fileSize, header))
    {
        LocalEntry entry;
        entry.name = header.entry.name;
        entry.method = header.entry.method;
        entry.encrypted = header.entry.encrypted;
        entry.crc = header.entry.crc;
        entry.dataOffset = header.dataOffset;
        const uint64_t compressed = header.entry.compressedSize, uncompressed = header.entry.uncompressedSize;
        // The writer leaves the ZIP64 sizes at zero until it closes the entry; a data descriptor (bit 3)
        // gives the sizes only after the data.
        bool sized = !header.hasDescriptor();
        if (header.saturated)
            sized = sized && header.zip64 && (compressed | uncompressed) != 0;
        entry.whole = sized && compressed <= fileSize - header.dataOffset;
        entry.compressedSize = entry.whole ? compressed : fileSize - header.dataOffset;
        entry.uncompressedSize = entry.whole ? uncompressed : entry.method == MethodStored ? entry.compressedSize : 0;
        recovered_.push_back(std::move(entry));
        if (!recovered_.back().whole)
            break;
        at = header.dataOffset + compressed;
    }
    uint8_t signature[4];
    if (recovered_.empty() && fileSize >= 4 && read_at(dataFd_, 0, signature, 4) &&
        load_le(signature, 4) == LocalHeaderSignature)
        fail(FormatError, "the archive is cut short inside the header of its first entry");
    return isRecovered();
}

int32_t Reader::refuseCopy() const
{
    fail(FormatError, "the archive is cut short: its entries cannot be copied");
    return FormatError;
}

} // namespace tarvolk::vexl::listfile::zip_backend
