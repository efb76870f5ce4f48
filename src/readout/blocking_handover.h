// The parts shared by the blocking readout and replay: the hand-over callbacks, the consumer's side
// of the hand-over and the monitor that ends a run with the end marker.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tarvolk/vexl/blocking.h"

namespace tarvolk::vexl::detail
{

// Callbacks that hand every item over through the EventHandover given as user context.
readout_parser::ReadoutParserCallbacks handover_callbacks();

// The consumer's side: asks for the next item and waits for it.
EventContainer take_next_item(EventHandover &handover);

// Releases a parser thread waiting in a callback and makes every later callback return at once.
void abandon(EventHandover &handover);

// What the monitor needs of the readout or replay it watches.
struct MonitoredRun
{
    // Waits up to the given time for the producing worker to be Idle; returns whether it is.
    std::function<bool(std::chrono::milliseconds)> waitProducerIdle;
    // True once the parser has caught up with the producer: nothing is left for it to parse.
    std::function<bool()> parserCaughtUp;
    // True once the parser thread has ended by itself (after an exception).
    std::function<bool()> parserEnded;
    std::function<void()> stopProducer;
    std::thread *parserThread = nullptr;
    std::atomic<bool> *parserQuit = nullptr;
};

// Runs on the monitor thread: waits for the end of the run and of the parsing, ends the parser
// thread and hands out the end marker.
void monitor(MonitoredRun run, EventHandover &handover);

} // namespace tarvolk::vexl::detail
