// RunStopper: how vexl-readout ends on SIGINT, SIGTERM or SIGHUP. A first signal before the run ends
// the program without one; during the run it stops the blocking readout's run as the end of its time
// would; after the run it changes nothing. A later SIGINT or SIGTERM ends the program at once.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <tarvolk/vexl.h>

namespace examples
{

class RunStopper
{
  public:
    using Clock = std::chrono::steady_clock;

    // While it lives, a signal stops the run of the readout, and a signal that came before it stops
    // the run at once. Made once the run that began at runStart has started, gone before the
    // readout goes; the run has ended then.
    class Watch
    {
      public:
        Watch(RunStopper &stopper, tarvolk::vexl::BlockingReadout &readout, Clock::time_point runStart)
            : stopper_(stopper)
        {
            stopper_.watch(&readout, runStart);
        }
        ~Watch() { stopper_.watch(nullptr, {}); }
        Watch(const Watch &) = delete;
        Watch &operator=(const Watch &) = delete;

      private:
        RunStopper &stopper_;
    };

    // Takes the signals from now on, for as long as it lives: made at the program's start, gone at its
    // end, after the summary was written.
    explicit RunStopper(const char *program)
        : program_(program)
    {
    }

    // True once a signal has stopped the run.
    bool stopped() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }

    // True when a signal came before the run started: the program then ends without a run, and the
    // line "PROGRAM: stopped by SIGINT before the run started" on standard error says so.
    bool endedBeforeRun() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!signal_ || phase_ != Phase::BeforeRun)
            return false;
        std::fprintf(stderr, "%s: stopped by %s before the run started\n", program_, name(signal_));
        return true;
    }

    // The summary's line saying which signal stopped the run and how long after its start; nothing
    // when no signal stopped it.
    void printStop(std::FILE *out) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_)
            return;
        const std::chrono::duration<double> after = std::max(signalTime_ - runStart_, Clock::duration::zero());
        std::fprintf(out, "stopped by %s after %.1f s\n", name(signal_), after.count());
    }

  private:
    enum class Phase
    {
        BeforeRun,
        Running,
        AfterRun,
    };

    static const char *name(int signal)
    {
        switch (signal)
        {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "SIGHUP";
        }
    }

    void watch(tarvolk::vexl::BlockingReadout *readout, Clock::time_point runStart)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readout_ = readout;
        if (!readout)
        {
            phase_ = Phase::AfterRun;
            return;
        }
        phase_ = Phase::Running;
        runStart_ = runStart;
        if (signal_)
            stopRun();
    }

    // On the watcher's thread.
    void onSignal(int signal)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ == Phase::AfterRun)
        {
            std::fprintf(stderr, "%s: %s: the run has ended; the program is ending\n", program_, name(signal));
            return;
        }
        signal_ = signal;
        signalTime_ = Clock::now();
        std::fprintf(stderr, "%s: %s: ending the run; SIGINT or SIGTERM again ends the program at once\n", program_,
                     name(signal));
        if (readout_)
            stopRun();
    }

    // The stop is refused once the run has ended by itself.
    void stopRun() { stopped_ = !readout_->stop(); }

    const char *program_;
    mutable std::mutex mutex_;
    tarvolk::vexl::BlockingReadout *readout_ = nullptr;
    Phase phase_ = Phase::BeforeRun;
    int signal_ = 0;
    bool stopped_ = false;
    Clock::time_point runStart_{};
    Clock::time_point signalTime_{};
    // Last: its thread has ended before the members it uses go.
    tarvolk::vexl::util::StopSignalWatcher watcher_{[this](int signal) { onSignal(signal); }};
};

} // namespace examples
