// The Ctrl-C flag: a SIGINT handler that notes the signal and lets the program end in order; and the
// stop signal watcher, whose handler wakes its thread through a pipe.
#include "tarvolk/vexl/util_signal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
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

namespace
{

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the pipe of the watcher that exists, -1 without one; and the stop signals that
// reached its handler. The handler's only ways to the watcher.
std::atomic<int> stopPipe{-1};
std::atomic<unsigned> stopSignalCount{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "the watcher's state must be usable from a signal handler");

// Calls only async-signal-safe functions and leaves errno as it found it. The first signal's number
// goes to the watcher's thread; a later SIGINT or SIGTERM gets its default action back and is raised
// again, so that it ends the process as soon as the handler returns; a later SIGHUP does nothing.
void on_stop_signal(int signal)
{
    const int savedErrno = errno;
    if (stopSignalCount.fetch_add(1) == 0)
    {
        const auto number = static_cast<unsigned char>(signal);
        if (::write(stopPipe.load(), &number, 1) < 0)
        {
            // Nothing can be reported from here.
        }
    }
    else if (signal != SIGHUP)
    {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    errno = savedErrno;
}

} // namespace

// Tears down whatever the constructor got to, in reverse, also when it threw half-way.
struct StopSignalWatcher::Private
{
    std::function<void(int)> onFirstSignal;
    int pipeFds[2] = {-1, -1};
    bool ownsPipe = false;   // stopPipe is ours
    std::thread thread;
    struct sigaction replaced[std::size(StopSignals)] = {};
    size_t installed = 0;

    ~Private()
    {
        while (installed > 0)
        {
            --installed;
            ::sigaction(StopSignals[installed], &replaced[installed], nullptr);
        }
        if (thread.joinable())
        {
            wake(0);
            thread.join();
        }
        if (ownsPipe)
            stopPipe.store(-1);
        for (int fd: pipeFds)
            if (fd >= 0)
                ::close(fd);
    }

    void wake(unsigned char number)
    {
        while (::write(pipeFds[1], &number, 1) < 0 && errno == EINTR)
        {
        }
    }

    // A signal's number comes through the pipe from the handler; 0 from the destructor ends the loop.
    void watch()
    {
        unsigned char number = 0;
        for (;;)
        {
            const ssize_t n = ::read(pipeFds[0], &number, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != 1 || number == 0)
                return;
            onFirstSignal(number);
        }
    }
};

StopSignalWatcher::StopSignalWatcher(std::function<void(int signal)> onFirstSignal)
    : d(std::make_unique<Private>())
{
    d->onFirstSignal = std::move(onFirstSignal);
    if (::pipe2(d->pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("Error creating the pipe of the stop signal watcher");
    int none = -1;
    if (!stopPipe.compare_exchange_strong(none, d->pipeFds[1]))
        throw std::runtime_error("A stop signal watcher exists already");
    d->ownsPipe = true;
    stopSignalCount.store(0);
    d->thread = std::thread([watcher = d.get()] { watcher->watch(); });

    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal: StopSignals)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (int signal: StopSignals)
    {
        auto &replaced = d->replaced[d->installed];
        if (::sigaction(signal, nullptr, &replaced) != 0)
            throw std::runtime_error("Error reading the handler of signal " + std::to_string(signal));
        // An ignored signal keeps being ignored; putting it back when the watcher goes changes nothing.
        const bool ignored = !(replaced.sa_flags & SA_SIGINFO) && replaced.sa_handler == SIG_IGN;
        if (!ignored && ::sigaction(signal, &action, nullptr) != 0)
            throw std::runtime_error("Error installing the handler of signal " + std::to_string(signal));
        ++d->installed;
    }
}

StopSignalWatcher::~StopSignalWatcher() = default;

} // namespace tarvolk::vexl::util
