// Tests of the readout object: the listfile output of its factories, a failing initialisation, a
// timed run, the EndOfFile section of stop, the end of an object that never ran, archives that
// cannot be written (and what of them reached the file), archives that nothing was written into,
// archives that replace others only once a run has started, and a parser that a callback ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include "core/bounded_wait.h"
#include "listfile/zip_test_support.h"
#include "readout/readout_access.h"
#include "readout/readout_worker_test_support.h"
#include "readout/init_fixture.h"
#include "readout/readout_run_support.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/readout.h"
#include "tarvolk/vexl/replay.h"
#include "tarvolk/vexl/zip_listfile.h"

using namespace readout_run;
using namespace vexl_test;

namespace
{

class ReadoutObject: public ::testing::Test
{
  protected:
    void SetUp() override { add_event_module(crate.model()); }

    VEXLReadout make(const ListfileParams &params)
    {
        return make_vexl_readout(crate.vexl(), config, params, EventLog::callbacks(), &live);
    }

    VEXLReadout make(std::shared_ptr<listfile::WriteHandle> handle)
    {
        return make_vexl_readout(crate.vexl(), config, handle, EventLog::callbacks(), &live);
    }

    // The archive goes to the stream instead of the file params name.
    VEXLReadout make(const ListfileParams &params, std::FILE *stream)
    {
        return detail::VEXLReadoutAccess::make(crate.vexl(), config, &params, {}, EventLog::callbacks(), &live,
                                               stream);
    }

    // A run of a few events, ended by stop().
    void runOnce(VEXLReadout &readout)
    {
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        ASSERT_EQ(crate.model().fireStack(1, 4), 4u);
        ASSERT_FALSE(readout.stop());
    }

    uint32_t daqMode()
    {
        uint32_t value = 1;
        EXPECT_FALSE(crate.vexl().readRegister(0x1300, value));
        return value;
    }

    ListfileParams params(const std::string &name)
    {
        ListfileParams p;
        p.archivePath = (dir / name).string();
        return p;
    }

    // The names of the files in the test's directory.
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir / ""))
            names.insert(entry.path().filename().string());
        return names;
    }

    EmuCrate crate{CrateLink::Usb};
    CrateConfig config = crate_config(ConnectionType::USB);
    EventLog live;
    ScratchDir dir;
};

std::string first_entry(const std::string &archive)
{
    listfile::ZipReader reader;
    reader.openArchive(archive);
    return reader.firstListfileEntryName();
}

TEST_F(ReadoutObject, NamesTheListfileEntryByItsCompression)
{
    auto lz4 = params("lz4.zip");
    auto zip = params("zip.zip");
    zip.compression = ListfileParams::Compression::ZIP;
    {
        auto a = make(lz4);
        auto b = make(zip);
        runOnce(a);
        runOnce(b);
    }
    EXPECT_EQ(first_entry(lz4.archivePath), "listfile.vexllst.lz4");
    EXPECT_EQ(first_entry(zip.archivePath), "listfile.vexllst");
}

TEST_F(ReadoutObject, RefusesAnExistingArchiveUnlessToldToOverwrite)
{
    auto p = params("run.zip");
    std::ofstream(p.archivePath) << "old";
    try
    {
        make(p);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error &e)
    {
        EXPECT_THAT(e.what(), ::testing::StartsWith("output archive file exists"));
        EXPECT_EQ(e.what(), "output archive file exists (" + p.archivePath + ": overwriting it must be asked for)");
    }
    EXPECT_EQ(zip_test::read_file(p.archivePath), zip_test::text_bytes("old"));
    p.overwrite = true;
    {
        auto readout = make(p);
        runOnce(readout);
    }
    EXPECT_EQ(first_entry(p.archivePath), "listfile.vexllst.lz4");
}

// Of two readouts on one path that refuse to overwrite, the second is refused and the first's
// recording stays whole.
TEST_F(ReadoutObject, ASecondReadoutOnThePathOfAnotherIsRefused)
{
    auto p = params("run.zip");
    {
        auto first = make(p);
        EXPECT_THAT(zip_test::error_of([&] { make(p); }),
                    ::testing::StartsWith("output archive file exists (" + p.archivePath + ": "));
        runOnce(first);
    }
    EventLog replayed;
    auto replay = make_vexl_replay(p.archivePath, EventLog::callbacks(), &replayed);
    ASSERT_FALSE(replay.start());
    ASSERT_TRUE(eventually([&] { return replay.finished(); }));
    EXPECT_FALSE(replay.workerCounters().eptr);
    EXPECT_EQ(replayed.size(), 4u);
}

// An existing archive and a run with overwrite: until the run has started the old archive stays as it
// was, and a start that fails leaves it so, with nothing beside it.
TEST_F(ReadoutObject, OverwritingReplacesTheArchiveOnlyOnceARunHasStarted)
{
    auto p = params("run.zip");
    {
        auto first = make(p);
        runOnce(first);
    }
    const auto good = zip_test::read_file(p.archivePath);
    p.overwrite = true;
    const auto goodConfig = config;
    config.stacks.assign(16, config.stacks.front());
    {
        auto failing = make(p);
        const auto ec = failing.start(std::chrono::seconds(0));
        EXPECT_EQ(ec.message(), "number of stacks exceeded");
    }
    EXPECT_EQ(zip_test::read_file(p.archivePath), good);
    EXPECT_EQ(files(), std::set<std::string>{"run.zip"});

    config = goodConfig;
    {
        auto readout = make(p);
        EXPECT_EQ(zip_test::read_file(p.archivePath), good) << "not before the start";
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        EXPECT_NE(zip_test::read_file(p.archivePath), good);
        EXPECT_EQ(files(), std::set<std::string>{"run.zip"});
        ASSERT_EQ(crate.model().fireStack(1, 3), 3u);
        ASSERT_FALSE(readout.stop());
    }
    EventLog replayed;
    auto replay = make_vexl_replay(p.archivePath, EventLog::callbacks(), &replayed);
    ASSERT_FALSE(replay.start());
    ASSERT_TRUE(eventually([&] { return replay.finished(); }));
    EXPECT_FALSE(replay.workerCounters().eptr);
    EXPECT_EQ(replayed.size(), 3u) << "the events of the new run only";
}

TEST_F(ReadoutObject, WithoutAListfileTheParserStillGetsTheData)
{
    auto p = params("none.zip");
    p.writeListfile = false;
    auto readout = make(p);
    ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
    ASSERT_EQ(crate.model().fireStack(1, 4), 4u);
    ASSERT_TRUE(eventually([&] { return live.size() == 4; }));
    ASSERT_FALSE(readout.stop());
    EXPECT_FALSE(std::filesystem::exists(p.archivePath));
}

TEST_F(ReadoutObject, AFailingInitialisationWritesNothingAndStaysIdle)
{
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    auto readout = make(handle);
    ASSERT_FALSE(crate.vexl().disconnect());
    const auto ec = readout.start(std::chrono::seconds(0));
    EXPECT_EQ(ec, ErrorType::ConnectionError);
    EXPECT_EQ(readout.getInitResults().ec, ec);
    EXPECT_EQ(readout.workerState(), ReadoutWorker::State::Idle);
    EXPECT_TRUE(handle->getBuffer().empty());
}

TEST_F(ReadoutObject, ARunEndedByItsTimeLimitHasItsTimeticksAndNoEndOfFile)
{
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    auto readout = make(handle);
    ASSERT_FALSE(readout.start(std::chrono::seconds(2)));
    ASSERT_TRUE(eventually([&] { return readout.finished(); }));
    EXPECT_EQ(readout.stop(), make_error_code(ReadoutWorkerError::ReadoutNotRunning));
    auto sections = split_listfile(handle->getBuffer(), ConnectionType::USB).sections;
    sections.erase(std::remove(sections.begin(), sections.end(), system_event::subtype::VEXLStackErrors),
                   sections.end());
    // A tick for every whole second of the run: at least the one at 1 s, before the limit ends it.
    ASSERT_GE(sections.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(sections.begin(), sections.begin() + 3),
              (std::vector<uint8_t>{system_event::subtype::EndianMarker, system_event::subtype::VEXLCrateConfig,
                                    system_event::subtype::BeginRun}));
    EXPECT_TRUE(std::all_of(sections.begin() + 3, sections.end() - 1,
                            [](uint8_t s) { return s == system_event::subtype::UnixTimetick; }));
    EXPECT_EQ(sections.back(), system_event::subtype::EndRun);
}

TEST_F(ReadoutObject, StopEndsTheListfileWithAHeaderOnlyEndOfFile)
{
    config.crateId = 3;
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    auto readout = make(handle);
    ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
    ASSERT_FALSE(readout.stop());
    const auto bytes = handle->getBuffer();
    ASSERT_GE(bytes.size(), 4u);
    uint32_t last;
    std::memcpy(&last, bytes.data() + bytes.size() - 4, 4);
    EXPECT_EQ(last, 0xFA0EE000u | (3u << 20));
}

TEST_F(ReadoutObject, TheRunsEndClosesTheListfileEntryAndALaterRunWritesNothingIntoIt)
{
    auto p = params("run.zip");
    {
        auto readout = make(p);
        runOnce(readout);
        const auto afterFirst = std::filesystem::file_size(p.archivePath);
        runOnce(readout);
        EXPECT_EQ(std::filesystem::file_size(p.archivePath), afterFirst);
        EXPECT_FALSE(readout.workerCounters().eptr);
    }
    const auto contents = split_listfile(read_entry(p.archivePath, "listfile.vexllst.lz4"), ConnectionType::USB);
    const auto &sections = contents.sections;
    EXPECT_EQ(std::count(sections.begin(), sections.end(), system_event::subtype::EndianMarker), 1);
    EXPECT_EQ(std::count(sections.begin(), sections.end(), system_event::subtype::EndOfFile), 1);
    EXPECT_EQ(sections.back(), system_event::subtype::EndOfFile);
}

TEST_F(ReadoutObject, AnArchiveThatFailsWhenTheRunEndsGivesTheRunsErrorOnce)
{
    LogCapture workerLog{{"readout_worker"}};
    for (const auto &fault: zip_test::WriteFaults)
    {
        SCOPED_TRACE(fault.name);
        workerLog.clear();
        auto p = params(std::string(fault.name) + ".zip");
        // Room for the entry's header: the data of a short run reach the file when the entry closes.
        zip_test::WriteLimit limit(100, fault.error);
        auto readout = make(p, zip_test::limited_stream(limit, p.archivePath));
        // a clock that stands still: the timed flush never puts the data into the file during the run
        listfile::detail::ZipCreatorAccess::setClock(detail::VEXLReadoutAccess::zipCreator(readout),
                                                     [] { return std::chrono::steady_clock::time_point{}; });
        const size_t before = live.size();
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        ASSERT_EQ(crate.model().fireStack(1, 20), 20u);
        ASSERT_TRUE(eventually([&] { return live.size() >= before + 20; }));
        EXPECT_FALSE(readout.stop());   // what disabling the triggers gave
        EXPECT_EQ(readout.workerState(), ReadoutWorker::State::Idle);
        EXPECT_EQ(daqMode(), 0u);
        EXPECT_TRUE(limit.reached());
        const auto error = worker_test::what(readout.workerCounters().eptr);
        EXPECT_EQ(error.rfind("mz_zip_writer_entry_", 0), 0u) << error;
        EXPECT_EQ(workerLog.count(error, spdlog::level::err), 1u);
        EXPECT_LE(std::filesystem::file_size(p.archivePath), 100u);
    }
}

TEST_F(ReadoutObject, AnArchiveThatFailsDuringTheRunEndsTheRunWithTheError)
{
    // Deflate at level 0 passes the data on in pieces of 64 KiB: the writer meets the fault.
    const size_t events = 4000;
    for (const auto &fault: zip_test::WriteFaults)
    {
        SCOPED_TRACE(fault.name);
        auto p = params(std::string(fault.name) + ".zip");
        p.compression = ListfileParams::Compression::ZIP;
        zip_test::WriteLimit limit(4096, fault.error);
        auto readout = make(p, zip_test::limited_stream(limit, p.archivePath));
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        ASSERT_EQ(crate.model().fireStack(1, events), events);
        ASSERT_TRUE(eventually([&] { return readout.workerState() == ReadoutWorker::State::Idle; }));
        EXPECT_EQ(readout.stop(), make_error_code(ReadoutWorkerError::ReadoutNotRunning));
        EXPECT_EQ(daqMode(), 0u);
        const auto reason = fault.error ? std::error_code(fault.error, std::generic_category()).message()
                                        : std::string("writing the file failed");
        const auto error = worker_test::what(readout.workerCounters().eptr);
        EXPECT_THAT(error, ::testing::StartsWith("mz_zip_writer_entry_write: -116"));
        EXPECT_EQ(error, "mz_zip_writer_entry_write: -116 (" + p.archivePath + ": " + reason + ")");
        EXPECT_LE(std::filesystem::file_size(p.archivePath), 4096u);
    }
}

// What reached the file before a write failed is a recording of its own: the replay gives the events
// of those bytes, in order, and then the cut.
TEST_F(ReadoutObject, AnArchiveCutByAFailedWriteReplaysTheEventsThatReachedTheFile)
{
    const size_t events = 8000;
    auto p = params("cut.zip");
    p.compression = ListfileParams::Compression::ZIP;
    zip_test::WriteLimit limit(160 * 1024, ENOSPC);
    {
        auto readout = make(p, zip_test::limited_stream(limit, p.archivePath));
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        ASSERT_EQ(crate.model().fireStack(1, events), events);
        ASSERT_TRUE(eventually([&] { return readout.workerState() == ReadoutWorker::State::Idle; }));
        ASSERT_TRUE(readout.workerCounters().eptr);
    }
    EventLog replayed;
    auto replay = make_vexl_replay(p.archivePath, EventLog::callbacks(), &replayed);
    ASSERT_FALSE(replay.start());
    ASSERT_TRUE(eventually([&] { return replay.finished(); }));
    EXPECT_TRUE(replay.workerCounters().eptr);
    std::lock_guard<std::mutex> guard(live.mutex);
    EXPECT_GT(replayed.events.size(), events / 4);
    ASSERT_LE(replayed.events.size(), live.events.size());
    EXPECT_TRUE(std::equal(replayed.events.begin(), replayed.events.end(), live.events.begin()));
}

// A readout that never got as far as writing into its archive, and whether the archive goes again.
struct UnusedArchiveCase
{
    const char *name;
    bool existedBefore;   // the archive was to replace a file (overwrite)
    bool start;           // start() is called, and fails in the initialisation (16 stacks)
    bool removed;         // the path names no file afterwards (else the file that was there before)
};

const UnusedArchiveCase UnusedArchiveCases[] = {
    {"NeverStarted", false, false, true},
    {"InitialisationFailed", false, true, true},
    {"ReplacingAFileAndNeverStarted", true, false, false},
    {"ReplacingAFileAndInitialisationFailed", true, true, false},
};

class UnusedArchive: public ReadoutObject, public ::testing::WithParamInterface<UnusedArchiveCase>
{
};

TEST_P(UnusedArchive, IsRemovedOnlyWhenTheReadoutMadeTheFile)
{
    const auto &c = GetParam();
    auto p = params("run.zip");
    p.overwrite = c.existedBefore;
    if (c.existedBefore)
        std::ofstream(p.archivePath) << "old";
    config.stacks.assign(16, config.stacks.front());
    {
        auto readout = make(p);
        ASSERT_TRUE(std::filesystem::exists(p.archivePath));
        if (c.start)
        {
            const auto ec = readout.start(std::chrono::seconds(0));
            EXPECT_EQ(ec, VEXLErrorCode::StackCountExceeded);
            EXPECT_EQ(ec.message(), "number of stacks exceeded");
        }
    }
    EXPECT_EQ(std::filesystem::exists(p.archivePath), !c.removed);
    EXPECT_EQ(files(), c.removed ? std::set<std::string>{} : std::set<std::string>{"run.zip"});
    if (c.existedBefore)
    {
        EXPECT_EQ(zip_test::read_file(p.archivePath), zip_test::text_bytes("old"));
    }
    // The next run into the same path is not refused.
    p.overwrite = false;
    if (c.removed)
    {
        EXPECT_NO_THROW(make(p));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusedArchive, ::testing::ValuesIn(UnusedArchiveCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A parser callback that throws, or one left empty, and the exception that ends the parser with it.
struct ParserFaultCase
{
    const char *name;
    readout_parser::ReadoutParserCallbacks (*callbacks)();
    std::string what;
};

readout_parser::ReadoutParserCallbacks throwing_event_callback()
{
    auto callbacks = EventLog::callbacks();
    callbacks.eventData = [](void *, int, int, const readout_parser::ModuleData *, unsigned) {
        throw std::runtime_error("the application's callback failed");
    };
    return callbacks;
}

readout_parser::ReadoutParserCallbacks empty_system_event_callback()
{
    auto callbacks = EventLog::callbacks();
    callbacks.systemEvent = nullptr;
    return callbacks;
}

const ParserFaultCase ParserFaultCases[] = {
    {"ThrowingEventCallback", throwing_event_callback, "the application's callback failed"},
    {"EmptySystemEventCallback", empty_system_event_callback, std::bad_function_call().what()},
};

class ParserFault: public ReadoutObject, public ::testing::WithParamInterface<ParserFaultCase>
{
};

// The readout is finished for its owner once the parser has ended, and says why; its run goes on
// recording until it is stopped.
TEST_P(ParserFault, EndsTheParserWithItsExceptionWhileTheRunGoesOnRecording)
{
    const auto &c = GetParam();
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    auto readout = make_vexl_readout(crate.vexl(), config, handle, c.callbacks(), &live);
    EXPECT_FALSE(readout.parserException());
    ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
    ASSERT_EQ(crate.model().fireStack(1, 4), 4u);
    ASSERT_TRUE(eventually([&] { return readout.parserException() != nullptr; }));
    EXPECT_EQ(worker_test::what(readout.parserException()), c.what);
    EXPECT_TRUE(readout.finished());
    EXPECT_EQ(readout.workerState(), ReadoutWorker::State::Running);

    ASSERT_EQ(crate.model().fireStack(1, 4), 4u);
    ASSERT_TRUE(eventually([&] { return readout.workerCounters().stackHits[1] == 8; }));
    ASSERT_FALSE(readout.stop());
    EXPECT_EQ(split_listfile(handle->getBuffer(), ConnectionType::USB).packets, 8u);
    EXPECT_EQ(worker_test::what(readout.parserException()), c.what);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParserFault, ::testing::ValuesIn(ParserFaultCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReadoutObject, AnObjectThatNeverRanEndsItsParserAtOnce)
{
    auto readout = std::make_unique<VEXLReadout>(make(nullptr));
    auto destroyed = std::async(std::launch::async, [&] { readout.reset(); });
    await(destroyed);
}

} // namespace
