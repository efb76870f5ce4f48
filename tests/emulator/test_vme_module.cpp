// Tests of the simulated VME modules and crate: address decoding, registers, FIFOs, memory block reads,
// bus errors and module ids.
#include <gtest/gtest.h>

#include "vme_module.h"

using namespace tarvolk::vexl::test;

namespace
{

using Words = std::vector<uint32_t>;

TEST(VmeModule, DecodesItsA32WindowForAcceptedModifiersOnly)
{
    VmeModule module(0x0100ABCD);
    // The low 16 bits of the address are dropped, so the window is the 64 KiB from 0x01000000 to
    // 0x0100FFFF.
    EXPECT_EQ(module.base(), 0x01000000u);
    EXPECT_TRUE(module.answers(0x0100FFFF, 0x09));
    EXPECT_FALSE(module.answers(0x01010000, 0x09));
    EXPECT_FALSE(module.answers(0x01000000, 0x39)) << "A24 not accepted by default";
    EXPECT_TRUE(module.answers(0x01000000, 0x20));
}

TEST(VmeModule, DecodesA24AddressesWhenAsked)
{
    VmeModule module(0x00AB0000);
    // Replaces the accepted modifiers instead of adding to them, which is why 0x09 is refused
    // below.
    module.setAmods({0x39, 0x3B});
    EXPECT_TRUE(module.answers(0x00AB1234, 0x39));
    // The top address byte still counts with an A24 modifier: 0x01AB1234 is not folded onto
    // 0x00AB1234.
    EXPECT_FALSE(module.answers(0x01AB1234, 0x39));
    EXPECT_FALSE(module.answers(0x00AB1234, 0x09));
}

TEST(VmeModule, RegistersAreMaskedForD16AndTakeWrites)
{
    VmeModule module(0x01000000);
    module.setRegister(0x10, 0x12345678);
    // D16 returns the low half of the stored word; the register itself keeps its 32 bits, as the
    // next read shows.
    EXPECT_EQ(module.read(0x01000010, VmeWidth::D16).value, 0x5678u);
    EXPECT_EQ(module.read(0x01000010, VmeWidth::D32).value, 0x12345678u);
    EXPECT_EQ(module.read(0x01000020, VmeWidth::D32).value, 0u) << "unset registers read 0";

    // Bus access takes the full address, registerValue the offset within the window. The D16 write
    // stores just 0xCCDD, dropping the upper half.
    EXPECT_EQ(module.write(0x01000020, 0xAABBCCDD, VmeWidth::D16), VmeOutcome::Ok);
    EXPECT_EQ(module.registerValue(0x20), 0xCCDDu);
}

TEST(VmeModule, BusErrorRangesFailEveryAccess)
{
    VmeModule module(0x01000000);
    // The range includes its last offset, so 0x200 is the first good one. setRegister does not go
    // over the bus and can therefore store a value inside the range.
    module.addBusErrorRange(0x100, 0x1FF).setRegister(0x100, 1);
    EXPECT_EQ(module.read(0x010001FE, VmeWidth::D16).outcome, VmeOutcome::BusError);
    EXPECT_EQ(module.read(0x01000200, VmeWidth::D16).outcome, VmeOutcome::Ok);
    EXPECT_EQ(module.write(0x01000100, 5, VmeWidth::D16), VmeOutcome::BusError);
    // The failed write must leave the stored value alone.
    EXPECT_EQ(module.registerValue(0x100), 1u);
    EXPECT_EQ(module.blockRead(0x01000100, 4, false).outcome, VmeOutcome::BusError);
}

TEST(VmeModule, FifoIsConsumedBySingleAndBlockReads)
{
    VmeModule module(0x01000000);
    module.pushFifo(0, {1, 2, 3, 4});
    EXPECT_EQ(module.read(0x01000000, VmeWidth::D32).value, 1u);

    // The last argument selects the kind of block read: true stays on one address, as for a FIFO,
    // false steps through memory.
    auto block = module.blockRead(0x01000000, 2, true);
    EXPECT_EQ(block.words, (Words{2, 3}));
    // Getting the requested number of words is a full read, even though one word is left in the
    // FIFO.
    EXPECT_FALSE(block.endedEarly);

    // Asks for 5 words with one left: the read returns it and reports the early end.
    block = module.blockRead(0x01000000, 5, true);
    EXPECT_EQ(block.words, (Words{4}));
    EXPECT_TRUE(block.endedEarly);
    EXPECT_EQ(module.fifoSize(0), 0u);
}

TEST(VmeModule, FifoKindBlockReadWithoutFifoRepeatsTheRegister)
{
    VmeModule module(0x01000000);
    module.setRegister(0x40, 7);
    // With no FIFO at the address there is nothing to use up, so the count alone ends the read.
    EXPECT_EQ(module.blockRead(0x01000040, 3, true).words, (Words{7, 7, 7}));
}

TEST(VmeModule, MemoryBlockReadEndsAtTheFirstWordNeverSet)
{
    VmeModule module(0x01000000);
    // Words lie 4 bytes apart, from 0x1000 to 0x1008. Offset 0x100C was never set, so a read of 8
    // words ends after 3.
    module.setMemory(0x1000, {10, 11, 12});
    auto block = module.blockRead(0x01001000, 8, false);
    EXPECT_EQ(block.words, (Words{10, 11, 12}));
    EXPECT_TRUE(block.endedEarly);

    // These two words fill the window to its last byte; the third would be at offset 0x10000.
    module.setMemory(0xFFF8, {1, 2});
    block = module.blockRead(0x0100FFF8, 4, false);
    EXPECT_EQ(block.words, (Words{1, 2})) << "a block read stays inside the module's window";
}

TEST(VmeModule, IdsInTheNewOrTheOldLayout)
{
    VmeModule module(0x01000000);
    module.setIds(0x5002, 0x0101);
    EXPECT_EQ(module.registerValue(0x6008), 0x5002u);
    EXPECT_EQ(module.registerValue(0x600E), 0x0101u);

    // The third argument chooses the old layout, at 0x0108 and 0x010E. The ids of the earlier call
    // must disappear from the new layout's registers, or the module would show two identities.
    module.setIds(0x5005, 0x0202, true);
    EXPECT_EQ(module.registerValue(0x6008), 0u);
    EXPECT_EQ(module.registerValue(0x600E), 0u);
    EXPECT_EQ(module.registerValue(0x0108), 0x5005u);
    EXPECT_EQ(module.registerValue(0x010E), 0x0202u);
}

TEST(VmeCrate, FindsTheAnsweringModuleAndReplacesByBase)
{
    VmeCrate crate;
    crate.addModule(VmeModule(0x01000000).setRegister(0, 1));
    crate.addModule(VmeModule(0x02000000));
    // find() takes any address in a module's window plus a modifier, module() the base. Equal
    // pointers show that both reach the same stored module.
    EXPECT_EQ(crate.find(0x02001234, 0x09), crate.module(0x02000000));
    EXPECT_EQ(crate.find(0x03000000, 0x09), nullptr);
    // The address fits the first module, but its default modifiers do not include 0x2D.
    EXPECT_EQ(crate.find(0x01000000, 0x2D), nullptr);

    // Same base as the first module, so this takes its place. After the single removal below
    // nothing is left there, which shows that the old one was not kept.
    crate.addModule(VmeModule(0x01000000).setRegister(0, 2));
    EXPECT_EQ(crate.module(0x01000000)->registerValue(0), 2u);
    crate.removeModule(0x01000000);
    EXPECT_EQ(crate.module(0x01000000), nullptr);
}

} // namespace
