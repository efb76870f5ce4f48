// A Ctrl-C flag for console programs, and a watcher of the stop signals for programs that end their
// work in order.
#pragma once

#include <functional>
#include <memory>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::util
{

// Installs the handler of the interrupt signal (Ctrl-C): it prints a note to standard output and sets
// a process-wide flag, and the program keeps running. Throws std::runtime_error on failure.
TARVOLK_VEXL_EXPORT void setup_signal_handlers();

// True once Ctrl-C was pressed after setup_signal_handlers(); it stays true.
TARVOLK_VEXL_EXPORT bool signal_received();

// Watches the stop signals, the interrupt, termination and hang-up signals (SIGINT, SIGTERM,
// SIGHUP), for a program that ends its work in order on the first of them and at once on a later
// SIGINT or SIGTERM. A thread of the watcher's own calls onFirstSignal with the number of the first
// stop signal that arrives; a later SIGINT or SIGTERM ends the process by that signal's default
// action, from the signal handler, whatever the program is doing. A later SIGHUP is passed over: a
// hang-up often comes twice (from the shell, then from the kernel), and never ends the process at
// once. A stop signal that is ignored when the watcher is made (under nohup, or in a background job
// of a script) stays ignored; every other signal, SIGQUIT among them, keeps what it has. One watcher
// at a time; the handlers it replaced come back when it goes away.
class TARVOLK_VEXL_EXPORT StopSignalWatcher
{
  public:
    // Starts the thread and installs the handlers. onFirstSignal must not throw; it runs on the
    // watcher's thread, so it may take locks and call into the program. Throws std::runtime_error
    // when another watcher exists or a handler cannot be installed.
    explicit StopSignalWatcher(std::function<void(int signal)> onFirstSignal);
    // Puts the replaced handlers back, then ends and joins the thread (after onFirstSignal returned).
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher &) = delete;
    StopSignalWatcher &operator=(const StopSignalWatcher &) = delete;

  private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tarvolk::vexl::util
