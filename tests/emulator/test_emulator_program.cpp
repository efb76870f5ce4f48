// Tests of the vexl-emulator program: it reports its address, answers on it and ends on request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "udp_test_client.h"
#include "vme_module.h"

namespace
{

// Limit for a single poll, so a wait made of several reads can last longer in total.
constexpr int WaitMs = 10000;

// The emulator program with pipes on its standard input and output.
class Program
{
public:
    explicit Program(std::vector<std::string> args)
    {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0)
        {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char *> argv{const_cast<char *>(VEXL_EMULATOR_PROGRAM)};
            for (auto &arg: args)
                argv.push_back(arg.data());
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps the write end of the program's input and the read end of its output.
        // Its copies of the other two are closed, so the end of the program shows as end of file.
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~Program()
    {
        // Once exitCode has collected the process, its id may belong to another one, so it must
        // not be signalled again.
        if (pid_ > 0 && !exited_)
        {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeStdin();
        ::close(stdout_);
    }

    // The first line of output, or empty when none came in time.
    std::string readLine()
    {
        std::string line;
        char c = 0;
        // Reads one byte at a time so that nothing after the line break is taken from the pipe.
        while (waitReadable() && ::read(stdout_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    void closeStdin()
    {
        // Resets the descriptor to -1, so the destructor can call this again after a test has done
        // so.
        if (stdin_ >= 0)
            ::close(std::exchange(stdin_, -1));
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // Waits for the end of the program (its output closes), then for its exit status.
    int exitCode()
    {
        char buffer[256];
        ssize_t n = 1;
        // Drains the remaining output, so the program cannot block on a full pipe while it ends.
        while (n > 0 && waitReadable())
            n = ::read(stdout_, buffer, sizeof(buffer));
        // Output closed: the program is exiting and the blocking wait is short.
        int status = 0;
        // n is 0 only at end of file. After a timeout or read error this returns -1 without the
        // blocking waitpid, and exited_ stays false, so the destructor kills the program.
        if (n != 0 || ::waitpid(pid_, &status, 0) != pid_)
            return -1;
        exited_ = true;
        // A program ended by a signal has no exit status and also gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool waitReadable()
    {
        pollfd pfd{stdout_, POLLIN, 0};
        // poll also returns 1 when the other end is closed, so end of file counts as readable.
        return ::poll(&pfd, 1, WaitMs) == 1;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
};

std::vector<uint32_t> read_register(const std::string &host, uint16_t address)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(32768);
    ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
    // Connecting a UDP socket sets its peer, so send needs no address and recv accepts packets
    // from that peer alone.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)), 0);
    const uint32_t request[] = {0xF1000000, 0x01010001, 0x01020000u | address, 0xF2000000};
    ::send(fd, request, sizeof(request), 0);

    std::vector<uint32_t> words(64);
    pollfd pfd{fd, POLLIN, 0};
    ssize_t n = -1;
    if (::poll(&pfd, 1, WaitMs) == 1)
        n = ::recv(fd, words.data(), words.size() * 4, 0);
    ::close(fd);
    // Turns bytes into words; a timeout or error gives an empty vector, which fails the caller's
    // comparison.
    words.resize(n > 0 ? n / 4 : 0);
    return words;
}

TEST(EmulatorProgram, ReportsItsAddressAnswersAndEndsWhenStdinCloses)
{
    Program program({"--address", "127.0.0.60", "--firmware", "0x35", "--modules", "0x01000000:0x5002:0x101"});
    const std::string line = program.readLine();
    // Checks just the network part, and the request below goes to whatever address the program
    // reported.
    ASSERT_EQ(line.rfind("listening on 127.0.0.", 0), 0u) << line;

    const auto answer = read_register(line.substr(std::strlen("listening on ")), 0x600E);
    // Two packet header words precede the four-word frame. The value 0x35 is the one given with
    // --firmware.
    EXPECT_EQ(answer, (std::vector<uint32_t>{0x00000004, 0x00000000, 0xF1000003, 0x01010001, 0x0102600E, 0x35}));

    program.closeStdin();
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(EmulatorProgram, EndsOnSigterm)
{
    Program program({"--address", "127.0.0.61"});
    ASSERT_EQ(program.readLine().rfind("listening on 127.0.0.", 0), 0u);
    // Standard input is still open here, so it is the signal that ends the program.
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(EmulatorProgram, RefusesAnAddressOutsideLoopback)
{
    Program program({"--address", "10.0.0.1"});
    // No address is reported; the output closes without a line, and the exit code is 2.
    EXPECT_EQ(program.readLine(), "");
    EXPECT_EQ(program.exitCode(), 2);
}

TEST(EmulatorProgram, RunsACrateOfEventModulesOnTimerTriggers)
{
    Program program({"--address", "127.0.0.62", "--events", "0x01000000:5:fixed", "--run-at-once", "--timers",
        "500", "--max-frame-words", "4"});
    const std::string host = program.readLine().substr(std::string("listening on ").size());
    ASSERT_FALSE(host.empty());

    tarvolk::vexl::test::Client data(host, 32769);
    // Sent before the command that starts the triggers, so the data port has received a packet
    // from this client first.
    data.send({0xF1000000, 0xF2000000});
    tarvolk::vexl::test::Client command(host, 32768);
    // Crate id 2; stack 1 (data pipe) reads the module's FIFO by BLT; timer 0 triggers it; DAQ mode on.
    command.send({0xF1000000, 0x01010001, 0x02041304, 2, 0x02042400, 0xF3010000, 0x02042404, 0x120B00FF,
        0x02042408, 0x01000000, 0x0204240C, 0xF4000000, 0x02041204, 0x400, 0x02041104, 0x74, 0x02041300, 0xF,
        0xF2000000});
    ASSERT_FALSE(command.receiveWords().empty());

    const auto words = data.receiveWords();
    // Two packet header words and the nine words of one event: a frame of 1 + 4 and its
    // continuation of 1 + 3.
    ASSERT_GE(words.size(), 2u + 9u);
    tarvolk::vexl::test::ModuleEvents events;
    // Must match the 5 in the --events argument.
    events.words = 5;
    const auto event = tarvolk::vexl::test::event_data(0x01000000, events, 0);
    // Frames of at most 4 words: F5 header and 3 words, then the rest in a continuation.
    const std::vector<uint32_t> expected = {0xF3814004, 0xF5800003, event[0], event[1], event[2], 0xF9014003,
        0xF5200002, event[3], event[4]};
    // The mask keeps the top four bits, 1 for the data channel, and the id from bit 13 up, where 2
    // gives 0x4000.
    EXPECT_EQ(words[0] & 0xF000E000, 0x10004000u) << "data channel, controller id 2";
    EXPECT_EQ(std::vector<uint32_t>(words.begin() + 2, words.begin() + 11), expected);

    program.closeStdin();
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(EmulatorProgram, RefusesABadEventModule)
{
    Program program({"--address", "127.0.0.63", "--events", "0x01000000:5:sometimes"});
    EXPECT_EQ(program.readLine(), "");
    EXPECT_EQ(program.exitCode(), 2);
}

} // namespace
