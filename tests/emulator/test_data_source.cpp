// Tests of the emulator's data-pipe source: frame sizes, counting data words, pacing and the frame limit.
#include <gtest/gtest.h>

#include "data_source.h"

using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

// Tests pass times counted from this fixed point instead of reading the clock, so their results do
// not depend on how fast they run.
const DataSource::Clock::time_point T0{};

TEST(DataSource, FloodMakesFramesOfTheGivenSizesWithCountingWords)
{
    DataSourceConfig config;
    config.frameWords = {2, 3, 0};
    config.stack = 2;
    config.ctrlId = 1;
    DataSource source(config, T0);

    // The header holds stack 2 from bit 16, id 1 from bit 13 (0x2000) and the length 2. Data words
    // count on across frames, and the sizes repeat after the last one.
    EXPECT_EQ(source.next(T0), (Frame{0xF3022002, 0, 1}));
    EXPECT_EQ(source.next(T0), (Frame{0xF3022003, 2, 3, 4}));
    EXPECT_EQ(source.next(T0), (Frame{0xF3022000}));
    EXPECT_EQ(source.next(T0), (Frame{0xF3022002, 5, 6}));
    EXPECT_EQ(source.framesMade(), 4u);
    EXPECT_EQ(source.wordsMade(), 7u);
}

TEST(DataSource, RateSpacesFramesOnTheCallersClock)
{
    DataSourceConfig config;
    config.frameWords = {1};
    config.framesPerSecond = 100;
    DataSource source(config, T0);

    EXPECT_TRUE(source.next(T0));
    EXPECT_EQ(source.nextDue(), T0 + 10ms);
    EXPECT_FALSE(source.next(T0 + 9ms));
    // Frames are due 10 ms apart, so at 25 ms those for 10 ms and 20 ms come out and the next
    // waits until 30 ms.
    EXPECT_TRUE(source.next(T0 + 25ms));
    EXPECT_TRUE(source.next(T0 + 25ms)) << "a late caller catches up";
    EXPECT_FALSE(source.next(T0 + 25ms));
}

TEST(DataSource, StopsAtTheFrameLimit)
{
    DataSourceConfig config;
    config.frameLimit = 2;
    DataSource source(config, T0);
    EXPECT_TRUE(source.next(T0));
    EXPECT_TRUE(source.next(T0));
    EXPECT_FALSE(source.next(T0 + 1h));
    EXPECT_TRUE(source.finished());
    EXPECT_EQ(source.nextDue(), DataSource::Clock::time_point::max());
}

TEST(DataSource, LengthIsCappedToTheHeaderField)
{
    DataSourceConfig config;
    config.frameWords = {0xFFFF};
    DataSource source(config, T0);
    // The length field has 13 bits, so 8191 data words and the header.
    EXPECT_EQ(source.next(T0)->size(), 8192u);
}

} // namespace
