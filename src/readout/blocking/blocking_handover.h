// The parts shared by the blocking readout and replay: the hand-over callbacks, the consumer's side
// of the hand-over and the monitor that ends a run with the end marker.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>

#include "readout/parser/parser_pipeline.h"
#include "tarvolk/vexl/blocking.h"

namespace tarvolk::vexl::detail
{

// Callbacks that hand every item over through the EventHandover given as user context.
readout_parser::ReadoutParserCallbacks handover_callbacks();

// The consumer's side: asks for the next item and waits for it.
EventContainer take_next_item(EventHandover &handover);

// Releases a parser thread waiting in a callback and makes every later callback return at once;
// wakes a consumer waiting for an item, which gets None, and returns once that consumer has left.
void abandon(EventHandover &handover);

// What the monitor needs of the readout or replay it watches.
struct MonitoredRun
{
    // Waits up to the given time for the producing worker to be Idle; returns whether it is.
    std::function<bool(std::chrono::milliseconds)> waitProducerIdle;
    // True once the parser has caught up with the producer: nothing is left for it to parse.
    std::function<bool()> parserCaughtUp;
    // While the producer runs: true once the parser thread has ended by itself (after an exception).
    std::function<bool()> parserEnded;
    std::function<void()> stopProducer;
    // True once the owner has asked for the run to stop (BlockingReadout::stop).
    std::function<bool()> stopRequested = [] { return false; };
    ParserPipeline *parser = nullptr;
};

// Runs on the monitor thread: waits for the end of the run and of the parsing, ends the parser
// thread and hands out the end marker.
void monitor(MonitoredRun run, EventHandover &handover);

// The monitor's view of a VEXLReadout or VEXLReplay, whose owner asks for a stop through the flag.
template <typename Source>
MonitoredRun monitored_run(Source &source, const std::atomic<bool> &stopRequested)
{
    using State = decltype(source.workerState());
    MonitoredRun run;
    run.waitProducerIdle = [&source](std::chrono::milliseconds slice) {
        source.waitableState().wait_for(slice, [](const State &s) { return s == State::Idle; });
        return source.workerState() == State::Idle;
    };
    run.parserCaughtUp = [&source] { return source.finished(); };
    // Both sources count a parser thread that has ended as finished; with the worker still going
    // nothing else makes them finished, and once Idle the worker stays so until the next start.
    run.parserEnded = [&source] { return source.finished() && source.workerState() != State::Idle; };
    run.stopProducer = [&source] { source.stop(); };
    run.stopRequested = [&stopRequested] { return stopRequested.load(); };
    run.parser = &parser_pipeline(source);
    return run;
}

// What a blocking readout or replay holds: the hand-over, the readout or replay feeding it and the
// monitor thread of its one run.
template <typename Source>
struct BlockingRun
{
    // Declared first, destroyed last: the source's parser thread uses it until it is joined.
    std::unique_ptr<EventHandover> handover = std::make_unique<EventHandover>();
    std::unique_ptr<Source> source;
    std::thread monitorThread;
    // Set by the owner's thread; read by a thread that asks for a stop as well.
    std::atomic<bool> started{false};
    std::atomic<bool> stopRequested{false};

    BlockingRun() = default;
    BlockingRun(const BlockingRun &) = delete;
    BlockingRun &operator=(const BlockingRun &) = delete;

    // Before the end marker was taken the parser thread may wait in a callback, the run may go on
    // and another thread may wait in next_event: all are released before the threads are joined.
    ~BlockingRun()
    {
        abandon(*handover);
        if (started)
            source->stop();
        if (monitorThread.joinable())
            monitorThread.join();
        // The source's destructor ends its parser thread while the hand-over still exists.
        source.reset();
    }

    // One run per object: a second start after a successful one is refused with notIdle.
    template <typename StartSource>
    std::error_code start(StartSource &&startSource, std::error_code notIdle)
    {
        if (started)
            return notIdle;
        if (auto ec = startSource(*source))
            return ec;
        started = true;
        monitorThread = std::thread(monitor, monitored_run(*source, stopRequested), std::ref(*handover));
        return {};
    }

    // Hands a stop to the monitor, which stops the source as the owner would; refused with
    // notRunning before a successful start, once the source is Idle, and after the first stop.
    std::error_code requestStop(std::error_code notRunning)
    {
        using State = decltype(source->workerState());
        if (!started || source->workerState() == State::Idle || stopRequested.exchange(true))
            return notRunning;
        return {};
    }

    EventContainer next() { return started ? take_next_item(*handover) : EventContainer{}; }

    // What made the run fail, once the end marker was handed out (endTaken is the consumer's own): the
    // worker's exception, a readout's failure on the controller's side, else the parser's exception.
    std::exception_ptr runError() const
    {
        if (!handover->endTaken)
            return nullptr;
        const auto counters = source->workerCounters();
        if (counters.eptr)
            return counters.eptr;
        if constexpr (std::is_same_v<Source, VEXLReadout>)
        {
            if (counters.controllerFailure)
                return counters.controllerFailure;
        }
        return source->parserException();
    }

    // The buffers of the run that the parser never received, once the end marker was handed out.
    uint64_t missedBuffers() const
    {
        return handover->endTaken ? source->workerCounters().snoopMissedBuffers : 0;
    }
};

// What the operations of a moved-from blocking object give besides None from next_event.
inline std::error_code moved_from_error() { return std::make_error_code(std::errc::invalid_argument); }

// Builds a blocking object around the source that makeSource(callbacks, userContext) returns;
// makeSource's exceptions pass to the caller.
struct BlockingAccess
{
    template <typename Blocking, typename MakeSource>
    static Blocking make(MakeSource &&makeSource)
    {
        Blocking result;
        auto &d = *result.d;
        using Source = typename decltype(d.source)::element_type;
        d.source = std::make_unique<Source>(makeSource(handover_callbacks(), d.handover.get()));
        return result;
    }

    // The hand-over of a blocking object, for tests that watch its consumer.
    static EventHandover &handover(BlockingReadout &blocking);
    static EventHandover &handover(BlockingReplay &blocking);
};

} // namespace tarvolk::vexl::detail
