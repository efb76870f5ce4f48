// The hand-over between the parser thread and the consumer of a blocking readout or replay, and the
// monitor thread that ends the run.
#include "readout/blocking/blocking_handover.h"

#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::detail
{

namespace
{

constexpr std::chrono::milliseconds IdleWaitSlice{100};
constexpr std::chrono::milliseconds CatchUpPoll{10};
// How long a side polls the flag it waits for before it sleeps: far longer than the other side
// takes to answer when both run, short enough that waiting for a slow side costs little.
constexpr std::chrono::microseconds PollTime{20};
constexpr unsigned PollsPerClockRead = 8;
// How often the owner looks whether the consumer it woke has left next_event.
constexpr std::chrono::microseconds ConsumerLeavePoll{100};

// Tells the core that this thread polls: less power, and the other hardware thread of the core runs
// faster meanwhile.
inline void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until condition() holds: polls it for up to PollTime, then sleeps on cv. A side that keeps
// up with the other never sleeps, and an idle side costs no processor time.
//
// The two sides take the mutex only to sleep and to wake a sleeper. No wake-up is lost: the sleeper
// counts itself in `sleepers` and then tests the condition while it holds the mutex, up to the
// moment cv.wait releases it; the waker sets the flag and then reads `sleepers`. All four accesses
// are sequentially consistent, so either the sleeper's test sees the flag (it does not sleep) or the
// waker sees the sleeper counted, takes the mutex (which it gets only once the sleeper waits on cv
// or has seen the flag) and notifies under it.
template <typename Condition>
void wait_until(EventHandover &h, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + PollTime;
    for (unsigned polls = 1; !condition(); ++polls)
    {
        if (polls % PollsPerClockRead == 0 && std::chrono::steady_clock::now() > deadline)
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            h.sleepers.fetch_add(1);
            h.cv.wait(lock, condition);
            h.sleepers.fetch_sub(1);
            return;
        }
        cpu_pause();
    }
}

// Sets the flag and wakes the other side if it may sleep.
void raise(EventHandover &h, std::atomic<bool> &flag)
{
    flag.store(true);
    if (h.sleepers.load() == 0)
        return;
    std::lock_guard<std::mutex> lock(h.mutex);
    h.cv.notify_all();
}

// Waits until the consumer asks; false when the hand-over was abandoned meanwhile.
bool wait_for_request(EventHandover &h)
{
    wait_until(h, [&h] { return h.eventRequested.load() || h.abandoned.load(); });
    return !h.abandoned.load();
}

// The item is written before eventReady is set and read by the consumer after it saw it set; the
// producer writes the next item only after the consumer's next request, which follows its read.
void store_item(EventHandover &h, const EventContainer &item)
{
    h.event = item;
    h.eventRequested.store(false);
    raise(h, h.eventReady);
}

// Stores the item once asked for, then waits until the consumer is done with it: its pointers must
// stay valid until the next request.
void hand_over(void *context, const EventContainer &item)
{
    auto &h = *static_cast<EventHandover *>(context);
    if (!wait_for_request(h))
        return;
    store_item(h, item);
    wait_for_request(h);
}

} // namespace

readout_parser::ReadoutParserCallbacks handover_callbacks()
{
    readout_parser::ReadoutParserCallbacks callbacks;
    callbacks.eventData = [](void *context, int, int eventIndex, const readout_parser::ModuleData *moduleData,
                             unsigned moduleCount) {
        EventContainer item;
        item.type = EventContainer::Type::Readout;
        item.readout = {eventIndex, moduleData, moduleCount};
        hand_over(context, item);
    };
    callbacks.systemEvent = [](void *context, int, const uint32_t *header, uint32_t size) {
        EventContainer item;
        item.type = EventContainer::Type::System;
        item.system = {header, size};
        hand_over(context, item);
    };
    return callbacks;
}

EventContainer take_next_item(EventHandover &h)
{
    if (h.endTaken)
        return {};
    h.consumerInside.store(true);
    h.eventReady.store(false);
    raise(h, h.eventRequested);
    wait_until(h, [&h] { return h.eventReady.load() || h.abandoned.load(); });
    // An abandoned hand-over is about to go away with the items' storage: None, whatever is ready.
    const EventContainer item = h.abandoned.load() ? EventContainer{} : h.event;
    if (!item)
        h.endTaken = true;
    h.consumerInside.store(false);
    return item;
}

// The owner polls instead of sleeping on cv: a wake-up would have the consumer touch the hand-over
// after it has cleared consumerInside, when the owner may already destroy it.
void abandon(EventHandover &h)
{
    raise(h, h.abandoned);
    while (h.consumerInside.load())
        std::this_thread::sleep_for(ConsumerLeavePoll);
}

void monitor(MonitoredRun run, EventHandover &h)
{
    auto logger = get_logger("vexl_blocking_api");

    logger->debug("monitor() waiting for idle producer");
    bool stopping = false;
    while (!run.waitProducerIdle(IdleWaitSlice) && !h.abandoned.load())
    {
        // A parser that has ended takes no more buffers: the producer would wait for them for ever.
        if (run.parserEnded())
            run.stopProducer();
        // The owner's stop is carried out here, so that the end marker follows its end sequence.
        else if (!stopping && run.stopRequested())
        {
            stopping = true;
            logger->debug("monitor() stopping the producer as asked");
            run.stopProducer();
        }
    }

    logger->debug("monitor() waiting for filled buffer queue to become empty");
    while (!run.parserCaughtUp() && !run.parserEnded() && !h.abandoned.load())
        std::this_thread::sleep_for(CatchUpPoll);

    logger->debug("monitor() telling parserThread to quit");
    run.parser->end();

    logger->debug("monitor() creating final event and notifying main");
    if (wait_for_request(h))
        store_item(h, EventContainer{});
    logger->debug("monitor() done");
}

} // namespace tarvolk::vexl::detail
