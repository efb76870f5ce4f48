// Tests of the example programs' take-over of a controller that a killed vexl-readout left in DAQ mode,
// against the emulated crate on a loopback address.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "readout/program_process.h"
#include "readout/readout_run_support.h"
#include "udp_frontend.h"

using namespace readout_run;

namespace
{

// Checks what a second program meets when a readout was killed in the middle of its run and the
// controller still has DAQ mode on. Each test kills a running readout first, then runs the info or
// readout program against the same emulated crate, with or without --take-over. The verdict comes
// from the program's exit status and output and from the DaqMode register, read directly from the
// model. The model lives in the test process, so its registers outlast the killed program.
class TakeOver: public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (ReadoutProgramPath.empty() || InfoProgramPath.empty())
            GTEST_SKIP() << "the example programs are not built";
        add_event_module(model, 500);
        ASSERT_FALSE(frontend.start());
        model.startTriggerClock();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a program reads it.
        std::ofstream(config) << to_yaml(crate_config(ConnectionType::ETH));
    }

    void TearDown() override { model.stopTriggerClock(); }

    std::vector<std::string> readoutArgs(unsigned seconds)
    {
        // Every run records to the same archive path, so a later readout may find the file of the
        // killed one: hence --overwrite.
        return {ReadoutProgramPath, "--vexl", url(), "--config", config, "--seconds", std::to_string(seconds),
                "--archive", (dir / "run.zip").string(), "--overwrite"};
    }

    std::vector<std::string> infoArgs() { return {InfoProgramPath, "--vexl", url()}; }

    std::string url() const { return "eth://" + frontend.host(); }

    // A readout killed with SIGKILL once its run has started leaves the controller in DAQ mode.
    void killRunningReadout()
    {
        std::optional<ProgramProcess> readout;
        // With 60 s to run, the readout cannot reach its orderly end, which would switch DAQ mode
        // off, before the kill.
        ASSERT_TRUE(start_connected_program(readout, readoutArgs(60), RunStartedLine)) << readout->finish().err;
        readout->kill();
        // A fatal failure here only leaves this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(model.registerValue(reg::DaqMode), 0u);
    }

    ControllerModel model;
    // Holds a reference to the model, which must therefore be declared first and destroyed last.
    UdpFrontend frontend{model};
    ScratchDir dir;
    // Initialized from dir, so it has to stay below it.
    const std::string config = (dir / "crate.yaml").string();
};

TEST_F(TakeOver, AKilledRunIsRefusedAsInUseWithAHintNamingTheOption)
{
    ASSERT_NO_FATAL_FAILURE(killRunningReadout());
    for (auto args: {infoArgs(), readoutArgs(1)})
    {
        SCOPED_TRACE(args.front());
        const auto result = run_connected_program(args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("): VEXL is in use\n"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("switches it off and connects"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(" --take-over "), std::string::npos) << result.err;
    }
    // Neither refused program changed the mode.
    EXPECT_NE(model.registerValue(reg::DaqMode), 0u);
}

TEST_F(TakeOver, VexlInfoTakesTheControllerOverAndAPlainConnectWorksAfterwards)
{
    ASSERT_NO_FATAL_FAILURE(killRunningReadout());
    auto args = infoArgs();
    args.push_back("--take-over");
    const auto takeOver = run_connected_program(args);
    EXPECT_EQ(takeOver.status, 0) << takeOver.err;
    EXPECT_NE(takeOver.out.find("hardware id: 0x5008\n"), std::string::npos) << takeOver.out;
    EXPECT_NE(takeOver.err.find("vexl-info: took the controller over: DAQ mode is off"), std::string::npos)
        << takeOver.err;
    EXPECT_EQ(model.registerValue(reg::DaqMode), 0u);

    // Without the option this time: the take-over has to last beyond the program that did it.
    const auto plain = run_connected_program(infoArgs());
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("hardware id: 0x5008\n"), std::string::npos) << plain.out;
}

TEST_F(TakeOver, VexlReadoutTakesTheControllerOverAndRecordsARun)
{
    ASSERT_NO_FATAL_FAILURE(killRunningReadout());
    auto args = readoutArgs(1);
    args.push_back("--take-over");
    const auto result = run_connected_program(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("  event index 0: "), std::string::npos) << result.out;
    EXPECT_EQ(model.registerValue(reg::DaqMode), 0u);
    EXPECT_EQ(run_connected_program(infoArgs()).status, 0);
}

} // namespace
