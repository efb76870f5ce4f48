// Process-wide logging setup: named loggers, the shared default sinks, levels and patterns.
#include "tarvolk/vexl/logging.h"

#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace tarvolk::vexl
{

namespace
{

using SinkList = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

// Held by create_logger, get_logger, get_default_sinks and set_default_sinks; taken before spdlog's
// registry lock.
std::mutex &logging_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// The default sink list and the one distributing sink that every logger using the defaults writes
// to. Replacing the defaults swaps the distributor's children under its own lock, so threads that
// are logging at that moment never see a sink list change beneath them.
struct DefaultSinks
{
    SinkList sinks;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> distributor;
};

// Created on first use; call with the logging mutex held.
DefaultSinks &default_sinks()
{
    static DefaultSinks instance = [] {
        SinkList sinks = {std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic)};
        return DefaultSinks{sinks, std::make_shared<spdlog::sinks::dist_sink_mt>(sinks)};
    }();
    return instance;
}

} // namespace

std::shared_ptr<spdlog::logger> create_logger(const std::string &name, const SinkList &sinks)
{
    std::lock_guard<std::mutex> guard(logging_mutex());
    if (auto existing = spdlog::get(name))
        return existing;

    std::shared_ptr<spdlog::logger> logger;
    if (sinks.empty() || sinks == default_sinks().sinks)
        logger = std::make_shared<spdlog::logger>(name, default_sinks().distributor);
    else
        logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());

    try
    {
        spdlog::initialize_logger(logger);
    }
    catch (const std::exception &)
    {
        // Registered meanwhile by code outside this file: the new logger is still usable.
    }
    return logger;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string &name)
{
    {
        std::lock_guard<std::mutex> guard(logging_mutex());
        if (auto existing = spdlog::get(name))
            return existing;
    }
    return create_logger(name, {});
}

SinkList get_default_sinks()
{
    std::lock_guard<std::mutex> guard(logging_mutex());
    return default_sinks().sinks;
}

void set_default_sinks(const SinkList &sinks)
{
    std::lock_guard<std::mutex> guard(logging_mutex());
    auto &defaults = default_sinks();
    defaults.sinks = sinks;
    defaults.distributor->set_sinks(sinks);
}

std::shared_ptr<spdlog::logger> default_logger()
{
    return spdlog::default_logger();
}

void set_global_log_level(spdlog::level::level_enum level)
{
    spdlog::set_level(level);
}

std::vector<std::string> list_logger_names()
{
    std::vector<std::string> names;
    spdlog::apply_all([&names](const std::shared_ptr<spdlog::logger> &logger) { names.push_back(logger->name()); });
    return names;
}

std::vector<std::string> get_logger_names()
{
    return list_logger_names();
}

std::optional<spdlog::level::level_enum> log_level_from_string(const std::string &name)
{
    // spdlog answers "off" for every name it does not know.
    const auto level = spdlog::level::from_str(name);
    if (level == spdlog::level::off)
        return {};
    return level;
}

std::string log_level_to_string(const spdlog::level::level_enum &level)
{
    const auto &text = spdlog::level::to_string_view(level);
    return {text.data(), text.size()};
}

void set_log_pattern(const std::string &pattern)
{
    spdlog::set_pattern(pattern, spdlog::pattern_time_type::local);
}

} // namespace tarvolk::vexl
