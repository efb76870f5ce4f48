// The Ethernet throttler: slows the controller's data stream down while the host's receive queue fills.
#pragma once

#include <chrono>
#include <cstdint>

#include "tarvolk/vexl/eth_stats.h"
#include "tarvolk/vexl/protected.h"

namespace tarvolk::vexl::eth
{

// Inputs of the throttler thread, set by the transport's connect.
struct ThrottleContext
{
    // Socket whose receive queue is watched (the data pipe's).
    int dataSocket = -1;
    // Receive buffer size of that socket in bytes; 0 turns the throttling off.
    uint32_t rcvBufferSize = 0;
    // Socket the delay commands are sent on (the delay port's).
    int delaySocket = -1;
    // Pause between two passes.
    std::chrono::milliseconds interval{1};
    // Queue fill from which on a delay is sent.
    float threshold = 0.5;
    // Span of queue fill over which the delay rises from 1 to its maximum.
    float range = 0.45;
    // Ends the thread.
    bool quit = false;
};

// Delay for a queue fill (used / size): 0 below the threshold, from there 2^steps with one step per
// range / 16 of fill, at most 65535.
uint16_t throttle_delay(double fill, float threshold, float range);

// Delay for `used` bytes of a `bufferSize` byte queue; 0 when the size is unknown (0).
uint16_t throttle_delay(uint32_t used, uint32_t bufferSize, float threshold, float range);

// Takes one pass's delay and queue figures into the counters.
void update_throttle_counters(EthThrottleCounters &counters, uint16_t delay, uint32_t bufferSize, uint32_t used);

// Thread body: watches the data socket's queue and sends a delay command whenever the delay changes,
// until the context's quit flag is set. Lets no exception escape.
void run_throttler(Protected<ThrottleContext> &context, Protected<EthThrottleCounters> &counters);

} // namespace tarvolk::vexl::eth
