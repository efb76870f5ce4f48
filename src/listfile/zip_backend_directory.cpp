// The central directory and the local headers read straight from the archive's file, for what libzip
// does not tell: the DOS times as stored, where an entry's data begin, and whether its local header,
// its data descriptor and its place in the file agree with its directory record.
#include "listfile/zip_backend_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "listfile/zip_format.h"

namespace tarvolk::vexl::listfile::zip_backend
{

// A short read, as at the end of the file, counts as failure; a size of 0 succeeds. pread leaves
// the descriptor's file position alone, so other users of the descriptor are not disturbed.
bool read_at(int fd, uint64_t offset, void *dest, size_t size)
{
    return pread(fd, dest, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

namespace
{

// The sizes of a local header whose 32-bit fields are saturated, from its ZIP64 field (which holds the
// saturated ones only, uncompressed first); false when there is none.
bool local_zip64_sizes(const uint8_t *extra, size_t extraSize, uint64_t &compressed, uint64_t &uncompressed)
{
    // Each extra field is a 2-byte id, a 2-byte length and the data, so a step is 4 plus the
    // length. Fewer than 4 bytes left end the walk.
    for (size_t at = 0; at + 4 <= extraSize; at += 4 + load_le(extra + at + 2, 2))
    {
        const size_t size = load_le(extra + at + 2, 2);
        if (load_le(extra + at, 2) != ExtraZip64 || at + 4 + size > extraSize)
            continue;
        // Each saturated size takes 8 bytes. If only the compressed size is saturated, 8 bytes are
        // needed and it stands first in the field.
        const size_t needed = 8 * ((uncompressed == Saturated32) + (compressed == Saturated32));
        if (size < needed)
            return false;
        const uint8_t *field = extra + at + 4;
        // The order matters: the pointer moves on only if an uncompressed size was there, so that
        // the compressed one is read from the right place.
        if (uncompressed == Saturated32)
            uncompressed = load_le(field, 8), field += 8;
        if (compressed == Saturated32)
            compressed = load_le(field, 8);
        return true;
    }
    return false;
}

// Where the directory record at `at` ends; 0 when no whole record is there.
size_t record_end(const std::vector<uint8_t> &cd, size_t at)
{
    // The size test comes first, as it keeps the signature and the length fields below within the
    // buffer. 0 can serve as "none" because a whole record ends beyond 0.
    if (at + CentralHeaderSize > cd.size() || load_le(&cd[at], 4) != CentralHeaderSignature)
        return 0;
    // The variable part consists of name, extra fields and comment, whose lengths stand at 28, 30
    // and 32.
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
    // With both sizes saturated 16 bytes are skipped, and the offset is read from bytes 20 to 27
    // of the field, counted from its id.
    const size_t skip = 8 * ((load_le(record + 24, 4) == Saturated32) + (load_le(record + 20, 4) == Saturated32));
    // Fails when the walk found no ZIP64 field, when the field is too short to hold the offset, or
    // when it runs past the record's extra fields.
    if (extra + 4 > end || skip + 8 > load_le(extra + 2, 2) || extra + 4 + skip + 8 > end)
        return false;
    offset = load_le(extra + 4 + skip, 8);
    return true;
}

// The size of the data descriptor at offset, within room bytes, that gives the declared CRC and sizes;
// 0 when none does. A descriptor may begin with a signature, and its sizes take 4 bytes each or, in
// ZIP64 form, 8.
size_t descriptor_size(int fd, uint64_t offset, uint64_t room, const DeclaredEntry &declared)
{
    constexpr uint32_t DescriptorSignature = 0x08074b50;
    uint8_t bytes[24] = {};
    // 24 bytes hold the longest form: signature, CRC and two 8-byte sizes. Near the next entry
    // fewer are read, and forms that do not fit are passed over below.
    const size_t have = static_cast<size_t>(std::min<uint64_t>(room, sizeof(bytes)));
    if (!read_at(fd, offset, bytes, have))
        return 0;
    // Tries sizes of 16 and 24 bytes with a signature, then 12 and 20 without. CRC and both sizes
    // must match, so the form is found by its content.
    for (const size_t at : {4, 0})
        for (const int width : {4, 8})
        {
            const size_t size = at + 4 + 2 * static_cast<size_t>(width);
            if (size <= have && (at == 0 || load_le(bytes, 4) == DescriptorSignature) &&
                load_le(bytes + at, 4) == declared.crc && load_le(bytes + at + 4, width) == declared.compressedSize &&
                load_le(bytes + at + 4 + width, width) == declared.uncompressedSize)
                return size;
        }
    return 0;
}

// What of the local header disagrees with the declaration; empty when nothing does. An entry with a
// data descriptor may leave the header's CRC and sizes zero, or its sizes saturated.
std::string local_header_problem(const LocalHeader &header, const DeclaredEntry &declared)
{
    const auto &local = header.entry;
    if (local.method != declared.method)
        return fmt::format("its local header gives the compression method {}, its directory record {}", local.method,
                           declared.method);
    // Without the ZIP64 field the sizes are still the saturation value. That is acceptable only if
    // a data descriptor gives the real ones.
    if (header.saturated && !header.zip64 && !header.hasDescriptor())
        return "its local header lacks the ZIP64 field that holds its sizes";
    // The last argument tells sizes from the CRC: only a size may be excused by saturation, while
    // a zero is excused for either when there is a descriptor.
    auto agrees = [&](uint64_t value, uint64_t expected, bool size) {
        return value == expected ||
               (header.hasDescriptor() && (value == 0 || (size && header.saturated && !header.zip64)));
    };
    if (!agrees(local.crc, declared.crc, false))
        return fmt::format("its local header gives the CRC {:08x}, its directory record {:08x}", local.crc,
                           declared.crc);
    if (!agrees(local.compressedSize, declared.compressedSize, true))
        return fmt::format("its local header gives {} compressed bytes, its directory record {}",
                           local.compressedSize, declared.compressedSize);
    if (!agrees(local.uncompressedSize, declared.uncompressedSize, true))
        return fmt::format("its local header gives {} uncompressed bytes, its directory record {}",
                           local.uncompressedSize, declared.uncompressedSize);
    // Stored data are as long as the original. Encrypted entries are left out because encryption
    // can add bytes of its own.
    if (declared.method == MethodStored && !declared.encrypted && declared.compressedSize != declared.uncompressedSize)
        return fmt::format("it is stored, but its directory record gives {} compressed and {} uncompressed bytes",
                           declared.compressedSize, declared.uncompressedSize);
    return {};
}

} // namespace

bool read_local_header(int fd, uint64_t offset, uint64_t fileSize, LocalHeader &header)
{
    uint8_t fixed[LocalHeaderSize];
    // The offset is compared with the file size first, since the subtraction after it would wrap
    // around for an offset beyond the end.
    if (offset > fileSize || fileSize - offset < LocalHeaderSize || !read_at(fd, offset, fixed, sizeof(fixed)) ||
        load_le(fixed, 4) != LocalHeaderSignature)
        return false;
    const size_t nameSize = load_le(fixed + 26, 2), extraSize = load_le(fixed + 28, 2);
    std::vector<uint8_t> names(nameSize + extraSize);
    // Uses the lengths of the local header itself: its extra fields may differ in size from those
    // of the directory record, which therefore cannot tell where the data begin.
    header.dataOffset = offset + LocalHeaderSize + names.size();
    if (header.dataOffset > fileSize || !read_at(fd, offset + LocalHeaderSize, names.data(), names.size()))
        return false;
    auto &entry = header.entry;
    entry.name.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(nameSize));
    header.flags = static_cast<uint16_t>(load_le(fixed + 6, 2));
    entry.method = static_cast<int>(load_le(fixed + 8, 2));
    entry.crc = static_cast<uint32_t>(load_le(fixed + 14, 4));
    entry.compressedSize = load_le(fixed + 18, 4);
    entry.uncompressedSize = load_le(fixed + 22, 4);
    entry.encrypted = header.flags & 1;
    // Has to be noted before the next statement, which replaces saturated sizes in place by those
    // of the ZIP64 field.
    header.saturated = entry.compressedSize == Saturated32 || entry.uncompressedSize == Saturated32;
    header.zip64 = header.saturated &&
                   local_zip64_sizes(names.data() + nameSize, extraSize, entry.compressedSize, entry.uncompressedSize);
    return true;
}

// Clears the earlier directory first, so that after a failed read no records remain from another
// file.
bool CentralDirectory::read(int fd)
{
    bytes_.clear();
    records_.clear();
    localHeaders_.clear();
    byPlace_.clear();
    struct stat st{};
    // Also ensures that the tail holds at least one end record, without which the start position
    // of the search below would wrap around.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(EndRecordSize))
        return false;
    fileSize_ = static_cast<uint64_t>(st.st_size);
    // The end record may be followed by a comment, so the search covers the record's size plus the
    // longest comment, or the whole file if that is smaller.
    std::vector<uint8_t> tail(std::min<uint64_t>(fileSize_, EndRecordSize + MaxCommentSize));
    const uint64_t tailStart = fileSize_ - tail.size();
    if (!read_at(fd, tailStart, tail.data(), tail.size()))
        return false;
    // The last end record whose directory reads whole is the archive's: bytes after it (or in its
    // comment) that only look like one point at no such directory.
    for (size_t at = tail.size() - EndRecordSize;; --at)
    {
        if (load_le(&tail[at], 4) == EndRecordSignature && readFrom(fd, fileSize_, tailStart + at, &tail[at]))
            return true;
        // Tested here and not in the loop's condition: the index is unsigned, and counting down
        // from 0 would wrap around.
        if (at == 0)
            return false;
    }
}

// Tries one candidate end record. The records are built in local variables and moved into the
// members only after every check, so a rejected candidate leaves the lists empty for the next one.
bool CentralDirectory::readFrom(int fd, uint64_t fileSize, uint64_t endRecord, const uint8_t *end)
{
    uint64_t count = load_le(end + 10, 2);
    uint64_t size = load_le(end + 12, 4);
    offset_ = load_le(end + 16, 4);
    // A saturated field means that the real value may stand in the ZIP64 end record, found through
    // the locator directly before this end record.
    if (offset_ == Saturated32 || size == Saturated32 || count == MaxField16)
    {
        uint8_t locator[Zip64LocatorSize], end64[Zip64EndRecordSize];
        if (endRecord >= Zip64LocatorSize && read_at(fd, endRecord - Zip64LocatorSize, locator, sizeof(locator)) &&
            load_le(locator, 4) == Zip64LocatorSignature &&
            read_at(fd, load_le(locator + 8, 8), end64, sizeof(end64)) &&
            load_le(end64, 4) == Zip64EndRecordSignature)
        {
            count = load_le(end64 + 32, 8);
            size = load_le(end64 + 40, 8);
            offset_ = load_le(end64 + 48, 8);
        }
        else if (offset_ == Saturated32 || size == Saturated32)
            return false;
    }
    // The offset is checked before it is subtracted. The limit of 2 GiB bounds the buffer
    // allocated next, whose size comes from the file.
    if (offset_ > fileSize || size > fileSize - offset_ || size > (uint64_t(1) << 31))
        return false;
    std::vector<uint8_t> bytes(size);
    if (!read_at(fd, offset_, bytes.data(), bytes.size()))
        return false;
    std::vector<size_t> records;
    std::vector<uint64_t> localHeaders;
    uint64_t local = 0;
    // The number of records is bounded by the bytes read as well, so a huge count ends at the
    // first place without a whole record and fails the comparison below.
    for (size_t at = 0, next; records.size() < count && (next = record_end(bytes, at)) != 0; at = next)
    {
        if (!local_header_offset(&bytes[at], local))
            return false;
        records.push_back(at);
        localHeaders.push_back(local);
    }
    if (records.size() != count)
        return false;
    bytes_ = std::move(bytes);
    records_ = std::move(records);
    localHeaders_ = std::move(localHeaders);
    // Pairs of local header offset and entry index. Sorted, they give the entries in file order,
    // with entries of the same offset next to each other; roomEnd relies on both.
    for (uint64_t i = 0; i < localHeaders_.size(); ++i)
        byPlace_.emplace_back(localHeaders_[i], i);
    std::sort(byPlace_.begin(), byPlace_.end());
    return true;
}

// The time stands at 12 and the date at 14, so one little-endian load puts the date in the high
// half, as EntryHeader::dosTime expects. The index must be that of an existing record.
uint32_t CentralDirectory::dosTime(uint64_t index) const
{
    return static_cast<uint32_t>(load_le(&bytes_[records_[index] + 12], 4));
}

// The name directly follows the fixed part of the record; record_end has already checked that it
// lies within the buffer.
std::string CentralDirectory::name(uint64_t index) const
{
    const uint8_t *record = &bytes_[records_[index]];
    return std::string(reinterpret_cast<const char *>(record + CentralHeaderSize), load_le(record + 28, 2));
}

// Gives the offset where the entry's room ends and the index of the entry that begins there. With
// headers at 0, 500 and 900, the entry at 500 has room up to 900.
std::pair<uint64_t, uint64_t> CentralDirectory::roomEnd(uint64_t index) const
{
    const auto at = std::lower_bound(byPlace_.begin(), byPlace_.end(), std::make_pair(localHeaders_[index], index));
    // Two entries on one local header both get their own offset back: the later one here from its
    // predecessor, the earlier one from its successor below.
    if (at != byPlace_.begin() && std::prev(at)->first == at->first)
        return {at->first, std::prev(at)->second};
    const auto next = std::next(at);
    // The last entry in the file has room up to the central directory; the record count, which is
    // no valid index, marks that case for checkEntry.
    if (next == byPlace_.end())
        return {offset_, recordCount()};
    return *next;
}

// Returns what is wrong in words, or an empty string. dataOffset is set as soon as the local
// header has been read, so it can be set even when a problem is returned.
std::string CentralDirectory::checkEntry(int fd, uint64_t index, const DeclaredEntry &declared,
                                         uint64_t &dataOffset) const
{
    if (index >= records_.size() || name(index) != declared.name)
        return "its directory record cannot be read as expected";
    LocalHeader local;
    if (!read_local_header(fd, localHeaders_[index], fileSize_, local))
        return fmt::format("its directory record points at no local header (offset {})", localHeaders_[index]);
    dataOffset = local.dataOffset;
    if (auto problem = local_header_problem(local, declared); !problem.empty())
        return problem;

    const auto [room, neighbour] = roomEnd(index);
    auto outside = [&](uint64_t end) {
        // Has to be the first case: here neighbour is not an entry, and name() would index past
        // the records.
        if (neighbour == recordCount())
            return fmt::format("its data reach into the central directory (to offset {}, the directory begins at {})",
                               end, room);
        if (room == localHeaders_[index])
            return fmt::format("its local header is that of entry '{}' as well", name(neighbour));
        return fmt::format("its data overlap entry '{}' (they reach to offset {}, its local header begins at {})",
                           name(neighbour), end, room);
    };
    // The first test keeps the subtraction from wrapping. With data at 100 and room up to 300, 250
    // compressed bytes exceed the 200 available and are reported as reaching to 350.
    if (local.dataOffset > room || declared.compressedSize > room - local.dataOffset)
        return outside(local.dataOffset + declared.compressedSize);
    const uint64_t dataEnd = local.dataOffset + declared.compressedSize;
    // The descriptor must fit between the end of the data and the end of the room; the check above
    // ensures that this difference is not negative.
    if (local.hasDescriptor() && descriptor_size(fd, dataEnd, room - dataEnd, declared) == 0)
        return "its data descriptor does not give the CRC and sizes of its directory record";
    return {};
}

} // namespace tarvolk::vexl::listfile::zip_backend
