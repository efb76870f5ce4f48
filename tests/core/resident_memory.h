// The resident memory of the test process (VmRSS and its peak VmHWM), for tests that bound what they add to it.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace vexl_test
{

// A field of /proc/self/status given in kB ("VmRSS", "VmHWM"), in bytes; 0 when it cannot be read.
inline size_t proc_status_bytes(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

inline size_t resident_bytes() { return proc_status_bytes("VmRSS"); }

// The highest resident size since the process started or since reset_peak_resident().
inline size_t peak_resident_bytes() { return proc_status_bytes("VmHWM"); }

// Lets the peak start again from the present resident size; where the kernel refuses, the peak keeps
// counting from the start of the process.
inline void reset_peak_resident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// ThreadSanitizer shadows every byte the program touches with several bytes of its own: a bound on what
// a test adds to the resident memory is scaled by this under it.
#if defined(__SANITIZE_THREAD__)
constexpr size_t ResidentScale = 3;
#else
constexpr size_t ResidentScale = 1;
#endif

// How far the resident memory rose above its size at construction, at its highest. It leaves out what the
// process held before, which under the sanitizers is a large test program's own 100 MiB and more.
class ResidentGrowth
{
  public:
    ResidentGrowth()
        : start_(resident_bytes())
    {
        reset_peak_resident();
    }

    size_t peak() const
    {
        const size_t peak = peak_resident_bytes();
        return peak > start_ ? peak - start_ : 0;
    }

  private:
    size_t start_;
};

} // namespace vexl_test
