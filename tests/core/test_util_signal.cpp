// Tests of the Ctrl-C flag and of the stop signal watcher (SIGINT, SIGTERM, SIGHUP). The flag never
// resets and a second stop signal ends the process, so each check of a signal runs in a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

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
    int signal = 0;   // the signal that ended the child, 0 when none did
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
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
    {
        if (WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.signal = WTERMSIG(status);
    }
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

// The first stop signal reaches the callback on the watcher's thread and the process goes on; the
// second ends the process by its own default action, whichever signals they are.
TEST(StopSignalWatcher, FirstSignalGoesToTheCallbackAndTheSecondEndsTheProcess)
{
    const struct
    {
        int first;
        int second;
    } table[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGINT, SIGTERM}, {SIGHUP, SIGINT}, {SIGHUP, SIGTERM}};
    for (const auto &row: table)
    {
        SCOPED_TRACE(std::to_string(row.first) + " then " + std::to_string(row.second));
        const auto result = run_in_child([&row] {
            std::promise<std::thread::id> called;
            auto onThread = called.get_future();
            std::atomic<int> received{0};
            util::StopSignalWatcher watcher([&](int signal) {
                if (received.exchange(signal) == 0)
                    called.set_value(std::this_thread::get_id());
            });
            std::raise(row.first);
            if (onThread.get() == std::this_thread::get_id())   // the child's alarm ends a hang
                return 1;
            if (received != row.first)
                return 2;
            std::raise(row.second);
            return 3;
        });
        EXPECT_EQ(result.exitCode, -1) << "the second signal did not end the process";
        EXPECT_EQ(result.signal, row.second);
    }
}

// The handler of a signal, as sigaction reports it.
void (*handler_of(int signal))(int)
{
    struct sigaction action = {};
    ::sigaction(signal, nullptr, &action);
    return action.sa_handler;
}

// A hang-up often comes twice: SIGHUP after the first stop signal, whichever that was, is passed
// over, and only a later SIGINT or SIGTERM ends the process.
TEST(StopSignalWatcher, ALaterHangUpNeverEndsTheProcess)
{
    for (int first: {SIGHUP, SIGINT})
    {
        SCOPED_TRACE(first);
        const auto result = run_in_child([first] {
            std::promise<int> called;
            auto received = called.get_future();
            std::atomic<bool> once{false};
            util::StopSignalWatcher watcher([&](int signal) {
                if (!once.exchange(true))
                    called.set_value(signal);
            });
            std::raise(first);
            if (received.get() != first)
                return 1;
            std::raise(SIGHUP);
            std::raise(SIGHUP);
            std::printf("survived");
            std::fflush(stdout);
            std::raise(SIGTERM);
            return 2;
        });
        EXPECT_EQ(result.output, "survived");
        EXPECT_EQ(result.signal, SIGTERM);
    }
}

// A stop signal ignored when the watcher is made (nohup) stays ignored, also once it has gone; SIGQUIT
// keeps its default action.
TEST(StopSignalWatcher, LeavesIgnoredSignalsAndSigquitAsTheyWere)
{
    const auto result = run_in_child([] {
        ::signal(SIGHUP, SIG_IGN);
        {
            std::promise<int> called;
            auto received = called.get_future();
            util::StopSignalWatcher watcher([&](int signal) { called.set_value(signal); });
            if (handler_of(SIGHUP) != SIG_IGN)
                return 1;
            if (handler_of(SIGQUIT) != SIG_DFL)
                return 2;
            std::raise(SIGHUP);
            std::raise(SIGINT);
            if (received.get() != SIGINT)
                return 3;
        }
        return handler_of(SIGHUP) == SIG_IGN ? 0 : 4;
    });
    EXPECT_EQ(result.exitCode, 0);
}

// Gone, the watcher leaves the handlers it found: the Ctrl-C flag's, and SIGTERM's default action.
TEST(StopSignalWatcher, PutsTheReplacedHandlersBack)
{
    const auto flag = run_in_child([] {
        util::setup_signal_handlers();
        {
            util::StopSignalWatcher watcher([](int) {});
        }
        std::raise(SIGINT);
        return util::signal_received() ? 0 : 1;
    });
    EXPECT_EQ(flag.exitCode, 0);
    EXPECT_EQ(flag.output, "\n\nCTRL-C pressed, exiting.\n\n");

    const auto terminated = run_in_child([] {
        {
            util::StopSignalWatcher watcher([](int) {});
        }
        std::raise(SIGTERM);
        return 0;
    });
    EXPECT_EQ(terminated.signal, SIGTERM);
}

TEST(StopSignalWatcher, OnlyOneAtATime)
{
    {
        util::StopSignalWatcher first([](int) {});
        EXPECT_THROW(util::StopSignalWatcher([](int) {}), std::runtime_error);
    }
    util::StopSignalWatcher next([](int) {});
}

} // namespace
