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

// The DOS date (high half) and time fields of the directory records, in directory order; false when
// the directory cannot be read.
bool directory_dos_times(int fd, std::vector<uint32_t> &times);

// Where the data of entry index begins, found through its central directory record (which must carry
// name) and its local header; false when the records cannot be read as expected.
bool data_offset(int fd, uint64_t index, const std::string &name, uint64_t &dataOffset);

} // namespace tarvolk::vexl::listfile::zip_backend
