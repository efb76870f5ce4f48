// Benchmark of the blocking replay against the callback replay of the same in-memory recording of
// small events. Each iteration replays it both ways; ratio = blocking events per second / callback
// events per second (1.0: the hand-over costs nothing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "../tests/readout/replay_test_support.h"
#include "bench_support.h"
#include "tarvolk/vexl/blocking.h"
#include "tarvolk/vexl/replay.h"

using namespace tarvolk::vexl;

namespace
{

constexpr size_t EventCount = 400000;   // 2 to 4 ADC words and 2 scaler words each: about 16 MiB

const std::vector<uint8_t> &recording()
{
    // The function-local static is built on the first call only. Later calls return a reference to
    // the same bytes, so both replays read an identical recording.
    static const auto file =
        vexl_test::record_listfile(vexl_test::two_module_config(), vexl_test::make_events(EventCount, 2));
    return file;
}

// Throws when a replay handed out too few or too many events, so no rate is reported for an
// incomplete run.
void check_events(uint64_t events)
{
    if (events != EventCount)
        throw std::runtime_error("wrong number of events: " + std::to_string(events));
}

// The event callback increments a plain integer through ctx, so the count may be read only after
// wait_until_parsed has returned.
void callback_replay()
{
    uint64_t events = 0;
    readout_parser::ReadoutParserCallbacks callbacks;
    callbacks.eventData = [](void *ctx, int, int, const readout_parser::ModuleData *, unsigned) {
        ++*static_cast<uint64_t *>(ctx);
    };
    callbacks.systemEvent = [](void *, int, const uint32_t *, uint32_t) {};
    vexl_test::MemoryReadHandle handle(recording());
    auto replay = make_vexl_replay(&handle, callbacks, &events);
    if (replay.start())
        throw std::runtime_error("replay did not start");
    vexl_bench::wait_until_parsed(replay);
    check_events(events);
}

// Pulls items on the calling thread until one tests false. The type comparison adds 1 for a
// readout event and 0 for anything else, so other items are taken but not counted.
void blocking_replay()
{
    vexl_test::MemoryReadHandle handle(recording());
    auto replay = make_vexl_replay_blocking(&handle);
    if (replay.start())
        throw std::runtime_error("replay did not start");
    uint64_t events = 0;
    while (auto item = next_event(replay))
        events += item.type == EventContainer::Type::Readout;
    check_events(events);
}

void BM_BlockingReplayAgainstCallbacks(benchmark::State &state)
{
    using clock = std::chrono::steady_clock;
    using seconds = std::chrono::duration<double>;
    // Builds the recording before the timed loop. Otherwise the first callback_replay would pay
    // for it and the ratio would come out too high.
    recording();
    seconds callbackTime{}, blockingTime{};
    for (auto _: state)
    {
        const auto t0 = clock::now();
        callback_replay();
        const auto t1 = clock::now();
        blocking_replay();
        const auto t2 = clock::now();
        callbackTime += t1 - t0;
        blockingTime += t2 - t1;
        // Only the blocking half counts as iteration time, so the run lasts longer than the
        // MinTime total suggests.
        state.SetIterationTime(seconds(t2 - t1).count());
    }
    const double events = static_cast<double>(state.iterations() * EventCount);
    // Both sides handle the same number of events, so the ratio of rates is the inverse ratio of
    // times: 100 ms with callbacks against 125 ms blocking gives 0.8.
    state.counters["ratio"] = callbackTime / blockingTime;
    state.counters["callback_events/s"] = events / callbackTime.count();
    state.counters["blocking_events/s"] = events / blockingTime.count();
}

BENCHMARK(BM_BlockingReplayAgainstCallbacks)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
