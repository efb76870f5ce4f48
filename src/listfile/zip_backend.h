// ZIP backend of the listfile archives: the codes its writer and reader report, which are minizip-ng's
// error values so that the archive classes print the codes of the library they describe, and the
// descriptions of an entry that both use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace tarvolk::vexl::listfile::zip_backend
{

// minizip-ng error values. The backend never reports -104 (minizip-ng's internal error): the archive
// update reads that value as "cancelled by the user".
enum Code: int32_t
{
    Ok = 0,
    StreamError = -1,
    DataError = -3,
    MemError = -4,
    EndOfList = -100,
    ParamError = -102,
    FormatError = -103,
    CrcError = -105,
    SupportError = -109,
    OpenError = -111,
    CloseError = -112,
    ReadError = -115,
    WriteError = -116,
};

// Throws std::runtime_error("<step>: <code>") unless code is Ok.
void check(const char *step, int32_t code);

// What a code says, in words, for an error text.
std::string describe(int32_t code);

// Throws std::runtime_error("<step>: <result>") when an lz4 frame function reports an error; returns the
// result otherwise. The code is printed as the unsigned 64-bit value lz4 returned.
size_t check_lz4(const char *step, size_t result);

// Settings of a new archive entry.
struct EntryHeader
{
    std::string name;
    int method = 0;               // 0 stored, 8 deflate
    int level = 0;                // deflate level
    std::time_t modified = 0;     // seconds since the epoch; before 1980 it is stored as 1980-01-01 00:00
    std::optional<uint32_t> dosTime;   // of a copy: its stored DOS date (high half) and time, written as they are
    uint16_t versionMadeBy = 0;   // host in the high byte, ZIP version in the low byte
    uint32_t externalAttributes = 0;
    // What a copy carries over from the entry it copies:
    bool utf8Name = false;        // general-purpose bit 11
    std::string localExtra;       // extra fields of the local header, as stored
    std::string centralExtra;     // extra fields of the central directory record, as stored
    std::string comment;
};

// The first field of the header that does not fit, named with its length ("entry name of 65546 bytes, more
// than the 65535 that fit"); empty when all fit. Extra fields count without a ZIP64 field, which the writer
// replaces by its own.
std::string oversized_field(const EntryHeader &header);

// An entry as the directory of an archive describes it: enough to copy its stored bytes unchanged.
struct RawEntry
{
    EntryHeader header;   // method as stored; level unused
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    bool encrypted = false;
};

// Directory record of one entry.
struct EntryStat
{
    std::string name;   // raw bytes as stored
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
};

} // namespace tarvolk::vexl::listfile::zip_backend
