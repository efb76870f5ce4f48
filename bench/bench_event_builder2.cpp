// Benchmark of EventBuilder2 recording and flushing, against a minimal builder that copies module data
// into per-module queues and emits it in order.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tarvolk/vexl/event_builder2.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::event_builder2;

namespace
{

// Sets the top two bits, which the "11" at the start of the filter in make_config requires. The 30
// bits below carry the stamp.
constexpr uint32_t StampMarker = 0xC0000000u;
constexpr uint32_t StampStep = 10; // ticks between events; the window is 4

// The words of every module of one event: a stamp word, then payload, all of it the dynamic part.
struct EventData
{
    std::vector<std::vector<uint32_t>> words;
    std::vector<readout_parser::ModuleData> views;

    // The views point into the vectors in words, which are never resized. Copying an EventData
    // would leave the copy's views pointing at the original's words.
    EventData(size_t modules, size_t wordsPerModule)
        : words(modules, std::vector<uint32_t>(wordsPerModule, 0x12345678u))
        , views(modules)
    {
        for (size_t i = 0; i < modules; ++i)
        {
            views[i].data.data = words[i].data();
            views[i].data.size = static_cast<uint32_t>(wordsPerModule);
            views[i].dynamicSize = static_cast<uint32_t>(wordsPerModule);
            views[i].hasDynamic = true;
        }
    }

    // Gives all modules the same stamp so that they belong together: ts 10 becomes 0xC000000A. It
    // writes word 0, so wordsPerModule must be at least 1.
    void setStamp(uint32_t ts)
    {
        for (auto &module: words)
            module[0] = StampMarker | (ts & TimestampMask);
    }
};

EventBuilderConfig make_config(size_t modules)
{
    EventConfig event;
    event.enabled = true;
    event.name = "event0";
    for (size_t i = 0; i < modules; ++i)
    {
        ModuleConfig module;
        // The filter has 32 characters, one for each bit of a word: two fixed ones and 30 'd' bits
        // that form the stamp. 0xC000000A matches and yields 10.
        module.timestampExtractor = TimestampFilterExtractor(util::make_filter("11" + std::string(30, 'd'), -1), 'd');
        // Smaller than StampStep, so the stamps of neighbouring events, 10 ticks apart, do not
        // fall into each other's window.
        module.window = 4;
        module.hasDynamic = true;
        module.prefixSize = 1;
        module.name = "module" + std::to_string(i);
        event.moduleConfigs.push_back(std::move(module));
    }
    EventBuilderConfig config;
    config.eventConfigs.push_back(std::move(event));
    return config;
}

// Reads every emitted word once, so that the output cannot be optimised away.
readout_parser::ReadoutParserCallbacks consuming_callbacks(uint64_t &sum)
{
    // The callback keeps a reference to sum, so sum must outlive the builder that owns the
    // callbacks. The benchmarks declare it first for that reason.
    readout_parser::ReadoutParserCallbacks callbacks;
    callbacks.eventData = [&sum](void *, int, int, const readout_parser::ModuleData *list, unsigned count)
    {
        // Adds the last word of each module. An empty module adds 0, because size - 1 would wrap
        // around and index far outside the data.
        for (unsigned i = 0; i < count; ++i)
            sum += list[i].data.size ? list[i].data.data[list[i].data.size - 1] : 0;
    };
    callbacks.systemEvent = [](void *, int, const uint32_t *, uint32_t) {};
    return callbacks;
}

// The least a builder must do: copy each module's data into its queue, then hand the oldest entries
// out as one event.
class MinimalBuilder
{
public:
    MinimalBuilder(size_t modules, readout_parser::ReadoutParserCallbacks callbacks)
        : queues_(modules)
        , output_(modules)
        , views_(modules)
        , callbacks_(std::move(callbacks))
    {
    }

    // Copies the words, since the caller reuses its buffers for the next record. count must equal
    // the number of modules: more would run past queues_, fewer would leave the queues uneven.
    void record(const readout_parser::ModuleData *list, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
            queues_[i].emplace_back(list[i].data.data, list[i].data.data + list[i].data.size);
    }

    // Does no stamp matching: the n-th entries of all queues form event n. Checking queue 0 is
    // enough because every record adds one entry to each queue.
    size_t flush()
    {
        size_t flushed = 0;
        while (!queues_[0].empty())
        {
            for (size_t i = 0; i < queues_.size(); ++i)
            {
                // The words move into output_ before the entry is popped, so they stay alive
                // during the callback. The next round replaces them, so the pointers in views_
                // hold only until the callback returns.
                output_[i] = std::move(queues_[i].front());
                queues_[i].pop_front();
                views_[i].data.data = output_[i].data();
                views_[i].data.size = static_cast<uint32_t>(output_[i].size());
                views_[i].dynamicSize = views_[i].data.size;
                views_[i].hasDynamic = true;
            }
            callbacks_.eventData(nullptr, 0, 0, views_.data(), static_cast<unsigned>(views_.size()));
            ++flushed;
        }
        return flushed;
    }

private:
    std::vector<std::deque<std::vector<uint32_t>>> queues_;
    std::vector<std::vector<uint32_t>> output_;
    std::vector<readout_parser::ModuleData> views_;
    readout_parser::ReadoutParserCallbacks callbacks_;
};

// EventBuilder2 behind the interface of the minimal builder, for event 0.
class EventBuilder2Adapter
{
public:
    // The number of modules goes into the configuration, so it must match the count later passed
    // to record.
    EventBuilder2Adapter(size_t modules, readout_parser::ReadoutParserCallbacks callbacks)
        : builder_(make_config(modules), std::move(callbacks), nullptr)
    {
    }

    // Index 0 is the single event that make_config sets up.
    void record(const readout_parser::ModuleData *list, unsigned count) { builder_.recordModuleData(0, list, count); }
    size_t flush() { return builder_.flush(false); }

private:
    EventBuilder2 builder_;
};

// One iteration: record one event, then flush.
template <typename Builder>
void BM_FlushEachRecord(benchmark::State &state)
{
    const auto modules = static_cast<size_t>(state.range(0));
    EventData event(modules, static_cast<size_t>(state.range(1)));
    uint64_t sum = 0;
    Builder builder(modules, consuming_callbacks(sum));
    uint32_t ts = 0;
    for (auto _: state)
    {
        // Stamps rise by 10 from one record to the next, starting at 10, so every record is a new
        // event.
        event.setStamp(ts += StampStep);
        builder.record(event.views.data(), static_cast<unsigned>(modules));
        // Flushing after each record measures the cost for a short queue, in contrast to
        // BM_Backlog.
        benchmark::DoNotOptimize(builder.flush());
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

// One iteration: a fresh builder records the whole backlog, then flushes once.
template <typename Builder>
void BM_Backlog(benchmark::State &state)
{
    const auto modules = static_cast<size_t>(state.range(0));
    const auto backlog = static_cast<uint32_t>(state.range(2));
    EventData event(modules, static_cast<size_t>(state.range(1)));
    uint64_t sum = 0;
    for (auto _: state)
    {
        // Building and destroying the builder falls inside the timed loop, so the time includes
        // freeing its memory.
        Builder builder(modules, consuming_callbacks(sum));
        // Starts at 1 so that the stamps are 10, 20, 30 and so on, as in BM_FlushEachRecord. The
        // longest backlog ends at 1,000,000, which fits in 30 bits.
        for (uint32_t i = 1; i <= backlog; ++i)
        {
            event.setStamp(i * StampStep);
            builder.record(event.views.data(), static_cast<unsigned>(modules));
        }
        benchmark::DoNotOptimize(builder.flush());
    }
    benchmark::DoNotOptimize(sum);
    // Counts records and not iterations, so the rates of different backlog lengths can be compared
    // directly.
    state.SetItemsProcessed(state.iterations() * backlog);
}

// Gives six runs, each module count with each word count. The order must match the benchmark,
// which reads modules from range(0) and words from range(1).
void per_record_args(benchmark::internal::Benchmark *bench)
{
    bench->ArgNames({"modules", "words"});
    for (int64_t modules: {2, 8, 24})
    {
        for (int64_t words: {16, 256})
            bench->Args({modules, words});
    }
}

void backlog_args(benchmark::internal::Benchmark *bench)
{
    bench->ArgNames({"modules", "words", "backlog"});
    // Gives nine runs with the words fixed at 16. The largest records 24 * 16 * 4 * 100,000 =
    // 153.6 million bytes of payload before its flush.
    for (int64_t modules: {2, 8, 24})
    {
        for (int64_t backlog: {1000, 10000, 100000})
            bench->Args({modules, 16, backlog});
    }
    bench->Unit(benchmark::kMillisecond);
}

} // namespace

// Both builders get the same arguments, so each EventBuilder2 result has a baseline result of the
// same shape.
BENCHMARK_TEMPLATE(BM_FlushEachRecord, MinimalBuilder)->Apply(per_record_args);
BENCHMARK_TEMPLATE(BM_FlushEachRecord, EventBuilder2Adapter)->Apply(per_record_args);
BENCHMARK_TEMPLATE(BM_Backlog, MinimalBuilder)->Apply(backlog_args);
BENCHMARK_TEMPLATE(BM_Backlog, EventBuilder2Adapter)->Apply(backlog_args);
