// Tests of VEXLReplay: the factories and their errors, replays of recorded archives (deflated, LZ4,
// split) through the parser, damaged listfiles, stopping and destruction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <future>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "controller/log_capture.h"
#include "core/bounded_wait.h"
#include "core/resident_memory.h"
#include "listfile/pattern_read_handle.h"
#include "listfile/zip_test_support.h"
#include "readout/parser_test_encoder.h"
#include "readout/replay/preamble_cache.h"
#include "readout/readout_worker_test_support.h"
#include "readout/replay_recording.h"
#include "readout/replay_test_support.h"
#include "tarvolk/vexl/replay.h"
#include "tarvolk/vexl/split_listfile.h"
#include "tarvolk/vexl/zip_listfile.h"

using namespace tarvolk::vexl;
using namespace vexl_test;
using namespace std::chrono_literals;
namespace subtype = system_event::subtype;

namespace
{

size_t thread_count()
{
    size_t n = 0;
    if (DIR *dir = opendir("/proc/self/task"))
    {
        while (auto *entry = readdir(dir))
            n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

std::string failure_of(const std::function<void()> &f)
{
    try
    {
        f();
    }
    catch (const std::exception &e)
    {
        return e.what();
    }
    return "(no exception)";
}

void write_archive_entry(const std::filesystem::path &archive, const std::string &entry, const Bytes &data, bool lz4)
{
    listfile::ZipCreator creator;
    creator.createArchive(archive.string(), listfile::OverwriteMode::Overwrite);
    auto handle = lz4 ? creator.createLZ4Entry(entry) : creator.createZIPEntry(entry);
    handle->write(data.data(), data.size());
    creator.closeCurrentEntry();
}

// A recording of more than the ten snoop buffers hold, made once.
struct LongRecording
{
    std::vector<RecordedEvent> events = make_events(16000, 400);
    Bytes file = record_listfile(two_module_config(), events);
};

const LongRecording &long_recording()
{
    static const LongRecording recording;
    EXPECT_GT(recording.file.size(), 11 * MiB);
    return recording;
}

// Some replays here parse hundreds of MB: under a sanitizer on a busy machine that takes longer than
// the short waits for a thread.
constexpr std::chrono::seconds ReplayLimit{120};

class ListfileReplayTest: public zip_test::TempDirTest
{
  protected:
    // Runs the replay to its end and returns the parser counters, whose copy also makes what the
    // callbacks collected safe to read.
    readout_parser::ReadoutParserCounters replayToEnd(VEXLReplay &replay)
    {
        EXPECT_FALSE(replay.start());
        EXPECT_TRUE(eventually([&] { return replay.finished(); }, ReplayLimit)) << "the replay never finished";
        return replay.parserCounters();
    }

    // Every preamble system event came before the first event, and the events are those recorded.
    void expectRecordedEvents(const std::vector<RecordedEvent> &events, size_t configFrames = 1)
    {
        const std::vector<uint8_t> preamble = [&] {
            std::vector<uint8_t> p{subtype::EndianMarker};
            p.insert(p.end(), configFrames, subtype::VEXLCrateConfig);
            p.push_back(subtype::BeginRun);
            return p;
        }();
        ASSERT_GE(collected.systemSubtypes.size(), preamble.size());
        EXPECT_TRUE(std::equal(preamble.begin(), preamble.end(), collected.systemSubtypes.begin()));
        ASSERT_FALSE(collected.systemEventsBeforeEvent.empty());
        EXPECT_EQ(collected.systemEventsBeforeEvent.front(), preamble.size());
        EXPECT_EQ(collected.events.size(), events.size());
        EXPECT_TRUE(collected.events == events) << "the replayed events differ from the recorded ones";
        EXPECT_TRUE(std::all_of(collected.eventCrates.begin(), collected.eventCrates.end(),
                                [&](int c) { return c == static_cast<int>(config.crateId & 7); }));
    }

    // The events as a recording split into archives of 1 MiB, run_part001.zip and on.
    void writeSplitRecording(const std::vector<RecordedEvent> &events)
    {
        listfile::BufferedWriteHandle preamble;
        write_preamble(preamble, config);
        listfile::SplitListfileSetup setup;
        setup.entryType = listfile::ZipEntryInfo::ZIP;
        setup.splitMode = listfile::SplitMode::BySize;
        setup.splitSize = MiB;
        setup.filenamePrefix = path("run").string();
        setup.preamble = preamble.getBuffer();
        listfile::SplitZipCreator creator;
        creator.createArchive(setup);
        auto out = creator.createListfileEntry();
        // Written in buffers, as the readout writes, so that parts start on frame boundaries.
        for (size_t at = 0; at < events.size(); at += 100)
        {
            ReadoutBuffer buffer;
            write_events(buffer, config.crateId,
                         {events.begin() + at, events.begin() + std::min(at + 100, events.size())});
            out->write(buffer.data(), buffer.used());
        }
        creator.closeArchive();
    }

    CrateConfig config = two_module_config();
    Collected collected;
};

// A memory handle that counts the seeks it is asked for.
class SeekCountingHandle: public MemoryReadHandle
{
  public:
    using MemoryReadHandle::MemoryReadHandle;
    size_t seek(size_t pos) override
    {
        ++seeks;
        return MemoryReadHandle::seek(pos);
    }
    unsigned seeks = 0;
};

// The replay's cache of the listfile start: reads and seeks within it stay away from the source, reads
// behind it continue the source where it stands, and the bytes are those of the source either way.
TEST(PreambleCache, ServesTheCachedStartAndContinuesTheSource)
{
    Bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    SeekCountingHandle source(data, 1000);
    detail::PreambleCache cache(&source);

    Bytes got(300);
    EXPECT_EQ(cache.seek(0), 0u);
    EXPECT_EQ(cache.read(got.data(), 300), 300u);
    EXPECT_EQ(source.seeks, 1u) << "the source's first position is not known";
    cache.freezeCache();

    auto read_all_from = [&](size_t pos) {
        EXPECT_EQ(cache.seek(pos), pos);
        Bytes all(pos), chunk(4096);
        for (size_t n; (n = cache.read(chunk.data(), chunk.size())) > 0;)
            all.insert(all.end(), chunk.begin(), chunk.begin() + n);
        return all;
    };
    Bytes first = read_all_from(8);
    EXPECT_TRUE(std::equal(first.begin() + 8, first.end(), data.begin() + 8)) << "first pass";
    EXPECT_EQ(first.size(), data.size());
    EXPECT_EQ(source.seeks, 1u) << "the source stood where the cache ends";

    Bytes again = read_all_from(8);
    EXPECT_TRUE(std::equal(again.begin() + 8, again.end(), data.begin() + 8)) << "second pass";
    EXPECT_EQ(source.seeks, 2u) << "one seek of the source back to the end of the cache";

    EXPECT_EQ(cache.seek(50000), 50000u);
    EXPECT_EQ(cache.read(got.data(), 1), 1u);
    EXPECT_EQ(got[0], data[50000]);
    EXPECT_EQ(cache.seek(200000), data.size()) << "a seek past the end reaches the end";
}

TEST_F(ListfileReplayTest, FactoriesReportWhatIsWrongWithTheirListfileAndLeaveNoThread)
{
    const Bytes good = record_listfile(config, make_events(3));
    write_archive_entry(path("no_listfile.zip"), "notes.txt", good, false);
    write_archive_entry(path("good.zip"), "run.vexllst", good, false);

    Bytes badMagic = good;
    std::memcpy(badMagic.data(), "VEXL_XYZ", 8);
    listfile::BufferedWriteHandle noConfig;
    listfile::listfile_write_magic(noConfig, ConnectionType::USB);
    listfile::listfile_write_system_event(noConfig, 0, subtype::BeginRun);
    listfile::BufferedWriteHandle badYaml;
    listfile::listfile_write_magic(badYaml, ConnectionType::USB);
    const std::string notYaml = "{ [ this is : not : a crate config";
    Words yamlWords((notYaml.size() + 3) / 4, 0x20202020);
    std::memcpy(yamlWords.data(), notYaml.data(), notYaml.size());
    listfile::listfile_write_system_event(badYaml, 0, subtype::VEXLCrateConfig, yamlWords.data(), yamlWords.size());

    auto from_bytes = [](Bytes bytes) {
        return [bytes = std::move(bytes)] {
            MemoryReadHandle handle(bytes);
            make_vexl_replay(&handle);
        };
    };
    const struct
    {
        const char *name;
        std::function<void()> factory;
        std::string expected;   // empty: any text
    } table[] = {
        {"archive without listfile", [&] { make_vexl_replay(path("no_listfile.zip").string()); },
         "No listfile found in archive"},
        {"missing archive", [&] { make_vexl_replay(path("missing.zip").string()); }, ""},
        {"missing entry", [&] { make_vexl_replay(path("good.zip").string(), "other.vexllst"); }, ""},
        {"bad magic", from_bytes(badMagic), "Invalid listfile file format"},
        {"shorter than a magic", from_bytes(Bytes{'V', 'E', 'X'}), "Invalid listfile file format"},
        {"no crate configuration", from_bytes(noConfig.getBuffer()), "No VEXL CrateConfig found in listfile"},
        {"broken configuration", from_bytes(badYaml.getBuffer()), ""},
    };
    const size_t threadsBefore = thread_count();
    for (const auto &row: table)
    {
        SCOPED_TRACE(row.name);
        const std::string text = failure_of(row.factory);
        EXPECT_NE(text, "(no exception)");
        if (!row.expected.empty())
        {
            EXPECT_EQ(text, row.expected);
        }
        EXPECT_EQ(thread_count(), threadsBefore);
    }
}

// Without an entry name the replay takes the first entry in which ".+\.vexllst(\.lz4)?" finds a match: a
// note or a folder stored before the listfile is taken and fails as no listfile, with the Part's text;
// the log names the entry taken, and so does vexl-replay's message.
TEST_F(ListfileReplayTest, AnEntryTakenThatIsNoListfileIsNamedInTheLogAndTheProgramsMessage)
{
    const Bytes listfile = record_listfile(config, make_events(3));
    const struct
    {
        const char *entry;
        std::string data;
    } firsts[] = {
        {"notes.vexllst.txt", "beam tuned at 10:42"},
        {"old.vexllst/", ""},
    };
    for (const auto &first : firsts)
    {
        SCOPED_TRACE(first.entry);
        const auto archive = path("run.zip").string();
        {
            listfile::ZipCreator creator;
            creator.createArchive(archive, listfile::OverwriteMode::Overwrite);
            creator.createZIPEntry(first.entry)->write(reinterpret_cast<const uint8_t *>(first.data.data()),
                                                       first.data.size());
            creator.closeCurrentEntry();
            creator.createLZ4Entry("listfile.vexllst")->write(listfile.data(), listfile.size());
            creator.closeCurrentEntry();
        }
        test::LogCapture log({"replay"}, spdlog::level::warn);
        EXPECT_EQ(failure_of([&] { make_vexl_replay(archive); }), "Invalid listfile file format");
        EXPECT_EQ(log.count(fmt::format("The replay took entry {} of {}, the first whose name holds \".vexllst\" "
                                        "after some text, which does not begin as a listfile does",
                                        first.entry, archive),
                            spdlog::level::err),
                  1u);
        EXPECT_EQ(failure_of([&] { make_vexl_replay(archive, first.entry); }), "Invalid listfile file format");
        EXPECT_EQ(log.count(fmt::format("The replay took entry {} of {}, which does not begin as a listfile does",
                                        first.entry, archive),
                            spdlog::level::err),
                  1u);
        EXPECT_EQ(failure_of([&] { make_vexl_replay(archive, "listfile.vexllst.lz4"); }), "(no exception)");

#ifdef VEXL_REPLAY_PROGRAM
        const auto run = zip_test::run(std::string(VEXL_REPLAY_PROGRAM) + " " + zip_test::quoted(archive));
        ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
        EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
        EXPECT_THAT(run.output, ::testing::HasSubstr(fmt::format(
                                    "vexl-replay: {}: entry {}: Invalid listfile file format\n", archive, first.entry)));
        const auto named = zip_test::run(std::string(VEXL_REPLAY_PROGRAM) + " " + zip_test::quoted(archive) + " " +
                                         zip_test::quoted(first.entry));
        EXPECT_THAT(named.output, ::testing::HasSubstr(fmt::format(
                                      "vexl-replay: {}: entry {}: Invalid listfile file format\n", archive, first.entry)));
#endif
    }
}

Bytes words_bytes(const Words &words) { return PatternReadHandle::bytes_of(words); }

// A preamble of more than 100 MiB of system event payload, produced on the fly: the magic, then
// continued configuration frames of 8191 blank words each.
PatternReadHandle endless_preamble()
{
    Words frame(8192, 0x20202020u);
    frame[0] = 0xFA800000u | (uint32_t(subtype::VEXLCrateConfig) << 13) | 8191u;
    return PatternReadHandle(zip_test::text_bytes("VEXL_USB"), words_bytes(frame), SIZE_MAX);
}

TEST_F(ListfileReplayTest, OversizedPreambleIsRefused)
{
    auto handle = endless_preamble();
    EXPECT_EQ(failure_of([&] { make_vexl_replay(&handle); }), "preambleMaxSize exceeded");
}

// 16.7 million system events without payload in the preamble, a 122 KB archive once, took a replay past
// 1 GB: each event is charged what it costs in memory, so the preamble's limit refuses them while the replay
// has added less than 256 MiB to the resident memory.
TEST_F(ListfileReplayTest, PreambleOfMillionsOfEventsWithoutPayloadIsRefusedInBoundedMemory)
{
    const Words event = {0xFA000000u | (uint32_t(subtype::UnixTimetick) << 13)};
    PatternReadHandle handle(zip_test::text_bytes("VEXL_USB"), words_bytes(event), 16'700'000);
    const ResidentGrowth memory;
    EXPECT_EQ(failure_of([&] { make_vexl_replay(&handle); }), "preambleMaxSize exceeded");
    EXPECT_LT(memory.peak(), 256 * MiB * ResidentScale);
}

// A recorded event whose stack frames all carry the continue flag, several times larger than the parser's
// bound, once took a replay to all memory: it is dropped and counted as unused, the replay goes on with the
// next event, and it adds less than 256 MiB to the resident memory.
TEST_F(ListfileReplayTest, EndlessEventIsDroppedInBoundedMemory)
{
    constexpr size_t FrameWords = 8192;
    const size_t frames = 3 * readout_parser::MaxEventWords / FrameWords + 100;
    using parser_test::frame_header;
    constexpr uint32_t Continue = parser_test::ContinueFlag;
    const uint32_t crate = config.crateId & 7;
    // The first module's prefix word, then its dynamic part in block frames that all continue.
    Words first(FrameWords, 0x5A5A5A5A);
    first[0] = frame_header(parser_test::StackFrame, FrameWords - 1, 1, crate, Continue);
    first[2] = frame_header(parser_test::BlockFrame, FrameWords - 3, 0, 0, Continue);
    Words next(FrameWords, 0x5A5A5A5A);
    next[0] = frame_header(parser_test::StackContinuation, FrameWords - 1, 1, crate, Continue);
    next[1] = frame_header(parser_test::BlockFrame, FrameWords - 2, 0, 0, Continue);

    listfile::BufferedWriteHandle head;
    write_preamble(head, config);
    head.write(reinterpret_cast<const uint8_t *>(first.data()), first.size() * 4);
    const auto events = make_events(1);
    listfile::BufferedWriteHandle tail;
    ReadoutBuffer data;
    write_events(data, config.crateId, events);
    tail.write(data.data(), data.used());
    listfile::listfile_write_system_event(tail, static_cast<uint8_t>(config.crateId), subtype::EndOfFile);
    PatternReadHandle handle(head.getBuffer(), words_bytes(next), frames - 1, tail.getBuffer());

    const ResidentGrowth memory;
    auto replay = make_vexl_replay(&handle, collected.callbacks(), &collected);
    const auto counters = replayToEnd(replay);
    EXPECT_LT(memory.peak(), 256 * MiB * ResidentScale);
    EXPECT_EQ(counters.unusedBytes, frames * FrameWords * 4);
    expectRecordedEvents(events);
    EXPECT_EQ(counters.parseResults[0], counters.buffersProcessed) << "only Ok results";
    EXPECT_FALSE(replay.parserException());
}

TEST_F(ListfileReplayTest, DeflatedAndLz4ArchivesReplayEveryEventAfterThePreamble)
{
    const auto events = make_events(2000);
    const Bytes file = record_listfile(config, events);
    for (bool lz4: {false, true})
    {
        SCOPED_TRACE(lz4 ? "LZ4" : "deflated");
        Collected fresh;
        collected = fresh;
        write_archive_entry(path("run.zip"), "run.vexllst", file, lz4);
        auto replay = make_vexl_replay(path("run.zip").string(), collected.callbacks(), &collected);
        EXPECT_EQ(to_yaml(replay.crateConfig()), to_yaml(config));

        const auto counters = replayToEnd(replay);
        expectRecordedEvents(events);
        ASSERT_FALSE(collected.systemSubtypes.empty());
        EXPECT_EQ(collected.systemSubtypes.back(), subtype::EndOfFile);
        EXPECT_EQ(counters.bytesProcessed, file.size() - 8);
        EXPECT_EQ(counters.unusedBytes, 0u);
        EXPECT_EQ(counters.internalBufferLoss, 0u);
        EXPECT_EQ(replay.workerState(), ReplayWorker::State::Idle);
        EXPECT_EQ(replay.stop(), ReplayWorkerError::ReplayNotRunning);
    }
}

TEST_F(ListfileReplayTest, NamedEntryAndCallbacksSetAfterCreation)
{
    const auto events = make_events(50);
    write_archive_entry(path("run.zip"), "second.vexllst", record_listfile(config, events), false);
    auto replay = make_vexl_replay(path("run.zip").string(), "second.vexllst");
    replay.setParserCallbacks(collected.callbacks(), &collected);
    replayToEnd(replay);
    expectRecordedEvents(events);
}

// A crate configuration of more than 8191 words is recorded in several frames; each reaches
// systemEvent before the first event, and the configuration is rebuilt whole.
TEST_F(ListfileReplayTest, LongCrateConfigurationArrivesInSeveralFrames)
{
    for (uint32_t i = 0; i < 3000; ++i)
        config.initCommands.addVMEWrite(0x30000000 + 4 * i, i, 0x09, VMEDataWidth::D32);
    const size_t yamlWords = (to_yaml(config).size() + 3) / 4;
    ASSERT_GT(yamlWords, 8191u);
    const auto events = make_events(20);
    MemoryReadHandle handle(record_listfile(config, events));
    auto replay = make_vexl_replay(&handle, collected.callbacks(), &collected);
    EXPECT_EQ(to_yaml(replay.crateConfig()), to_yaml(config));
    replayToEnd(replay);
    expectRecordedEvents(events, (yamlWords + 8190) / 8191);
}

TEST_F(ListfileReplayTest, SplitRecordingReplaysThroughTheSplitReader)
{
    const auto events = make_events(6000);
    writeSplitRecording(events);
    ASSERT_TRUE(std::filesystem::exists(path("run_part002.zip"))) << "the recording must be split";

    listfile::SplitZipReader reader;
    reader.openArchive(path("run_part001.zip").string());
    auto replay = make_vexl_replay(reader.openFirstListfileEntry(), collected.callbacks(), &collected);
    const auto counters = replayToEnd(replay);
    expectRecordedEvents(events);
    EXPECT_EQ(counters.unusedBytes, 0u);
}

// The events' frames cut into packets of varying size, with their payload headers, as the controller
// sends them over Ethernet.
Words packetize_events(const CrateConfig &config, const std::vector<RecordedEvent> &events)
{
    parser_test::Stream stream;
    for (const auto &event: events)
    {
        parser_test::EventSpec spec;
        spec.crate = config.crateId & 7;
        spec.modules = {{{event.adc.front()}, {event.adc.begin() + 1, event.adc.end() - 1}, {event.adc.back()}, true},
                        {event.scaler, {}, {}, false}};
        parser_test::encode_event(stream, spec, {1000, 1000});
    }
    WordSource sizes(5);
    parser_test::Packetizer packetizer(0, config.crateId & 7);
    return packetizer.packetize(stream, [&] { return 200 + sizes.next() % 2000; });
}

// A whole Ethernet recording of the packets: preamble, packets and EndOfFile.
Bytes ethernet_listfile(const CrateConfig &config, const Words &packets)
{
    listfile::BufferedWriteHandle out;
    write_preamble(out, config);
    out.write(reinterpret_cast<const uint8_t *>(packets.data()), packets.size() * 4);
    listfile::listfile_write_system_event(out, config.crateId & 7, subtype::EndOfFile);
    return out.getBuffer();
}

// An Ethernet recording.
TEST_F(ListfileReplayTest, EthernetRecordingReplaysEveryEvent)
{
    config.connectionType = ConnectionType::ETH;
    const auto events = make_events(5000);
    const Words packets = packetize_events(config, events);
    MemoryReadHandle handle(ethernet_listfile(config, packets));

    auto replay = make_vexl_replay(&handle, collected.callbacks(), &collected);
    const auto counters = replayToEnd(replay);
    expectRecordedEvents(events);
    EXPECT_EQ(counters.ethPacketLoss, 0u);
    EXPECT_EQ(counters.internalBufferLoss, 0u);
    size_t packetCount = 0;
    for (size_t at = 0; at < packets.size(); at += 2 + (packets[at] & 0x1FFF))
        ++packetCount;
    EXPECT_EQ(counters.ethPacketsProcessed, packetCount);
}

// Damaged listfiles end with finished() and never hang. An incomplete trailing frame, or a
// system event announcing more words than the file holds, is dropped by the replay before the parser
// sees it: it counts nowhere.
TEST_F(ListfileReplayTest, TruncatedEndIsDroppedUncounted)
{
    const auto events = make_events(300);
    const Bytes whole = record_listfile(config, events);
    const size_t trailer = 4 * (3 + 1);   // EndRun (header and two words) and EndOfFile
    Bytes inFrame(whole.begin(), whole.end() - trailer - 12);
    ReadoutBuffer lastEvent;
    write_events(lastEvent, config.crateId, {events.back()});
    Bytes overrunningSystemEvent(whole.begin(), whole.end() - trailer);
    append_words(overrunningSystemEvent, {system_event_header(subtype::EndRun, 100, 2), 1, 2});
    const struct
    {
        const char *name;
        const Bytes &file;
        size_t deliveredEvents;
        size_t droppedBytes;
    } table[] = {
        {"truncated in the last frame", inFrame, events.size() - 1, lastEvent.used() - 12},
        {"system event past the end", overrunningSystemEvent, events.size(), 12},
    };
    for (const auto &row: table)
    {
        SCOPED_TRACE(row.name);
        collected = Collected{};
        MemoryReadHandle handle(row.file);
        auto replay = make_vexl_replay(&handle, collected.callbacks(), &collected);
        const auto counters = replayToEnd(replay);
        EXPECT_EQ(collected.events.size(), row.deliveredEvents);
        EXPECT_TRUE(std::equal(collected.events.begin(), collected.events.end(), events.begin()));
        EXPECT_EQ(counters.bytesProcessed, row.file.size() - 8 - row.droppedBytes);
        EXPECT_EQ(counters.unusedBytes, 0u);
        EXPECT_EQ(counters.parserExceptions, 0u);
        EXPECT_EQ(counters.parseResults[0], counters.buffersProcessed) << "only Ok results";
        EXPECT_FALSE(replay.parserException());
    }
}

// --- recordings cut short or damaged ----------------------------------------------------------------

// What a replay of an archive gave: its events in order, and the text of what ended it, from the factory
// or from workerCounters().eptr (empty: nothing).
struct ReplayOutcome
{
    std::vector<RecordedEvent> events;
    std::string error;
};

class DamagedRecordingTest: public ListfileReplayTest
{
  protected:
    template <typename MakeReplay>
    static ReplayOutcome outcome_of(MakeReplay make)
    {
        Collected seen;
        ReplayOutcome outcome;
        try
        {
            auto replay = make(seen);
            EXPECT_FALSE(replay.start());
            EXPECT_TRUE(eventually([&] { return replay.finished(); }, ReplayLimit)) << "the replay never finished";
            replay.parserCounters();
            outcome.error = worker_test::what(replay.workerCounters().eptr);
        }
        catch (const std::exception &e)
        {
            outcome.error = e.what();
        }
        outcome.events = std::move(seen.events);
        return outcome;
    }

    static ReplayOutcome replay_archive(const std::filesystem::path &archive)
    {
        return outcome_of([&](Collected &seen) { return make_vexl_replay(archive.string(), seen.callbacks(), &seen); });
    }

    // The events of the first `bytes` bytes of the listfile, as a replay of exactly those bytes gives them.
    static std::vector<RecordedEvent> events_of_prefix(const Bytes &file, size_t bytes)
    {
        MemoryReadHandle handle(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(bytes)));
        auto outcome = outcome_of([&](Collected &seen) { return make_vexl_replay(&handle, seen.callbacks(), &seen); });
        EXPECT_EQ(outcome.error, "");
        return outcome.events;
    }

    static void write_cut(const std::filesystem::path &to, const Bytes &archive, size_t cut)
    {
        zip_test::write_file(to, Bytes(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
};

// An LZ4 recording of compressed 4 MiB blocks cut anywhere: the replay gives exactly the events of
// the whole blocks before the cut, in order, and then the cut; with no whole block the factory reports it.
TEST_F(DamagedRecordingTest, CutArchiveGivesTheEventsOfTheWholeBlocksBeforeTheCut)
{
    struct
    {
        std::vector<RecordedEvent> events = make_readout_like_events(70000);
        Bytes file;
    } recording;
    recording.file = record_listfile(config, recording.events);
    ASSERT_GT(recording.file.size(), 8 * MiB + MiB);
    write_archive_entry(path("run.zip"), "run.vexllst", recording.file, true);
    const auto archive = zip_test::read_file(path("run.zip"));
    // up to its end, the entry is cut while it is still open, as a full disk or a killed process leave it
    const auto open = zip_test::with_first_entry_open(archive);
    const size_t start = zip_test::first_entry_data(archive);
    const auto ends = zip_test::lz4_block_ends(archive, start);
    ASSERT_GE(ends.size(), 4u) << "at least three blocks and the end mark";
    ASSERT_LT(ends[0] - start, 3 * MiB) << "the blocks are compressed";
    const size_t entryEnd = ends.back();
    const size_t blocks = ends.size() - 1;

    const struct
    {
        const char *where;
        size_t cut;
        size_t wholeBlocks;
    } cuts[] = {
        {"in the local header", 20, 0},
        {"in the entry name", 40, 0},
        {"in the ZIP64 field", start - 5, 0},
        {"at the data start", start, 0},
        {"in the LZ4 frame header", start + 4, 0},
        {"in the first block's size", start + 9, 0},
        {"inside the first block", start + (ends[0] - start) / 2, 0},
        {"one byte before the first block's end", ends[0] - 1, 0},
        {"at the first block's end", ends[0], 1},
        {"in the second block's size", ends[0] + 2, 1},
        {"inside the second block", ends[0] + 100000, 1},
        {"one byte before the second block's end", ends[1] - 1, 1},
        {"at the second block's end", ends[1], 2},
        {"inside the third block", ends[1] + 5000, 2},
        {"one byte before the third block's end", ends[2] - 1, 2},
        {"in the end mark", entryEnd - 2, blocks},
        {"at the end of the entry", entryEnd, blocks},
        {"in the central directory", entryEnd + 20, blocks},
        {"in the end record", archive.size() - 10, blocks},
        {"one byte short", archive.size() - 1, blocks},
    };
    std::map<size_t, std::vector<RecordedEvent>> expected;
    for (const auto &c : cuts)
    {
        SCOPED_TRACE(c.where);
        write_cut(path("cut.zip"), c.cut <= entryEnd ? open : archive, c.cut);
        const auto outcome = replay_archive(path("cut.zip"));
        const size_t bytes = zip_test::lz4_decoded_before(archive, start, recording.file.size(), c.cut);
        EXPECT_EQ(bytes, std::min(c.wholeBlocks * 4 * MiB, recording.file.size()));
        if (!expected.count(bytes))
            expected[bytes] = bytes > 0 ? events_of_prefix(recording.file, bytes) : std::vector<RecordedEvent>{};
        EXPECT_EQ(outcome.events.size(), expected[bytes].size());
        EXPECT_TRUE(outcome.events == expected[bytes]);
        EXPECT_TRUE(std::equal(outcome.events.begin(), outcome.events.end(), recording.events.begin()));
        EXPECT_THAT(outcome.error, ::testing::HasSubstr(path("cut.zip").string()));
        EXPECT_THAT(outcome.error, ::testing::HasSubstr("cut short"));
    }
    EXPECT_EQ(expected.rbegin()->second.size(), recording.events.size()) << "the whole recording at the end";
}

// A damaged LZ4 block gives every event of the blocks before it and then its error; a CRC mismatch, found
// at the end of the entry, comes after the last event.
TEST_F(DamagedRecordingTest, DamagedDataEndsTheReplayWithItsErrorAfterTheEventsBeforeIt)
{
    const auto &recording = long_recording();
    write_archive_entry(path("lz4.zip"), "run.vexllst", recording.file, true);
    auto damagedBlock = zip_test::read_file(path("lz4.zip"));
    const auto ends = zip_test::lz4_block_ends(damagedBlock, zip_test::first_entry_data(damagedBlock));
    damagedBlock[ends[1] + 3] = 0x7F;   // the third block claims more than 4 MiB
    zip_test::write_file(path("block.zip"), damagedBlock);

    // stored by deflate at level 0: the listfile's bytes lie in the archive as they are
    {
        listfile::ZipCreator creator;
        creator.createArchive(path("crc.zip").string(), listfile::OverwriteMode::Overwrite);
        creator.createZIPEntry("run.vexllst", 0)->write(recording.file.data(), recording.file.size());
        creator.closeCurrentEntry();
        creator.closeArchive();
    }
    auto crc = zip_test::read_file(path("crc.zip"));
    const auto &lastAdc = recording.events.back().adc;
    auto at = std::search(crc.begin(), crc.end(), reinterpret_cast<const uint8_t *>(&lastAdc[1]),
                          reinterpret_cast<const uint8_t *>(&lastAdc[1]) + 8);
    ASSERT_NE(at, crc.end());
    *at ^= 0x01;   // a data word of the last event
    zip_test::write_file(path("crc.zip"), crc);

    const auto block = replay_archive(path("block.zip"));
    EXPECT_TRUE(block.events == events_of_prefix(recording.file, 8 * MiB));
    EXPECT_THAT(block.error, ::testing::StartsWith("LZ4F_decompress: -2 (" + path("block.zip").string() +
                                                   ", entry run.vexllst.lz4: an LZ4 block is damaged)"));

    const auto mismatch = replay_archive(path("crc.zip"));
    ASSERT_EQ(mismatch.events.size(), recording.events.size());
    EXPECT_TRUE(std::equal(mismatch.events.begin(), mismatch.events.end() - 1, recording.events.begin()));
    EXPECT_FALSE(mismatch.events.back() == recording.events.back()) << "the flipped bit is in the last event";
    EXPECT_EQ(mismatch.error, "mz_zip_reader_entry_read: -105 (" + path("crc.zip").string() +
                                  ", entry run.vexllst: the data does not match its CRC: it is damaged)");
}

// A damaged block header or end mark in an LZ4 recording of compressed blocks, of either link: the
// replay gives every event of the blocks before it, then the error.
TEST_F(DamagedRecordingTest, DamagedBlockHeaderOrEndMarkGivesTheEventsOfTheBlocksBeforeIt)
{
    const auto events = make_readout_like_events(70000);
    auto ethConfig = config;
    ethConfig.connectionType = ConnectionType::ETH;
    const struct
    {
        const char *link;
        Bytes file;
    } recordings[] = {
        {"USB", record_listfile(config, events)},
        {"Ethernet", ethernet_listfile(ethConfig, packetize_events(ethConfig, events))},
    };
    for (const auto &recording : recordings)
    {
        write_archive_entry(path("run.zip"), "run.vexllst", recording.file, true);
        const auto archive = zip_test::read_file(path("run.zip"));
        const auto ends = zip_test::lz4_block_ends(archive, zip_test::first_entry_data(archive));
        ASSERT_EQ(ends.size(), 4u) << "three blocks and the end mark";
        for (const auto &[what, header, decoded] : {std::tuple{"second block header", size_t(0), 4 * MiB},
                                                    std::tuple{"end mark", size_t(2), recording.file.size()}})
        {
            SCOPED_TRACE(fmt::format("{} recording, {}", recording.link, what));
            auto frame = zip_test::raw_entry(path("run.zip"), "run.vexllst.lz4");
            frame[ends[header] - zip_test::first_entry_data(archive) + 3] = 0x7F;   // claims more than 4 MiB
            zip_test::write_stored_archive(path("damaged.zip"), {{"run.vexllst.lz4", frame}});
            const auto outcome = replay_archive(path("damaged.zip"));
            const auto expected = events_of_prefix(recording.file, decoded);
            EXPECT_EQ(outcome.events.size(), expected.size());
            EXPECT_TRUE(outcome.events == expected);
            EXPECT_THAT(outcome.error, ::testing::StartsWith("LZ4F_decompress: -2 (" + path("damaged.zip").string()));
        }
    }
}

// A split recording with its third part missing or no archive: the events of parts 1 and 2, then the
// error, which names the missing part when a later one exists.
TEST_F(DamagedRecordingTest, SplitRecordingGivesThePartsBeforeABadPart)
{
    const auto events = make_events(6000);
    writeSplitRecording(events);
    ASSERT_TRUE(std::filesystem::exists(path("run_part004.zip"))) << "at least four parts";
    auto replay_split = [&] {
        listfile::SplitZipReader reader;
        reader.openArchive(path("run_part001.zip").string());
        return outcome_of([&](Collected &seen) {
            return make_vexl_replay(reader.openFirstListfileEntry(), seen.callbacks(), &seen);
        });
    };
    const auto third = zip_test::read_file(path("run_part003.zip"));
    std::filesystem::rename(path("run_part003.zip"), path("away.zip"));
    const auto firstTwo = replay_split();
    ASSERT_EQ(firstTwo.error, "SplitZipReader: part " + path("run_part003.zip").string() +
                                  " of the split listfile is missing, but the later part " +
                                  path("run_part004.zip").string() + " exists: the set is damaged");
    ASSERT_GT(firstTwo.events.size(), 0u);
    EXPECT_LT(firstTwo.events.size(), events.size());
    EXPECT_TRUE(std::equal(firstTwo.events.begin(), firstTwo.events.end(), events.begin()));

    zip_test::write_file(path("run_part003.zip"), Bytes(third.size(), 0x55));
    const auto bad = replay_split();
    EXPECT_TRUE(bad.events == firstTwo.events);
    EXPECT_EQ(bad.error, "mz_zip_reader_open: -103 (" + path("run_part003.zip").string() + ": not a ZIP archive)");
}

// A long run cut short: 300,000 events of 4 to 94 words in more than ten LZ4 blocks, the archive cut at
// 60 % and at 30 % of its length.
TEST_F(DamagedRecordingTest, LongRunCutShortKeepsMostOfItsEvents)
{
    const auto events = make_events(300000, 88);
    const Bytes file = record_listfile(config, events);
    {
        listfile::ZipCreator creator;
        creator.createArchive(path("run.zip").string(), listfile::OverwriteMode::Overwrite);
        auto out = creator.createLZ4Entry("run.vexllst");
        for (size_t at = 0; at < file.size(); at += MiB)   // in buffers, as the readout writes
            out->write(file.data() + at, std::min(MiB, file.size() - at));
        creator.closeCurrentEntry();
        creator.closeArchive();
    }
    const auto archive = zip_test::read_file(path("run.zip"));
    ASSERT_GE(zip_test::lz4_block_ends(archive, zip_test::first_entry_data(archive)).size(), 11u);
    for (const auto &[share, least] : {std::pair{0.6, 0.35}, std::pair{0.3, 0.05}})
    {
        SCOPED_TRACE(share);
        write_cut(path("cut.zip"), zip_test::with_first_entry_open(archive),
                  static_cast<size_t>(share * static_cast<double>(archive.size())));
        const auto outcome = replay_archive(path("cut.zip"));
        EXPECT_GE(outcome.events.size(), static_cast<size_t>(least * static_cast<double>(events.size())));
        EXPECT_TRUE(std::equal(outcome.events.begin(), outcome.events.end(), events.begin()));
        EXPECT_THAT(outcome.error, ::testing::HasSubstr("the archive is cut short inside entry run.vexllst.lz4"));
    }
}

#ifdef VEXL_REPLAY_PROGRAM
// vexl-replay prints what it replayed and then the error, and exits with status 1.
TEST_F(DamagedRecordingTest, ReplayProgramExitsNonZeroOnEachDamage)
{
    const auto &recording = long_recording();
    write_archive_entry(path("run.zip"), "run.vexllst", recording.file, true);
    const auto archive = zip_test::read_file(path("run.zip"));
    const auto ends = zip_test::lz4_block_ends(archive, zip_test::first_entry_data(archive));
    write_cut(path("header.zip"), archive, 40);
    write_cut(path("block.zip"), zip_test::with_first_entry_open(archive), ends[1] + 1000);
    write_cut(path("directory.zip"), archive, ends.back() + 20);
    auto damaged = archive;
    damaged[ends[1] + 3] = 0x7F;
    zip_test::write_file(path("damaged.zip"), damaged);
    const struct
    {
        const char *archive;
        int status;
        const char *says;
    } cases[] = {
        {"run.zip", 0, "replayed"},
        {"header.zip", 1, "cut short inside the header of its first entry"},
        {"block.zip", 1, "the archive is cut short inside entry run.vexllst.lz4"},
        {"directory.zip", 1, "entry run.vexllst.lz4 is whole"},
        {"damaged.zip", 1, "an LZ4 block is damaged"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.archive);
        const auto run = zip_test::run(std::string(VEXL_REPLAY_PROGRAM) + " " + zip_test::quoted(path(c.archive)));
        ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
        EXPECT_EQ(WEXITSTATUS(run.status), c.status) << run.output;
        EXPECT_THAT(run.output, ::testing::HasSubstr(c.says));
    }
}
#endif

TEST_F(ListfileReplayTest, GarbageWordsShowInTheParserCounters)
{
    const auto events = make_events(400);
    listfile::BufferedWriteHandle out;
    write_preamble(out, config);
    for (size_t i = 0; i < events.size(); ++i)
    {
        ReadoutBuffer buffer;
        write_events(buffer, config.crateId, {events[i]});
        out.write(buffer.data(), buffer.used());
        if (i % 50 == 25)
        {
            const uint32_t garbage[] = {0, 0x00000001, 0xdeadbeef & 0x00ffffffu};
            out.write(reinterpret_cast<const uint8_t *>(garbage), sizeof(garbage));
        }
    }
    MemoryReadHandle handle(out.getBuffer());
    auto replay = make_vexl_replay(&handle, collected.callbacks(), &collected);
    const auto counters = replayToEnd(replay);
    EXPECT_GT(counters.unusedBytes, 0u);
    EXPECT_LT(collected.events.size(), events.size() + 1);
}

// A parser that ends on an exception takes no more buffers; the replay must still come to an end
// instead of waiting for buffers for ever.
TEST_F(ListfileReplayTest, ReplayEndsWhenTheParserThreadEnds)
{
    MemoryReadHandle handle(long_recording().file);
    auto callbacks = collected.callbacks();
    callbacks.eventData = [](void *, int, int, const readout_parser::ModuleData *, unsigned) {
        throw std::runtime_error("callback failed");
    };
    auto replay = make_vexl_replay(&handle, callbacks, &collected);
    ASSERT_FALSE(replay.start());
    EXPECT_TRUE(eventually([&] { return replay.finished(); }));
    EXPECT_TRUE(eventually([&] { return replay.workerState() == ReplayWorker::State::Idle; }));
    ASSERT_TRUE(replay.parserException());
    EXPECT_THROW(std::rethrow_exception(replay.parserException()), std::runtime_error);
    // Starting again cannot hang either.
    EXPECT_FALSE(replay.start());
    EXPECT_TRUE(eventually([&] { return replay.workerState() == ReplayWorker::State::Idle; }));
}

// The application's own exception type.
struct CallbackFailure: std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// A callback that throws ends the replay of a USB and of an Ethernet recording alike: the parser hands out
// nothing after it, and the replay is finished before the end of the recording, the exception as it was thrown.
TEST_F(ListfileReplayTest, ACallbackThatThrowsEndsTheReplayOnEitherLink)
{
    constexpr size_t ThrowingEvent = 50;
    const auto events = make_events(5000);
    for (const auto type: {ConnectionType::USB, ConnectionType::ETH})
    {
        SCOPED_TRACE(type == ConnectionType::ETH ? "Ethernet recording" : "USB recording");
        config.connectionType = type;
        MemoryReadHandle handle(type == ConnectionType::ETH ? ethernet_listfile(config, packetize_events(config, events))
                                                            : record_listfile(config, events));
        Collected seen;
        size_t calls = 0; // on the parser thread
        auto callbacks = seen.callbacks();
        callbacks.eventData = [&calls, handOn = callbacks.eventData](void *context, int crate, int eventIndex,
                                                                     const readout_parser::ModuleData *modules,
                                                                     unsigned count) {
            if (++calls == ThrowingEvent)
                throw CallbackFailure("the application's callback failed");
            handOn(context, crate, eventIndex, modules, count);
        };
        auto replay = make_vexl_replay(&handle, callbacks, &seen);
        ASSERT_FALSE(replay.start());
        ASSERT_TRUE(eventually([&] { return replay.finished(); }, ReplayLimit));
        ASSERT_TRUE(replay.parserException());
        EXPECT_THROW(std::rethrow_exception(replay.parserException()), CallbackFailure);
        EXPECT_EQ(replay.parserCounters().parserExceptions, 1u);
        EXPECT_EQ(seen.events.size(), ThrowingEvent - 1);
        EXPECT_EQ(std::count(seen.systemSubtypes.begin(), seen.systemSubtypes.end(), subtype::EndOfFile), 0);
        EXPECT_TRUE(eventually([&] { return replay.workerState() == ReplayWorker::State::Idle; }));
    }
}

TEST_F(ListfileReplayTest, StopWhileRunningWaitsForIdleAndRestartReplaysAgain)
{
    const auto &events = long_recording().events;
    MemoryReadHandle handle(long_recording().file);
    // The parser is held in its first event, so that the replay stays Running with all buffers filled.
    CallbackGate gate;
    auto callbacks = collected.callbacks();
    callbacks.eventData = [&, inner = callbacks.eventData, first = true](void *ctx, int crate, int ei,
                                                                         const readout_parser::ModuleData *m,
                                                                         unsigned n) mutable {
        if (std::exchange(first, false))
            gate.wait();
        inner(ctx, crate, ei, m, n);
    };
    auto replay = make_vexl_replay(&handle, callbacks, &collected);
    ASSERT_FALSE(replay.start());
    ASSERT_TRUE(gate.awaitEntered());
    EXPECT_EQ(replay.workerState(), ReplayWorker::State::Running);
    EXPECT_FALSE(replay.pause());
    EXPECT_TRUE(eventually([&] { return replay.workerState() == ReplayWorker::State::Paused; }));
    EXPECT_FALSE(replay.resume());
    EXPECT_FALSE(replay.stop());
    EXPECT_EQ(replay.workerState(), ReplayWorker::State::Idle);
    EXPECT_EQ(replay.stop(), ReplayWorkerError::ReplayNotRunning);

    // A copy of the counters asked for while the parser is held in the first buffer waits for the end
    // of that buffer.
    auto counters = std::async(std::launch::async, [&] { return replay.parserCounters(); });
    EXPECT_EQ(counters.wait_for(100ms), std::future_status::timeout);
    gate.open();
    const auto afterFirst = await(counters);
    EXPECT_GE(afterFirst.buffersProcessed, 1u);
    EXPECT_EQ(afterFirst.systemEventTypes[subtype::BeginRun], 1u);
    EXPECT_GT(afterFirst.eventHits.at(0), 0u);
    EXPECT_TRUE(eventually([&] { return replay.finished(); }));
    EXPECT_EQ(replay.parserCounters().buffersProcessed, replay.workerCounters().buffersFlushed);

    collected = Collected{};
    replay.setParserCallbacks(collected.callbacks(), &collected);
    replayToEnd(replay);
    expectRecordedEvents(events);
}

TEST_F(ListfileReplayTest, DestroyingUnstartedRunningOrMovedReplaysReturns)
{
    const Bytes &file = long_recording().file;
    for (int variant = 0; variant < 3; ++variant)
    {
        SCOPED_TRACE(variant);
        MemoryReadHandle handle(file);
        auto destroyed = std::async(std::launch::async, [&] {
            auto replay = make_vexl_replay(&handle, collected.callbacks(), &collected);
            if (variant >= 1)
            {
                EXPECT_FALSE(replay.start());
            }
            if (variant == 2)
            {
                VEXLReplay moved(std::move(replay));
                VEXLReplay assigned;
                assigned = std::move(moved);
            }
        });
        await(destroyed);
    }
}

} // namespace
