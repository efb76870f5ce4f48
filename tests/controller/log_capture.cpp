// Log capture for tests.
#include "log_capture.h"

#include <algorithm>

#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::test
{

// Collects the messages of several spdlog loggers in one store that tests can search or wait on.
// LogCapture adds one shared sink to the loggers and changes their levels, and its destructor
// undoes both. Logging threads append under the store's lock and wake waiting tests. The sink
// lists are changed without a lock, so no other thread may log through these loggers during
// construction or destruction.
class LogCapture::Sink: public spdlog::sinks::base_sink<std::mutex>
{
  public:
    std::vector<LoggedMessage> messages() const
    {
        std::lock_guard<std::mutex> lock(storeMutex_);
        return messages_;
    }

    template <typename Pred>
    bool waitFor(Pred &&pred, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(storeMutex_);
        // Messages stored before the call count too. The predicate runs with storeMutex_ held, so
        // it must not log through a captured logger.
        return cv_.wait_for(lock, timeout, [&] { return std::any_of(messages_.begin(), messages_.end(), pred); });
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(storeMutex_);
        messages_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        {
            std::lock_guard<std::mutex> lock(storeMutex_);
            // The message refers to text that is valid only during this call, so it is copied into
            // strings.
            messages_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                                 std::string(msg.payload.begin(), msg.payload.end())});
        }
        cv_.notify_all();
    }
    void flush_() override {}

  private:
    mutable std::mutex storeMutex_;
    mutable std::condition_variable cv_;
    std::vector<LoggedMessage> messages_;
};

LogCapture::LogCapture(std::vector<std::string> loggers, spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>())
{
    for (const auto &name: loggers)
    {
        auto logger = name.empty() ? default_logger() : get_logger(name);
        // The level is saved before it is changed. A logger must be listed once: a second entry
        // would save the capture level and restore that last.
        attached_.emplace_back(logger, logger->level());
        logger->sinks().push_back(sink_);
        logger->set_level(level);
    }
}

LogCapture::~LogCapture()
{
    for (auto &[logger, level]: attached_)
    {
        auto &sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger->set_level(level);
    }
}

std::vector<LoggedMessage> LogCapture::messages() const { return sink_->messages(); }

void LogCapture::clear() { sink_->clear(); }

size_t LogCapture::count(const std::string &text) const
{
    // Searches a copy, so logging threads are not held up. A message counts once however often it
    // contains the text.
    const auto all = messages();
    return std::count_if(all.begin(), all.end(),
                         [&](const LoggedMessage &m) { return m.text.find(text) != std::string::npos; });
}

size_t LogCapture::count(const std::string &text, spdlog::level::level_enum level) const
{
    const auto all = messages();
    return std::count_if(all.begin(), all.end(), [&](const LoggedMessage &m) {
        return m.level == level && m.text.find(text) != std::string::npos;
    });
}

bool LogCapture::waitFor(const std::string &text, std::chrono::milliseconds timeout) const
{
    return sink_->waitFor([&](const LoggedMessage &m) { return m.text.find(text) != std::string::npos; }, timeout);
}

} // namespace tarvolk::vexl::test
