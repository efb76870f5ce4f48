// Tests of the VME bus scan and of reading module identification registers against an emulated crate.

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "log_capture.h"
#include "tarvolk/vexl/scanbus.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;

namespace
{

// Offset added to each module base to form the address that the scan reads.
constexpr uint16_t ProbeRegister = 0x6008;

class ScanBus: public ControllerTest
{
  protected:
    // A module whose probe register reads `probeValue`.
    void addModule(uint16_t base, uint32_t probeValue = 0x5005)
    {
        // The scan works with the upper 16 address bits, so base 0x003A becomes address
        // 0x003A0000.
        model().addModule(VmeModule(uint32_t(base) << 16).setRegister(ProbeRegister, probeValue));
    }

    // Both ends of the range are included. The default D16 read delivers 16 bits, so tests with
    // larger probe values have to ask for D32.
    std::vector<uint32_t> scan(uint16_t first, uint16_t last, uint32_t maxStackSize,
                               VMEDataWidth width = VMEDataWidth::D16)
    {
        return scanbus::scan_vme_bus_for_candidates(vexl(), first, last, ProbeRegister, A32, width, maxStackSize);
    }

    std::vector<StackExecution> executions() { return model().observations().executions; }
};

TEST_P(ScanBus, FindsExactlyTheModulesAcrossSeveralBatches)
{
    // The fixture's module sits at base 0x0100.
    for (uint16_t base: {0x0000, 0x0001, 0x003A, 0x0101, 0x01FF})
        addModule(base);
    // Keeps the executions below limited to those of the scan.
    model().clearObservations();

    constexpr uint32_t MaxStackSize = 64;
    const auto found = scan(0x0000, 0x01FF, MaxStackSize, VMEDataWidth::D32);

    EXPECT_EQ(found, (std::vector<uint32_t>{0x00000000, 0x00010000, 0x003A0000, 0x01000000, 0x01010000, 0x01FF0000}));

    // Start word, marker (2 words) and end word leave room for 29 reads of 2 words below 62 words.
    const auto runs = executions();
    // A stack must stay below maxStackSize: 4 fixed words and 29 reads make 62, while 30 reads
    // would make 64. The 512 bases thus take 17 full stacks of 29 and one of 19; the added 28
    // rounds the division up.
    ASSERT_EQ(runs.size(), (0x200 + 28) / 29);
    std::vector<uint32_t> probed;
    for (size_t i = 0; i < runs.size(); ++i)
    {
        // The marker carries the batch number, from 0x5CA00000 to 0x5CA00011 for the 18 stacks.
        EXPECT_EQ(runs[i].run.marker, 0x5CA00000u + i);
        EXPECT_LE(runs[i].run.cycles.size(), 29u);
        for (const auto &cycle: runs[i].run.cycles)
        {
            EXPECT_EQ(cycle.amod, A32);
            EXPECT_EQ(cycle.width, uint8_t(VmeWidth::D32));
            probed.push_back(cycle.address);
        }
    }
    // The count and the comparison by index together prove that each base was probed once and in
    // rising order, also across the batch borders.
    ASSERT_EQ(probed.size(), 0x200u);
    for (uint32_t base = 0; base < 0x200; ++base)
        EXPECT_EQ(probed[base], (base << 16) + ProbeRegister);
}

TEST_P(ScanBus, ProbeValuesUpTo0xFFFFFEFFAreCandidates)
{
    // The first two values lie on either side of the limit, and the third shows that zero counts
    // as an answer from a module. A D32 read is needed to tell the upper bits apart.
    addModule(0x0010, 0xFFFFFEFF);
    addModule(0x0011, 0xFFFFFF00);
    addModule(0x0012, 0);
    EXPECT_EQ(scan(0x0010, 0x0012, 1000, VMEDataWidth::D32), (std::vector<uint32_t>{0x00100000, 0x00120000}));
}

TEST_P(ScanBus, FullRangeEndsAfterTheLastBase)
{
    addModule(0xFFFF);
    model().clearObservations();

    // The last base is the largest 16-bit value. A 16-bit loop counter would wrap from 0xFFFF to 0
    // and never pass the end.
    EXPECT_EQ(scan(0x0000, 0xFFFF, 2000), (std::vector<uint32_t>{0x01000000, 0xFFFF0000}));

    const auto runs = executions();
    size_t cycles = 0;
    for (const auto &run: runs)
        cycles += run.run.cycles.size();
    // One read for each of the 65536 bases, none left out or repeated at the end.
    EXPECT_EQ(cycles, 0x10000u);
    EXPECT_EQ(runs.back().run.cycles.back().address, 0xFFFF0000u + ProbeRegister);
}

TEST_P(ScanBus, ReversedRangeRunsOneEmptyStackAndLogsAWrappedCount)
{
    LogCapture log({""}, spdlog::level::info);
    model().clearObservations();

    // The count is last - first + 1 in unsigned 32-bit arithmetic: 3 - 5 + 1 gives -1, logged as
    // 4294967295. One stack holding no reads is still executed.
    EXPECT_TRUE(scan(0x0005, 0x0003, 100).empty());

    const auto runs = executions();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].run.cycles.empty());
    EXPECT_EQ(runs[0].run.marker, 0x5CA00000u);
    EXPECT_EQ(log.count("Scanned 4294967295 addresses in ", spdlog::level::info), 1u);
    EXPECT_EQ(log.count("stack transactions (maxStackSize=100 words). Found 0 candidates."), 1u);
}

TEST_P(ScanBus, StackTooSmallForOneReadThrowsBeforeAnyTraffic)
{
    // A stack with one read has 6 words and must stay below the limit, so 6 is the largest size
    // that is refused.
    for (uint32_t size: {0u, 1u, 2u, 6u})
    {
        SCOPED_TRACE(size);
        const auto requests = ctl->requestCount();
        try
        {
            scan(0x0000, 0x0003, size);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error &e)
        {
            // The blank after the number keeps size 6 from also matching a text with 60.
            EXPECT_NE(std::string(e.what()).find("maxStackSize=" + std::to_string(size) + " "), std::string::npos)
                << e.what();
        }
        // The size is checked before the first request goes out.
        EXPECT_EQ(ctl->requestCount(), requests);
    }

    // The least usable size takes one read per stack.
    model().clearObservations();
    // With 7 words two reads would need 8, so the three bases take three stacks.
    EXPECT_EQ(scan(0x00FF, 0x0101, 7), (std::vector<uint32_t>{0x01000000}));
    EXPECT_EQ(executions().size(), 3u);
}

TEST_P(ScanBus, SyntaxErrorIsOnlyLogged)
{
    LogCapture log({""}, spdlog::level::warn);
    // The flag is set on a result whose data is intact, so the scan still evaluates it and finds
    // the module.
    model().addFault({ResponseKind::StackResult, FaultAction::SetFlags, 0x4});

    EXPECT_EQ(scan(0x00F0, 0x0110, 1000), (std::vector<uint32_t>{0x01000000}));
    EXPECT_EQ(log.count("VEXL stack execution returned a syntax error. Scanbus results may be incomplete!",
                        spdlog::level::warn),
              1u);
}

TEST_P(ScanBus, ResponseSplitIntoContinuationFramesGivesTheSameCandidates)
{
    addModule(0x0042);
    // 0x0100 + 40 is base 0x0128, which shares a batch with the fixture's module at 0x0100.
    addModule(0x0100 + 40);
    auto knobs = model().knobs();
    knobs.maxStackFrameWords = 7;
    model().setKnobs(knobs);

    // With 300 words a stack holds 147 reads, so the 321 bases need three stacks. The modules are
    // at place 2 of the first stack and at places 45 and 85 of the second, far enough in for a
    // word lost or added between frames to shift the addresses.
    EXPECT_EQ(scan(0x0040, 0x0180, 300), (std::vector<uint32_t>{0x00420000, 0x01000000, 0x01280000}));
}

TEST_P(ScanBus, FailingBatchThrowsTheTransactionError)
{
    // Every write fails once the first batch has run: its candidate is lost with the exception.
    const auto error = make_error_code(std::errc::io_error);
    model().clearObservations();
    // The filter itself drops nothing, as it returns false. It only watches for the first
    // execution and then makes the transport fail many more writes than the retries can use up.
    transport().setWriteFilter([&](const std::vector<uint32_t> &) {
        if (!model().observations().executions.empty())
            transport().failWrites(error, 1000);
        return false;
    });

    try
    {
        scan(0x00F0, 0x0200, 64);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::system_error &e)
    {
        EXPECT_EQ(e.code(), error) << e.what();
    }
    // The first stack covers bases 0x00F0 to 0x010C and so includes the module at 0x0100. The
    // exception replaces the return value, and no further stack runs.
    EXPECT_EQ(model().observations().executions.size(), 1u);
}

class ModuleInfo: public ControllerTest
{
  protected:
    // Returns the offsets in bus order and checks modifier and width on the way. The offsets make
    // sense only for reads of the fixture's module.
    std::vector<uint32_t> readAddresses()
    {
        std::vector<uint32_t> result;
        for (const auto &cycle: model().observations().vmeCycles)
        {
            EXPECT_EQ(cycle.amod, A32);
            EXPECT_EQ(cycle.width, uint8_t(VmeWidth::D16));
            result.push_back(cycle.address - ModuleBase);
        }
        return result;
    }
};

TEST_P(ModuleInfo, ReadsTheNewRegisterPairFirstAndTheOldOneWhenBothAreZero)
{
    struct Case
    {
        const char *name;
        uint16_t newHw, newFw, oldHw, oldFw;
        uint32_t hw, fw;
        std::vector<uint32_t> reads;
    };
    // The firmware revision is read before the hardware id in both layouts. One non-zero value in
    // the new pair is enough to skip the old registers, which the last two rows show with old
    // values that must not appear in the result.
    const std::vector<Case> cases = {
        {"new layout", 0x5005, 0x0123, 0, 0, 0x5005, 0x0123, {0x600E, 0x6008}},
        {"old layout", 0, 0, 0x5002, 0x0042, 0x5002, 0x0042, {0x600E, 0x6008, 0x010E, 0x0108}},
        {"only the id set", 0x5009, 0, 0x1111, 0x2222, 0x5009, 0, {0x600E, 0x6008}},
        {"only the revision set", 0, 0x0077, 0x1111, 0x2222, 0, 0x0077, {0x600E, 0x6008}},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        // All four registers are set in each row, so no value is left from the row before.
        model().withCrate([&](VmeCrate &crate) {
            crate.module(ModuleBase)
                ->setRegister(0x6008, c.newHw)
                .setRegister(0x600E, c.newFw)
                .setRegister(0x0108, c.oldHw)
                .setRegister(0x010E, c.oldFw);
        });
        model().clearObservations();

        scanbus::VMEModuleInfo info{};
        ASSERT_FALSE(scanbus::read_module_info(vexl(), ModuleBase, info));
        EXPECT_EQ(info.address, ModuleBase);
        EXPECT_EQ(info.hardwareId, c.hw);
        EXPECT_EQ(info.firmwareRevision, c.fw);
        EXPECT_EQ(readAddresses(), c.reads);
    }
}

TEST_P(ModuleInfo, FirstErrorIsReturnedWithWhatWasReadBefore)
{
    model().withCrate([&](VmeCrate &crate) {
        crate.module(ModuleBase)->setRegister(0x600E, 0x0123).addBusErrorRange(0x6008, 0x6008);
    });
    // The start values show which fields a failing call has written. The revision is read first
    // and gets stored, then the read at 0x6008 fails and the hardware id keeps 0xAAAA.
    scanbus::VMEModuleInfo info{0, 0xAAAA, 0xBBBB};
    EXPECT_EQ(scanbus::read_module_info(vexl(), ModuleBase, info), make_error_code(VEXLErrorCode::VMEBusError));
    EXPECT_EQ(info.address, ModuleBase);
    EXPECT_EQ(info.firmwareRevision, 0x0123u);
    EXPECT_EQ(info.hardwareId, 0xAAAAu);

    EXPECT_EQ(scanbus::read_module_info(vexl(), EmptyBase, info), make_error_code(VEXLErrorCode::NoVMEResponse));
    // The address is stored even when the very first read fails.
    EXPECT_EQ(info.address, EmptyBase);
}

TARVOLK_VEXL_BOTH_TRANSPORTS(ScanBus);
TARVOLK_VEXL_BOTH_TRANSPORTS(ModuleInfo);

} // namespace
