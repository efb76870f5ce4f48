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

namespace
{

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
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~Program()
    {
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
        while (waitReadable() && ::read(stdout_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    void closeStdin()
    {
        if (stdin_ >= 0)
            ::close(std::exchange(stdin_, -1));
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // Waits for the end of the program (its output closes), then for its exit status.
    int exitCode()
    {
        char buffer[256];
        ssize_t n = 1;
        while (n > 0 && waitReadable())
            n = ::read(stdout_, buffer, sizeof(buffer));
        // Output closed: the program is exiting and the blocking wait is short.
        int status = 0;
        if (n != 0 || ::waitpid(pid_, &status, 0) != pid_)
            return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool waitReadable()
    {
        pollfd pfd{stdout_, POLLIN, 0};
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
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)), 0);
    const uint32_t request[] = {0xF1000000, 0x01010001, 0x01020000u | address, 0xF2000000};
    ::send(fd, request, sizeof(request), 0);

    std::vector<uint32_t> words(64);
    pollfd pfd{fd, POLLIN, 0};
    ssize_t n = -1;
    if (::poll(&pfd, 1, WaitMs) == 1)
        n = ::recv(fd, words.data(), words.size() * 4, 0);
    ::close(fd);
    words.resize(n > 0 ? n / 4 : 0);
    return words;
}

TEST(EmulatorProgram, ReportsItsAddressAnswersAndEndsWhenStdinCloses)
{
    Program program({"--address", "127.0.0.60", "--firmware", "0x35", "--modules", "0x01000000:0x5002:0x101"});
    const std::string line = program.readLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.", 0), 0u) << line;

    const auto answer = read_register(line.substr(std::strlen("listening on ")), 0x600E);
    EXPECT_EQ(answer, (std::vector<uint32_t>{0x00000004, 0x00000000, 0xF1000003, 0x01010001, 0x0102600E, 0x35}));

    program.closeStdin();
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(EmulatorProgram, EndsOnSigterm)
{
    Program program({"--address", "127.0.0.61"});
    ASSERT_EQ(program.readLine().rfind("listening on 127.0.0.", 0), 0u);
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(EmulatorProgram, RefusesAnAddressOutsideLoopback)
{
    Program program({"--address", "10.0.0.1"});
    EXPECT_EQ(program.readLine(), "");
    EXPECT_EQ(program.exitCode(), 2);
}

} // namespace
