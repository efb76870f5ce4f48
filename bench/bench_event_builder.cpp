// EventBuilder throughput between a producer and a consumer thread, against a mutex and deque hand-off.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarvolk/vexl/event_builder.h"

namespace
{

using namespace tarvolk::vexl;

constexpr unsigned ModuleCount = 8;
constexpr uint32_t WordsPerModule = 64;
constexpr uint32_t EventsPerRun = 20000;
// Payload of one event: 8 modules * 64 words * 4 bytes = 2048 bytes.
constexpr uint64_t EventBytes = ModuleCount * WordsPerModule * sizeof(uint32_t);
// Limits a single wait, not the run: the consumer loops wait again after a timeout.
constexpr std::chrono::milliseconds MaxWait(100);

// The parser's view of one event: 8 modules of 64 words, the stamp in each module's first word.
class EventSource
{
public:
    // Fills every word of module m with m and points the module's view at that storage. The
    // vectors are never resized afterwards, so the pointers stay valid for the life of the source.
    EventSource()
    {
        for (unsigned m = 0; m < ModuleCount; ++m)
        {
            words_[m].assign(WordsPerModule, m);
            modules_[m] = {{words_[m].data(), WordsPerModule}, 0, WordsPerModule, 0, true};
        }
    }

    // Returns the same array on every call and only overwrites the stamps. The caller must have
    // copied the words before asking for the next event, or the earlier event changes under it.
    const readout_parser::ModuleData *event(uint32_t i)
    {
        for (auto &w: words_)
            w[0] = i;
        return modules_.data();
    }

private:
    std::array<std::vector<uint32_t>, ModuleCount> words_;
    std::array<readout_parser::ModuleData, ModuleCount> modules_;
};

// What the consumer does with every event: reads the first and last word of each module.
uint64_t consume(const uint32_t *const *moduleWords)
{
    // For event 5 each module contributes its stamp 5 and its last word m, so the sum is 8 * 5 +
    // (0 + 1 + ... + 7) = 68.
    uint64_t sum = 0;
    for (unsigned m = 0; m < ModuleCount; ++m)
        sum += moduleWords[m][0] + moduleWords[m][WordsPerModule - 1];
    return sum;
}

// The extractor takes the stamp from word 0, where EventSource puts the same value in all modules,
// so modules of one event differ by 0 and lie inside the window of -2 to 2. Each push_back stores
// a copy, so crate and setup must be complete before they are added.
EventBuilderConfig one_crate_config()
{
    EventSetup::CrateSetup crate;
    crate.moduleTimestampExtractors.assign(ModuleCount, [](const uint32_t *data, size_t) { return data[0]; });
    crate.moduleMatchWindows.assign(ModuleCount, {-2, 2});
    EventSetup setup;
    setup.enabled = true;
    setup.crateSetups.push_back(crate);
    EventBuilderConfig config;
    config.setups.push_back(setup);
    return config;
}

// Both counters scale with EventsPerRun, so each iteration must have handled exactly that many
// events. The peak is converted from bytes to MiB.
void report(benchmark::State &state, uint64_t peakBytes)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * EventsPerRun);
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * EventsPerRun, benchmark::Counter::kIsRate);
    state.counters["peak_memory_MiB"] = static_cast<double>(peakBytes) / (1 << 20);
}

// Collects the module pointers so that the builder benchmarks run the same consume() as the
// hand-off baseline.
uint64_t consume_event(const readout_parser::ModuleData *list)
{
    std::array<const uint32_t *, ModuleCount> words;
    for (unsigned m = 0; m < ModuleCount; ++m)
        words[m] = list[m].data.data;
    return consume(words.data());
}

void BM_EventBuilder_ProducerConsumer(benchmark::State &state)
{
    const auto config = one_crate_config();
    uint64_t peak = 0;
    for (auto _: state)
    {
        // A fresh builder for each iteration keeps one run's contents and peak memory out of the
        // next. Its construction is part of the measured time.
        EventBuilder builder(config, nullptr);
        uint64_t checksum = 0;
        readout_parser::ReadoutParserCallbacks callbacks;
        callbacks.eventData = [&](void *, int, int, const readout_parser::ModuleData *list, unsigned) {
            checksum += consume_event(list);
        };
        callbacks.systemEvent = [](void *, int, const uint32_t *, uint32_t) {};

        // The thread has its own EventSource, so the reused buffers are never shared with the
        // consumer.
        std::thread producer([&builder] {
            EventSource source;
            for (uint32_t i = 0; i < EventsPerRun; ++i)
                builder.recordEventData(0, 0, source.event(i), ModuleCount);
        });
        // The loop ends on the number of events built, not on the end of the producer, so events
        // still held by the builder are drained before the join. A wait that times out just leads
        // to another one.
        size_t built = 0;
        while (built < EventsPerRun)
            if (builder.waitForData(MaxWait))
                built += builder.buildEvents(callbacks, false);
        producer.join();

        benchmark::DoNotOptimize(checksum);
        // Keeps the highest peak of all iterations, not an average.
        peak = std::max<uint64_t>(peak, builder.getMaxMemoryUsage());
    }
    report(state, peak);
}

// The same copies handed from producer to consumer through a mutex, a condition variable and a deque;
// the consumer takes everything queued at once and works outside the lock.
class HandOff
{
public:
    using Event = std::vector<std::vector<uint32_t>>;

    // The inner scope releases the lock before notify_one, so the woken consumer does not
    // immediately block on the mutex.
    void push(Event event)
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(std::move(event));
            // Counts payload only, without the overhead of vectors and deque. A full backlog of
            // 20,000 events would be 40,960,000 bytes, about 39 MiB.
            bytes_ += EventBytes;
            peak_ = std::max(peak_, bytes_);
        }
        cv_.notify_one();
    }

    // Returns an empty deque after a timeout. The predicate covers spurious wake-ups and also
    // events pushed before the wait began, whose notification would otherwise be missed.
    std::deque<Event> takeAll()
    {
        std::deque<Event> taken;
        std::unique_lock<std::mutex> guard(mutex_);
        if (cv_.wait_for(guard, MaxWait, [this] { return !queue_.empty(); }))
        {
            // Swapping takes constant time however long the queue is, so the producer is locked
            // out only briefly.
            taken.swap(queue_);
            // The whole queue has left, so the count restarts at 0. Events the consumer is still
            // working on are not part of the peak.
            bytes_ = 0;
        }
        return taken;
    }

    // Reads without the lock, so call it only after the producer has been joined.
    uint64_t peak() const { return peak_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> queue_;
    uint64_t bytes_ = 0;
    uint64_t peak_ = 0;
};

void BM_MutexDequeHandOff(benchmark::State &state)
{
    uint64_t peak = 0;
    for (auto _: state)
    {
        HandOff handOff;
        std::thread producer([&handOff] {
            EventSource source;
            for (uint32_t i = 0; i < EventsPerRun; ++i)
            {
                const auto *list = source.event(i);
                HandOff::Event event;
                event.reserve(ModuleCount);
                // Copies every module's words, because the source overwrites its buffers for the
                // next event.
                for (unsigned m = 0; m < ModuleCount; ++m)
                    event.emplace_back(list[m].data.data, list[m].data.data + list[m].data.size);
                handOff.push(std::move(event));
            }
        });
        uint64_t checksum = 0;
        size_t received = 0;
        while (received < EventsPerRun)
        {
            // The returned deque lives until the loop is done, so the pointers taken from its
            // events stay valid in the body. An empty result runs the body zero times and the
            // outer loop waits again.
            for (const auto &event: handOff.takeAll())
            {
                std::array<const uint32_t *, ModuleCount> words;
                for (unsigned m = 0; m < ModuleCount; ++m)
                    words[m] = event[m].data();
                checksum += consume(words.data());
                ++received;
            }
        }
        // All events have arrived by now, but the thread must still be joined before handOff is
        // read and destroyed.
        producer.join();

        benchmark::DoNotOptimize(checksum);
        peak = std::max(peak, handOff.peak());
    }
    report(state, peak);
}

// One thread: record every event, then build them all.
void BM_EventBuilder_RecordThenBuild(benchmark::State &state)
{
    const auto config = one_crate_config();
    uint64_t peak = 0;
    for (auto _: state)
    {
        // All events are recorded before the first is built, so the peak shows the builder holding
        // the full backlog, and the time has no thread hand-over in it.
        EventBuilder builder(config, nullptr);
        EventSource source;
        for (uint32_t i = 0; i < EventsPerRun; ++i)
            builder.recordEventData(0, 0, source.event(i), ModuleCount);

        uint64_t checksum = 0;
        readout_parser::ReadoutParserCallbacks callbacks;
        callbacks.eventData = [&](void *, int, int, const readout_parser::ModuleData *list, unsigned) {
            checksum += consume_event(list);
        };
        callbacks.systemEvent = [](void *, int, const uint32_t *, uint32_t) {};
        // Using the returned count and the checksum keeps the compiler from dropping the work that
        // produces them.
        benchmark::DoNotOptimize(builder.buildEvents(callbacks, false));
        benchmark::DoNotOptimize(checksum);
        peak = std::max<uint64_t>(peak, builder.getMaxMemoryUsage());
    }
    report(state, peak);
}

} // namespace

// Real time is used because the producer works on a second thread, whose CPU time would not show
// in that of the benchmark thread.
BENCHMARK(BM_MutexDequeHandOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventBuilder_ProducerConsumer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventBuilder_RecordThenBuild)->Unit(benchmark::kMillisecond)->UseRealTime();
