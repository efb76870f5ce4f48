// Helpers of the ZIP listfile tests: test data, files, outside tools and a temporary directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "listfile/split_zip_creator_access.h"
#include "listfile/zip_backend.h"
#include "listfile/zip_backend_reader.h"
#include "listfile/zip_backend_writer.h"
#include "listfile/zip_creator_access.h"
#include "tarvolk/vexl/split_listfile.h"
#include "tarvolk/vexl/zip_listfile.h"

namespace zip_test
{

using namespace tarvolk::vexl::listfile;


using Bytes = std::vector<uint8_t>;
inline constexpr size_t MiB = size_t(1) << 20;
inline constexpr uint64_t GiB = uint64_t(1) << 30;

// Incompressible bytes, the same for the same seed.
inline Bytes random_bytes(size_t size, uint64_t seed = 1)
{
    Bytes out(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i)
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

inline Bytes text_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

inline Bytes read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct Command
{
    int status;
    std::string output;
};

inline Command run(const std::string &command)
{
    Command result{-1, {}};
    std::FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0)
        result.output.append(buf, n);
    result.status = pclose(pipe);
    return result;
}

inline bool have_tools(std::initializer_list<const char *> tools)
{
    for (auto tool : tools)
        if (run(std::string("command -v ") + tool).status != 0)
            return false;
    return true;
}

#define REQUIRE_TOOLS(...)                                                                                    \
    if (!have_tools({__VA_ARGS__}))                                                                          \
    GTEST_SKIP() << "outside check tools missing"

// The listfile suite's script, found from the data folder of whichever suite includes these helpers.
inline const std::string ZipCheck =
    (std::filesystem::path(TARVOLK_VEXL_TEST_DATA_DIR).parent_path().parent_path() / "listfile/data/zipcheck.py")
        .string();

inline std::string quoted(const std::filesystem::path &path) { return "'" + path.string() + "'"; }

// Which tools stock_tools_accept runs: unzip truncates names of more than some 4 KiB, with a warning.
enum class EntryNames
{
    Short,
    Long,   // not for unzip
};

// unzip, Python's zipfile and 7-Zip test the archive and find nothing wrong, not even a warning. No check
// is skipped: scripts/install-deps.sh installs the three tools, and a missing one fails.
inline ::testing::AssertionResult stock_tools_accept(const std::filesystem::path &archive,
                                                     EntryNames names = EntryNames::Short)
{
    const struct
    {
        std::string command;
        const char *says;   // what the tool prints when all is well
    } checks[] = {
        {"unzip -tq " + quoted(archive), "No errors detected"},
        {"python3 " + ZipCheck + " test " + quoted(archive), ""},
        {"7z t -bd " + quoted(archive), "Everything is Ok"},
    };
    for (const auto &check : checks)
    {
        if (names == EntryNames::Long && check.command.rfind("unzip", 0) == 0)
            continue;
        const auto result = run(check.command);
        std::string lower = result.output;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (result.status != 0 || result.output.find(check.says) == std::string::npos ||
            lower.find("warning") != std::string::npos)
            return ::testing::AssertionFailure() << check.command << " (status " << result.status << "):\n"
                                                 << result.output;
    }
    return ::testing::AssertionSuccess();
}

// Sets TZ for as long as it lives: the DOS times in the headers are local times.
class ScopedTimeZone
{
  public:
    explicit ScopedTimeZone(const char *zone)
    {
        if (const char *old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

  private:
    std::optional<std::string> old_;
};

// One entry of an archive written by ZipCreator.
struct Entry
{
    std::string name;   // without ".lz4" for LZ4 entries
    int type;
    Bytes data;
    int level = -1;     // -1: the creator's default
};

inline void write_archive(const std::filesystem::path &path, const std::vector<Entry> &entries)
{
    ZipCreator creator;
    creator.createArchive(path, OverwriteMode::Overwrite);
    for (const auto &e : entries)
    {
        std::unique_ptr<WriteHandle> handle;
        if (e.type == ZipEntryInfo::LZ4)
            handle = e.level < 0 ? creator.createLZ4Entry(e.name) : creator.createLZ4Entry(e.name, e.level);
        else
            handle = e.level < 0 ? creator.createZIPEntry(e.name) : creator.createZIPEntry(e.name, e.level);
        EXPECT_EQ(handle->write(e.data.data(), e.data.size()), e.data.size());
        creator.closeCurrentEntry();
    }
    creator.closeArchive();
}

// An archive of stored entries holding exactly the given bytes, whatever their names say, and the
// archive comment given.
inline void write_stored_archive(const std::filesystem::path &path, const std::vector<std::pair<std::string, Bytes>> &entries,
                                 const std::string &comment = {})
{
    zip_backend::Writer writer;
    ASSERT_EQ(writer.openFile(path), 0);
    ASSERT_EQ(writer.openArchive(), 0);
    for (const auto &[name, data] : entries)
    {
        zip_backend::EntryHeader header;
        header.name = name;
        header.modified = std::time(nullptr);
        ASSERT_EQ(writer.openEntry(header), 0);
        ASSERT_EQ(writer.writeEntry(data.data(), data.size()), 0);
        ASSERT_EQ(writer.closeEntry(), 0);
    }
    ASSERT_EQ(writer.setArchiveComment(comment), 0);
    ASSERT_EQ(writer.closeArchive(), 0);
    ASSERT_EQ(writer.closeFile(), 0);
}

// The stored bytes of an entry, without decompression.
inline Bytes raw_entry(const std::filesystem::path &path, const std::string &name)
{
    zip_backend::Reader reader;
    uint64_t index = 0;
    EXPECT_EQ(reader.openFile(path), 0);
    EXPECT_EQ(reader.openArchive(), 0);
    EXPECT_EQ(reader.locateEntry(name, index), 0);
    EXPECT_EQ(reader.openEntry(index), 0);
    Bytes out(1024);
    size_t used = 0;
    for (int64_t n; (n = reader.readEntry(out.data() + used, out.size() - used)) > 0;)
    {
        used += static_cast<size_t>(n);
        out.resize(out.size() * 2);
    }
    out.resize(used);
    return out;
}

// Where the first entry's data starts in an archive written by the library.
inline size_t first_entry_data(const Bytes &archive)
{
    auto u16 = [&](size_t at) { return size_t(archive.at(at)) | size_t(archive.at(at + 1)) << 8; };
    return 30 + u16(26) + u16(28);
}

// Where the DOS time fields (time, then date: 4 bytes) lie in an archive without ZIP64 sizes or
// offsets: those of the local headers in file order, then those of the directory records.
inline std::vector<size_t> dos_time_offsets(const Bytes &archive)
{
    auto u16 = [&](size_t at) { return size_t(archive.at(at)) | size_t(archive.at(at + 1)) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<size_t> offsets;
    for (size_t at = 0; u32(at) == 0x04034b50; at += 30 + u16(at + 26) + u16(at + 28) + u32(at + 18))
        offsets.push_back(at + 10);
    const size_t end = archive.size() - 22;   // no archive comment
    for (size_t at = u32(end + 16); u32(at) == 0x02014b50; at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32))
        offsets.push_back(at + 12);
    return offsets;
}

inline uint32_t load_u32(const Bytes &bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Where an entry lies in an archive without ZIP64 sizes or offsets and without a comment.
struct EntryPlaces
{
    size_t record;        // its directory record
    size_t localHeader;
    size_t data;
    size_t localZip64;    // the sizes (uncompressed, then compressed) in its local header's ZIP64 field; 0: none
};

// The places of the entries, in directory order.
inline std::vector<EntryPlaces> entry_places(const Bytes &archive)
{
    auto u16 = [&](size_t at) { return size_t(archive.at(at)) | size_t(archive.at(at + 1)) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<EntryPlaces> places;
    const size_t end = archive.size() - 22;
    for (size_t at = u32(end + 16); u32(at) == 0x02014b50; at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32))
    {
        const size_t local = u32(at + 42), extra = local + 30 + u16(local + 26), data = extra + u16(local + 28);
        size_t zip64 = 0;
        for (size_t field = extra; field + 4 <= data; field += 4 + u16(field + 2))
            if (u16(field) == 1)
                zip64 = field + 4;
        places.push_back({at, local, data, zip64});
    }
    return places;
}

// The CRC and size fields of an entry, at their distance from the CRC in either header.
enum class Field
{
    Crc = 0,
    CompressedSize = 4,
    UncompressedSize = 8,
};

inline uint32_t field_of(const Bytes &archive, size_t entry, Field field)
{
    return load_u32(archive, entry_places(archive).at(entry).record + 16 + static_cast<size_t>(field));
}

// Sets a field of the entry's directory record and, with inLocalHeader, of its local header too (and of
// the header's ZIP64 field, which holds the sizes as well).
inline void set_field(Bytes &archive, size_t entry, Field field, uint32_t value, bool inLocalHeader = false)
{
    const auto places = entry_places(archive).at(entry);
    const auto at = static_cast<size_t>(field);
    std::memcpy(archive.data() + places.record + 16 + at, &value, 4);
    if (!inLocalHeader)
        return;
    std::memcpy(archive.data() + places.localHeader + 14 + at, &value, 4);
    if (places.localZip64 != 0 && field != Field::Crc)
    {
        const uint64_t wide = value;
        std::memcpy(archive.data() + places.localZip64 + (field == Field::CompressedSize ? 8 : 0), &wide, 8);
    }
}

// The archive with copies more of the entry's directory record after it: records that all point at the
// entry's one local header.
inline Bytes with_record_repeated(Bytes archive, size_t entry, size_t copies)
{
    const auto places = entry_places(archive);
    const size_t end = archive.size() - 22;
    const size_t recordEnd = entry + 1 < places.size() ? places[entry + 1].record : end;
    const Bytes record(archive.begin() + static_cast<std::ptrdiff_t>(places.at(entry).record),
                       archive.begin() + static_cast<std::ptrdiff_t>(recordEnd));
    for (size_t i = 0; i < copies; ++i)
        archive.insert(archive.begin() + static_cast<std::ptrdiff_t>(recordEnd), record.begin(), record.end());
    const size_t newEnd = archive.size() - 22;
    const auto count = static_cast<uint16_t>(places.size() + copies);
    const uint32_t size = load_u32(archive, newEnd + 12) + static_cast<uint32_t>(copies * record.size());
    std::memcpy(archive.data() + newEnd + 8, &count, 2);
    std::memcpy(archive.data() + newEnd + 10, &count, 2);
    std::memcpy(archive.data() + newEnd + 12, &size, 4);
    return archive;
}

// A recording as the readout leaves it: the listfile entry (deflated or LZ4) of data that compress
// well, as readout data do, and a short text entry after it.
inline const Bytes &recording_data()
{
    static const Bytes data = [] {
        std::string text;
        for (int i = 0; i < 150000; ++i)
            text += "event " + std::to_string(i % 97) + " words " + std::to_string(i) + "\n";
        return text_bytes(text);
    }();
    return data;
}

inline const Bytes RecordingNotes = text_bytes("beam on\n");

inline void write_recording(const std::filesystem::path &path, int type)
{
    write_archive(path, {{"run.vexllst", type, recording_data()}, {"notes.txt", ZipEntryInfo::ZIP, RecordingNotes}});
}

// An archive whose listfile entry disagrees with its directory record, as the reader finds before it
// reads or copies the entry.
struct DamagedArchive
{
    std::string what;
    std::filesystem::path path;
    std::string entry;      // the damaged one
    std::string problem;    // what the reader finds wrong with it
    bool hasNotes;          // holds the recording's intact notes.txt
};

// Recordings of both kinds damaged in their directory (a wrong compressed size or CRC, records sharing
// one entry's data) or in both headers (data reaching into the next entry), and a recording written with
// a data descriptor (by Python) whose directory disagrees with it; each in a file of its own in dir.
inline std::vector<DamagedArchive> damaged_recordings(const std::filesystem::path &dir)
{
    std::vector<DamagedArchive> out;
    auto add = [&](const std::string &what, const Bytes &archive, const std::string &entry, const std::string &problem) {
        const auto path = dir / ("damaged-" + std::to_string(out.size()) + ".zip");
        write_file(path, archive);
        out.push_back({what, path, entry, problem, true});
    };
    for (int type : {ZipEntryInfo::ZIP, ZipEntryInfo::LZ4})
    {
        const std::string kind = type == ZipEntryInfo::LZ4 ? "LZ4 recording, " : "deflate recording, ";
        const std::string entry = type == ZipEntryInfo::LZ4 ? "run.vexllst.lz4" : "run.vexllst";
        write_recording(dir / "good.zip", type);
        const auto good = read_file(dir / "good.zip");
        std::filesystem::remove(dir / "good.zip");
        const auto places = entry_places(good);
        const uint32_t crc = field_of(good, 0, Field::Crc), size = field_of(good, 0, Field::CompressedSize);
        for (uint32_t wrong : {0u, 1u, 0x7fffu})
        {
            auto damaged = good;
            set_field(damaged, 0, Field::CompressedSize, wrong);
            add(kind + "directory compressed size " + std::to_string(wrong), damaged, entry,
                fmt::format("its local header gives {} compressed bytes, its directory record {}", size, wrong));
        }
        auto damaged = good;
        set_field(damaged, 0, Field::Crc, crc ^ 1);
        add(kind + "directory CRC", damaged, entry,
            fmt::format("its local header gives the CRC {:08x}, its directory record {:08x}", crc, crc ^ 1));
        add(kind + "200 directory records of one entry", with_record_repeated(good, 0, 199), entry,
            fmt::format("its local header is that of entry '{}' as well", entry));
        damaged = good;
        set_field(damaged, 0, Field::CompressedSize, size + 100, true);
        if (type == ZipEntryInfo::LZ4)   // stored: both sizes are the data's
            set_field(damaged, 0, Field::UncompressedSize, size + 100, true);
        add(kind + "data reaching into the next entry", damaged, entry,
            fmt::format("its data overlap entry 'notes.txt' (they reach to offset {}, its local header begins at {})",
                        places[0].data + size + 100, places[1].localHeader));
    }

    write_file(dir / "data.bin", recording_data());
    const auto streamed = dir / "streamed.zip";
    EXPECT_EQ(run("python3 " + ZipCheck + " write " + quoted(streamed) + " deflated-stream run.vexllst " +
                  quoted(dir / "data.bin"))
                  .status,
              0);
    const auto good = read_file(streamed);
    std::filesystem::remove(streamed);
    std::filesystem::remove(dir / "data.bin");
    const std::string problem = "its data descriptor does not give the CRC and sizes of its directory record";
    for (auto field : {Field::CompressedSize, Field::Crc})
    {
        auto damaged = good;
        set_field(damaged, 0, field, field_of(good, 0, field) ^ 1);
        add(field == Field::Crc ? "streamed recording, directory CRC" : "streamed recording, directory compressed size",
            damaged, "run.vexllst", problem);
        out.back().hasNotes = false;
    }
    return out;
}

// The archive as it stands while its first entry is still being written: the library's writer fills in
// the CRC and the sizes of the local header only when it closes the entry.
inline Bytes with_first_entry_open(Bytes archive)
{
    const size_t zip64Field = first_entry_data(archive) - 20;
    std::fill(archive.begin() + 14, archive.begin() + 18, 0);
    std::fill(archive.begin() + 18, archive.begin() + 26, 0xFF);
    std::fill(archive.begin() + static_cast<std::ptrdiff_t>(zip64Field) + 4,
              archive.begin() + static_cast<std::ptrdiff_t>(zip64Field) + 20, 0);
    return archive;
}

// The file offsets at which the blocks of the LZ4 frame starting at frameStart end, the last one being
// the end of the frame's end mark. The library's frames carry no checksums.
inline std::vector<size_t> lz4_block_ends(const Bytes &archive, size_t frameStart)
{
    std::vector<size_t> ends;
    for (size_t at = frameStart + 7;;)
    {
        uint32_t size = 0;
        (void)archive.at(at + 3);   // inside the archive
        std::memcpy(&size, archive.data() + at, 4);
        at += 4 + (size & 0x7FFFFFFF);
        ends.push_back(at);
        if (size == 0)
            return ends;
    }
}

// What the LZ4 frame at frameStart, which decodes to total bytes in blocks of 4 MiB, decodes to when the
// file ends at cut: every block that ends before the cut, and of a block stored uncompressed (LZ4 keeps
// incompressible blocks as they are) also the bytes before the cut.
inline size_t lz4_decoded_before(const Bytes &archive, size_t frameStart, size_t total, size_t cut)
{
    constexpr size_t BlockSize = size_t(4) << 20;
    size_t decoded = 0;
    size_t blockStart = frameStart + 7;
    for (size_t end : lz4_block_ends(archive, frameStart))
    {
        uint32_t header = 0;
        std::memcpy(&header, archive.data() + blockStart, 4);
        if (end <= cut && header != 0)
            decoded += std::min(BlockSize, total - decoded);
        else if (end > cut && (header & 0x80000000u) && cut > blockStart + 4)
            decoded += cut - blockStart - 4;
        if (end > cut)
            break;
        blockStart = end;
    }
    return decoded;
}

// A clock that moves only when the test says so: the age of a split listfile's entry, and the timed
// flush of a creator's entry.
struct ManualClock
{
    std::chrono::steady_clock::time_point now{};

    void attachTo(SplitZipCreator &creator)
    {
        tarvolk::vexl::listfile::detail::SplitZipCreatorAccess::setClock(creator, [this] { return now; });
    }
    void attachTo(ZipCreator &creator)
    {
        tarvolk::vexl::listfile::detail::ZipCreatorAccess::setClock(creator, [this] { return now; });
    }
};

// Appends what the handle reads, in pieces of the given size, until it reads nothing (or throws).
inline void read_all(ReadHandle &handle, Bytes &out, size_t piece)
{
    Bytes buf(piece);
    for (size_t n; (n = handle.read(buf.data(), buf.size())) > 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

// Reads the entry to its end in pieces of the given size.
inline Bytes read_entry(ZipReader &reader, const std::string &name, size_t piece)
{
    Bytes out;
    read_all(*reader.openEntry(name), out, piece);
    reader.closeCurrentEntry();
    return out;
}

// What of the entry reads back from the file as it is now, also while its archive is still being
// written (read as an archive cut short); empty when the file holds no archive yet.
inline Bytes readable_now(const std::filesystem::path &path, const std::string &name)
{
    Bytes out;
    try
    {
        ZipReader reader;
        reader.openArchive(path);
        read_all(*reader.openEntry(name), out, MiB);
    }
    catch (const std::runtime_error &)
    {
    }
    return out;
}

inline Bytes read_entry(const std::filesystem::path &path, const std::string &name, size_t piece = MiB)
{
    ZipReader reader;
    reader.openArchive(path);
    return read_entry(reader, name, piece);
}

// The message of the runtime_error that fn throws, or "" when it returns.
inline std::string error_of(const std::function<void()> &fn)
{
    try
    {
        fn();
    }
    catch (const std::runtime_error &e)
    {
        return e.what();
    }
    return {};
}

// Which call fails: the n-th one of one kind, with errno EIO.
class Fault
{
  public:
    enum Call
    {
        Write,         // a write of a failing_stream
        Seek,          // a seek or tell of a failing_stream
        StreamClose,   // closing a failing_stream
        Fsync,
        Close,
        Rename,
    };

    Fault(Call call, int n)
        : failing_(call),
          failAt_(n)
    {
    }

    // Counts the call; true when it is the one that fails.
    bool fails(Call call)
    {
        if (call != failing_ || ++calls_ != failAt_)
            return false;
        triggered_ = true;
        errno = EIO;
        return true;
    }

    bool triggered() const { return triggered_; }

    // A write of a failing_stream: nothing is written when it fails (stdio wants 0 then).
    ssize_t write(int fd, const char *data, size_t size) { return fails(Write) ? 0 : ::write(fd, data, size); }

  private:
    Call failing_;
    int failAt_;
    int calls_ = 0;
    bool triggered_ = false;
};

// A stdio stream writing to a duplicate of fd: its writes go through faults.write(fd, data, size),
// whose result stdio takes as the cookie write's, and its seeks and close fail when
// faults.fails(Fault::Seek) or faults.fails(Fault::StreamClose) says so. It is unbuffered, so that
// every write of the ZIP writer is a call of its own.
template <typename Faults>
std::FILE *cookie_stream(Faults &faults, int fd)
{
    struct Cookie
    {
        Faults *faults;
        int fd;
    };
    cookie_io_functions_t io{};
    io.write = [](void *c, const char *data, size_t size) -> ssize_t {
        auto *cookie = static_cast<Cookie *>(c);
        return cookie->faults->write(cookie->fd, data, size);
    };
    io.seek = [](void *c, off64_t *pos, int whence) -> int {
        auto *cookie = static_cast<Cookie *>(c);
        if (cookie->faults->fails(Fault::Seek))
            return -1;
        const auto reached = ::lseek(cookie->fd, *pos, whence);
        *pos = reached;
        return reached < 0 ? -1 : 0;
    };
    io.close = [](void *c) -> int {
        std::unique_ptr<Cookie> cookie(static_cast<Cookie *>(c));
        ::close(cookie->fd);
        return cookie->faults->fails(Fault::StreamClose) ? -1 : 0;
    };
    auto cookie = std::make_unique<Cookie>(Cookie{&faults, ::dup(fd)});
    std::FILE *stream = fopencookie(cookie.get(), "w", io);
    if (!stream)
    {
        ::close(cookie->fd);
        return nullptr;
    }
    cookie.release();
    setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// A stream whose writes, seeks and close fail as the fault says.
inline std::FILE *failing_stream(Fault &fault, int fd) { return cookie_stream(fault, fd); }

// A file that takes limit bytes and then fails as a full disk, a file size limit or a broken device
// does: the write that would go beyond the limit stores nothing and fails with the errno (as do all
// after it); with errno 0 it stores what fits and returns that count, a short write. Seeks and
// the close always work, so that everything before the fault stays in the file.
class WriteLimit
{
  public:
    WriteLimit(uint64_t limit, int error)
        : limit_(limit),
          error_(error)
    {
    }

    ssize_t write(int fd, const char *data, size_t size)
    {
        const auto offset = ::lseek(fd, 0, SEEK_CUR);
        const uint64_t room = offset < 0 || uint64_t(offset) >= limit_ ? 0 : limit_ - uint64_t(offset);
        if (size <= room)
            return ::write(fd, data, size);
        reached_ = true;
        if (error_ == 0)
            return room == 0 ? 0 : ::write(fd, data, room);
        // stdio wants 0, never a negative count, of a cookie write that fails
        errno = error_;
        return 0;
    }

    bool fails(Fault::Call) const { return false; }
    bool reached() const { return reached_; }

  private:
    uint64_t limit_;
    int error_;
    bool reached_ = false;
};

// The ways a WriteLimit fails, named.
struct WriteFault
{
    const char *name;
    int error;
};

inline const WriteFault WriteFaults[] = {{"short write", 0}, {"EFBIG", EFBIG}, {"ENOSPC", ENOSPC}, {"EIO", EIO}};

// A stream over a new file at path, limited as the WriteLimit says; nullptr when the file cannot be
// made.
inline std::FILE *limited_stream(WriteLimit &limit, const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    auto *stream = cookie_stream(limit, fd);
    ::close(fd);
    return stream;
}

// A fresh temporary directory per test.
class TempDirTest: public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string templ = (std::filesystem::temp_directory_path() / "vexl-zip-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }

    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path path(const std::string &name) const { return dir_ / name; }

    std::filesystem::path dir_;
};

} // namespace zip_test
