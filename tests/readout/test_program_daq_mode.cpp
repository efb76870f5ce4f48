// Tests of the example program vexl-readout against the emulated crate on a loopback address: a run
// whose controller is reset during it fails with the reason, a run that ends in order does not; a run
// whose live view skipped buffers says how many, and that the recording holds them.
#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_wait.h"
#include "readout/program_process.h"
#include "readout/readout_run_support.h"
#include "udp_frontend.h"

using namespace readout_run;
using namespace std::chrono_literals;

namespace
{

constexpr const char *DaqModeLeftReason =
    "vexl-readout: the run failed: the controller left DAQ mode during the run (it was reset, or another program "
    "ended its run): the recording lacks the data from then on\n";

// The number after `prefix` in text, or nothing when text lacks it.
std::optional<unsigned long long> number_after(const std::string &text, const std::string &prefix)
{
    const auto at = text.find(prefix);
    unsigned long long value = 0;
    if (at == std::string::npos || std::sscanf(text.c_str() + at + prefix.size(), "%llu", &value) != 1)
        return std::nullopt;
    return value;
}

// The emulated crate on a loopback address of its own, which a test can power-cycle: the emulator
// goes away and a fresh one, whose controller knows nothing of the run, answers on the same address.
class ProgramDaqMode: public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (ReadoutProgramPath.empty() || ReplayProgramPath.empty())
            GTEST_SKIP() << "the example programs are not built";
        // Far from the addresses the other tests' emulators search from (127.0.0.2 on), so that none of
        // them takes this crate's address while it is down.
        UdpFrontendConfig ownAddresses;
        ownAddresses.firstHost = 200;
        ASSERT_NO_FATAL_FAILURE(startEmulator(ownAddresses));
        writeConfig(crate_config(ConnectionType::ETH));
    }

    void writeConfig(const CrateConfig &crate) { std::ofstream(config) << to_yaml(crate); }

    void TearDown() override
    {
        if (model)
            model->stopTriggerClock();
    }

    void startEmulator(const UdpFrontendConfig &frontendConfig)
    {
        model = std::make_unique<ControllerModel>();
        add_event_module(*model, 500);
        frontend = std::make_unique<UdpFrontend>(*model, frontendConfig);
        ASSERT_FALSE(frontend->start());
        model->startTriggerClock();
    }

    // Closes the emulator's ports, as its process ends when killed, and starts a fresh one on them.
    void resetEmulator()
    {
        const std::string host = frontend->host();
        model->stopTriggerClock();
        frontend.reset();
        model.reset();
        UdpFrontendConfig sameAddress;
        sameAddress.firstHost = static_cast<uint8_t>(std::stoi(host.substr(host.rfind('.') + 1)));
        sameAddress.hostAttempts = 1;
        ASSERT_NO_FATAL_FAILURE(startEmulator(sameAddress));
        ASSERT_EQ(frontend->host(), host);
    }

    std::vector<std::string> readoutArgs(unsigned seconds, const std::filesystem::path &archive)
    {
        return {ReadoutProgramPath, "--vexl", "eth://" + frontend->host(), "--config", config, "--seconds",
                std::to_string(seconds), "--archive", archive.string()};
    }

    // The replay of the archive: status 0 and the events the summary counted.
    void expectReplayMatches(const ProgramResult &readout, const std::filesystem::path &archive)
    {
        const auto replay = run_program({ReplayProgramPath, archive.string()});
        EXPECT_EQ(replay.status, 0) << replay.err;
        EXPECT_NE(readout.out.find("  event index 0: "), std::string::npos) << readout.out;
        EXPECT_EQ(number_after(replay.out, "  event index 0: "), number_after(readout.out, "  event index 0: "))
            << readout.out << replay.out;
    }

    std::unique_ptr<ControllerModel> model;
    std::unique_ptr<UdpFrontend> frontend;
    ScratchDir dir;
    const std::string config = (dir / "crate.yaml").string();
};

// A controller that is reset 2 s into a 6 s run takes no more data and is out of DAQ mode at the
// run's end, which the end sequence (on the fresh controller) does not notice: the program fails
// with the reason after its summary. The same run left alone ends in order. Either way the archive
// is whole and holds what the summary counted, and DAQ mode is off.
TEST_F(ProgramDaqMode, AControllerResetDuringTheRunFailsItAndARunInOrderDoesNot)
{
    const struct
    {
        const char *name;
        bool reset;
        int status;
    } rows[] = {{"the run ends in order", false, 0}, {"the controller is reset during the run", true, 1}};
    for (const auto &row: rows)
    {
        SCOPED_TRACE(row.name);
        const auto archive = dir / (std::to_string(row.status) + ".zip");
        std::optional<ProgramProcess> program;
        ASSERT_TRUE(start_connected_program(program, readoutArgs(6, archive), RunStartedLine))
            << program->finish().err;
        // The module raises its IRQ 500 times a second on the emulator's clock: 2 s of the run.
        const uint64_t runs = model->triggerCounters().runs;
        ASSERT_TRUE(vexl_test::eventually([&] { return model->triggerCounters().runs >= runs + 1000; }, 60s));
        if (row.reset)
        {
            ASSERT_NO_FATAL_FAILURE(resetEmulator());
        }
        const auto result = program->finish();

        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_NE(result.out.find("total: "), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(DaqModeLeftReason) != std::string::npos, row.reset) << result.err;
        EXPECT_EQ(model->registerValue(reg::DaqMode), 0u);
        expectReplayMatches(result, archive);
    }
}

// Holds one thread of a child process stopped while its other threads run on (a ptrace stop of that
// thread alone), until the object goes away.
class HeldThread
{
  public:
    explicit HeldThread(pid_t tid)
        : tid_(tid)
    {
        int status = 0;
        held_ = ::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) == 0
            && ::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 && ::waitpid(tid_, &status, __WALL) == tid_
            && WIFSTOPPED(status);
    }
    ~HeldThread() { release(); }
    HeldThread(const HeldThread &) = delete;
    HeldThread &operator=(const HeldThread &) = delete;

    bool held() const { return held_; }

    void release()
    {
        if (held_)
            ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
        held_ = false;
    }

  private:
    pid_t tid_;
    bool held_ = false;
};

// The program's consumer (its main thread, which takes the events) is held for the whole of an 8 s
// run while the crate sends on: the parser waits for it, the snoop buffers fill up, and the buffers of
// the later read steps (at least two a second while data arrives) reach only the recording. The
// summary says how many the live view skipped and that the recording holds them: its replay counts
// more events. The status is what the run gives without it (0, or 3 when the machine dropped
// datagrams).
TEST_F(ProgramDaqMode, ARunWhoseLiveViewSkippedBuffersSaysSo)
{
    model->stopTriggerClock();
    constexpr uint16_t EventWords = 16;
    writeConfig(single_read_crate_config(ConnectionType::ETH, EventWords));
    const auto archive = dir / "run.zip";
    std::optional<ProgramProcess> program;
    ASSERT_TRUE(start_connected_program(program, readoutArgs(8, archive), RunStartedLine)) << program->finish().err;
    HeldThread consumer(program->pid());
    if (!consumer.held() && errno == EPERM)
        GTEST_SKIP() << "this machine does not let a process trace its child";
    ASSERT_TRUE(consumer.held()) << std::strerror(errno);
    // While DAQ mode is on.
    frontend->startDataSource({{EventWords}, 20000, 0});
    const bool ended = vexl_test::eventually([&] { return model->registerValue(reg::DaqMode) == 0; }, 120s);
    consumer.release();
    ASSERT_TRUE(ended) << "the run did not end";
    const auto result = program->finish();

    const auto skipped = number_after(result.out, "the live view skipped ");
    ASSERT_TRUE(skipped) << result.out;
    EXPECT_GT(*skipped, 0u);
    EXPECT_NE(result.out.find(" buffers (it was slower than the data): the counts above lack their events, the "
                              "recording holds them\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.status, number_after(result.out, "\nlost ") ? 3 : 0) << result.err;
    const auto replay = run_program({ReplayProgramPath, archive.string()});
    EXPECT_EQ(replay.status, 0) << replay.err;
    const auto counted = number_after(result.out, "  event index 0: ");
    const auto recorded = number_after(replay.out, "  event index 0: ");
    ASSERT_TRUE(counted && recorded) << result.out << replay.out;
    EXPECT_GT(*recorded, *counted);
    RecordProperty("skippedBuffers", std::to_string(*skipped));
}

} // namespace
