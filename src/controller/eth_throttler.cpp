// The Ethernet throttler thread, its delay calculation and the delay command.
#include "controller/eth_throttler.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "controller/eth_sockets_internal.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/eth_sockets.h"
#include "tarvolk/vexl/eth_transport.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/super_commands.h"

namespace tarvolk::vexl::eth
{

namespace
{

// Watches how full the data socket's receive queue is and has the controller slow down as it
// fills. The thread body copies the data socket and buffer size once, then repeats a pass until
// the quit flag is set: query the queue, turn its fill into a delay, send that if it differs from
// the last one, update the counters. Context and counters are shared with the transport through
// their Protected wrappers, and the context must be filled in before the thread starts.
constexpr int MaxDelayExponent = 16;
// The top step, 2^16 = 65536, does not fit the command's 16-bit delay field and is cut to this.
constexpr uint32_t MaxDelay = 0xFFFF;
// Each range * DelayStepFraction of fill above the threshold doubles the delay.
constexpr float DelayStepFraction = 0.0625f;

struct ThrottleInputs
{
    int dataSocket;
    uint32_t bufferSize;
};

ThrottleInputs read_inputs(Protected<ThrottleContext> &context)
{
    // Taken once before the loop, so a data socket changed in the context later goes unnoticed
    // until a new thread starts.
    ThrottleInputs inputs = {};
    inputs.dataSocket = context.access()->dataSocket;
    inputs.bufferSize = context.access()->rcvBufferSize;
    return inputs;
}

bool quit_requested(Protected<ThrottleContext> &context) { return context.access()->quit; }

// One pass: query the queue, decide on the delay, send it when it changed, update the counters.
// A failed query ends the pass without a decision.
void throttle_pass(Protected<ThrottleContext> &context, Protected<EthThrottleCounters> &counters,
    const ThrottleInputs &inputs, int &lastSentDelay, spdlog::logger &logger)
{
    ReceiveQueueInfo queue;
    if (auto ec = get_receive_queue_info(inputs.dataSocket, queue))
    {
        logger.warn("getsockopt(SO_MEMINFO) failed: {}", ec.value());
        return;
    }

    uint16_t delay = 0;
    {
        auto ctx = context.access();
        delay = throttle_delay(queue.used, ctx->rcvBufferSize, ctx->threshold, ctx->range);

        if (delay != lastSentDelay)
        {
            logger.debug("sending delay command, lastSentDelay={}, newDelay={}", lastSentDelay, delay);
            (void)send_delay_command(ctx->delaySocket, delay);
            lastSentDelay = delay;
        }
    }

    update_throttle_counters(counters.access().ref(), delay, inputs.bufferSize, queue.used);
}

void throttle_loop(Protected<ThrottleContext> &context, Protected<EthThrottleCounters> &counters,
    spdlog::logger &logger)
{
    const auto inputs = read_inputs(context);
    // No uint16_t delay equals -1, so the first successful pass sends its delay even when that is
    // 0.
    int lastSentDelay = -1;
    logger.debug("vexl_eth_throttler entering loop");

    while (!quit_requested(context))
    {
        throttle_pass(context, counters, inputs, lastSentDelay, logger);
        // The pause holds the context's lock: a disconnect setting the quit flag waits for its end.
        auto ctx = context.access();
        std::this_thread::sleep_for(ctx->interval);
    }

    logger.debug("vexl_eth_throttler leaving loop");
}

} // namespace

uint16_t throttle_delay(double fill, float threshold, float range)
{
    // The negated >= also gives 0 for a NaN fill.
    if (!(fill >= threshold))
        return 0;

    const float stepWidth = range * DelayStepFraction;
    // With threshold 0.5 and range 0.45 a step is 0.028125 wide: a fill of 0.6 lies 3 whole steps
    // up and gives 2^3 = 8. From 16 steps on, at a fill of about 0.95, the exponent stays at 16.
    const double steps = std::floor((fill - threshold) / stepWidth);
    const int exponent = static_cast<int>(std::min<double>(steps, MaxDelayExponent));
    return static_cast<uint16_t>(std::min<uint32_t>(1u << exponent, MaxDelay));
}

uint16_t throttle_delay(uint32_t used, uint32_t bufferSize, float threshold, float range)
{
    if (bufferSize == 0)
        return 0;
    return throttle_delay(static_cast<double>(used) / bufferSize, threshold, range);
}

void update_throttle_counters(EthThrottleCounters &counters, uint16_t delay, uint32_t bufferSize, uint32_t used)
{
    counters.currentDelay = delay;
    counters.maxDelay = std::max(counters.maxDelay, delay);
    // Weighted towards the newest pass: starting from 0, two passes with delay 8 give 6 and then
    // 7.5.
    counters.avgDelay = 0.25 * counters.avgDelay + 0.75 * delay;
    counters.rcvBufferSize = bufferSize;
    counters.rcvBufferUsed = used;
}

void run_throttler(Protected<ThrottleContext> &context, Protected<EthThrottleCounters> &counters)
{
    auto logger = get_logger("vexl_eth_throttler");
    // An exception leaving a thread's function would end the whole process through std::terminate.
    try
    {
        throttle_loop(context, counters, *logger);
    }
    catch (const std::exception &e)
    {
        logger->error("throttler stopped by an exception: {}", e.what());
    }
}

std::error_code send_delay_command(int delaySocket, uint16_t delay)
{
    // Command type in the upper 16 bits, delay in the lower 16; the bytes go out lowest first
    // whatever the host's byte order.
    const uint32_t word = (static_cast<uint32_t>(super_commands::SuperCommandType::EthDelay) << 16) | delay;
    const uint8_t bytes[sizeof(word)] = {
        static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
        static_cast<uint8_t>(word >> 24)};

    size_t sent = 0;
    if (auto ec = write_to_socket(delaySocket, bytes, sizeof(bytes), sent))
        return ec;
    if (sent != sizeof(bytes))
        return make_error_code(VEXLErrorCode::ShortWrite);
    return {};
}

} // namespace tarvolk::vexl::eth
