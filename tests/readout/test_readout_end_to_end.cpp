// End-to-end readouts against the emulated crate: what the controller sent is what the archive holds,
// the live parser and a replay of the archive (or of a split set) see the same events, runs end cleanly,
// a damaged end mark keeps the block before it, and a host that stops reading counts the packets its
// recording lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bounded_wait.h"
#include "listfile/zip_test_support.h"
#include "readout/buffer_conservation.h"
#include "readout/init_fixture.h"
#include "readout/readout_access.h"
#include "readout/readout_run_support.h"
#include "readout/readout_worker_test_support.h"
#include "tarvolk/vexl/eth_sockets.h"
#include "tarvolk/vexl/eth_transport.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/readout.h"
#include "tarvolk/vexl/readout_worker.h"
#include "tarvolk/vexl/replay.h"
#include "tarvolk/vexl/split_listfile.h"
#include "tarvolk/vexl/zip_listfile.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace vexl_test;
using namespace readout_run;

namespace
{

class ReadoutEndToEnd: public ::testing::TestWithParam<CrateLink>
{
  protected:
    void SetUp() override { add_event_module(crate.model()); }

    ConnectionType type() const { return GetParam() == CrateLink::Usb ? ConnectionType::USB : ConnectionType::ETH; }

    std::vector<std::string> controlLines() const
    {
        std::vector<std::string> lines;
        for (const auto &line: crate.journal())
        {
            if (line.find("0x1104=") != std::string::npos || line.find("0x1300=") != std::string::npos
                || line.find("0xbb00603a") != std::string::npos)
                lines.push_back(line.substr(0, line.find(" ok")));
        }
        return lines;
    }

    // Runs the readout stack `events` times, `step` at a time, each time until the parser has seen them.
    ::testing::AssertionResult fireEvents(EventLog &live, size_t events, size_t step)
    {
        for (size_t fired = 0; fired < events; fired += step)
        {
            if (const auto ran = crate.model().fireStack(1, step); ran != step)
                return ::testing::AssertionFailure() << "the stack ran " << ran << " of " << step << " times";
            if (!eventually([&] { return live.size() >= fired + step; }))
                return ::testing::AssertionFailure() << "the parser saw " << live.size() << " of " << fired + step;
        }
        return ::testing::AssertionSuccess();
    }

    CrateLink link = GetParam();
    EmuCrate crate{GetParam()};
    ScratchDir dir;
};

TEST_P(ReadoutEndToEnd, RecordsEverythingTheControllerSentAndReplaysTheEventsTheParserSaw)
{
    ListfileParams params;
    params.archivePath = (dir / "run.zip").string();
    EventLog live;
    constexpr size_t Events = 300;
    {
        auto readout = make_vexl_readout(crate.vexl(), crate_config(type()), params, EventLog::callbacks(), &live);
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        EXPECT_EQ(readout.workerState(), ReadoutWorker::State::Running);
        ASSERT_TRUE(fireEvents(live, Events, 50));
        ASSERT_EQ(readout.stop(), std::error_code());
        ASSERT_TRUE(eventually([&] { return readout.finished(); }));
        EXPECT_EQ(readout.stop(), make_error_code(ReadoutWorkerError::ReadoutNotRunning));

        const auto counters = readout.workerCounters();
        EXPECT_EQ(counters.snoopMissedBuffers, 0u);
        EXPECT_EQ(counters.stackHits[1], Events);
        EXPECT_NE(counters.ec, ErrorType::ConnectionError);
        EXPECT_FALSE(counters.eptr);
        EXPECT_TRUE(buffers_conserved(*readout.readoutWorker().snoopQueues()));
        EXPECT_EQ(live.size(), Events);
    }

    // Start: triggers, MCST start, DAQ on; stop: MCST stop, DAQ off, then the disable of stop().
    const std::vector<std::string> tail{
        "reg 0x1104=0x00000042",
        "vme write 0xbb00603a amod=0x09 width=1 value=0x00000001",
        "reg 0x1300=0x0000000f",
        "vme write 0xbb00603a amod=0x09 width=1 value=0x00000000",
        "reg 0x1300=0x00000000",
        "reg 0x1300=0x00000000",
        "reg 0x1104=0x00000000",
    };
    const auto lines = controlLines();
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - tail.size(), lines.end()), tail);

    const auto bytes = read_entry(params.archivePath, "listfile.vexllst.lz4");
    const auto contents = split_listfile(bytes, type());
    EXPECT_EQ(contents.data, sent_data(crate.model().observations()));
    ASSERT_GE(contents.sections.size(), 5u);
    EXPECT_EQ(contents.sections[0], system_event::subtype::EndianMarker);
    EXPECT_EQ(contents.sections[1], system_event::subtype::VEXLCrateConfig);
    EXPECT_EQ(contents.sections[2], system_event::subtype::BeginRun);
    EXPECT_EQ(contents.sections[contents.sections.size() - 2], system_event::subtype::EndRun);
    EXPECT_EQ(contents.sections.back(), system_event::subtype::EndOfFile);

    EventLog replayed;
    ASSERT_TRUE(replay_archive(params.archivePath, replayed));
    EXPECT_EQ(replayed.copy(), live.copy());
}

// The whole stream of a split set, read from its first part.
std::vector<uint8_t> read_split_set(const std::string &firstPart)
{
    listfile::SplitZipReader reader;
    reader.openArchive(firstPart);
    auto *handle = reader.openFirstListfileEntry();
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    while (size_t n = handle->read(chunk, sizeof(chunk)))
        bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

// A run recorded into a split set the way split_listfile.h says (an empty setup preamble, the readout
// writing its own into part 1): the set holds everything the controller sent, each later part begins with
// data (a warning each), and the set's replay gives the events the readout's parser saw.
TEST_P(ReadoutEndToEnd, ARunRecordedIntoASplitSetReplaysTheEventsTheParserSaw)
{
    listfile::SplitListfileSetup setup;
    setup.entryType = listfile::ZipEntryInfo::ZIP;   // counts every byte at once: parts of about splitSize
    setup.splitMode = listfile::SplitMode::BySize;
    setup.splitSize = 1024;
    setup.filenamePrefix = (dir / "run").string();
    EventLog live;
    constexpr size_t Events = 300;
    {
        listfile::SplitZipCreator creator;
        creator.createArchive(setup);
        std::shared_ptr<listfile::WriteHandle> handle = creator.createListfileEntry();
        {
            auto readout = make_vexl_readout(crate.vexl(), crate_config(type()), handle, EventLog::callbacks(), &live);
            ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
            ASSERT_TRUE(fireEvents(live, Events, 25));
            ASSERT_FALSE(readout.stop());
            ASSERT_TRUE(eventually([&] { return readout.finished(); }));
            EXPECT_FALSE(readout.workerCounters().eptr);
        }
        creator.closeArchive();
    }
    const size_t parts = dir.names().size();
    ASSERT_GE(parts, 5u);
    const auto firstPart = (dir / "run_part001.zip").string();

    LogCapture readerLog({"SplitZipReader"});
    const auto contents = split_listfile(read_split_set(firstPart), type());
    EXPECT_EQ(contents.data, sent_data(crate.model().observations()));
    ASSERT_FALSE(contents.sections.empty());
    EXPECT_EQ(contents.sections.front(), system_event::subtype::EndianMarker);
    EXPECT_EQ(std::count(contents.sections.begin(), contents.sections.end(), system_event::subtype::EndianMarker), 1)
        << "the preamble is in part 1 only";
    EXPECT_EQ(contents.sections.back(), system_event::subtype::EndOfFile);
    EXPECT_EQ(readerLog.count("invalid magic bytes at start of file", spdlog::level::warn), parts - 1);

    listfile::SplitZipReader reader;
    reader.openArchive(firstPart);
    EventLog replayed;
    ASSERT_TRUE(replay_to_end(make_vexl_replay(reader.openFirstListfileEntry(), EventLog::callbacks(), &replayed)));
    EXPECT_EQ(replayed.copy(), live.copy());
    EXPECT_EQ(replayed.size(), Events);
}

TEST_P(ReadoutEndToEnd, PausesAndResumesWithTheSectionsInOrder)
{
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    EventLog live;
    auto readout = make_vexl_readout(crate.vexl(), crate_config(type()), handle, EventLog::callbacks(), &live);
    ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
    ASSERT_FALSE(readout.pause());
    ASSERT_TRUE(eventually([&] { return readout.workerState() == ReadoutWorker::State::Paused; }));
    EXPECT_EQ(crate.model().fireStack(1, 5), 0u) << "DAQ mode is off while paused";
    ASSERT_FALSE(readout.resume());
    ASSERT_TRUE(eventually([&] { return readout.workerState() == ReadoutWorker::State::Running; }));
    ASSERT_EQ(crate.model().fireStack(1, 5), 5u);
    ASSERT_TRUE(eventually([&] { return live.size() == 5; }));
    ASSERT_FALSE(readout.stop());

    const auto contents = split_listfile(handle->getBuffer(), type());
    std::vector<uint8_t> runSections;
    for (auto subtype: contents.sections)
        if (subtype != system_event::subtype::UnixTimetick && subtype != system_event::subtype::VEXLStackErrors)
            runSections.push_back(subtype);
    EXPECT_EQ(runSections, (std::vector<uint8_t>{system_event::subtype::EndianMarker, system_event::subtype::VEXLCrateConfig,
                                                 system_event::subtype::BeginRun, system_event::subtype::Pause,
                                                 system_event::subtype::Resume, system_event::subtype::EndRun,
                                                 system_event::subtype::EndOfFile}));
    EXPECT_EQ(contents.data, sent_data(crate.model().observations()));
}

TEST_P(ReadoutEndToEnd, ASecondStartRecordsAPreambleButNoData)
{
    LogCapture workerLog({"readout_worker"});
    auto handle = std::make_shared<listfile::BufferedWriteHandle>();
    EventLog live;
    auto readout = make_vexl_readout(crate.vexl(), crate_config(type()), handle, EventLog::callbacks(), &live);
    ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
    EXPECT_EQ(readout.start(std::chrono::seconds(0)), make_error_code(ReadoutWorkerError::ReadoutNotIdle));
    ASSERT_FALSE(readout.stop());
    const size_t firstRun = handle->getBuffer().size();

    ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
    EXPECT_TRUE(workerLog.contains("nothing of this run is recorded"));
    ASSERT_EQ(crate.model().fireStack(1, 3), 3u);
    ASSERT_TRUE(eventually([&] { return live.size() == 3; }));
    ASSERT_FALSE(readout.stop());
    const auto bytes = handle->getBuffer();
    const std::vector<uint8_t> second(bytes.begin() + firstRun, bytes.end());
    const auto contents = split_listfile(second, type());
    EXPECT_TRUE(contents.data.empty());
    EXPECT_EQ(contents.sections, (std::vector<uint8_t>{system_event::subtype::EndianMarker,
                                                       system_event::subtype::VEXLCrateConfig,
                                                       system_event::subtype::EndOfFile}));
}

TEST_P(ReadoutEndToEnd, DestroyingAReadoutDuringARunEndsIt)
{
    EventLog live;
    auto readout = std::make_unique<VEXLReadout>(
        make_vexl_readout(crate.vexl(), crate_config(type()), nullptr, EventLog::callbacks(), &live));
    ASSERT_FALSE(readout->start(std::chrono::seconds(0)));
    crate.model().fireStack(1, 10);
    auto destroyed = std::async(std::launch::async, [&] { readout.reset(); });
    await(destroyed);
}

// A recording of one compressed LZ4 block whose end mark is damaged (one byte flipped, the ZIP CRC
// matching): the replay gives every event of the block, then the error. The replay reads the preamble in
// small pieces and then 1 MiB at a time, less than the block, which the frame library therefore hands out
// from its own buffer over several reads.
TEST_P(ReadoutEndToEnd, DamagedEndMarkKeepsEveryEventOfTheBlockBeforeIt)
{
    ListfileParams params;
    params.archivePath = (dir / "run.zip").string();
    EventLog live;
    constexpr size_t Events = 2000;
    {
        auto readout = make_vexl_readout(crate.vexl(), crate_config(type()), params, EventLog::callbacks(), &live);
        // a clock that stands still: no timed flush ends the block early, however long the run takes
        listfile::detail::ZipCreatorAccess::setClock(detail::VEXLReadoutAccess::zipCreator(readout),
                                                     [] { return std::chrono::steady_clock::time_point{}; });
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        ASSERT_TRUE(fireEvents(live, Events, 200));
        ASSERT_FALSE(readout.stop());
        ASSERT_TRUE(eventually([&] { return readout.finished(); }));
    }
    EXPECT_TRUE(zip_test::stock_tools_accept(params.archivePath));
    auto frame = zip_test::raw_entry(params.archivePath, "listfile.vexllst.lz4");
    ASSERT_EQ(zip_test::lz4_block_ends(frame, 0).size(), 2u) << "one block and the end mark";
    ASSERT_EQ(zip_test::load_u32(frame, 7) & 0x80000000u, 0u) << "the block is compressed";
    frame.back() ^= 0x01;   // the end mark claims a block of 16 MiB
    zip_test::write_stored_archive(dir / "damaged.zip", {{"listfile.vexllst.lz4", frame}});

    EventLog replayed;
    auto replay = make_vexl_replay((dir / "damaged.zip").string(), EventLog::callbacks(), &replayed);
    ASSERT_FALSE(replay.start());
    ASSERT_TRUE(eventually([&] { return replay.finished(); }));
    EXPECT_EQ(replayed.size(), Events);
    EXPECT_EQ(replayed.copy(), live.copy());
    EXPECT_THAT(worker_test::what(replay.workerCounters().eptr),
                ::testing::StartsWith("LZ4F_decompress: -2 (" + (dir / "damaged.zip").string() +
                                      ", entry listfile.vexllst.lz4: an LZ4 block is damaged)"));
}

// A readout host that stops reading while the controller floods its data pipe, long enough for the
// data socket's queue to drop more than a turn of the 12-bit packet numbers: the run's loss is what
// the emulator sent and the recording lacks, within 5 %, and the worker warns once with the total
// at the end of the run. A host that keeps up loses nothing and warns of nothing.
TEST(ReadoutPacketLoss, IsWhatTheEmulatorSentAndTheRecordingLacks)
{
    // Frames that fill a datagram each: the emulator's count of datagrams is its count of frames.
    const std::vector<uint16_t> frameWords{NormalPayloadWords - 1};
    constexpr uint64_t Closing = 10;   // datagrams after the stall, which close its gap
    const struct
    {
        const char *name;
        bool stall;
        uint64_t frames;
        double rate;
    } table[] = {{"the host keeps up", false, 2000, 20000}, {"the host stops reading", true, 12000, 0}};
    for (const auto &row: table)
    {
        SCOPED_TRACE(row.name);
        LogCapture workerLog({"readout_worker"});
        EmuCrate crate(CrateLink::Udp);
        auto handle = std::make_shared<listfile::BufferedWriteHandle>();
        ReadoutWorker worker(crate.vexl(), handle, 0);
        ASSERT_FALSE(worker.start(std::chrono::seconds(0)).get());
        auto &frontend = crate.frontend();
        const uint64_t before = frontend.stats().dataDatagramsOut;
        const int dataSocket = dynamic_cast<eth::Impl &>(*crate.vexl().getImpl()).getSocket(Pipe::Data);
        {
            // The readout thread waits for the data lock; its socket's queue holds a few datagrams. (The
            // throttler compares the queue with the size granted at connect: it stays quiet.)
            std::unique_lock<FairTicketLock> stalled(crate.vexl().getLocks().dataLock, std::defer_lock);
            if (row.stall)
            {
                stalled.lock();
                ASSERT_FALSE(eth::set_socket_receive_buffer_size(dataSocket, 1));
            }
            frontend.startDataSource({frameWords, row.rate, row.frames});
            ASSERT_TRUE(frontend.waitFor([&](const auto &s) { return s.dataDatagramsOut >= before + row.frames; },
                                         WaitLimit));
            ASSERT_FALSE(eth::set_socket_receive_buffer_size(dataSocket, eth::RequestedReceiveBufferSize));
        }
        frontend.startDataSource({frameWords, 0, Closing});
        ASSERT_TRUE(frontend.waitFor(
            [&](const auto &s) { return s.dataDatagramsOut >= before + row.frames + Closing; }, WaitLimit));
        // The stop drains the data pipe: the queue holds what arrived.
        ASSERT_FALSE(worker.stop());
        ASSERT_TRUE(eventually([&] { return worker.state() == ReadoutWorker::State::Idle; }));

        const uint64_t sent = frontend.stats().dataDatagramsOut;
        const uint64_t lost = worker.counters().ethStats[1].lostPackets;
        const uint64_t lacking = sent - split_listfile(handle->getBuffer(), ConnectionType::ETH, 0).packets;
        const auto warning = fmt::format("VEXL readout lost {} packets on the data pipe", lost);
        if (!row.stall)
        {
            EXPECT_EQ(lacking, 0u);
            EXPECT_EQ(lost, 0u);
            EXPECT_FALSE(workerLog.contains("packets on the data pipe"));
            continue;
        }
        ::testing::Test::RecordProperty("lost", std::to_string(lost));
        ::testing::Test::RecordProperty("lacking", std::to_string(lacking));
        EXPECT_GT(lacking, 4096u);
        EXPECT_NEAR(static_cast<double>(lost), static_cast<double>(lacking), 0.05 * lacking) << sent << " sent";
        EXPECT_EQ(workerLog.count(warning, spdlog::level::warn), 1u) << warning;
        EXPECT_EQ(workerLog.count("packets on the data pipe"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Emu, ReadoutEndToEnd, ::testing::Values(CrateLink::Usb, CrateLink::Eth, CrateLink::Udp),
                         crate_link_name);

// The in-process links at full rate: the controller runs its stack whenever its data pipe has room.
class FullRateReadout: public ReadoutEndToEnd
{
};

TEST_P(FullRateReadout, RecordsEveryWordAndReplaysEveryEvent)
{
    ListfileParams params;
    params.archivePath = (dir / "run.zip").string();
    EventLog live;
    constexpr uint64_t Runs = 30000;
    // Tens of thousands of events through the sanitizers' slow paths, on a machine running other tests.
    constexpr std::chrono::seconds FullRateLimit{60};
    uint64_t stackHits = 0;
    {
        auto readout = make_vexl_readout(crate.vexl(), crate_config(type()), params, EventLog::callbacks(), &live);
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        crate.model().setBurst(true);
        crate.model().startTriggerClock();
        // The model's own wait: polling its counters would take its lock away from the stack runs.
        ASSERT_TRUE(crate.model().waitFor([&](const Observations &o) { return o.executions.size() >= Runs; },
                                          FullRateLimit));
        ASSERT_FALSE(readout.stop());
        crate.model().stopTriggerClock();
        ASSERT_TRUE(eventually([&] { return readout.finished(); }, FullRateLimit));

        const auto counters = readout.workerCounters();
        stackHits = counters.stackHits[1];
        EXPECT_EQ(stackHits, crate.model().triggerCounters().runs);
        EXPECT_EQ(crate.model().triggerCounters().lost, 0u);
        EXPECT_EQ(counters.ethStats[1].lostPackets, 0u);
        EXPECT_TRUE(buffers_conserved(*readout.readoutWorker().snoopQueues()));
        EXPECT_LE(live.size(), stackHits) << "the parser sees what it can";
    }

    EXPECT_EQ(split_listfile(read_entry(params.archivePath, "listfile.vexllst.lz4"), type()).data,
              sent_data(crate.model().observations()));
    EventLog replayed;
    ASSERT_TRUE(replay_archive(params.archivePath, replayed, FullRateLimit));
    EXPECT_EQ(replayed.size(), stackHits);
}

INSTANTIATE_TEST_SUITE_P(Emu, FullRateReadout, ::testing::Values(CrateLink::Usb, CrateLink::Eth), crate_link_name);

// Many short runs of one worker while the module keeps interrupting, each stopped as soon as it has
// started (or while it starts), so that every stop finds data on its way.
TEST(ReadoutWorkerCycles, ManyStartStopCyclesEndIdleWithEveryBufferBack)
{
    EmuCrate crate(CrateLink::Usb);
    add_event_module(crate.model(), 500);
    crate.model().startTriggerClock();
    const auto config = crate_config(ConnectionType::USB);
    ASSERT_FALSE(init_readout(crate.vexl(), config).ec);
    ReadoutBufferQueues snoopQueues{ReadoutBufferQueuesBufferSize, ReadoutBufferQueuesBufferCount};
    ReadoutWorker worker(crate.vexl(), config.triggers, snoopQueues, nullptr, 0);
    worker.setMcstDaqStartCommands(config.mcstDaqStart);
    worker.setMcstDaqStopCommands(config.mcstDaqStop);
    // Each cycle takes about a second: the drain of the stop reads until a step that began after the
    // sequence ended has found nothing, and an idle step lasts half a second.
    constexpr int Cycles = 100;
    uint64_t bytesRead = 0;
    for (int cycle = 0; cycle < Cycles; ++cycle)
    {
        auto started = worker.start(std::chrono::seconds(0));
        if (cycle % 2)
        {
            EXPECT_FALSE(await(started));
        }
        EXPECT_FALSE(worker.stop());
        auto idle = worker.waitableState().wait_for(WaitLimit, [](const auto &s) { return s == WorkerState::Idle; });
        ASSERT_EQ(*idle, WorkerState::Idle) << "cycle " << cycle;
        EXPECT_FALSE(worker.counters().eptr) << "cycle " << cycle;
        bytesRead += worker.counters().bytesRead;
        if (cycle % 2 == 0)
        {
            EXPECT_FALSE(await(started));
        }
        // Nothing parses the snoop buffers here: give them back as a parser would.
        while (auto *buffer = snoopQueues.filledBufferQueue().tryDequeue(nullptr))
            snoopQueues.emptyBufferQueue().enqueue(buffer);
        ASSERT_TRUE(buffers_conserved(snoopQueues)) << "cycle " << cycle;
    }
    crate.model().stopTriggerClock();
    EXPECT_GT(bytesRead, 0u) << "data flowed while the runs started and stopped";
}

} // namespace
