// Tests of the example program vexl-readout against the emulated crate on a loopback address: a run
// whose archive meets the file size limit, and a crate it cannot start, run twice into one path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/bounded_wait.h"
#include "readout/readout_run_support.h"
#include "udp_frontend.h"

using namespace readout_run;

namespace
{

struct ProgramResult
{
    int status = -1;   // the exit status, -1 when it did not exit by itself
    std::string out;
    std::string err;
};

std::string read_all(int fd)
{
    std::string text;
    std::array<char, 4096> chunk;
    for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;)
        text.append(chunk.data(), static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// Runs the program with the arguments; with fileSizeLimit above 0 no file it writes may grow beyond
// that many bytes, and SIGXFSZ is ignored so that the writes fail with EFBIG instead.
ProgramResult run_program(std::vector<std::string> args, rlim_t fileSizeLimit = 0)
{
    std::vector<char *> argv;
    for (auto &arg: args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        if (fileSizeLimit > 0)
        {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProgramResult result;
    // The pipes hold what the program prints until it ends. A program under the sanitizers takes
    // seconds to start and connect on a loaded machine.
    int status = 0;
    const bool ended = vexl_test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                             std::chrono::seconds(60));
    if (!ended)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    result.out = read_all(out[0]);
    result.err = read_all(err[0]);
    if (ended && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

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
