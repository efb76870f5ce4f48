// The Ctrl-C flag: a SIGINT handler that notes the signal and lets the program end in order.
#include "tarvolk/vexl/util_signal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <unistd.h>

namespace tarvolk::vexl::util
{

namespace
{

// Written by the signal handler, read by any thread.
std::atomic<bool> ctrlCPressed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag must be usable from a signal handler");

// Calls only async-signal-safe functions (write(2)) and leaves errno as it found it.
void on_interrupt(int)
{
    static const char message[] = "\n\nCTRL-C pressed, exiting.\n\n";
    const int savedErrno = errno;
    if (::write(STDOUT_FILENO, message, sizeof message - 1) < 0)
    {
        // Nothing can be reported from here.
    }
    ctrlCPressed.exchange(true);
    errno = savedErrno;
}

} // namespace

void setup_signal_handlers()
{
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Blocking calls in other code go on after the handler, as the program decides when to stop.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0)
        throw std::runtime_error("Error setting Console-Ctrl Handler\n");
}

bool signal_received() { return ctrlCPressed.load(); }

} // namespace tarvolk::vexl::util
