// Tests of the example program vexl-readout against the emulated crate on a loopback address: a run
// whose archive meets the file size limit, and a crate it cannot start, run twice into one path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "readout/program_process.h"
#include "readout/readout_run_support.h"
#include "udp_frontend.h"

using namespace readout_run;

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

} // namespace
