// Named loggers for the listfile code until the library's logging setup is available.
#pragma once

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>

namespace tarvolk::vexl
{

inline std::shared_ptr<spdlog::logger> get_logger(const std::string &name)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto logger = spdlog::get(name))
        return logger;
    return spdlog::stderr_color_mt(name);
}

inline std::shared_ptr<spdlog::logger> default_logger() { return spdlog::default_logger(); }

} // namespace tarvolk::vexl
