// A stream-client process for the tests: started with given options, its output in a file, ended by SIGTERM.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bounded_wait.h"

// Runs the program at STREAM_CLIENT_PATH as a child process and lets a test follow it through a
// file. The constructor spawns it with that file as its standard output and error, and the
// destructor sends SIGTERM and reaps it. Each look at the output reads the file afresh from the
// start, so a count covers the whole run so far.
extern char **environ;

namespace tarvolk::vexl::test
{

class ClientProcess
{
  public:
    ClientProcess(const std::filesystem::path &log, const std::vector<std::string> &args): log_(log)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Descriptor 1 must be the file before it is copied to 2; both then share one open file
        // and one offset, so neither stream overwrites the other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char *> argv{const_cast<char *>(STREAM_CLIENT_PATH)};
        for (const auto &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        // posix_spawn needs the closing null pointer; the argument pointers borrow from args,
        // which outlives the call.
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, STREAM_CLIENT_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ClientProcess()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    ClientProcess(const ClientProcess &) = delete;
    ClientProcess &operator=(const ClientProcess &) = delete;

    std::string output() const { return file_text(log_); }

    // Waits until the output holds `text` `count` times.
    bool waitFor(const std::string &text, size_t count = 1,
                 std::chrono::seconds limit = vexl_test::WaitLimit) const
    {
        return vexl_test::eventually(
            [&] {
                const bool found = occurrences(output(), text) >= count;
                if (!found)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // polls another process's file
                return found;
            },
            limit);
    }

    // The largest resident memory the process has had so far (VmHWM), in bytes; 0 when it cannot be read.
    size_t peakResidentBytes() const
    {
        std::istringstream status(file_text("/proc/" + std::to_string(pid_) + "/status"));
        // A line such as "VmHWM:  1234 kB" gives 1234 * 1024 = 1263616 bytes: stoull skips the
        // blanks and stops at the unit.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stoull(line.substr(6)) * 1024;
        return 0;
    }

    static size_t occurrences(const std::string &haystack, const std::string &needle)
    {
        size_t n = 0;
        // The next search starts one character on, so overlapping matches count too: "aa" is found
        // twice in "aaa".
        for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
            ++n;
        return n;
    }

  private:
    static std::string file_text(const std::filesystem::path &path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path log_;
    pid_t pid_ = -1;
};

} // namespace tarvolk::vexl::test
