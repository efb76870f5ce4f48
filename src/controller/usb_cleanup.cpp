// The USB post-connect cleanup: both pipes drained while the controller's DAQ mode is switched off.
#include "controller/usb_cleanup.h"

#include <atomic>
#include <future>
#include <limits>
#include <utility>
#include <vector>

#include "tarvolk/vexl/connect_dialog.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::usb
{

namespace
{

// The last read's result and the total bytes read.
using DrainResult = std::pair<std::error_code, size_t>;

// read_unbuffered throws when its buffer is smaller than the pipe's read size, so this must stay
// at least as large as StreamPipeSize, the read size of the data pipe. The buffer holds 1048576 /
// 4 = 262144 words.
constexpr size_t DrainReadSize = 1048576;
constexpr uint16_t DaqModeRegister = 0x1300;
constexpr unsigned DaqModeWriteAttempts = 5;

// When the data drain must give up; not before the command task has finished.
class DrainDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    // Runs on the command task's thread while the data drain polls passed(). startedAt_ is stored
    // before deadline_, so a drain that sees the deadline passed also finds a valid start time for
    // sinceStart().
    void start(std::chrono::milliseconds limit)
    {
        startedAt_ = Clock::now().time_since_epoch().count();
        deadline_ = (Clock::now() + limit).time_since_epoch().count();
    }

    bool passed() const { return Clock::now().time_since_epoch().count() >= deadline_; }

    std::chrono::milliseconds sinceStart() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now() - Clock::time_point(Clock::duration(startedAt_.load())));
    }

private:
    std::atomic<Clock::rep> startedAt_{0};
    // Until start() runs, the largest clock value keeps passed() false, so the data drain has no
    // time limit while the command task is still working.
    std::atomic<Clock::rep> deadline_{std::numeric_limits<Clock::rep>::max()};
};

// Starts the deadline when the command task ends, also when it ends by an exception.
class StartDeadlineOnExit
{
public:
    StartDeadlineOnExit(DrainDeadline &deadline, std::chrono::milliseconds limit)
        : deadline_(deadline)
        , limit_(limit)
    {
    }
    // Without this, an exception in the command task would leave the deadline at its maximum, and
    // a data pipe that keeps delivering would hold the data drain in its loop.
    ~StartDeadlineOnExit() { deadline_.start(limit_); }
    StartDeadlineOnExit(const StartDeadlineOnExit &) = delete;
    StartDeadlineOnExit &operator=(const StartDeadlineOnExit &) = delete;

private:
    DrainDeadline &deadline_;
    std::chrono::milliseconds limit_;
};

void log_drain_read(std::shared_ptr<spdlog::logger> &logger, Pipe pipe, const std::error_code &ec,
    std::vector<uint32_t> &buffer, size_t bytes)
{
    const auto pipeNumber = static_cast<unsigned>(pipe);
    logger->debug("read_pipe_until_empty: pipe={}, ec={}, bytes={}", pipeNumber, ec.message(), bytes);
    // The level is tested first to spare building the title when trace is off. The dump shows
    // whole words: 10 bytes give 10 / 4 = 2 words.
    if (logger->should_log(spdlog::level::trace))
        log_buffer(logger, spdlog::level::trace, util::span<uint32_t>(buffer.data(), bytes / sizeof(uint32_t)),
            fmt::format("read_pipe_until_empty: pipe={}, ec={}, bytes={}, data:", pipeNumber, ec.message(), bytes));
}

// Reads until a read brings nothing or fails with a connection error. With a deadline, a drain that
// is still receiving data once the deadline passed ends with DataDrainTimeout.
DrainResult read_pipe_until_empty(VEXL_USB_Interface &usb, Pipe pipe, std::shared_ptr<spdlog::logger> &logger,
    const DrainDeadline *deadline = nullptr)
{
    std::vector<uint32_t> buffer(DrainReadSize / sizeof(uint32_t));
    DrainResult result{{}, 0};
    while (true)
    {
        size_t bytes = 0;
        result.first = usb.read_unbuffered(pipe, reinterpret_cast<uint8_t *>(buffer.data()), DrainReadSize, bytes);
        result.second += bytes;
        if (logger)
            log_drain_read(logger, pipe, result.first, buffer, bytes);
        // A time-out that still brought bytes leads to another read. A time-out without bytes ends
        // the drain and stays in result.first, where cleanup_result turns it into success.
        if (result.first == ErrorType::ConnectionError || bytes == 0)
            return result;
        // Checked after a read that brought data, so a pipe that has run empty ends the drain
        // normally even when the deadline has passed.
        if (deadline && deadline->passed())
        {
            logger->error("post_connect_cleanup: the data pipe drain still received data {} ms after the DAQ mode "
                          "write ({} bytes drained), giving up",
                deadline->sinceStart().count(), result.second);
            result.first = DataDrainTimeout;
            return result;
        }
    }
}

// Drains the command pipe and writes 0 to the DAQ mode register, draining again after each failed write.
DrainResult run_command_task(Impl &impl, VEXLDialog_internal &dialog, std::shared_ptr<spdlog::logger> &logger)
{
    DrainResult result = read_pipe_until_empty(impl, Pipe::Command, logger);
    if (result.first == ErrorType::ConnectionError)
        return result;

    std::error_code writeError;
    for (unsigned attempt = 0; attempt < DaqModeWriteAttempts; ++attempt)
    {
        writeError = dialog.writeRegister(DaqModeRegister, 0);
        if (!writeError)
            return result;
        if (writeError == ErrorType::ConnectionError)
            return {writeError, result.second};
        const DrainResult drain = read_pipe_until_empty(impl, Pipe::Command, logger);
        // The new drain's code replaces the earlier one while its bytes are added, so the total
        // covers the first drain and those after failed writes.
        result.first = drain.first;
        result.second += drain.second;
        if (result.first == ErrorType::ConnectionError)
            return result;
    }
    // After five failed writes the last write error goes to the log, and the caller gets the code
    // of the last command drain.
    logger->warn("post_connect_cleanup: could not switch DAQ mode off, {} writes to register 0x{:04x} failed, "
                 "last error: {}",
        DaqModeWriteAttempts, DaqModeRegister, writeError.message());
    return result;
}

std::error_code without_timeout(const std::error_code &ec)
{
    return ec == ErrorType::Timeout ? std::error_code{} : ec;
}

// A drain that ended on a time-out ended normally: the pipe was empty.
std::error_code cleanup_result(const DrainResult &command, const DrainResult &data)
{
    if (auto ec = without_timeout(command.first))
        return ec;
    // Tested before without_timeout, which would report success for this code if it counts as a
    // time-out.
    if (data.first == make_error_code(DataDrainTimeout))
        return data.first;
    return without_timeout(data.first);
}

} // namespace

std::error_code post_connect_cleanup(Impl &impl, const CleanupLimits &limits)
{
    auto logger = get_logger("vexl_usb");
    logger->debug("begin post_connect_cleanup");
    VEXLDialog_internal dialog(&impl);
    // The tasks hold references to dialog, logger and deadline. These are declared before the
    // futures, and a future from std::async waits for its task when destroyed, so the tasks cannot
    // outlive them even if a get() throws.
    DrainDeadline deadline;

    auto commandTask = std::async(std::launch::async, [&] {
        StartDeadlineOnExit startDeadline(deadline, limits.dataDrainAfterDaqOff);
        return run_command_task(impl, dialog, logger);
    });
    // The launch policy matters: a deferred task would start at dataTask.get(), after the command
    // task has ended, and the data pipe would not be read during the DAQ mode write.
    auto dataTask = std::async(
        std::launch::async, [&] { return read_pipe_until_empty(impl, Pipe::Data, logger, &deadline); });

    const DrainResult command = commandTask.get();
    const DrainResult data = dataTask.get();
    logger->debug("pipe reading finished, data: ec={}, bytes={}", data.first.message(), data.second);
    logger->debug("pipe reading finished, cmd:  ec={}, bytes={}", command.first.message(), command.second);

    const auto ec = cleanup_result(command, data);
    logger->debug("end post_connect_cleanup, final ec={}", ec.message());
    return ec;
}

std::error_code post_connect_cleanup(Impl &impl)
{
    return post_connect_cleanup(impl, CleanupLimits{});
}

} // namespace tarvolk::vexl::usb
