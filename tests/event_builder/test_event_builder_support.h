// Helpers for the EventBuilder tests: configurations, module data lists and a recorder of the callbacks.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tarvolk/vexl/event_builder.h"

namespace eb_test
{

using Words = std::vector<uint32_t>;

// The first data word is the module's timestamp.
inline uint32_t first_word_stamp(const uint32_t *data, size_t) { return data[0]; }

// One crate setup of `modules` modules, stamps from their first word, all with the same window.
inline tarvolk::vexl::EventSetup::CrateSetup crate_setup(size_t modules, std::pair<int, int> window = {-2, 2})
{
    tarvolk::vexl::EventSetup::CrateSetup crate;
    crate.moduleTimestampExtractors.assign(modules, first_word_stamp);
    crate.moduleMatchWindows.assign(modules, window);
    return crate;
}

// One enabled event with a crate per entry of moduleCounts; the main module is (0, 0).
inline tarvolk::vexl::EventBuilderConfig enabled_event(std::vector<size_t> moduleCounts,
    std::pair<int, int> window = {-2, 2})
{
    tarvolk::vexl::EventSetup setup;
    setup.enabled = true;
    for (size_t count: moduleCounts)
        setup.crateSetups.push_back(crate_setup(count, window));
    tarvolk::vexl::EventBuilderConfig config;
    config.setups.push_back(setup);
    return config;
}

// Parser-style views over word lists (an empty list becomes an empty module).
inline std::vector<tarvolk::vexl::readout_parser::ModuleData> module_list(const std::vector<Words> &modules)
{
    std::vector<tarvolk::vexl::readout_parser::ModuleData> result(modules.size());
    for (size_t i = 0; i < modules.size(); ++i)
    {
        const auto size = static_cast<uint32_t>(modules[i].size());
        result[i] = {{modules[i].empty() ? nullptr : modules[i].data(), size}, 0, size, 0, true};
    }
    return result;
}

inline void record(tarvolk::vexl::EventBuilder &builder, int crateIndex, int eventIndex,
    const std::vector<Words> &modules)
{
    const auto list = module_list(modules);
    builder.recordEventData(crateIndex, eventIndex, list.data(), static_cast<unsigned>(list.size()));
}

// What reached the callbacks of buildEvents, copied while the views were valid.
struct Delivered
{
    struct Module
    {
        std::optional<Words> words; // empty when the module did not join
        uint32_t prefixSize, dynamicSize, suffixSize;
        bool hasDynamic;
    };
    struct Event
    {
        void *userContext;
        int crateIndex;
        int eventIndex;
        std::vector<Module> modules;
    };
    struct System
    {
        void *userContext;
        int crateIndex;
        Words words;
    };

    std::vector<Event> events;
    std::vector<System> systemEvents;
    std::vector<char> order; // 'e' or 's' per call

    tarvolk::vexl::readout_parser::ReadoutParserCallbacks callbacks()
    {
        tarvolk::vexl::readout_parser::ReadoutParserCallbacks result;
        result.eventData = [this](void *context, int crate, int event,
                               const tarvolk::vexl::readout_parser::ModuleData *list, unsigned count) {
            Event copy{context, crate, event, {}};
            for (unsigned i = 0; i < count; ++i)
            {
                const auto &m = list[i];
                std::optional<Words> words;
                if (m.data.data)
                    words = Words(m.data.data, m.data.data + m.data.size);
                copy.modules.push_back({words, m.prefixSize, m.dynamicSize, m.suffixSize, m.hasDynamic});
            }
            events.push_back(std::move(copy));
            order.push_back('e');
        };
        result.systemEvent = [this](void *context, int crate, const uint32_t *header, uint32_t size) {
            systemEvents.push_back({context, crate, Words(header, header + size)});
            order.push_back('s');
        };
        return result;
    }

    // The first word (the stamp) of each module of event i; nothing for a module that did not join.
    std::vector<std::optional<uint32_t>> stamps(size_t i) const
    {
        std::vector<std::optional<uint32_t>> result;
        for (const auto &m: events.at(i).modules)
            result.push_back(m.words ? std::optional<uint32_t>(m.words->at(0)) : std::nullopt);
        return result;
    }
};

} // namespace eb_test
