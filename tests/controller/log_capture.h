// Captures the messages of named loggers for the duration of a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tarvolk::vexl::test
{

struct LoggedMessage
{
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
};

// Attach before the threads that log start, detach (destroy) after they ended: a logger's sink list
// is not guarded against concurrent changes.
class LogCapture
{
  public:
    // Names of loggers; "" is spdlog's default logger. Their levels are lowered to `level`.
    explicit LogCapture(std::vector<std::string> loggers,
                        spdlog::level::level_enum level = spdlog::level::debug);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LoggedMessage> messages() const;
    // Forgets what was captured so far.
    void clear();
    // Messages containing text, optionally only of one level.
    size_t count(const std::string &text) const;
    size_t count(const std::string &text, spdlog::level::level_enum level) const;
    bool contains(const std::string &text) const { return count(text) > 0; }
    bool waitFor(const std::string &text, std::chrono::milliseconds timeout) const;

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> attached_;
};

} // namespace tarvolk::vexl::test
