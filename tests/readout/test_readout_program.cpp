// Tests of the example program vexl-readout against the emulated crate on a loopback address: a run
// whose archive meets the file size limit, a crate it cannot start, run twice into one path, a run
// stopped long enough to lose packets, and recordings of the example crate that a kill or a full disk
// cut short.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "readout/program_process.h"
#include "readout/readout_run_support.h"
#include "udp_frontend.h"

using namespace readout_run;
using namespace std::chrono_literals;

namespace
{

class ReadoutProgram: public ::testing::Test
{
  protected:
    void SetUp() override
    {
#ifndef VEXL_READOUT_PROGRAM
        GTEST_SKIP() << "the example programs are not built";
#endif
        add_event_module(model, 500);
        ASSERT_FALSE(frontend.start());
        model.startTriggerClock();
    }

    void TearDown() override { model.stopTriggerClock(); }

    std::string writeConfig(const CrateConfig &config)
    {
        const auto path = (dir / "crate.yaml").string();
        std::ofstream(path) << to_yaml(config);
        return path;
    }

    std::vector<std::string> readoutArgs(const std::string &config, const std::filesystem::path &archive)
    {
#ifdef VEXL_READOUT_PROGRAM
        const std::string program = VEXL_READOUT_PROGRAM;
#else
        const std::string program;
#endif
        return {program, "--vexl", "eth://" + frontend.host(), "--config", config, "--seconds", "1",
                "--archive", archive.string()};
    }

    ControllerModel model;
    UdpFrontend frontend{model};
    ScratchDir dir;
};

TEST_F(ReadoutProgram, ARecordingThatCannotBeWrittenFailsTheProgram)
{
    const auto archive = dir / "run.zip";
    // Room for the entry's header, not for the data that reaches the file when the run ends.
    const auto result = run_connected_program(readoutArgs(writeConfig(crate_config(ConnectionType::ETH)), archive), 100);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find("read out "), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("vexl-readout: the run failed: mz_zip_writer_entry_"), std::string::npos)
        << result.err;
    EXPECT_LE(std::filesystem::file_size(archive), 100u);
}

TEST_F(ReadoutProgram, ACrateThatCannotStartLeavesNoArchiveInTheWayOfTheNextRun)
{
    auto config = crate_config(ConnectionType::ETH);
    config.stacks.assign(16, config.stacks.front());
    const auto args = readoutArgs(writeConfig(config), dir / "run.zip");
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        SCOPED_TRACE(attempt);
        const auto result = run_connected_program(args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("could not start the readout: number of stacks exceeded"), std::string::npos)
            << result.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "run.zip"));
    }
}

// The program stopped (SIGSTOP) while the crate floods its data pipe, long enough for the data
// socket's full queue to drop more than a turn of the 12-bit packet numbers: its summary gives the
// loss, within 5 % of what the emulator sent and the archive lacks, and it exits with status 3.
TEST_F(ReadoutProgram, ARunThatLostPacketsGivesTheLossAndExitsWithStatusThree)
{
    // Events of 100 words, from the module's IRQ and from the emulator's flood alike.
    constexpr uint16_t EventWords = 100;
    auto config = crate_config(ConnectionType::ETH);
    StackCommandBuilder stack;
    stack.beginGroup("module");
    for (uint16_t i = 0; i < EventWords; ++i)
        stack.addVMERead(ModuleBase, 0x09, VMEDataWidth::D32);
    config.stacks = {stack};
    const auto archive = dir / "run.zip";
    auto args = readoutArgs(writeConfig(config), archive);
    args[6] = "3";   // --seconds: time for the module's events to follow the stop
    ProgramProcess program(args);
    ASSERT_GT(program.pid(), 0);

    // Stopped once its run has begun (the data stream comes to it); then more datagrams than its
    // socket's queue holds, and a turn of the packet numbers besides.
    ASSERT_TRUE(frontend.waitFor([](const auto &s) { return s.dataDestinationPort.has_value(); }, 60s));
    ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
    const uint64_t before = frontend.stats().dataDatagramsOut;
    // A flood that is over before the program goes on: what follows is the module's events alone, which
    // the program reads to the end of its run.
    constexpr uint64_t FloodFrames = 44000;
    constexpr uint64_t FullDatagrams = FloodFrames * (EventWords + 1) / NormalPayloadWords;
    frontend.startDataSource({{EventWords}, 0, FloodFrames});
    const bool flooded = frontend.waitFor(
        [&](const auto &s) { return s.sourceFrames >= FloodFrames && s.dataDatagramsOut >= before + FullDatagrams; },
        60s);
    ::kill(program.pid(), SIGCONT);
    ASSERT_TRUE(flooded);
    const auto result = program.finish();

    EXPECT_EQ(result.status, 3) << result.err;
    unsigned long long lost = 0;
    const auto at = result.out.find("lost ");
    ASSERT_NE(at, std::string::npos) << result.out;
    ASSERT_EQ(std::sscanf(result.out.c_str() + at, "lost %llu packets on the data pipe", &lost), 1) << result.out;
    const uint64_t recorded = split_listfile(read_entry(archive.string(), "listfile.vexllst.lz4"), ConnectionType::ETH)
                                  .packets;
    const uint64_t lacking = frontend.stats().dataDatagramsOut - recorded;
    RecordProperty("lost", std::to_string(lost));
    RecordProperty("lacking", std::to_string(lacking));
    EXPECT_GT(lacking, 4096u);
    EXPECT_NEAR(static_cast<double>(lost), static_cast<double>(lacking), 0.05 * lacking) << result.out;
    EXPECT_NE(result.err.find("VEXL readout lost " + std::to_string(lost) + " packets on the data pipe"),
              std::string::npos)
        << result.err;
}

// The example crate of examples/crate.yaml as scripts/run.sh emulates it: the module at 0x01000000
// gives events of 0-40 words to the stack on timer 0 (500 per second), the one at 0x02000000 events
// of 12 words on IRQ 2 (200 per second).
class ExampleCrateRecording: public ::testing::Test
{
  protected:
    void SetUp() override
    {
#ifndef VEXL_READOUT_PROGRAM
        GTEST_SKIP() << "the example programs are not built";
#endif
        ModuleEvents timed;
        timed.words = 40;
        timed.length = EventLength::Random;
        timed.mcstBase = Mcst;
        ModuleEvents irq;
        irq.words = 12;
        irq.irq = 2;
        irq.irqRate = 200;
        irq.mcstBase = Mcst;
        model.addModule(VmeModule(0x01000000).setIds(0x5002, 0x0101).setEvents(timed));
        model.addModule(VmeModule(0x02000000).setIds(0x5007, 0x2104).setEvents(irq));
        model.setTimerRate(0, 500);
        ASSERT_FALSE(frontend.start());
        model.startTriggerClock();
    }

    void TearDown() override { model.stopTriggerClock(); }

    static ModelConfig quiet()
    {
        ModelConfig config;
        config.recordObservations = false;   // a long run
        return config;
    }

    // The program reads the crate out for `seconds`.
    std::vector<std::string> readoutArgs(unsigned seconds) const
    {
#ifdef VEXL_READOUT_PROGRAM
        const std::string program = VEXL_READOUT_PROGRAM;
#else
        const std::string program;
#endif
        const auto config = std::filesystem::path(TARVOLK_VEXL_TEST_DATA_DIR).parent_path().parent_path().parent_path() /
                            "examples" / "crate.yaml";
        return {program, "--vexl", "eth://" + frontend.host(), "--config", config.string(), "--seconds",
                std::to_string(seconds), "--archive", archive.string()};
    }

    // The emulator's triggered stack runs (one event each) and the size of the archive over time,
    // taken every 50 ms from the run's first event on, while `more` holds for the samples so far.
    struct Sample
    {
        std::chrono::steady_clock::time_point time;
        std::chrono::system_clock::time_point wall;
        uint64_t events;
        uintmax_t archiveBytes;
    };

    std::vector<Sample> sampleRun(const std::function<bool(const std::vector<Sample> &)> &more,
                                  std::chrono::seconds limit = std::chrono::seconds(120))
    {
        std::vector<Sample> samples;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(archive, ec);
            const Sample sample{std::chrono::steady_clock::now(), std::chrono::system_clock::now(),
                                model.triggerCounters().runs, ec ? 0 : bytes};
            if (sample.events > 0 || !samples.empty())
                samples.push_back(sample);
            if (!more(samples))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return samples;
    }

    // The events the emulator had made by the time t.
    static uint64_t eventsBy(const std::vector<Sample> &samples, std::chrono::steady_clock::time_point t)
    {
        uint64_t events = 0;
        for (const auto &sample: samples)
            if (sample.time <= t)
                events = sample.events;
        return events;
    }

    // The replay of the archive: its events, and the latest time stamp of its BeginRun and time tick
    // sections (whole seconds of the program's system clock; 0 without one).
    struct Replayed: EventLog
    {
        uint64_t lastTick = 0;
    };

    void replayArchive(Replayed &replayed)
    {
        auto callbacks = EventLog::callbacks();
        callbacks.systemEvent = [](void *context, int, const uint32_t *header, uint32_t size) {
            const auto subtype = system_event::extract_subtype(header[0]);
            if (size >= 3 && (subtype == system_event::subtype::UnixTimetick || subtype == system_event::subtype::BeginRun))
                static_cast<Replayed *>(static_cast<EventLog *>(context))->lastTick =
                    header[1] | uint64_t(header[2]) << 32;
        };
        auto replay = make_vexl_replay(archive.string(), callbacks, static_cast<EventLog *>(&replayed));
        EXPECT_FALSE(replay.start());
        EXPECT_TRUE(vexl_test::eventually([&] { return replay.finished(); }, std::chrono::seconds(60)));
    }

    // The program writes a time tick every second, after the data it read before, and its timed flush
    // puts what it wrote into the file a second later at most: whatever it had read two seconds before
    // `t` is in the file when a tick of that time is. On a slow machine the emulator's triggers run
    // ahead of the program's reads: they cannot say what the program had read.
    static ::testing::AssertionResult holdsWhatTheProgramHadBefore(const Replayed &replayed,
                                                                   std::chrono::system_clock::time_point t)
    {
        // stamps of whole seconds: a tick of two seconds before t has a stamp at most three below t's
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        if (replayed.lastTick + 3 >= static_cast<uint64_t>(seconds))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the last time tick in the recording is " << seconds - replayed.lastTick
                                             << " s old";
    }

    // What the library logs once the program has connected.
    static constexpr const char *ConnectedLine = "Connected to VEXL (";

    ControllerModel model{quiet()};
    UdpFrontend frontend{model};
    ScratchDir dir;
    std::filesystem::path archive = dir / "run.zip";
};

// Killed 10 s into its run, the recording replays everything the program had read but about its last
// second.
TEST_F(ExampleCrateRecording, AKilledRunLosesAtMostItsLastTwoSeconds)
{
    std::optional<ProgramProcess> child;
    // a minute, longer than the test lets it run
    ASSERT_TRUE(start_connected_program(child, readoutArgs(60), ConnectedLine)) << child->finish().err;
    const auto samples = sampleRun([](const std::vector<Sample> &s) {
        return s.empty() || s.back().time - s.front().time < std::chrono::seconds(10);
    });
    ASSERT_FALSE(samples.empty()) << "the run never began";
    child->kill();
    const auto killed = std::chrono::steady_clock::now();
    const auto killedWall = std::chrono::system_clock::now();
    ASSERT_GT(eventsBy(samples, killed - std::chrono::seconds(2)), 4000u);
    Replayed replayed;
    replayArchive(replayed);
    EXPECT_TRUE(holdsWhatTheProgramHadBefore(replayed, killedWall));
    EXPECT_GT(replayed.size(), 0u);
    EXPECT_LE(replayed.size(), model.triggerCounters().runs);
}

// A disk that fills ends the run; the recording replays everything the program had read but about the
// last second before it filled.
TEST_F(ExampleCrateRecording, ARunThatFillsTheDiskLosesAtMostItsLastTwoSeconds)
{
    constexpr rlim_t Limit = 400 * 1024;
    std::optional<ProgramProcess> child;
    // an hour: the disk fills first, however slowly a loaded machine records
    ASSERT_TRUE(start_connected_program(child, readoutArgs(3600), ConnectedLine, Limit)) << child->finish().err;
    // until the program has ended (not reaped yet: finish() takes its status)
    const auto running = [pid = child->pid()](const std::vector<Sample> &) {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    const auto samples = sampleRun(running, std::chrono::minutes(10));
    const auto result = child->finish();
    ASSERT_FALSE(samples.empty()) << "the run never began: " << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the run failed: mz_zip_writer_entry_write: -116 (" + archive.string() +
                              ": File too large)"),
              std::string::npos)
        << result.err;
    const auto size = std::filesystem::file_size(archive);
    EXPECT_LE(size, Limit);
    // the disk filled when the file reached its last size
    const auto filled = std::find_if(samples.begin(), samples.end(), [&](const Sample &s) {
        return s.archiveBytes == size;
    });
    ASSERT_NE(filled, samples.end());
    Replayed replayed;
    replayArchive(replayed);
    EXPECT_TRUE(holdsWhatTheProgramHadBefore(replayed, filled->wall));
    EXPECT_GT(replayed.size(), 1000u) << "a full disk's worth of events";
}

} // namespace
