// The ZIP format as the listfile archives use it: record signatures and sizes, versions, methods, field
// limits, and the little-endian reads and writes of the fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvolk::vexl::listfile::zip_backend
{

inline constexpr uint32_t LocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t CentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t EndRecordSignature = 0x06054b50;
inline constexpr uint32_t Zip64EndRecordSignature = 0x06064b50;
inline constexpr uint32_t Zip64LocatorSignature = 0x07064b50;

// The fixed part of each record, before its names, extra fields and comments.
inline constexpr size_t LocalHeaderSize = 30;
inline constexpr size_t CentralHeaderSize = 46;
inline constexpr size_t EndRecordSize = 22;
inline constexpr size_t Zip64EndRecordSize = 56;
inline constexpr size_t Zip64LocatorSize = 20;

inline constexpr int MethodStored = 0;
inline constexpr int MethodDeflate = 8;
inline constexpr uint16_t FlagUtf8Name = 0x0800;   // general-purpose bit 11

// The ZIP version an entry needs without ZIP64 fields, and with them.
inline constexpr uint16_t VersionNeeded = 20;
inline constexpr uint16_t VersionZip64 = 45;

// The ZIP64 extra field: its id, its size in a local header (both sizes), and its largest size in a
// directory record (both sizes and the local header's offset).
inline constexpr uint16_t ExtraZip64 = 0x0001;
inline constexpr size_t LocalZip64FieldSize = 20;
inline constexpr size_t CentralZip64FieldSize = 28;

// A 32-bit field at this value is saturated: the ZIP64 field or record holds the value.
inline constexpr uint32_t Saturated32 = 0xFFFFFFFF;
// The largest value of a 16-bit field; as an entry count, it sends readers to the ZIP64 end record.
inline constexpr uint32_t MaxField16 = 0xFFFF;

// What the 16-bit length fields of the headers take: a name or comment fills its own field, and an extra
// field shares its length with the ZIP64 field the writer adds.
inline constexpr size_t MaxNameSize = MaxField16;
inline constexpr size_t MaxCommentSize = MaxField16;
inline constexpr size_t MaxLocalExtraSize = MaxField16 - LocalZip64FieldSize;
inline constexpr size_t MaxCentralExtraSize = MaxField16 - CentralZip64FieldSize;

// The little-endian number of the given byte count (at most 8) at p.
inline uint64_t load_le(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

inline uint64_t load_le(const std::string &bytes, size_t at, int count)
{
    return load_le(reinterpret_cast<const uint8_t *>(bytes.data()) + at, count);
}

// Appends value as a little-endian number of the given byte count.
inline void put_le(std::string &out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i, value >>= 8)
        out.push_back(static_cast<char>(value & 0xFF));
}

// Overwrites the given byte count at `at` with value, little-endian.
inline void put_le_at(std::string &out, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i, value >>= 8)
        out[at + static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
}

} // namespace tarvolk::vexl::listfile::zip_backend
