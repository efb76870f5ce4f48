// Fuzz target: the blocking replay of whole archives, from arbitrary archive bytes or from a recording
// of the library cut short and patched, written to a file of this process.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "readout/replay_recording.h"
#include "fuzz_support.h"
#include "tarvolk/vexl/blocking.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/zip_listfile.h"

namespace
{

using namespace tarvolk::vexl;
using Bytes = std::vector<uint8_t>;

std::string archive_path;
Bytes lz4_recording;
Bytes zip_recording;

Bytes read_file(const std::string &path)
{
    Bytes out;
    if (FILE *file = std::fopen(path.c_str(), "rb"))
    {
        uint8_t buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof(buf), file)) > 0;)
            out.insert(out.end(), buf, buf + n);
        std::fclose(file);
    }
    return out;
}

// A recording of a few hundred events as the library's writer leaves it.
Bytes record_archive(bool lz4)
{
    const auto listfile = vexl_test::record_listfile(vexl_test::two_module_config(), vexl_test::make_events(300, 40));
    {
        listfile::ZipCreator creator;
        creator.createArchive(archive_path, listfile::OverwriteMode::Overwrite);
        auto entry = lz4 ? creator.createLZ4Entry("run.vexllst") : creator.createZIPEntry("run.vexllst", 1);
        entry->write(listfile.data(), listfile.size());
        creator.closeCurrentEntry();
        creator.closeArchive();
    }
    return read_file(archive_path);
}

uint32_t load_u32(const uint8_t *p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The recording cut at the first word's length and with the rest of the input xored in at the second
// word's offset.
Bytes damaged(const Bytes &recording, const uint8_t *data, size_t size)
{
    if (size < 8)
        return recording;
    Bytes out(recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(load_u32(data) % (recording.size() + 1)));
    const size_t at = out.empty() ? 0 : load_u32(data + 4) % out.size();
    for (size_t i = 8; i < size && at + i - 8 < out.size(); ++i)
        out[at + i - 8] ^= data[i];
    return out;
}

void replay()
{
    try
    {
        auto replay = make_vexl_replay_blocking(archive_path);
        if (replay.start())
            return;
        while (next_event(replay))
        {
        }
        (void)replay.runError();
    }
    catch (const std::exception &)
    {
        // refused with a clear error: all that is asked for
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    archive_path = fuzz::scratch_file("fuzz_replay_archive");
    set_global_log_level(spdlog::level::off);
    lz4_recording = record_archive(true);
    zip_recording = record_archive(false);
    return 0;
}

// The first byte selects what the rest is: 0 the archive file, 1 or 2 the cut and patch of an LZ4 or a
// deflated recording.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0] % 3)
    {
    case 0:
        fuzz::write_file(archive_path, data + 1, size - 1);
        break;
    default:
    {
        const auto archive = damaged(data[0] % 3 == 1 ? lz4_recording : zip_recording, data + 1, size - 1);
        fuzz::write_file(archive_path, archive.data(), archive.size());
        break;
    }
    }
    replay();
    return 0;
}
