// An example program run as a child process, its standard output and error read through pipes (or its
// standard output into a file): run to its end, or watched until it prints a line and then killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/bounded_wait.h"
#include "tarvolk/vexl/error.h"

namespace readout_run
{

// The example programs as the build names them; empty when they are not built.
#ifdef VEXL_READOUT_PROGRAM
inline const std::string ReadoutProgramPath = VEXL_READOUT_PROGRAM;
#else
inline const std::string ReadoutProgramPath;
#endif
#ifdef VEXL_INFO_PROGRAM
inline const std::string InfoProgramPath = VEXL_INFO_PROGRAM;
#else
inline const std::string InfoProgramPath;
#endif
#ifdef VEXL_REPLAY_PROGRAM
inline const std::string ReplayProgramPath = VEXL_REPLAY_PROGRAM;
#else
inline const std::string ReplayProgramPath;
#endif

// What vexl-readout's readout thread logs once it has switched DAQ mode on: the run has started.
constexpr const char *RunStartedLine = "enable_daq_mode done";

struct ProgramResult
{
    int status = -1;   // the exit status, -1 when it did not exit by itself
    std::string out;
    std::string err;
    int signal = 0;    // the signal that ended it, 0 when none did
};

class ProgramProcess
{
  public:
    // Starts the program with the arguments; with fileSizeLimit above 0 no file it writes may grow
    // beyond that many bytes, and SIGXFSZ is ignored so that the writes fail with EFBIG instead. With
    // outputFile its standard output goes into that file (such as /dev/full) instead of the pipe.
    explicit ProgramProcess(std::vector<std::string> args, rlim_t fileSizeLimit = 0, const char *outputFile = nullptr)
    {
        std::vector<char *> argv;
        for (auto &arg: args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0)
        {
            if (fileSizeLimit > 0)
            {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{fileSizeLimit, fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::dup2(out[1], STDOUT_FILENO);
            if (outputFile)
                ::dup2(::open(outputFile, O_WRONLY), STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::close(out[0]);
            ::close(err[0]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }

    ~ProgramProcess()
    {
        kill();
        for (int fd: {outFd_, errFd_})
            if (fd >= 0)
                ::close(fd);
    }

    // The child's process id, -1 when it could not be started or has ended.
    pid_t pid() const { return pid_; }

    ProgramProcess(const ProgramProcess &) = delete;
    ProgramProcess &operator=(const ProgramProcess &) = delete;

    // Reads standard error until it holds text; false when the program closed it first or the limit
    // passed. A program under the sanitizers takes seconds to start and connect on a loaded machine.
    bool waitForError(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        return waitFor(err_, text, limit);
    }

    // Reads standard output until it holds text, as waitForError reads standard error.
    bool waitForOutput(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        return waitFor(out_, text, limit);
    }

    // Closes the reading end of the program's standard output, as a reader that went away (`| head`).
    void closeOutput()
    {
        ::close(outFd_);
        outFd_ = -1;
    }

    // Ends the program at once, as a crash or a kill -9 would.
    void kill()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Waits for the program's end (killing it after ten minutes, a bound only against a hang: a bus scan
    // takes a quarter of a minute under the sanitizers alone) and returns what it printed, reading both
    // pipes meanwhile so that a program that prints much is not held up.
    ProgramResult finish()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        bool outOpen = pid_ > 0 && outFd_ >= 0;
        bool errOpen = pid_ > 0;
        while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline)
        {
            pollfd fds[2] = {{outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
            if (::poll(fds, 2, 100) < 0)
                break;
            if (fds[0].revents)
                outOpen = readSome(outFd_, out_);
            if (fds[1].revents)
                errOpen = readSome(errFd_, err_);
        }
        int status = 0;
        const bool ended = pid_ > 0 && !outOpen && !errOpen && ::waitpid(pid_, &status, 0) == pid_;
        if (!ended)
            kill();
        pid_ = -1;
        ProgramResult result{-1, out_, err_};
        if (ended && WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        if (ended && WIFSIGNALED(status))
            result.signal = WTERMSIG(status);
        return result;
    }

  private:
    // Reads both pipes until `text` (out_ or err_) holds `wanted`, so that the other pipe never fills;
    // false once the pipe of `text` is closed or the limit passed.
    bool waitFor(const std::string &text, const std::string &wanted, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool open[2] = {outFd_ >= 0, errFd_ >= 0};
        const size_t mine = &text == &out_ ? 0 : 1;
        while (text.find(wanted) == std::string::npos)
        {
            if (!open[mine])
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fds[2] = {{open[0] ? outFd_ : -1, POLLIN, 0}, {open[1] ? errFd_ : -1, POLLIN, 0}};
            if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0)
                return false;
            if (fds[0].revents)
                open[0] = readSome(outFd_, out_);
            if (fds[1].revents)
                open[1] = readSome(errFd_, err_);
        }
        return true;
    }

    static bool readSome(int fd, std::string &text)
    {
        std::array<char, 4096> chunk;
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n <= 0)
            return false;
        text.append(chunk.data(), static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};

// Runs the program to its end.
inline ProgramResult run_program(std::vector<std::string> args, rlim_t fileSizeLimit = 0)
{
    return ProgramProcess(std::move(args), fileSizeLimit).finish();
}

// Whether the program says it could not connect because an answer came late: a request of the connect
// timed out, or the dialog read the rest of a late answer as a frame header (InvalidBufferHeader).
inline bool connect_answered_late(const std::string &err)
{
    using tarvolk::vexl::VEXLErrorCode;
    const auto at = err.find(": could not connect (");
    if (at == std::string::npos)
        return false;
    const auto line = err.substr(at, err.find('\n', at) - at);
    for (const auto &ec : {std::make_error_code(std::errc::resource_unavailable_try_again),
                           make_error_code(VEXLErrorCode::SuperCommandTimeout),
                           make_error_code(VEXLErrorCode::StackCommandTimeout),
                           make_error_code(VEXLErrorCode::SocketReadTimeout),
                           make_error_code(VEXLErrorCode::NoCommandResponse),
                           make_error_code(VEXLErrorCode::InvalidBufferHeader)})
    {
        const auto message = "): " + ec.message();
        if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0)
            return true;
    }
    return false;
}

// The example programs connect to an emulator that shares the machine: on a loaded one its answers may
// come after the connect's time-outs. A program whose connect failed on a late answer is run again
// (until the wait limit), as its user would; any other outcome stands.
inline ProgramResult run_connected_program(const std::vector<std::string> &args, rlim_t fileSizeLimit = 0)
{
    const auto deadline = std::chrono::steady_clock::now() + vexl_test::WaitLimit;
    auto result = run_program(args, fileSizeLimit);
    while (result.status == 1 && connect_answered_late(result.err) && std::chrono::steady_clock::now() < deadline)
        result = run_program(args, fileSizeLimit);
    return result;
}

// Starts the program into `process` and waits until its standard error holds `text`; one whose connect
// failed on a late answer is started again, as run_connected_program runs it again. False when the text
// did not come.
inline bool start_connected_program(std::optional<ProgramProcess> &process, const std::vector<std::string> &args,
                                    const std::string &text, rlim_t fileSizeLimit = 0, const char *outputFile = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + vexl_test::WaitLimit;
    for (;;)
    {
        process.emplace(args, fileSizeLimit, outputFile);
        if (process->waitForError(text))
            return true;
        if (!connect_answered_late(process->finish().err) || std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

} // namespace readout_run
