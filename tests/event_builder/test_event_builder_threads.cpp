// EventBuilder between a producer and a consumer thread: every event reaches the consumer exactly once.
#include "tarvolk/vexl/event_builder.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/bounded_wait.h"
#include "event_builder/test_event_builder_support.h"

using namespace tarvolk::vexl;
using namespace eb_test;

namespace
{

// A producer thread feeds one EventBuilder from two crates while the test thread waits, builds and
// copies the results into a Delivered, whose contents are compared once the producer is done. The
// words of a module follow from its event, crate and module numbers, so the checks can recompute
// what was recorded. The second test blocks a consumer in waitForData and expects either kind of
// recorded data to wake it.
constexpr uint32_t EventCount = 3000;
constexpr uint32_t SystemEventEvery = 100;

// Module data of event i: its stamp, then the crate, module and event numbers.
Words module_words(uint32_t i, uint32_t crate, uint32_t module) { return {i * 10, crate, module, i}; }

// Records every event crate by crate, with a system event now and then in between.
void produce(EventBuilder &builder)
{
    for (uint32_t i = 0; i < EventCount; ++i)
    {
        // Stamps of successive events lie 10 apart and the window is -2 to 2, so neighbours cannot
        // match: around stamp 50 it spans 48 to 52, clear of 40 and 60.
        record(builder, 0, 0, {module_words(i, 0, 0), module_words(i, 0, 1)});
        if (i % SystemEventEvery == 0)
        {
            const Words systemEvent{0xFA000001, i};
            builder.recordSystemEvent(0, systemEvent.data(), 2);
        }
        record(builder, 1, 0, {module_words(i, 1, 0), module_words(i, 1, 1), module_words(i, 1, 2)});
    }
}

TEST(EventBuilderThreads, ProducerAndConsumerExchangeEveryEventOnce)
{
    EventBuilder builder(enabled_event({2, 3}), nullptr);
    auto producer = std::async(std::launch::async, [&] { produce(builder); });

    // The consumer: wait for data, build, until everything arrived or the bound has passed.
    Delivered delivered;
    const auto callbacks = delivered.callbacks();
    const auto deadline = std::chrono::steady_clock::now() + vexl_test::WaitLimit;
    // Exact only while EventCount is a multiple of SystemEventEvery, as the producer starts at i =
    // 0: 3000 gives 30 (i = 0 to 2900), but 3050 would record 31.
    const size_t systemEvents = EventCount / SystemEventEvery;
    size_t built = 0;
    // The built count covers module events only, so system events need their own condition.
    while ((built < EventCount || delivered.systemEvents.size() < systemEvents)
        && std::chrono::steady_clock::now() < deadline)
    {
        if (builder.waitForData(std::chrono::milliseconds(100)))
            built += builder.buildEvents(callbacks, false);
    }
    vexl_test::await(producer);

    ASSERT_EQ(built, EventCount);
    ASSERT_EQ(delivered.events.size(), EventCount);
    for (uint32_t i = 0; i < EventCount; ++i)
    {
        const auto &modules = delivered.events[i].modules;
        ASSERT_EQ(modules.size(), 5u);
        // The modules of both crates form one list, crate 0 first: g = 3 is module 1 of crate 1.
        for (uint32_t g = 0; g < 5; ++g)
        {
            const uint32_t crate = g < 2 ? 0 : 1;
            const uint32_t module = g < 2 ? g : g - 2;
            ASSERT_TRUE(modules[g].words) << "event " << i << ", module " << g;
            ASSERT_EQ(*modules[g].words, module_words(i, crate, module)) << "event " << i << ", module " << g;
        }
    }
    ASSERT_EQ(delivered.systemEvents.size(), systemEvents);
    for (size_t k = 0; k < systemEvents; ++k)
        EXPECT_EQ(delivered.systemEvents[k].words.at(1), k * SystemEventEvery);

    const auto counters = builder.getCounters(0);
    for (const auto hits: counters.outputHits)
        EXPECT_EQ(hits, EventCount);
    for (const auto discarded: counters.discardedEvents)
        EXPECT_EQ(discarded, 0u);
    // With everything delivered, no data may stay held, and a zero timeout just polls.
    EXPECT_EQ(builder.getMemoryUsage(), 0u);
    EXPECT_FALSE(builder.waitForData(std::chrono::milliseconds(0)));
}

TEST(EventBuilderThreads, WaitForDataWakesOnModuleDataAndSystemEvents)
{
    const Words systemEvent{0xFA000000};
    const std::pair<const char *, std::function<void(EventBuilder &)>> cases[] = {
        {"module data", [](EventBuilder &builder) { record(builder, 0, 0, {{1}}); }},
        {"system event", [&](EventBuilder &builder) { builder.recordSystemEvent(0, systemEvent.data(), 1); }},
    };
    for (const auto &[name, queue]: cases)
    {
        SCOPED_TRACE(name);
        EventBuilder builder(enabled_event({1}), nullptr);
        std::promise<void> started;
        auto consumer = std::async(std::launch::async, [&] {
            started.set_value();
            return builder.waitForData(std::chrono::milliseconds::max());
        });
        // This shows only that the consumer thread runs, not that it already blocks; waitForData
        // must return true in either order.
        started.get_future().wait();
        queue(builder);
        EXPECT_TRUE(vexl_test::await(consumer));
    }
}

} // namespace
