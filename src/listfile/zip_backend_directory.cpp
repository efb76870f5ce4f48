// The central directory read straight from the archive's file, for what libzip does not tell: the DOS
// times as stored and where an entry's data begins.
#include "listfile/zip_backend_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "listfile/zip_format.h"

namespace tarvolk::vexl::listfile::zip_backend
{

bool read_at(int fd, uint64_t offset, void *dest, size_t size)
{
    return pread(fd, dest, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

namespace
{

// The offset and size of the central directory, from the end records; false when they cannot be found.
bool central_directory(int fd, uint64_t &offset, uint64_t &size)
{
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(EndRecordSize))
        return false;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    std::vector<uint8_t> tail(std::min<uint64_t>(fileSize, EndRecordSize + MaxCommentSize));
    const uint64_t tailStart = fileSize - tail.size();
    if (!read_at(fd, tailStart, tail.data(), tail.size()))
        return false;
    size_t at = tail.size() - EndRecordSize;
    while (load_le(&tail[at], 4) != EndRecordSignature)
    {
        if (at == 0)
            return false;
        --at;
    }
    offset = load_le(&tail[at + 16], 4);
    size = load_le(&tail[at + 12], 4);
    if (offset == Saturated32 || size == Saturated32)
    {
        uint8_t locator[Zip64LocatorSize], end64[Zip64EndRecordSize];
        if (tailStart + at < Zip64LocatorSize ||
            !read_at(fd, tailStart + at - Zip64LocatorSize, locator, sizeof(locator)) ||
            load_le(locator, 4) != Zip64LocatorSignature ||
            !read_at(fd, load_le(locator + 8, 8), end64, sizeof(end64)) ||
            load_le(end64, 4) != Zip64EndRecordSignature)
            return false;
        size = load_le(end64 + 40, 8);
        offset = load_le(end64 + 48, 8);
    }
    // A directory said to reach past the end of the file belongs to bytes that only look like an end
    // record (libzip reads the archive through another one); its size is not to be trusted.
    return offset <= fileSize && size <= fileSize - offset;
}

// The central directory of the archive in fd; false when it cannot be found or read.
bool read_central_directory(int fd, std::vector<uint8_t> &cd)
{
    uint64_t cdOffset = 0, cdSize = 0;
    if (!central_directory(fd, cdOffset, cdSize) || cdSize > (uint64_t(1) << 31))
        return false;
    cd.resize(cdSize);
    return read_at(fd, cdOffset, cd.data(), cd.size());
}

// Where the directory record at `at` ends; 0 when no whole record is there.
size_t record_end(const std::vector<uint8_t> &cd, size_t at)
{
    if (at + CentralHeaderSize > cd.size() || load_le(&cd[at], 4) != CentralHeaderSignature)
        return 0;
    const size_t next =
        at + CentralHeaderSize + load_le(&cd[at + 28], 2) + load_le(&cd[at + 30], 2) + load_le(&cd[at + 32], 2);
    return next <= cd.size() ? next : 0;
}

// The local header offset of a central directory record that record_end checked, or false.
bool local_header_offset(const uint8_t *record, uint64_t &offset)
{
    offset = load_le(record + 42, 4);
    if (offset != Saturated32)
        return true;
    // the ZIP64 field holds the sizes first, each only where its 32-bit field is saturated
    const uint8_t *extra = record + CentralHeaderSize + load_le(record + 28, 2);
    const uint8_t *end = extra + load_le(record + 30, 2);
    while (extra + 4 <= end && load_le(extra, 2) != ExtraZip64)
        extra += 4 + load_le(extra + 2, 2);
    const size_t skip = 8 * ((load_le(record + 24, 4) == Saturated32) + (load_le(record + 20, 4) == Saturated32));
    if (extra + 4 > end || skip + 8 > load_le(extra + 2, 2) || extra + 4 + skip + 8 > end)
        return false;
    offset = load_le(extra + 4 + skip, 8);
    return true;
}

} // namespace

bool CentralDirectory::read(int fd)
{
    records_.clear();
    if (!read_central_directory(fd, bytes_))
    {
        bytes_.clear();
        return false;
    }
    for (size_t at = 0, next; (next = record_end(bytes_, at)) != 0; at = next)
        records_.push_back(at);
    return true;
}

uint32_t CentralDirectory::dosTime(uint64_t index) const
{
    return static_cast<uint32_t>(load_le(&bytes_[records_[index] + 12], 4));
}

bool CentralDirectory::dataOffset(int fd, uint64_t index, const std::string &name, uint64_t &offset) const
{
    if (index >= records_.size())
        return false;
    const uint8_t *record = &bytes_[records_[index]];
    uint64_t local = 0;
    if (name != std::string_view(reinterpret_cast<const char *>(record + CentralHeaderSize), load_le(record + 28, 2)) ||
        !local_header_offset(record, local))
        return false;
    uint8_t header[LocalHeaderSize];
    if (!read_at(fd, local, header, sizeof(header)) || load_le(header, 4) != LocalHeaderSignature)
        return false;
    offset = local + LocalHeaderSize + load_le(header + 26, 2) + load_le(header + 28, 2);
    return true;
}

} // namespace tarvolk::vexl::listfile::zip_backend
