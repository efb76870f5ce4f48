// Helpers of the fuzz targets: findings are traps, bad input reported by an exception is not.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace fuzz
{

// A broken expectation is a finding: stop here so that libFuzzer saves the input.
inline void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Runs a reader on input that may be bad. A reader reports bad input by throwing a std::exception; any other
// way out (a crash, a sanitizer report, a hang) is a finding.
template <typename Read>
void tolerate_errors(Read &&read)
{
    try
    {
        read();
    }
    catch (const std::exception &)
    {
    }
}

// A file of this process that inputs are written to, made on the first call and removed at exit: in
// TMPDIR, else in memory-backed /dev/shm where there is one (rewriting a file on disk for every input
// costs more than reading it).
inline const std::string &scratch_file(const char *target)
{
    static std::string path;
    if (path.empty())
    {
        const char *dir = std::getenv("TMPDIR");
        if (!dir || !*dir)
            dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(dir) + "/" + target + ".XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            std::abort();
        ::close(fd);
        path = pattern;
        std::atexit([] { ::unlink(path.c_str()); });
    }
    return path;
}

// Replaces the file's contents with the bytes.
inline void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
        std::abort();
}

} // namespace fuzz
