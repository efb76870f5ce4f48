// Helpers of the readout run tests: a crate configuration for the emulated module, a parser callback
// log, and the listfile split into the controller's data and the host's sections.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "core/bounded_wait.h"
#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/readout_parser.h"
#include "tarvolk/vexl/replay.h"
#include "tarvolk/vexl/zip_listfile.h"

namespace readout_run
{

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;

using Words = std::vector<uint32_t>;

constexpr uint32_t Mcst = 0xBB000000;
constexpr uint32_t IrqNoIack3 = 0x42;
constexpr uint16_t ControlOffset = 0x603A;

// A directory of its own for one test's archives, removed with everything in it.
class ScratchDir
{
  public:
    ScratchDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "vexl-readout-XXXXXX").string();
        if (mkdtemp(templ.data()))
            path_ = templ;
    }
    ~ScratchDir()
    {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

    // The names of what the directory holds.
    std::set<std::string> names() const
    {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path_))
            names.insert(entry.path().filename().string());
        return names;
    }

  private:
    std::filesystem::path path_;
};

// The whole of one entry of an archive.
inline std::vector<uint8_t> read_entry(const std::string &archive, const std::string &entry)
{
    listfile::ZipReader reader;
    reader.openArchive(archive);
    auto *handle = reader.openEntry(entry);
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    while (size_t n = handle->read(chunk, sizeof(chunk)))
        bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

// The crate's module, with event data for its FIFO while started by the MCST write. With a rate it
// raises its IRQ that often a second by itself (on the model's trigger clock).
inline void add_event_module(ControllerModel &model, double irqRate = 0)
{
    ModuleEvents events;
    events.words = 6;
    events.mcstBase = Mcst;
    events.irq = 3;
    events.irqRate = irqRate;
    model.addModule(VmeModule(ModuleBase).setEvents(events));
}

inline CrateConfig crate_config(ConnectionType type)
{
    CrateConfig config;
    config.connectionType = type;
    StackCommandBuilder stack;
    stack.beginGroup("module");
    stack.addVMEBlockRead(ModuleBase, 0x0B, 0xFF);
    config.stacks = {stack};
    config.triggers = {IrqNoIack3};
    config.mcstDaqStart.addVMEWrite(Mcst + ControlOffset, 1, 0x09, VMEDataWidth::D16);
    config.mcstDaqStop.addVMEWrite(Mcst + ControlOffset, 0, 0x09, VMEDataWidth::D16);
    return config;
}

// crate_config with a readout stack of `words` single reads: its events are the frames of the
// emulator's data source of that many words.
inline CrateConfig single_read_crate_config(ConnectionType type, uint16_t words)
{
    auto config = crate_config(type);
    StackCommandBuilder stack;
    stack.beginGroup("module");
    for (uint16_t i = 0; i < words; ++i)
        stack.addVMERead(ModuleBase, 0x09, VMEDataWidth::D32);
    config.stacks = {stack};
    return config;
}

// The module words of every event, as the parser hands them over.
struct EventLog
{
    std::mutex mutex;
    std::vector<Words> events;

    static readout_parser::ReadoutParserCallbacks callbacks()
    {
        readout_parser::ReadoutParserCallbacks callbacks;
        callbacks.eventData = [](void *context, int, int, const readout_parser::ModuleData *modules, unsigned count) {
            auto &log = *static_cast<EventLog *>(context);
            Words words;
            for (unsigned m = 0; m < count; ++m)
                words.insert(words.end(), modules[m].data.data, modules[m].data.data + modules[m].data.size);
            std::lock_guard<std::mutex> guard(log.mutex);
            log.events.push_back(words);
        };
        callbacks.systemEvent = [](void *, int, const uint32_t *, uint32_t) {};
        return callbacks;
    }

    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return events.size();
    }

    std::vector<Words> copy()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
};

// Runs the replay and waits until it has finished without an error.
inline ::testing::AssertionResult replay_to_end(VEXLReplay replay, std::chrono::seconds limit = vexl_test::WaitLimit)
{
    if (const auto ec = replay.start())
        return ::testing::AssertionFailure() << "the replay did not start: " << ec.message();
    if (!vexl_test::eventually([&] { return replay.finished(); }, limit))
        return ::testing::AssertionFailure() << "the replay did not finish";
    if (replay.workerCounters().eptr)
        return ::testing::AssertionFailure() << "the replay failed";
    return ::testing::AssertionSuccess();
}

// Replays the archive into `replayed` and waits until the replay has finished without an error.
inline ::testing::AssertionResult replay_archive(const std::string &archive, EventLog &replayed,
                                                 std::chrono::seconds limit = vexl_test::WaitLimit)
{
    return replay_to_end(make_vexl_replay(archive, EventLog::callbacks(), &replayed), limit);
}

// The listfile's words after the magic (none for a worker's own recording), split into the controller's data (Ethernet packet headers
// removed) and the subtypes of the host's own system event sections, in order.
struct ListfileContents
{
    Words data;
    std::vector<uint8_t> sections;
    size_t packets = 0;   // Ethernet packets, or USB frames, of the controller's data
};

inline ListfileContents split_listfile(const std::vector<uint8_t> &bytes, ConnectionType type,
                                       size_t magicBytes = 8)
{
    ListfileContents contents;
    Words words((bytes.size() - magicBytes) / 4);
    std::memcpy(words.data(), bytes.data() + magicBytes, words.size() * 4);
    for (size_t at = 0; at < words.size();)
    {
        const uint32_t header = words[at];
        if (frame_headers::get_frame_type(header) == static_cast<uint8_t>(FrameType::SystemEvent))
        {
            contents.sections.push_back(system_event::extract_subtype(header));
            at += 1 + (header & system_event::LengthMask);
            continue;
        }
        const size_t length = type == ConnectionType::ETH ? (header & 0x1FFF) : (header & 0x1FFF) + 1;
        const size_t begin = std::min(words.size(), type == ConnectionType::ETH ? at + 2 : at);
        const size_t end = std::min(words.size(), begin + length);   // a cut or garbled stream stops at its end
        contents.data.insert(contents.data.end(), words.begin() + static_cast<std::ptrdiff_t>(begin),
                             words.begin() + static_cast<std::ptrdiff_t>(end));
        ++contents.packets;
        at = begin + length;
    }
    return contents;
}

// Everything the controller put on its data pipe.
inline Words sent_data(const Observations &obs)
{
    Words words;
    for (const auto &response: obs.responses)
    {
        if (response.pipe != Pipe::Data || response.delivery == Delivery::Dropped || response.delivery == Delivery::Held)
            continue;
        for (const auto &frame: response.frames)
            words.insert(words.end(), frame.begin(), frame.end());
    }
    return words;
}

} // namespace readout_run
