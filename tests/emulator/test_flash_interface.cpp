// Tests of the simulated module flash interface: answers to instructions, answer variants and boot.
#include <gtest/gtest.h>

#include "flash_interface.h"

using namespace tarvolk::vexl::test;

namespace
{

using Bytes = std::vector<uint8_t>;

// Reads the FIFO until it reports empty (at most `limit` reads).
Bytes drain(FlashInterface &flash, size_t limit = 64)
{
    Bytes bytes;
    // The limit ends the loop for a FIFO that never reports empty, which the stuck test relies on.
    for (size_t i = 0; i < limit; ++i)
    {
        const uint16_t value = flash.readFifo();
        // Tests the flag bit and not the whole value, since an empty read may carry other low
        // bits, as in 0x02FF. The low byte is data only when the flag is clear.
        if (value & FlashFifoEmpty)
            break;
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

void send(FlashInterface &flash, const Bytes &instruction)
{
    for (uint8_t byte: instruction)
        flash.writeInstructionByte(byte);
}

struct AnswerCase
{
    // Becomes part of the generated test's name, so it has to be unique in the table and made of
    // letters and digits.
    const char *name;
    FlashConfig config;
    Bytes instruction;
    Bytes answer;
};

// Builds a config for one table row. The area index is set to 2 before `change` runs, so read
// answers carry a recognisable byte and a row can still override it.
FlashConfig with(const std::function<void(FlashConfig &)> &change)
{
    FlashConfig config;
    config.areaIndex = 2;
    change(config);
    return config;
}

class FlashAnswers: public testing::TestWithParam<AnswerCase> {};

TEST_P(FlashAnswers, AnswerInTheFifo)
{
    FlashInterface flash(GetParam().config);
    // The interface drops instruction bytes while it is disabled, so this has to come before the
    // send.
    flash.writeEnable(1);
    send(flash, GetParam().instruction);
    EXPECT_EQ(drain(flash), GetParam().answer);
}

// A plain answer is the instruction echoed, any result bytes, the response code 0xFF and a status,
// 0x01 for success. Reading the area index thus gives 0x30, 0x02, 0xFF, 0x01, and each variant row
// changes one piece of that pattern.
INSTANTIATE_TEST_SUITE_P(Table, FlashAnswers, testing::Values(
    AnswerCase{"Nop", with([](FlashConfig &) {}), {0x00}, {0x00, 0xFF, 0x01}},
    AnswerCase{"ReadAreaIndex", with([](FlashConfig &) {}), {0x30}, {0x30, 0x02, 0xFF, 0x01}},
    AnswerCase{"ExtraLeadingByte", with([](FlashConfig &c) { c.extraLeadingByte = true; }), {0x30},
        {0x00, 0x30, 0x02, 0xFF, 0x01}},
    AnswerCase{"FirstByteMissing", with([](FlashConfig &c) { c.omitFirstByte = true; }), {0x30}, {0x02, 0xFF, 0x01}},
    AnswerCase{"StatusFailed", with([](FlashConfig &c) { c.status = 0x00; }), {0x30}, {0x30, 0x02, 0xFF, 0x00}},
    AnswerCase{"BadResponseCode", with([](FlashConfig &c) { c.statusStart = 0xFE; }), {0x30}, {0x30, 0x02, 0xFE, 0x01}},
    AnswerCase{"UnknownInstructionFails", with([](FlashConfig &) {}), {0x55}, {0x55, 0xFF, 0x00}},
    AnswerCase{"BootAnswersWithItsBytes", with([](FlashConfig &) {}), {0x70, 0x34, 0x12, 0x01},
        {0x70, 0x34, 0x12, 0x01, 0xFF, 0x01}}),
    [](const testing::TestParamInfo<AnswerCase> &info) { return info.param.name; });

TEST(FlashInterface, DisabledInterfaceIgnoresBytesAndReadsEmpty)
{
    FlashInterface flash;
    send(flash, {0x00});
    EXPECT_EQ(flash.readFifo(), FlashFifoEmpty);
    EXPECT_TRUE(flash.receivedBytes().empty());

    flash.writeEnable(1);
    send(flash, {0x00});
    // Disabling hides a waiting answer but does not discard it: the FIFO reads empty now and
    // delivers all three bytes after the next enable.
    flash.writeEnable(0);
    EXPECT_EQ(flash.readFifo(), FlashFifoEmpty);
    flash.writeEnable(1);
    EXPECT_EQ(drain(flash), (Bytes{0x00, 0xFF, 0x01}));
}

TEST(FlashInterface, EmptyReportsOtherLowBitsWhenAsked)
{
    FlashConfig config;
    config.emptyLowBits = 0xFF;
    FlashInterface flash(config);
    flash.writeEnable(1);
    EXPECT_EQ(flash.readFifo(), 0x02FF);
}

TEST(FlashInterface, DelayedAnswerAndPreloadedBytes)
{
    FlashConfig config;
    // The delay is counted in reads and holds back the preloaded byte as well. The first two reads
    // are empty, then 0xAA comes out ahead of the answer because it was queued first.
    config.answerDelayReads = 2;
    FlashInterface flash(config);
    flash.writeEnable(1);
    flash.preload({0xAA});
    send(flash, {0x00});
    EXPECT_EQ(flash.readFifo(), FlashFifoEmpty);
    EXPECT_EQ(flash.readFifo(), FlashFifoEmpty);
    EXPECT_EQ(drain(flash), (Bytes{0xAA, 0x00, 0xFF, 0x01}));
}

TEST(FlashInterface, StuckFifoNeverRunsEmpty)
{
    FlashConfig config;
    config.stuck = true;
    FlashInterface flash(config);
    flash.writeEnable(1);
    // Asks for more than the default limit of 64, so the size of 100 shows that only the limit
    // ended the loop.
    EXPECT_EQ(drain(flash, 100).size(), 100u);
}

TEST(FlashInterface, BootRecordsAreaAndConfirmationAndMayGoSilent)
{
    FlashConfig config;
    config.silentAfterBoot = true;
    FlashInterface flash(config);
    flash.writeEnable(1);
    // The confirmation follows the opcode low byte first, so 0xCD, 0xAB becomes 0xABCD, and the
    // last byte is the area. The boot also moves the config's area index to 3.
    send(flash, {0x70, 0xCD, 0xAB, 0x03});
    EXPECT_EQ(flash.bootArea(), 3);
    EXPECT_EQ(flash.bootConfirmation(), 0xABCD);
    EXPECT_EQ(flash.config().areaIndex, 3);
    EXPECT_EQ(flash.receivedBytes(), (Bytes{0x70, 0xCD, 0xAB, 0x03}));

    // Enabling again does not wake the interface after a silent boot. The next instruction is
    // neither answered nor recorded, so the count stays at the four boot bytes.
    flash.writeEnable(1);
    send(flash, {0x30});
    EXPECT_EQ(flash.readFifo(), FlashFifoEmpty);
    EXPECT_EQ(flash.receivedBytes().size(), 4u);
}

} // namespace
