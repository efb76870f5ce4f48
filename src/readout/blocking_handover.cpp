// The hand-over between the parser thread and the consumer of a blocking readout or replay, and the
// monitor thread that ends the run.
#include "readout/blocking_handover.h"

#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::detail
{

namespace
{

constexpr std::chrono::milliseconds IdleWaitSlice{100};
constexpr std::chrono::milliseconds CatchUpPoll{10};

// Waits until the consumer asks; false when the hand-over was abandoned meanwhile.
bool wait_for_request(EventHandover &h, std::unique_lock<std::mutex> &lock)
{
    h.cv.wait(lock, [&h] { return h.eventRequested || h.abandoned; });
    return !h.abandoned;
}

void store_item(EventHandover &h, const EventContainer &item)
{
    h.event = item;
    h.eventReady = true;
    h.eventRequested = false;
    h.cv.notify_all();
}

// Stores the item once asked for, then waits until the consumer is done with it: its pointers must
// stay valid until the next request.
void hand_over(void *context, const EventContainer &item)
{
    auto &h = *static_cast<EventHandover *>(context);
    std::unique_lock<std::mutex> lock(h.mutex);
    if (!wait_for_request(h, lock))
        return;
    store_item(h, item);
    wait_for_request(h, lock);
}

bool is_abandoned(EventHandover &h)
{
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.abandoned;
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
    std::unique_lock<std::mutex> lock(h.mutex);
    if (h.endTaken)
        return {};
    h.eventReady = false;
    h.eventRequested = true;
    h.cv.notify_all();
    h.cv.wait(lock, [&h] { return h.eventReady; });
    if (!h.event)
        h.endTaken = true;
    return h.event;
}

void abandon(EventHandover &h)
{
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.abandoned = true;
    }
    h.cv.notify_all();
}

void monitor(MonitoredRun run, EventHandover &h)
{
    auto logger = get_logger("vexl_blocking_api");

    logger->debug("monitor() waiting for idle producer");
    while (!run.waitProducerIdle(IdleWaitSlice) && !is_abandoned(h))
    {
        // A parser that has ended takes no more buffers: the producer would wait for them for ever.
        if (run.parserEnded())
            run.stopProducer();
    }

    logger->debug("monitor() waiting for filled buffer queue to become empty");
    while (!run.parserCaughtUp() && !run.parserEnded() && !is_abandoned(h))
        std::this_thread::sleep_for(CatchUpPoll);

    logger->debug("monitor() telling parserThread to quit");
    run.parserQuit->store(true);
    if (run.parserThread->joinable())
        run.parserThread->join();

    logger->debug("monitor() creating final event and notifying main");
    {
        std::unique_lock<std::mutex> lock(h.mutex);
        if (wait_for_request(h, lock))
            store_item(h, EventContainer{});
    }
    logger->debug("monitor() done");
}

} // namespace tarvolk::vexl::detail
