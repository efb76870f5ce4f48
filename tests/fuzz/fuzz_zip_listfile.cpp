// Fuzz target: the ZIP listfile reader on arbitrary archive bytes, and on arbitrary entry bytes inside a
// sound archive (an LZ4 frame or a plain listfile), written to a file of this process.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tarvolk/vexl/listfile.h"
#include "tarvolk/vexl/zip_listfile.h"

namespace
{

using namespace tarvolk::vexl::listfile;

constexpr size_t MaxEntries = 8;
constexpr size_t MaxBytesPerEntry = size_t(1) << 20; // enough to see a deflate or LZ4 bomb go off
constexpr size_t ReadPiece = 4096;

std::string archive_path;

// A sound archive whose one entry holds the bytes as they are. The reader takes an entry whose name
// ends in ".lz4" for an LZ4 frame, so such an entry hands the bytes to its LZ4 decoding.
void write_archive_with_entry(const std::string &name, const uint8_t *data, size_t size)
{
    static ZipCreator creator;
    creator.createArchive(archive_path, OverwriteMode::Overwrite);
    creator.createZIPEntry(name, 1)->write(data, size);
    creator.closeCurrentEntry();
    creator.closeArchive();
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

void read_archive(ZipReader &reader)
{
    try
    {
        reader.openArchive(archive_path);
    }
    catch (const std::runtime_error &)
    {
        return; // not an archive: a clear error is all that is asked for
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
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    archive_path = fuzz::scratch_file("fuzz_zip_listfile");
    return 0;
}

// The first byte selects what the rest is: 0 the archive file, 1 an LZ4 listfile entry, 2 a plain
// listfile entry. One reader serves every input, as a replay program's reader serves file after file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ZipReader reader;
    if (size == 0)
        return 0;
    switch (data[0] % 3)
    {
    case 0:
        fuzz::write_file(archive_path, data + 1, size - 1);
        break;
    case 1:
        write_archive_with_entry("run001.vexllst.lz4", data + 1, size - 1);
        break;
    default:
        write_archive_with_entry("run001.vexllst", data + 1, size - 1);
        break;
    }
    read_archive(reader);
    return 0;
}
