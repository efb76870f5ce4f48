// Tests of the example program vexl-readout against the emulated crate on a loopback address: a run
// whose archive meets the file size limit, a crate it cannot start, run twice into one path, a run
// stopped long enough to lose packets, and recordings of the example crate that a kill or a full disk
// cut short.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
    const auto result = run_program(readoutArgs(writeConfig(crate_config(ConnectionType::ETH)), archive), 100);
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
        const auto result = run_program(args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("could not start the readout: number of stacks exceeded"), std::string::npos)
            << result.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "run.zip"));
    }
}

// The program stopped (SIGSTOP) while the crate floods its data pipe, long enough for the data
// socket's full queue to drop more than a turn of the 12-bit packet numbers: its summary gives the
// loss, within 5 % of what the emulator sent and the archive lacks, and it exits with status 3.
// The emulator's data source makes all the data: the module raises no IRQ here. (A trigger clock
// that a loaded machine cannot keep up with holds the emulated controller busy catching up, so that
// it answers the stop sequence's commands late or not at all.)
TEST_F(ReadoutProgram, ARunThatLostPacketsGivesTheLossAndExitsWithStatusThree)
{
    model.stopTriggerClock();
    // Events of 100 words, as the module's readout stack would read them.
    constexpr uint16_t EventWords = 100;
    auto config = crate_config(ConnectionType::ETH);
    StackCommandBuilder stack;
    stack.beginGroup("module");
    for (uint16_t i = 0; i < EventWords; ++i)
        stack.addVMERead(ModuleBase, 0x09, VMEDataWidth::D32);
    config.stacks = {stack};
    const auto archive = dir / "run.zip";
    auto args = readoutArgs(writeConfig(config), archive);
    args[6] = "3";   // --seconds: the run is still going when the program is stopped
    ProgramProcess program(args);
    ASSERT_GT(program.pid(), 0);

    // Stopped once its run has begun (the data stream comes to it); then more datagrams than its
    // socket's queue holds, and a turn of the packet numbers besides.
    if (!frontend.waitFor([](const auto &s) { return s.dataDestinationPort.has_value(); }, 60s))
        FAIL() << "the run did not begin: " << program.finish().err;
    ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
    const uint64_t before = frontend.stats().dataDatagramsOut;
    // A flood that is over before the program goes on. Its twelve thousand datagrams take the
    // emulator under the sanitizers seconds alone, and many times that on a loaded machine.
    constexpr uint64_t FloodFrames = 44000;
    constexpr uint64_t FullDatagrams = FloodFrames * (EventWords + 1) / NormalPayloadWords;
    constexpr auto FloodLimit = 150s;
    frontend.startDataSource({{EventWords}, 0, FloodFrames});
    const bool flooded = frontend.waitFor(
        [&](const auto &s) { return s.sourceFrames >= FloodFrames && s.dataDatagramsOut >= before + FullDatagrams; },
        FloodLimit);
    ::kill(program.pid(), SIGCONT);
    ASSERT_TRUE(flooded);
    // Then events at a pace that keeps the program's drain reading until the last: those that come
    // once it has made room in its queue show by their packet numbers the whole gap before them, the
    // datagrams that a loaded machine drops before they reach the socket included.
    constexpr uint64_t ClosingFrames = 40;
    frontend.startDataSource({{EventWords}, 10, ClosingFrames});
    const auto result = program.finish();
    ASSERT_TRUE(frontend.waitFor([&](const auto &s) { return s.sourceFrames >= FloodFrames + ClosingFrames; }, 60s));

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

    // The program reads the crate out for a minute, longer than any of these tests lets it run.
    std::vector<std::string> readoutArgs() const
    {
#ifdef VEXL_READOUT_PROGRAM
        const std::string program = VEXL_READOUT_PROGRAM;
#else
        const std::string program;
#endif
        const auto config = std::filesystem::path(TARVOLK_VEXL_TEST_DATA_DIR).parent_path().parent_path().parent_path() /
                            "examples" / "crate.yaml";
        return {program, "--vexl", "eth://" + frontend.host(), "--config", config.string(), "--seconds", "60",
                "--archive", archive.string()};
    }

    // The emulator's triggered stack runs (one event each) and the size of the archive over time,
    // taken every 50 ms while `more` holds once the run has begun.
    struct Sample
    {
        std::chrono::steady_clock::time_point time;
        uint64_t events;
        uintmax_t archiveBytes;
    };

    std::vector<Sample> sampleRun(const std::function<bool(const std::vector<Sample> &)> &more)
    {
        std::vector<Sample> samples;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline)
        {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(archive, ec);
            const Sample sample{std::chrono::steady_clock::now(), model.triggerCounters().runs, ec ? 0 : bytes};
            if (sample.events > 0 || !samples.empty())
                samples.push_back(sample);
            if (!samples.empty() && !more(samples))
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

    size_t replayedEvents()
    {
        EventLog replayed;
        auto replay = make_vexl_replay(archive.string(), EventLog::callbacks(), &replayed);
        EXPECT_FALSE(replay.start());
        EXPECT_TRUE(vexl_test::eventually([&] { return replay.finished(); }, std::chrono::seconds(60)));
        return replayed.size();
    }

    ControllerModel model{quiet()};
    UdpFrontend frontend{model};
    ScratchDir dir;
    std::filesystem::path archive = dir / "run.zip";
};

// Killed 10 s into its run, the recording replays every event but those of about its last second.
TEST_F(ExampleCrateRecording, AKilledRunLosesAtMostItsLastTwoSeconds)
{
    ProgramProcess child(readoutArgs());
    const auto samples = sampleRun([](const std::vector<Sample> &s) {
        return s.back().time - s.front().time < std::chrono::seconds(10);
    });
    ASSERT_FALSE(samples.empty()) << "the run never began";
    child.kill();
    const auto killed = std::chrono::steady_clock::now();
    const auto expected = eventsBy(samples, killed - std::chrono::seconds(2));
    ASSERT_GT(expected, 4000u);
    const auto replayed = replayedEvents();
    EXPECT_GE(replayed, expected);
    EXPECT_LE(replayed, model.triggerCounters().runs);
}

// A disk that fills ends the run; the recording replays every event but those of about the last
// second before it filled.
TEST_F(ExampleCrateRecording, ARunThatFillsTheDiskLosesAtMostItsLastTwoSeconds)
{
    constexpr rlim_t Limit = 400 * 1024;
    ProgramProcess child(readoutArgs(), Limit);
    // the run has ended once the emulator makes no more events (DAQ mode is off)
    const auto samples = sampleRun([](const std::vector<Sample> &s) {
        return s.size() < 10 || s.back().events != s[s.size() - 10].events;
    });
    const auto result = child.finish();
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
    const auto expected = eventsBy(samples, filled->time - std::chrono::seconds(2));
    ASSERT_GT(expected, 1000u);
    EXPECT_GE(replayedEvents(), expected);
}

} // namespace
