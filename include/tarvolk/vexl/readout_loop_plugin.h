// ReadoutLoopPlugin, code the readout thread runs at the start, on every loop pass and at the end of a
// run, and the worker's three default plugins: run duration, time ticks and stack error sections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tarvolk/vexl/controller_state.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/listfile_handles.h"

namespace tarvolk::vexl
{

class ReadoutWorker;

class TARVOLK_VEXL_EXPORT ReadoutLoopPlugin
{
  public:
    // Built by the readout thread for each call.
    struct Arguments
    {
        ReadoutWorker *worker = nullptr;
        // Appends to the readout's current output buffer, so that sections land between the data;
        // may be null.
        listfile::WriteHandle *listfileWriteHandle = nullptr;
        uint8_t crateId = 0;
    };

    enum class Result: int
    {
        Continue = 0,
        Stop = 1,   // asks the readout to stop
    };

    // The time source of the plugins that act on intervals; steady_clock::now unless a test sets
    // another.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    virtual ~ReadoutLoopPlugin();
    // Once per run, before DAQ mode is enabled.
    virtual void readoutStart(Arguments &args) = 0;
    // Once per run, after the DAQ stop commands have run.
    virtual void readoutStop(Arguments &args) = 0;
    // On every pass of the read loop: check the time condition first and return early, the loop is hot.
    virtual Result operator()(Arguments &args) = 0;
    virtual std::string pluginName() const = 0;
};

// Asks the readout to stop once timeToRun has passed since the run started; 0 means no limit.
class TARVOLK_VEXL_EXPORT ReadoutDurationPlugin: public ReadoutLoopPlugin
{
  public:
    void setTimeToRun(const std::chrono::seconds &timeToRun) { this->timeToRun = timeToRun; }

    void readoutStart(Arguments &args) override;
    void readoutStop(Arguments &args) override;
    Result operator()(Arguments &args) override;
    std::string pluginName() const override { return "ReadoutDurationPlugin"; }

    std::chrono::steady_clock::time_point tStart{};
    std::chrono::seconds timeToRun{0};
    Clock clock = std::chrono::steady_clock::now;
};

// Writes a BeginRun section at the start, an UnixTimetick section whenever interval has passed since
// the last one (missed ticks are not caught up) and an EndRun section at the end.
class TARVOLK_VEXL_EXPORT TimetickPlugin: public ReadoutLoopPlugin
{
  public:
    void readoutStart(Arguments &args) override;
    void readoutStop(Arguments &args) override;
    Result operator()(Arguments &args) override;
    std::string pluginName() const override { return "TimetickPlugin"; }

    std::chrono::seconds interval{1};
    std::chrono::steady_clock::time_point tLastTick{};
    Clock clock = std::chrono::steady_clock::now;
};

// Every interval, compares the controller's stack error counters with those of the last check and
// writes a VEXLStackErrors section of the new counters when a stack's counts changed.
class TARVOLK_VEXL_EXPORT StackErrorsPlugin: public ReadoutLoopPlugin
{
  public:
    // One word per non-zero count, stacks 0..15 in order: stack in bits 28-31, the low 4 bits of the
    // frame flags in bits 24-27, the low 8 bits of the stack line in bits 16-23, the count (saturated
    // at 0xFFFF) in bits 0-15. Nothing is written when there is no such count.
    static void writeStackErrorsEvent(listfile::WriteHandle &handle, uint8_t crateId,
                                      const StackErrorCounters &counters);

    void readoutStart(Arguments &args) override;
    void readoutStop(Arguments &args) override;
    Result operator()(Arguments &args) override;
    std::string pluginName() const override { return "StackErrorsPlugin"; }

    std::chrono::seconds interval{1};
    std::chrono::steady_clock::time_point tLastCheck{};
    StackErrorCounters prevCounters;
    Clock clock = std::chrono::steady_clock::now;
};

} // namespace tarvolk::vexl
