// Named loggers, the default sinks they share, log levels and patterns, and dumps of word buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/span.h"

namespace tarvolk::vexl
{

// The registered logger of that name, or a new registered one writing to `sinks` (the default sinks
// when `sinks` is empty or equal to them). An existing logger is returned unchanged.
TARVOLK_VEXL_EXPORT std::shared_ptr<spdlog::logger> create_logger(const std::string &name,
    const std::vector<std::shared_ptr<spdlog::sinks::sink>> &sinks);

// The registered logger of that name, or a new one writing to the default sinks.
TARVOLK_VEXL_EXPORT std::shared_ptr<spdlog::logger> get_logger(const std::string &name);

TARVOLK_VEXL_EXPORT std::vector<std::shared_ptr<spdlog::sinks::sink>> get_default_sinks();

// Replaces the default sinks; every logger that writes to the default sinks writes to the new ones
// from then on. Safe while other threads log.
TARVOLK_VEXL_EXPORT void set_default_sinks(const std::vector<std::shared_ptr<spdlog::sinks::sink>> &sinks);

TARVOLK_VEXL_EXPORT std::shared_ptr<spdlog::logger> default_logger();

// Level of every registered logger and of loggers created later.
TARVOLK_VEXL_EXPORT void set_global_log_level(spdlog::level::level_enum level);

TARVOLK_VEXL_EXPORT std::vector<std::string> list_logger_names();
TARVOLK_VEXL_EXPORT std::vector<std::string> get_logger_names();

// Accepts "trace", "debug", "info", "warning", "warn", "error", "err" and "critical" (case-sensitive).
TARVOLK_VEXL_EXPORT std::optional<spdlog::level::level_enum> log_level_from_string(const std::string &name);
TARVOLK_VEXL_EXPORT std::string log_level_to_string(const spdlog::level::level_enum &level);

// Pattern (local time) of every registered logger and of loggers created later.
TARVOLK_VEXL_EXPORT void set_log_pattern(const std::string &pattern);

namespace detail
{
inline void log_buffer_words(const std::shared_ptr<spdlog::logger> &logger, spdlog::level::level_enum level,
    const uint32_t *words, size_t size, const std::string &header, size_t maxWords)
{
    if (!logger->should_log(level))
        return;

    const bool limited = maxWords != 0 && maxWords < size;
    const size_t count = limited ? maxWords : size;

    if (limited)
        logger->log(level, "begin buffer '{}' (size={}, first {} words)", header, size, count);
    else
        logger->log(level, "begin buffer '{}' (size={})", header, size);

    for (size_t i = 0; i < count; ++i)
        logger->log(level, "  0x{:08X}", words[i]);

    if (limited)
        logger->log(level, "end buffer '{}' (size={}, {} words not logged)", header, size, size - count);
    else
        logger->log(level, "end buffer '{}' (size={})", header, size);
}
} // namespace detail

// Logs the words one per line between a begin and an end line, at most maxWords of them (0: all).
// Nothing is formatted when `level` is disabled on the logger.
inline void log_buffer(const std::shared_ptr<spdlog::logger> &logger, const spdlog::level::level_enum &level,
    const std::vector<uint32_t> &buffer, const std::string &header, size_t maxWords = 0)
{
    detail::log_buffer_words(logger, level, buffer.data(), buffer.size(), header, maxWords);
}

inline void log_buffer(const std::shared_ptr<spdlog::logger> &logger, const spdlog::level::level_enum &level,
    util::span<uint32_t> buffer, const std::string &header, size_t maxWords = 0)
{
    detail::log_buffer_words(logger, level, buffer.data(), buffer.size(), header, maxWords);
}

} // namespace tarvolk::vexl

// Trace logging for hot paths (per frame, per word): the arguments are evaluated and formatted only
// when trace is enabled on `logger` (a shared or raw logger pointer, evaluated more than once).
#define TARVOLK_VEXL_LOG_TRACE(logger, ...)                                                                    \
    do                                                                                                         \
    {                                                                                                          \
        if ((logger)->should_log(spdlog::level::trace))                                                        \
            (logger)->trace(__VA_ARGS__);                                                                      \
    }                                                                                                          \
    while (false)
