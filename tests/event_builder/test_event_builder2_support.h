// Shared helpers of the EventBuilder2 tests: stamped module data, a recorder of output events and a
// capture of the default logger.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "tarvolk/vexl/event_builder2.h"

namespace eb2_test
{

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::event_builder2;

// Stamp words carry 0b11 in the top bits and the stamp in the low 30 bits.
constexpr uint32_t StampMarker = 0xC0000000u;
inline uint32_t stamp_word(uint32_t ts) { return StampMarker | ts; }

inline TimestampExtractor stamp_extractor()
{
    return TimestampFilterExtractor(util::make_filter("11" + std::string(30, 'd'), -1), 'd');
}

// The stamp extractor, but throwing on data that starts with badWord, as a user's extractor may on
// data it cannot read.
inline TimestampExtractor throwing_extractor(uint32_t badWord)
{
    return [badWord](const uint32_t *data, size_t size)
    {
        if (size && data[0] == badWord)
            throw std::runtime_error("bad data");
        return stamp_extractor()(data, size);
    };
}

inline ModuleConfig module_config(const std::string &name, uint32_t window, int32_t offset = 0)
{
    ModuleConfig module;
    module.timestampExtractor = stamp_extractor();
    module.offset = offset;
    module.window = window;
    module.hasDynamic = true;
    module.prefixSize = 1;
    module.name = name;
    return module;
}

inline EventConfig event_config(std::vector<ModuleConfig> modules, bool enabled = true, const std::string &name = "ev")
{
    EventConfig event;
    event.moduleConfigs = std::move(modules);
    event.enabled = enabled;
    event.name = name;
    return event;
}

// Words of one module in one event, with the sizes the parser would report (`layout` without its
// data view, which views() sets).
struct ModuleWords
{
    std::vector<uint32_t> words;
    readout_parser::ModuleData layout;
};

// Words that are all the dynamic part of a module with a dynamic part.
inline ModuleWords unstamped(std::vector<uint32_t> words)
{
    ModuleWords module{std::move(words), {}};
    module.layout.dynamicSize = static_cast<uint32_t>(module.words.size());
    module.layout.hasDynamic = true;
    return module;
}

// A stamp word followed by `extra` payload words, all of them the dynamic part.
inline ModuleWords stamped(uint32_t ts, size_t extra = 1)
{
    std::vector<uint32_t> words{stamp_word(ts)};
    for (size_t i = 0; i < extra; ++i)
        words.push_back(static_cast<uint32_t>(0x1000 + i));
    return unstamped(std::move(words));
}

inline std::vector<readout_parser::ModuleData> views(const std::vector<ModuleWords> &modules)
{
    std::vector<readout_parser::ModuleData> result;
    for (const auto &module: modules)
    {
        result.push_back(module.layout);
        result.back().data = {module.words.data(), static_cast<uint32_t>(module.words.size())};
    }
    return result;
}

inline bool record(EventBuilder2 &builder, int eventIndex, const std::vector<ModuleWords> &modules)
{
    const auto list = views(modules);
    return builder.recordModuleData(eventIndex, list.data(), static_cast<unsigned>(list.size()));
}

// One module of an emitted event, copied while the callback ran.
struct EmittedModule
{
    const uint32_t *pointer = nullptr;
    std::vector<uint32_t> words;
    uint32_t prefixSize = 0;
    uint32_t dynamicSize = 0;
    uint32_t suffixSize = 0;
    bool hasDynamic = false;

    // The stamp of the first stamp word, or nothing.
    std::optional<uint32_t> stamp() const
    {
        for (uint32_t w: words)
        {
            if ((w & StampMarker) == StampMarker)
                return w & 0x3fffffffu;
        }
        return {};
    }
};

struct EmittedEvent
{
    void *userContext = nullptr;
    int crateIndex = -1;
    int eventIndex = -1;
    std::vector<EmittedModule> modules;

    // Per module the stamp in its data, or "-" for a module without one.
    std::string stamps() const
    {
        std::vector<std::string> texts;
        for (const auto &module: modules)
        {
            const auto stamp = module.stamp();
            texts.push_back(stamp ? std::to_string(*stamp) : "-");
        }
        return fmt::format("{}", fmt::join(texts, " "));
    }
};

struct SystemEventCall
{
    int crateIndex = -1;
    const uint32_t *header = nullptr;
    uint32_t size = 0;
};

// Collects every callback of a builder.
struct Recorder
{
    std::vector<EmittedEvent> events;
    std::vector<SystemEventCall> systemEvents;

    readout_parser::ReadoutParserCallbacks callbacks()
    {
        readout_parser::ReadoutParserCallbacks result;
        result.eventData = [this](void *context, int crate, int event, const readout_parser::ModuleData *list,
                               unsigned count)
        {
            EmittedEvent emitted{context, crate, event, {}};
            for (unsigned i = 0; i < count; ++i)
            {
                const auto &m = list[i];
                emitted.modules.push_back({m.data.data, std::vector<uint32_t>(m.data.data, m.data.data + m.data.size),
                    m.prefixSize, m.dynamicSize, m.suffixSize, m.hasDynamic});
            }
            events.push_back(std::move(emitted));
        };
        result.systemEvent = [this](void *, int crate, const uint32_t *header, uint32_t size)
        { systemEvents.push_back({crate, header, size}); };
        return result;
    }

    // The stamps of every emitted event, one event per entry.
    std::vector<std::string> stamps() const
    {
        std::vector<std::string> result;
        for (const auto &event: events)
            result.push_back(event.stamps());
        return result;
    }
};

// Routes spdlog's default logger, at trace level, into a string for one test.
class LogCapture
{
public:
    LogCapture()
        : previous_(spdlog::default_logger())
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("eb2-test", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }

    ~LogCapture() { spdlog::set_default_logger(previous_); }

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const { return out_.str(); }
    void clear() { out_.str(""); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

inline std::string join(const std::vector<uint64_t> &values) { return fmt::format("{}", fmt::join(values, ",")); }

// The non-empty slots of a histogram: "u" underflows, "o" overflows, "b<i>" bins, each with its count.
inline std::string histo_text(const Histo &histo)
{
    std::vector<std::string> parts;
    if (histo.underflows)
        parts.push_back(fmt::format("u={}", histo.underflows));
    for (size_t i = 0; i < histo.bins.size(); ++i)
    {
        if (histo.bins[i])
            parts.push_back(fmt::format("b{}={}", i, histo.bins[i]));
    }
    if (histo.overflows)
        parts.push_back(fmt::format("o={}", histo.overflows));
    return fmt::format("{}", fmt::join(parts, " "));
}

} // namespace eb2_test
