// The central directory read straight from the archive's file, for what libzip does not tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvolk::vexl::listfile::zip_backend
{

// Reads size bytes at offset of fd; false unless all of them were read.
bool read_at(int fd, uint64_t offset, void *dest, size_t size);

// The central directory of an archive as stored, read once with the place of each of its records, so
// that what a record holds is found in time independent of the number of entries.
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
    // Where the data of entry index begins, found through its record (which must carry name) and its
    // local header in fd; false when the records cannot be read as expected.
    bool dataOffset(int fd, uint64_t index, const std::string &name, uint64_t &offset) const;

  private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> records_;   // where each record begins in bytes_
};

} // namespace tarvolk::vexl::listfile::zip_backend
