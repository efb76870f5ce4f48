// The central directory and the local headers read straight from the archive's file, for what libzip
// does not tell, and the check that an entry's headers and place agree with its directory record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvolk::vexl::listfile::zip_backend
{

// Reads size bytes at offset of fd; false unless all of them were read.
bool read_at(int fd, uint64_t offset, void *dest, size_t size);

// What a header declares of an entry.
struct DeclaredEntry
{
    std::string name;
    int method = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    bool encrypted = false;
};

// A local header as stored, its sizes taken from its ZIP64 field where its 32-bit fields are saturated.
struct LocalHeader
{
    DeclaredEntry entry;
    uint16_t flags = 0;
    bool saturated = false;   // a 32-bit size field is saturated
    bool zip64 = false;       // and the ZIP64 field holds what the saturated fields leave out
    uint64_t dataOffset = 0;

    // The CRC and sizes follow the data, in a data descriptor (general-purpose bit 3).
    bool hasDescriptor() const { return flags & 8; }
};

// Reads the local header at offset of fd, whose file holds fileSize bytes; false when no whole header
// is there.
bool read_local_header(int fd, uint64_t offset, uint64_t fileSize, LocalHeader &header);

// The central directory of an archive as stored, read once with the place of each of its records and
// of each entry's local header, so that what a record holds is found in time independent of the
// number of entries.
class CentralDirectory
{
  public:
    // Reads the directory of the archive in fd; false, leaving no record, when it cannot be found or
    // read.
    bool read(int fd);
    // The number of whole records, in directory order.
    uint64_t recordCount() const { return records_.size(); }
    // The DOS date (high half) and time fields of record index, which must exist.
    uint32_t dosTime(uint64_t index) const;
    // Whether entry index (its record must exist) is the one declared, and its local header, its data
    // descriptor where it has one, and its place in the file agree with the declaration: the header
    // and its data, with the descriptor, end before the next entry's local header or the directory.
    // Returns what disagrees, in words, or an empty string; sets dataOffset, where the entry's data
    // begin, whenever its local header can be read.
    std::string checkEntry(int fd, uint64_t index, const DeclaredEntry &declared, uint64_t &dataOffset) const;

  private:
    bool readFrom(int fd, uint64_t fileSize, uint64_t endRecord, const uint8_t *end);
    std::string name(uint64_t index) const;
    // Where the room of the local header at offset ends (the next local header, or the directory), and
    // the entry whose header is there (none: recordCount()); an empty room when another entry shares
    // the header.
    std::pair<uint64_t, uint64_t> roomEnd(uint64_t index) const;

    std::vector<uint8_t> bytes_;
    std::vector<size_t> records_;                          // where each record begins in bytes_
    std::vector<uint64_t> localHeaders_;                   // the local header offset of each record
    std::vector<std::pair<uint64_t, uint64_t>> byPlace_;   // (local header offset, record) in file order
    uint64_t offset_ = 0;                                  // of the directory in the file
    uint64_t fileSize_ = 0;
};

} // namespace tarvolk::vexl::listfile::zip_backend
