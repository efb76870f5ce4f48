// Tests of the Ctrl-C flag. The flag never resets, so each check runs in a child process.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "tarvolk/vexl/util_signal.h"

using namespace tarvolk::vexl;

namespace
{

struct ChildResult
{
    int exitCode = -1;
    std::string output;
};

// Runs body in a forked child whose standard output goes to a pipe; body returns the exit code.
// An alarm ends a child that hangs.
template <typename Body>
ChildResult run_in_child(Body body)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::alarm(10);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::_exit(body());
    }
    ::close(pipeFds[1]);

    ChildResult result;
    char chunk[256];
    for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;)
        result.output.append(chunk, static_cast<size_t>(n));
    ::close(pipeFds[0]);

    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

TEST(CtrlCFlag, SetByInterruptAfterSetupAndStaysSet)
{
    const auto result = run_in_child([] {
        if (util::signal_received())
            return 1;
        util::setup_signal_handlers();
        if (util::signal_received())
            return 2;
        std::raise(SIGINT); // the process survives: the handler takes the signal
        if (!util::signal_received())
            return 3;
        std::raise(SIGINT);
        return util::signal_received() ? 0 : 4;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "\n\nCTRL-C pressed, exiting.\n\n\n\nCTRL-C pressed, exiting.\n\n");
}

TEST(CtrlCFlag, OtherSignalsKeepTheirDefaultAction)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::alarm(10);
        util::setup_signal_handlers();
        std::raise(SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

} // namespace
