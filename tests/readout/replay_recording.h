// Recordings for the replay tests and benchmark: a crate configuration of two modules and a series
// of events written as a listfile with the listfile writers, and the callbacks that collect what a
// replay gives back.
#pragma once

#include <cstdint>
#include <vector>

#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/listfile.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/readout_parser.h"

namespace vexl_test
{

// xorshift word source: the same sequence for the same seed.
class WordSource
{
  public:
    explicit WordSource(uint64_t seed)
        : x_(seed * 0x9E3779B97F4A7C15ull + 1)
    {
    }

    uint32_t next()
    {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        return static_cast<uint32_t>(x_ >> 32);
    }

  private:
    uint64_t x_;
};

// Module 0 reads one word, a block and one word; module 1 reads two words.
inline tarvolk::vexl::CrateConfig two_module_config(uint32_t crateId = 2)
{
    using namespace tarvolk::vexl;
    CrateConfig config;
    config.crateId = crateId;
    config.connectionType = ConnectionType::USB;
    StackCommandBuilder stack;
    stack.beginGroup("adc");
    stack.addVMERead(0x10000000, 0x09, VMEDataWidth::D32);
    stack.addVMEBlockRead(0x10000000, 0x0B, 0xFFFF);
    stack.addVMERead(0x10000004, 0x09, VMEDataWidth::D32);
    stack.beginGroup("scaler");
    stack.addVMERead(0x20000000, 0x09, VMEDataWidth::D32);
    stack.addVMERead(0x20000004, 0x09, VMEDataWidth::D32);
    config.stacks.push_back(stack);
    return config;
}

// One event: the words of module 0 (1 + dynamic + 1) and of module 1 (2).
struct RecordedEvent
{
    std::vector<uint32_t> adc;
    std::vector<uint32_t> scaler;

    bool operator==(const RecordedEvent &o) const { return adc == o.adc && scaler == o.scaler; }
};

// Events whose dynamic parts vary from 0 to maxDynamic words; every word is distinct.
inline std::vector<RecordedEvent> make_events(size_t count, uint32_t maxDynamic = 300)
{
    std::vector<RecordedEvent> events(count);
    uint32_t word = 0x100;
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t dynamic = static_cast<uint32_t>((i * 7919) % (maxDynamic + 1));
        for (uint32_t w = 0; w < dynamic + 2; ++w)
            events[i].adc.push_back(word++);
        events[i].scaler = {word, word + 1};
        word += 2;
    }
    return events;
}

// Events as ADC and scaler modules send them: module 0 a header, 32 channel words of 13-bit amplitudes
// mostly close to a pedestal, and a timestamp; module 1 two counters.
inline std::vector<RecordedEvent> make_readout_like_events(size_t count)
{
    std::vector<RecordedEvent> events(count);
    WordSource source(3);
    uint32_t timestamp = 0;
    for (size_t i = 0; i < count; ++i)
    {
        constexpr uint32_t Channels = 32;
        auto &adc = events[i].adc;
        adc.push_back(0x40000000u | Channels);
        for (uint32_t c = 0; c < Channels; ++c)
        {
            const uint32_t r = source.next();
            const uint32_t amplitude = (r & 0xFF) < 12 ? (r >> 8) & 0x1FFF : 200 + ((r >> 8) & 0x0F);
            adc.push_back(0x04000000u | (c << 16) | amplitude);
        }
        timestamp += 1 + (source.next() & 0x3FF);
        adc.push_back(0xC0000000u | (timestamp & 0x3FFFFFFF));
        events[i].scaler = {static_cast<uint32_t>(i), static_cast<uint32_t>(i / 16)};
    }
    return events;
}

// The stack frames of the events as the controller sends them over USB, at most maxWords words per
// frame, so that long events continue in 0xF9 frames.
inline void write_events(tarvolk::vexl::ReadoutBuffer &out, uint32_t crateId, const std::vector<RecordedEvent> &events,
                         unsigned maxWords = 1000)
{
    using tarvolk::vexl::readout_parser::ModuleData;
    // Room for all frames at once: the writers grow the buffer to the exact size needed each time.
    size_t words = 0;
    for (const auto &event: events)
        words += event.adc.size() + event.scaler.size() + 4 + 2 * (event.adc.size() / maxWords);
    out.ensureFreeSpace(words * 4);
    for (const auto &event: events)
    {
        ModuleData modules[2];
        modules[0].data = {event.adc.data(), static_cast<uint32_t>(event.adc.size())};
        modules[0].prefixSize = 1;
        modules[0].dynamicSize = static_cast<uint32_t>(event.adc.size() - 2);
        modules[0].suffixSize = 1;
        modules[0].hasDynamic = true;
        modules[1].data = {event.scaler.data(), 2};
        modules[1].prefixSize = 2;
        tarvolk::vexl::listfile::write_event_data(out, static_cast<int>(crateId & 7), 0, modules, 2, maxWords);
    }
}

// The preamble as the readout writes it: magic, endian marker, crate configuration, BeginRun.
inline void write_preamble(tarvolk::vexl::listfile::WriteHandle &out, const tarvolk::vexl::CrateConfig &config)
{
    using namespace tarvolk::vexl;
    const auto crate = static_cast<uint8_t>(config.crateId & 7);
    listfile::listfile_write_magic(out, config.connectionType);
    listfile::listfile_write_endian_marker(out, crate);
    listfile::listfile_write_crate_config(out, config);
    listfile::listfile_write_timestamp_section(out, crate, system_event::subtype::BeginRun);
}

// A whole USB recording: preamble, events, EndRun and EndOfFile.
inline std::vector<uint8_t> record_listfile(const tarvolk::vexl::CrateConfig &config,
                                            const std::vector<RecordedEvent> &events)
{
    using namespace tarvolk::vexl;
    listfile::BufferedWriteHandle out;
    write_preamble(out, config);
    ReadoutBuffer data;
    write_events(data, config.crateId, events);
    out.write(data.data(), data.used());
    const auto crate = static_cast<uint8_t>(config.crateId & 7);
    listfile::listfile_write_timestamp_section(out, crate, system_event::subtype::EndRun);
    listfile::listfile_write_system_event(out, crate, system_event::subtype::EndOfFile);
    return out.getBuffer();
}

// What the callbacks saw, in order; written on the parser thread only. Read it after a call that
// takes the parser counters' lock (VEXLReplay::parserCounters), which the parser holds during callbacks.
struct Collected
{
    std::vector<uint8_t> systemSubtypes;          // one entry per system event frame
    std::vector<size_t> systemEventsBeforeEvent;  // per event: system event frames seen before it
    std::vector<RecordedEvent> events;
    std::vector<int> eventCrates;

    tarvolk::vexl::readout_parser::ReadoutParserCallbacks callbacks()
    {
        using namespace tarvolk::vexl;
        readout_parser::ReadoutParserCallbacks c;
        c.eventData = [](void *ctx, int crate, int, const readout_parser::ModuleData *modules, unsigned count) {
            auto *self = static_cast<Collected *>(ctx);
            RecordedEvent event;
            if (count == 2)
            {
                const auto &adc = modules[0];
                event.adc.assign(adc.data.data, adc.data.data + adc.prefixSize + adc.dynamicSize + adc.suffixSize);
                event.scaler.assign(modules[1].data.data, modules[1].data.data + modules[1].prefixSize);
            }
            self->events.push_back(std::move(event));
            self->eventCrates.push_back(crate);
            self->systemEventsBeforeEvent.push_back(self->systemSubtypes.size());
        };
        c.systemEvent = [](void *ctx, int, const uint32_t *header, uint32_t) {
            static_cast<Collected *>(ctx)->systemSubtypes.push_back(system_event::extract_subtype(*header));
        };
        return c;
    }
};

} // namespace vexl_test
