// Tests of the Ethernet throttler: delay calculation, counters, delay command and the thread over loopback.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "controller/eth_sockets_internal.h"
#include "controller/eth_throttler.h"
#include "controller/log_capture.h"
#include "controller/udp_loopback.h"
#include "core/bounded_wait.h"
#include "tarvolk/vexl/eth_sockets.h"
#include "tarvolk/vexl/eth_transport.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::eth;
using namespace std::chrono_literals;

namespace
{

// Tests the throttler from the inside out: the delay calculation, the running counters, the
// command datagram, and finally run_throttler() in its own thread. The thread tests use two
// loopback links, one whose receive queue is watched and one that carries the delay commands back
// to the test. Test and thread share the context and the counters through Protected objects; the
// context is filled before the thread starts, and setting its quit flag ends the thread. The
// expected delays are tied to the default threshold and range of ThrottleContext, so changing
// those defaults means working out the tables again.
constexpr float Threshold = ThrottleContext().threshold;
constexpr float Range = ThrottleContext().range;

// A buffer size for which every fill of the table is a whole number of bytes.
constexpr uint32_t TableBufferSize = 1600000;

// The fill is used / buffer size. Below 0.5 the delay is 0; from there it is 2^k, where k counts
// the whole steps of 45000 bytes above 800000. For 1475000 bytes, (1475000 - 800000) / 45000 = 15,
// which gives 32768.
TEST(ThrottleDelay, RisesFromHalfFillAndDoublesEveryRangeSixteenth)
{
    struct Case
    {
        uint32_t used;
        uint16_t delay;
    };
    const Case cases[] = {
        {0, 0},
        {799840, 0},   // 0.4999
        {800000, 1},   // 0.5
        {845000, 2},   // 0.528125: only when range / 16 is formed in float
        {890000, 4},   // 0.55625
        {1475000, 32768}, // 0.921875
        {1519999, 32768},
        {1520000, 65535}, // 0.95
        {1600000, 65535},
        {1920000, 65535}, // 1.2: more than the buffer
    };
    for (const auto &c : cases)
        EXPECT_EQ(throttle_delay(c.used, TableBufferSize, Threshold, Range), c.delay) << "used=" << c.used;

    // Every band from the threshold on: 2^k from threshold + k * range / 16.
    for (unsigned k = 0; k <= 16; ++k)
    {
        const uint32_t used = 800000 + 45000 * k;
        // At k = 16 the power would be 65536, one more than a uint16_t holds, so the delay is
        // capped at 65535.
        EXPECT_EQ(throttle_delay(used, TableBufferSize, Threshold, Range), std::min(1u << k, 65535u)) << "k=" << k;
    }
}

TEST(ThrottleDelay, UnknownBufferSizeMeansNoThrottling)
{
    EXPECT_EQ(throttle_delay(0, 0, Threshold, Range), 0);
    // A size of 0 leaves no fill level to compute, so even a large queue must give 0.
    EXPECT_EQ(throttle_delay(1000000, 0, Threshold, Range), 0);
}

TEST(ThrottleCounters, KeepCurrentMaximumAndRunningAverage)
{
    EthThrottleCounters counters;
    update_throttle_counters(counters, 0, 1000, 10);
    update_throttle_counters(counters, 4, 1000, 600);
    EXPECT_EQ(counters.currentDelay, 4);
    EXPECT_EQ(counters.maxDelay, 4);
    // Each update keeps a quarter of the old average and adds three quarters of the new delay:
    // 0.25 * 0 + 0.75 * 4 = 3, and after the delay 1 below, 0.25 * 3 + 0.75 * 1 = 1.5.
    EXPECT_FLOAT_EQ(counters.avgDelay, 3.0f);
    EXPECT_EQ(counters.rcvBufferSize, 1000u);
    EXPECT_EQ(counters.rcvBufferUsed, 600u);

    update_throttle_counters(counters, 1, 1000, 500);
    EXPECT_EQ(counters.currentDelay, 1);
    EXPECT_EQ(counters.maxDelay, 4);
    EXPECT_FLOAT_EQ(counters.avgDelay, 0.25f * 3.0f + 0.75f);
}

// The next delay command that arrived at the link's receiver, or -1 after the time-out.
int receive_delay(const test::LoopbackLink &link, int timeout_ms = 5000)
{
    uint8_t bytes[16] = {};
    size_t n = 0;
    // A datagram of the wrong size also gives -1, so callers cannot tell it from a time-out.
    if (receive_one_packet(link.receiver, bytes, sizeof(bytes), n, timeout_ms) || n != 4)
        return -1;
    EXPECT_EQ(bytes[2], 0x07);
    EXPECT_EQ(bytes[3], 0x02);
    return bytes[0] | bytes[1] << 8;
}

TEST(SendDelayCommand, SendsOneLittleEndianWord)
{
    test::LoopbackLink link;
    ASSERT_FALSE(send_delay_command(link.sender, 0x1234));

    uint8_t bytes[16] = {};
    size_t n = 0;
    ASSERT_FALSE(receive_one_packet(link.receiver, bytes, sizeof(bytes), n, 1000));
    ASSERT_EQ(n, 4u);
    // The delay fills the low half of the word and the command the high half: 0x02071234, sent
    // lowest byte first.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x34, 0x12, 0x07, 0x02}));
}

TEST(SendDelayCommand, ReturnsTheSendError)
{
    EXPECT_EQ(send_delay_command(-1, 0), std::errc::io_error);
}

// The throttler thread watching `data.receiver` and sending on `delay.sender`.
class ThrottlerThread: public testing::Test
{
  protected:
    void start(uint32_t bufferSize)
    {
        {
            auto ctx = context.access();
            ctx->dataSocket = data.receiver;
            ctx->rcvBufferSize = bufferSize;
            ctx->delaySocket = delay.sender;
        }
        // std::async copies its arguments unless they are wrapped in std::ref; the thread has to
        // work on the fixture's own context to see the quit flag that stop() sets.
        thread = std::async(std::launch::async, run_throttler, std::ref(context), std::ref(counters));
    }

    void stop()
    {
        // The flag has to be set before waiting, as nothing else tells the thread to end.
        context.access()->quit = true;
        vexl_test::await(thread);
    }

    void TearDown() override
    {
        // Not valid when a test failed before it started the thread.
        if (thread.valid())
            stop();
    }

    // Sends datagrams to the watched socket until its queue holds at least `bytes`.
    void fillTo(uint32_t bytes)
    {
        // The loop asks for the queue's fill after each send instead of computing a number of
        // datagrams, because the kernel charges its own overhead on top of the 1000 payload bytes.
        // A failed assertion leaves only this function, not the calling test.
        const std::vector<uint8_t> payload(1000, 0xAA);
        ReceiveQueueInfo queue;
        do
        {
            ASSERT_NO_FATAL_FAILURE(data.send(payload));
            ASSERT_FALSE(get_receive_queue_info(data.receiver, queue));
        } while (queue.used < bytes);
    }

    void drain()
    {
        uint8_t buffer[2000];
        size_t n = 0;
        // Time-out 0 takes what is queued without waiting; the first error, normally the one for
        // an empty queue, ends the loop.
        while (!receive_one_packet(data.receiver, buffer, sizeof(buffer), n, 0))
            ;
    }

    test::LoopbackLink data;
    test::LoopbackLink delay;
    Protected<ThrottleContext> context;
    Protected<EthThrottleCounters> counters;
    // Declared last and so destroyed first: the destructor of a future from std::async blocks
    // until the thread ends, while the links, context and counters it uses still exist.
    std::future<void> thread;
};

TEST_F(ThrottlerThread, SendsZeroFirstThenOnlyChangesAsTheQueueFillsAndEmpties)
{
    // The queue itself may hold more than the size the throttler is told about.
    ASSERT_FALSE(set_socket_receive_buffer_size(data.receiver, 4 * 1024 * 1024));
    constexpr uint32_t BufferSize = 256 * 1024;
    start(BufferSize);

    ASSERT_EQ(receive_delay(delay), 0);

    fillTo(BufferSize);
    std::vector<int> delays = {0};
    // How many intermediate delays appear depends on when the thread samples the growing queue, so
    // the test collects commands up to the maximum instead of expecting a fixed sequence.
    while (delays.back() != 65535)
    {
        delays.push_back(receive_delay(delay));
        ASSERT_NE(delays.back(), -1) << "no delay command for a full queue";
    }

    drain();
    while (delays.back() != 0)
    {
        delays.push_back(receive_delay(delay));
        ASSERT_NE(delays.back(), -1) << "no delay command for an empty queue";
    }

    for (size_t i = 1; i < delays.size(); ++i)
        EXPECT_NE(delays[i], delays[i - 1]) << "the same delay was sent twice in a row";

    // The counters are polled because the command's arrival does not prove that the thread has
    // already updated them.
    ASSERT_TRUE(vexl_test::eventually([&] { return counters.copy().currentDelay == 0; }));
    const auto c = counters.copy();
    EXPECT_EQ(c.maxDelay, 65535);
    EXPECT_EQ(c.rcvBufferSize, BufferSize);
    stop();
    // With the thread ended no further command can be sent, so a poll without waiting is enough.
    EXPECT_EQ(receive_delay(delay, 0), -1);
}

TEST_F(ThrottlerThread, UnknownBufferSizeSendsOnlyTheFirstZero)
{
    start(0);
    ASSERT_EQ(receive_delay(delay), 0);

    fillTo(64 * 1024);
    ReceiveQueueInfo queue;
    ASSERT_FALSE(get_receive_queue_info(data.receiver, queue));
    // A pass that saw the full queue has been made once the counters show it.
    ASSERT_TRUE(vexl_test::eventually([&] { return counters.copy().rcvBufferUsed == queue.used; }));
    EXPECT_EQ(counters.copy().maxDelay, 0);
    EXPECT_EQ(receive_delay(delay, 0), -1);
}

TEST_F(ThrottlerThread, FailedQueueQueryIsLoggedAndSendsNothing)
{
    // Capturing starts before the thread does, so that its first warning is not missed.
    test::LogCapture log({"vexl_eth_throttler"}, spdlog::level::warn);
    {
        auto ctx = context.access();
        // The context is filled by hand because start() would set a working data socket. The delay
        // socket stays valid, so a command sent despite the failed query would reach the receiver;
        // not even the initial 0 may arrive.
        ctx->dataSocket = -1;
        ctx->rcvBufferSize = 1000;
        ctx->delaySocket = delay.sender;
    }
    thread = std::async(std::launch::async, run_throttler, std::ref(context), std::ref(counters));

    EXPECT_TRUE(log.waitFor("getsockopt(SO_MEMINFO) failed: ", vexl_test::WaitLimit));
    stop();
    EXPECT_EQ(receive_delay(delay, 0), -1);
}

} // namespace
