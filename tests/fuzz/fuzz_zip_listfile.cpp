// Fuzz target: the ZIP listfile reader on arbitrary archive bytes, written to a file of this process.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvolk/vexl/listfile.h"
#include "tarvolk/vexl/zip_listfile.h"

namespace
{

using namespace tarvolk::vexl::listfile;

constexpr size_t MaxEntries = 8;
constexpr size_t MaxBytesPerEntry = size_t(1) << 20; // enough to see a deflate or LZ4 bomb go off
constexpr size_t ReadPiece = 4096;

std::string archive_path;

void remove_archive() { ::unlink(archive_path.c_str()); }

void write_archive(const uint8_t *data, size_t size)
{
    FILE *file = std::fopen(archive_path.c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        std::abort();
}

// Reads an entry in pieces until its end or the byte limit, then reads its start once more by a seek.
void read_entry(ZipReader &reader, const std::string &name)
{
    ZipReadHandle *handle = reader.openEntry(name);
    std::vector<uint8_t> buffer(ReadPiece);
    size_t total = 0;
    while (total < MaxBytesPerEntry)
    {
        const size_t n = handle->read(buffer.data(), buffer.size());
        if (n == 0)
            break;
        total += n;
    }
    handle->seek(std::min<size_t>(total, 16));
    (void)handle->read(buffer.data(), buffer.size());
    reader.closeCurrentEntry();
}

// What replay does with the listfile entry: read its preamble.
void read_listfile_preamble(ZipReader &reader)
{
    const auto name = reader.firstListfileEntryName();
    if (name.empty())
        return;
    (void)read_preamble(*reader.openEntry(name), 100u << 20);
    reader.closeCurrentEntry();
}

// The archive file goes to TMPDIR, else to memory-backed /dev/shm where there is one: rewriting a file on
// disk for every input costs more than reading it.
std::string temp_dir()
{
    if (const char *dir = std::getenv("TMPDIR"); dir && *dir)
        return dir;
    return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string pattern = temp_dir() + "/fuzz_zip_listfile.XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        std::abort();
    ::close(fd);
    archive_path = pattern;
    std::atexit(remove_archive);
    return 0;
}

// One reader serves every input, as a replay program's reader serves file after file; it also keeps the
// reader's large buffers from being allocated anew for each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ZipReader reader;
    write_archive(data, size);
    try
    {
        reader.openArchive(archive_path);
    }
    catch (const std::runtime_error &)
    {
        return 0; // not an archive: a clear error is all that is asked for
    }

    const auto names = reader.entryNameList();
    for (size_t i = 0; i < std::min(names.size(), MaxEntries); ++i)
    {
        try
        {
            read_entry(reader, names[i]);
        }
        catch (const std::runtime_error &)
        {
            // A damaged entry; the next one is still readable.
        }
    }
    try
    {
        read_listfile_preamble(reader);
    }
    catch (const std::runtime_error &)
    {
    }
    reader.closeArchive();
    return 0;
}
