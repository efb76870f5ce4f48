// Tests of VME single and block access, the jumbo frame switch and the data stream redirection
// through the controller handle, and of many threads sharing one handle.
#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "request_words.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

// The helpers act on the simulated crate through the model, while the tests drive the controller
// handle, so a value set by one side can be checked through the other.
class VmeAccess: public ControllerTest
{
  protected:
    VmeModule &module()
    {
        VmeModule *m = nullptr;
        model().withCrate([&](VmeCrate &crate) { m = crate.module(ModuleBase); });
        return *m;
    }

    void setRegister(uint16_t offset, uint32_t value)
    {
        model().withCrate([&](VmeCrate &crate) { crate.module(ModuleBase)->setRegister(offset, value); });
    }

    // The immediate stack as last uploaded: start word, marker command, then the VME command.
    std::vector<uint32_t> immediateStack(size_t words) { return model().stackMemory(4, words); }
};

TEST_P(VmeAccess, SingleReadsMaskD16Values)
{
    // Both registers end in 0x5678, but only the second has a real upper half, so the two reads
    // tell masking from plain pass-through.
    setRegister(0x10, 0x5678);
    setRegister(0x14, 0x12345678);
    auto knobs = model().knobs();
    // The simulated D16 answer carries 0x1234 above the value. The handle has to drop it:
    // 0x12345678 cut to 16 bits is 0x5678. The knobs are copied, changed and set back so the
    // others keep their values.
    knobs.executor.dirtyD16UpperHalf = 0x12340000;
    model().setKnobs(knobs);

    uint32_t value = 0;
    ASSERT_FALSE(vexl().vmeRead(ModuleBase + 0x10, value, A32, VMEDataWidth::D16));
    EXPECT_EQ(value, 0x5678u);
    ASSERT_FALSE(vexl().vmeRead(ModuleBase + 0x14, value, A32, VMEDataWidth::D32));
    EXPECT_EQ(value, 0x12345678u);

    // Each command uploads over the previous stack, so this shows the D32 read. Index 2 holds the
    // marker value, which changes with each transaction and is therefore not compared with a
    // constant.
    const auto stack = immediateStack(5);
    EXPECT_EQ(stack[0], 0xF3000000u);
    EXPECT_EQ(stack[1], 0xC2000000u);
    EXPECT_EQ(stack[3], 0x12090002u);
    EXPECT_EQ(stack[4], ModuleBase + 0x14);
}

TEST_P(VmeAccess, WriteThenReadBack)
{
    ASSERT_FALSE(vexl().vmeWrite(ModuleBase + 0x20, 0xA5A5, A32, VMEDataWidth::D16));
    // Has to be looked at before the read below, which uploads its own stack over this one.
    EXPECT_EQ(immediateStack(6)[3], 0x23090001u);
    uint32_t value = 0;
    ASSERT_FALSE(vexl().vmeRead(ModuleBase + 0x20, value, A32, VMEDataWidth::D16));
    EXPECT_EQ(value, 0xA5A5u);

    // A cycle nobody answers is reported by the frame flags.
    EXPECT_EQ(vexl().vmeWrite(EmptyBase, 1, A32, VMEDataWidth::D16), make_error_code(VEXLErrorCode::NoVMEResponse));
    // A cycle without an answer is a failure on the VME bus, not of the link, so the handle stays
    // connected.
    EXPECT_TRUE(vexl().isConnected());
}

struct FlagCase
{
    uint8_t flags;
    VEXLErrorCode result;
};

TEST_P(VmeAccess, FrameFlagsOfTheResponseDecideTheResult)
{
    setRegister(0x10, 0x1111);
    // With several flags set the lowest error bit decides: 0x3 holds 0x1 and 0x2 and gives
    // NoVMEResponse, 0x6 holds 0x2 and 0x4 and gives VMEBusError. 0x8 alone is no error.
    const FlagCase cases[] = {
        {0x1, VEXLErrorCode::NoVMEResponse},    {0x2, VEXLErrorCode::VMEBusError},
        {0x4, VEXLErrorCode::StackSyntaxError}, {0x3, VEXLErrorCode::NoVMEResponse},
        {0x6, VEXLErrorCode::VMEBusError},      {0x8, VEXLErrorCode::Ok},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(::testing::Message() << "flags=" << int(c.flags));
        model().addFault({ResponseKind::StackResult, FaultAction::SetFlags, c.flags});
        uint32_t value = 0x77;
        EXPECT_EQ(vexl().vmeRead(ModuleBase + 0x10, value, A32, VMEDataWidth::D16), expected_code(c.result));
        // On a flagged error the caller's variable keeps its 0x77. With 0x8 the read succeeds and
        // delivers the register content.
        EXPECT_EQ(value, c.result == VEXLErrorCode::Ok ? 0x1111u : 0x77u);

        // The read and the write each get their own response, so a fault is added again for the
        // write. Writing 0x1111 leaves the register at the value the next round's read expects.
        model().addFault({ResponseKind::StackResult, FaultAction::SetFlags, c.flags});
        EXPECT_EQ(vexl().vmeWrite(ModuleBase + 0x10, 0x1111, A32, VMEDataWidth::D16), expected_code(c.result));
    }
    // A flagged answer is a valid answer, so it must not set off a retry.
    EXPECT_EQ(counters().stackTransactionRetries, 0u);
}

TEST_P(VmeAccess, ResponsesOfTheWrongSizeAreRefused)
{
    struct Case
    {
        bool read;
        uint32_t bodyWords;
    };
    // A read answers with its marker and value, a write with its marker only.
    const Case cases[] = {{true, 1}, {true, 3}, {false, 2}};
    // Body length 1 leaves a read without its value and 3 is one word too many. For a write, 2 is
    // one word more than the marker.
    for (const auto &c: cases)
    {
        model().addFault({ResponseKind::StackResult, FaultAction::SetBodyLength, c.bodyWords});
        uint32_t value = 0x77;
        const auto ec = c.read ? vexl().vmeRead(ModuleBase + 0x10, value, A32, VMEDataWidth::D16)
                               : vexl().vmeWrite(ModuleBase + 0x10, 1, A32, VMEDataWidth::D16);
        EXPECT_EQ(ec, make_error_code(VEXLErrorCode::UnexpectedResponseSize)) << c.bodyWords;
        EXPECT_EQ(value, 0x77u);
    }
}

TEST_P(VmeAccess, ConnectionErrorClearsTheConnectedFlag)
{
    const std::error_code failure = VEXLErrorCode::SocketError;
    transport().failWrites(failure, 1000);
    uint32_t value = 0x77;
    EXPECT_EQ(vexl().vmeRead(ModuleBase + 0x10, value, A32, VMEDataWidth::D16), failure);
    // Unlike the flag and size errors, which leave 0x77 in place, a failed connection sets the
    // value to 0.
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(vexl().isConnected());

    // Counted after the failed read, so the comparison below covers just the jumbo frame calls,
    // which have to return before sending anything.
    const auto requests = ctl->requestCount();
    EXPECT_EQ(vexl().enableJumboFrames(true), make_error_code(VEXLErrorCode::IsDisconnected));
    // The false in the pair comes with an error, so it does not mean that jumbo frames are off.
    // Callers have to look at the error code first.
    EXPECT_EQ(vexl().jumboFramesEnabled(), std::make_pair(false, make_error_code(VEXLErrorCode::IsDisconnected)));
    EXPECT_EQ(ctl->requestCount(), requests);
}

// One member of the block read family, with the first stack word it must upload and the data words
// its answer carries behind the marker.
struct BlockCase
{
    const char *name;
    // A callable, because the cases differ in method, in overload (address modifier or 2eSST rate)
    // and in the FIFO argument.
    std::function<std::error_code(VEXL &, std::vector<uint32_t> &)> run;
    // The low half is the transfer count and the byte above it the address modifier: 0x120B0004 is
    // modifier 0x0B with 4 transfers. In this table the top byte is 0x12 or 0x13 for FIFO reads
    // and 0x32 or 0x33 for memory reads, the odd ones being word swapped.
    uint32_t commandWord;
    // Starts with the block frame header, whose low bits count the words behind it: 0xF5000004 is
    // followed by four. The single cycle case has no such header.
    std::vector<uint32_t> blockFrames;
};

// Distinct ascending words make order visible: a swapped read has to return 2, 1, 4, 3.
const std::vector<uint32_t> Fifo = {1, 2, 3, 4};
const std::vector<uint32_t> Memory = {0xA, 0xB, 0xC, 0xD};

// The transfer count is in bus cycles, not in words. Four BLT cycles give four words, while two
// MBLT or 2eSST cycles also give four, since each carries 64 bits. The single cycle modifier 0x09
// is uploaded with count 1 although 5 was asked for, and the last case asks for 6 but gets the
// four words the memory holds.
const BlockCase BlockCases[] = {
    {"BltFifo",
     [](VEXL &v, std::vector<uint32_t> &d) { return v.vmeBlockRead(ModuleBase + 0x100, 0x0B, 4, d, true); },
     0x120B0004, {0xF5000004, 1, 2, 3, 4}},
    {"MbltMemory",
     [](VEXL &v, std::vector<uint32_t> &d) { return v.vmeBlockRead(ModuleBase + 0x200, 0x08, 2, d, false); },
     0x32080002, {0xF5000004, 0xA, 0xB, 0xC, 0xD}},
    {"ModifierBitsAboveTheLowSixAreKept",
     [](VEXL &v, std::vector<uint32_t> &d) { return v.vmeBlockRead(ModuleBase + 0x100, 0x4B, 2, d, true); },
     0x124B0002, {0xF5000002, 1, 2}},
    {"Sst",
     [](VEXL &v, std::vector<uint32_t> &d) {
         // The rate goes into the top two bits of the modifier byte, above 0x20: Rate2 gives 0x80
         // + 0x20 = 0xA0.
         return v.vmeBlockRead(ModuleBase + 0x200, Blk2eSSTRate::Rate2, 2, d, false);
     },
     0x32A00002, {0xF5000004, 0xA, 0xB, 0xC, 0xD}},
    {"MbltSwappedFifo",
     [](VEXL &v, std::vector<uint32_t> &d) { return v.vmeBlockReadSwapped(ModuleBase + 0x100, 0x08, 2, d, true); },
     0x13080002, {0xF5000004, 2, 1, 4, 3}},
    {"SstSwappedMemory",
     [](VEXL &v, std::vector<uint32_t> &d) {
         // Rate1 gives 0x40 + 0x20 = 0x60, and a single cycle yields one swapped pair of words.
         return v.vmeBlockReadSwapped(ModuleBase + 0x200, Blk2eSSTRate::Rate1, 1, d, false);
     },
     0x33600001, {0xF5000002, 0xB, 0xA}},
    {"SwappedTakesASingleCycleModifierUnchanged",
     [](VEXL &v, std::vector<uint32_t> &d) { return v.vmeBlockReadSwapped(ModuleBase + 0x100, 0x09, 5, d, true); },
     0x13090001, {1}},
    {"EndedEarlyByBerrOnTheBlockFrameOnly",
     [](VEXL &v, std::vector<uint32_t> &d) { return v.vmeBlockRead(ModuleBase + 0x200, 0x0F, 6, d, false); },
     0x320F0006, {0xF5200004, 0xA, 0xB, 0xC, 0xD}},
};

TEST_P(VmeAccess, BlockReadsOfEveryKind)
{
    for (const auto &c: BlockCases)
    {
        SCOPED_TRACE(c.name);
        model().withCrate([](VmeCrate &crate) {
            auto &m = *crate.module(ModuleBase);
            m.pushFifo(0x100, std::vector<uint32_t>(16, 0));
            // Cases that read less than the whole FIFO, or only memory, leave words behind.
            // Without draining, the next case would get those before the fresh 1, 2, 3, 4.
            while (m.fifoSize(0x100))
                m.read(ModuleBase + 0x100, VmeWidth::D32);
            m.pushFifo(0x100, Fifo).setMemory(0x200, Memory);
        });

        std::vector<uint32_t> dest;
        // Holds for the early end by bus error too: a flag on the inner block frame stays in the
        // data for the caller to see and does not become an error code.
        ASSERT_FALSE(c.run(vexl(), dest));
        const auto stack = immediateStack(6);
        EXPECT_EQ(stack[3], c.commandWord);
        // Guards the two index accesses and the iterator arithmetic below.
        ASSERT_GE(dest.size(), 2u);
        // Only the frame type is compared, as the length in the low bits differs from case to
        // case.
        EXPECT_EQ(dest[0] >> 24, 0xF3u);
        // The answer has to echo the marker uploaded with this very stack, which ties it to its
        // request.
        EXPECT_EQ(dest[1], stack[2]) << "marker";
        EXPECT_EQ(std::vector<uint32_t>(dest.begin() + 2, dest.end()), c.blockFrames);
    }
}

TEST_P(VmeAccess, BlockReadIntoASpanKeepsTheSpan)
{
    model().withCrate([](VmeCrate &crate) { crate.module(ModuleBase)->pushFifo(0x100, {1, 2, 3, 4, 5, 6, 7, 8}); });
    std::vector<uint32_t> storage(4, 0);
    util::span<uint32_t> dest(storage.data(), storage.size());

    ASSERT_FALSE(vexl().vmeBlockRead(ModuleBase + 0x100, 0x0B, 8, dest, true));
    EXPECT_EQ(dest.size(), 4u);
    EXPECT_EQ(dest.data(), storage.data());
    // The header tells the full length of the answer, 0xA = marker + block header + 8 data words,
    // although the span takes just the first four words. A caller can notice the cut from it, as
    // the call itself reports success.
    EXPECT_EQ(storage[0], 0xF300000Au);
    EXPECT_EQ(storage[2], 0xF5000008u);
    EXPECT_EQ(storage[3], 1u);

    // Flags are read from the span's first word.
    model().withCrate([](VmeCrate &crate) { crate.module(ModuleBase)->addBusErrorRange(0x300, 0x3FF); });
    EXPECT_EQ(vexl().vmeBlockReadSwapped(ModuleBase + 0x300, 0x0B, 8, dest, true),
              make_error_code(VEXLErrorCode::VMEBusError));
}

TEST_P(VmeAccess, NonBlockModifiersAreRefusedWithoutTraffic)
{
    uint32_t value = 0;
    ASSERT_FALSE(vexl().vmeRead(ModuleBase + 0x10, value, A32, VMEDataWidth::D16));
    // The marker of an accepted read serves as the baseline for the check at the end.
    const uint32_t marker = immediateStack(3)[2];
    const auto requests = ctl->requestCount();

    std::vector<uint32_t> dest;
    std::vector<uint32_t> storage(4);
    util::span<uint32_t> span(storage.data(), storage.size());
    for (uint8_t amod: {uint8_t(0x09), uint8_t(0x38), uint8_t(0x3C)})
    {
        EXPECT_EQ(vexl().vmeBlockRead(ModuleBase, amod, 4, dest, true),
                  make_error_code(VEXLErrorCode::NonBlockAddressMode));
        EXPECT_EQ(vexl().vmeBlockRead(ModuleBase, amod, 4, span, true),
                  make_error_code(VEXLErrorCode::NonBlockAddressMode));
    }
    EXPECT_EQ(ctl->requestCount(), requests);
    EXPECT_TRUE(dest.empty());

    // No stack reference was drawn for the refused reads.
    ASSERT_FALSE(vexl().vmeRead(ModuleBase + 0x10, value, A32, VMEDataWidth::D16));
    // Six refused calls lie between the two reads, yet the marker moves by one, so the modifier is
    // checked before a reference is taken.
    EXPECT_EQ(immediateStack(3)[2], marker + 1);
}

TEST_P(VmeAccess, JumboFrameSwitch)
{
    ASSERT_FALSE(vexl().enableJumboFrames(true));
    EXPECT_EQ(model().registerValue(0x4430), 1u);
    EXPECT_EQ(vexl().jumboFramesEnabled(), std::make_pair(true, std::error_code{}));

    // Register values other than 0 and 1 count as on.
    model().setRegister(0x4430, 7);
    EXPECT_EQ(vexl().jumboFramesEnabled(), std::make_pair(true, std::error_code{}));
    ASSERT_FALSE(vexl().enableJumboFrames(false));
    EXPECT_EQ(model().registerValue(0x4430), 0u);
    EXPECT_EQ(vexl().jumboFramesEnabled(), std::make_pair(false, std::error_code{}));
}

TEST_P(VmeAccess, DataStreamRedirectionTakesOnlyTheDataLock)
{
    {
        std::unique_lock<FairTicketLock> held(vexl().getLocks().cmdLock);
        auto redirect = std::async(std::launch::async, [&] { return redirect_eth_data_stream(vexl()); });
        const bool done = redirect.wait_for(Bounded) == std::future_status::ready;
        // Released before the assertion on purpose. A failing ASSERT leaves the scope, and the
        // future from std::async waits for its task in its destructor, which runs before that of
        // the lock. If the task needed the command lock, the test would hang instead of failing.
        held.unlock();
        ASSERT_TRUE(done);
        EXPECT_FALSE(redirect.get());
    }

    // Over Ethernet the redirection is one two-word packet on the data socket. On the other
    // transport the call succeeds without writing.
    const auto writes = model().observations().dataWrites;
    if (GetParam() == TransportKind::Eth)
    {
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], (std::vector<uint32_t>{0xF1000000, 0xF2000000}));
    }
    else
        EXPECT_TRUE(writes.empty());

    std::unique_lock<FairTicketLock> held(vexl().getLocks().dataLock);
    auto redirect = std::async(std::launch::async, [&] { return redirect_eth_data_stream(vexl()); });
    // While the data lock is held a redirection over Ethernet waits for it.
    if (GetParam() == TransportKind::Eth)
    {
        EXPECT_EQ(redirect.wait_for(50ms), std::future_status::timeout);
    }
    // Single VME access does not need the data lock.
    uint32_t value = 0;
    // EXPECT and not ASSERT, because returning here would destroy the future while the data lock
    // is still held, and a waiting redirection could then not finish.
    EXPECT_FALSE(vexl().vmeRead(ModuleBase + 0x10, value, A32, VMEDataWidth::D16));
    held.unlock();
    ASSERT_EQ(redirect.wait_for(Bounded), std::future_status::ready);
    EXPECT_FALSE(redirect.get());
}

TEST_P(VmeAccess, ManyThreadsShareOneHandle)
{
    constexpr int Threads = 6;
    constexpr int Rounds = 40;
    const auto requestsBefore = ctl->requestCount();
    const auto before = counters();

    auto worker = [&](int t) {
        std::vector<std::string> errors;
        for (int i = 0; i < Rounds; ++i)
        {
            // Each thread has its own 0x100 bytes. The highest offset, 39 * 4 = 0x9C, stays
            // inside, so no thread overwrites another's value. Thread 2 in round 3 uses ModuleBase
            // + 0x120C.
            const uint32_t address = ModuleBase + 0x1000 + static_cast<uint32_t>(t * 0x100 + i * 4);
            // Thread number in the top byte, round in the low bits: thread 5 in round 39 writes
            // 0x05000027. An answer handed to the wrong caller thus shows up as a mismatch.
            const uint32_t written = static_cast<uint32_t>(t << 24 | i);
            uint32_t read = 0;
            uint32_t hardwareId = 0;
            if (auto ec = vexl().vmeWrite(address, written, A32, VMEDataWidth::D32))
                errors.push_back("write: " + ec.message());
            if (auto ec = vexl().vmeRead(address, read, A32, VMEDataWidth::D32))
                errors.push_back("read: " + ec.message());
            else if (read != written)
                errors.push_back(fmt::format("read 0x{:08x} for 0x{:08x}", read, written));
            // Mixes plain register requests in between the VME transactions of the other threads.
            if (auto ec = vexl().readRegister(0x6008, hardwareId); ec || hardwareId != 0x5008)
                errors.push_back("register");
        }
        return errors;
    };

    std::vector<std::future<std::vector<std::string>>> workers;
    for (int t = 0; t < Threads; ++t)
        workers.push_back(std::async(std::launch::async, worker, t));
    for (auto &w: workers)
    {
        ASSERT_EQ(w.wait_for(Bounded), std::future_status::ready);
        EXPECT_EQ(w.get(), std::vector<std::string>{});
    }

    const auto c = counters();
    constexpr uint64_t Ops = Threads * Rounds;
    // One write and one read per round: 6 * 40 = 240 rounds give 480 stack transactions.
    EXPECT_EQ(c.stackTransactions - before.stackTransactions, 2 * Ops);
    // Per round: two uploads and one register read; the execute requests are no super transactions.
    EXPECT_EQ(c.superTransactions - before.superTransactions, 3 * Ops);
    EXPECT_EQ(c.superTransactionRetries + c.stackTransactionRetries, 0u);

    // Under the command lock every execute request directly follows its own upload.
    const auto obs = model().observations();
    // Two uploads, two execute requests and one register read per round, 1200 in total. Any resent
    // request would raise the count.
    EXPECT_EQ(obs.requests.size() - requestsBefore, 5 * Ops);
    for (size_t i = requestsBefore; i < obs.requests.size(); ++i)
    {
        // A write to 0x1100 starts the stack and one to 0x2004 uploads it. If another thread's
        // request slipped in between, a stack could be replaced before it runs.
        if (writes_register(obs.requests[i].words, 0x1100))
        {
            EXPECT_TRUE(writes_register(obs.requests[i - 1].words, 0x2004)) << "request " << i;
        }
    }
}

TEST_P(VmeAccess, DisconnectWhileAnotherThreadIsReadingEndsCleanly)
{
    std::promise<void> running;
    auto reader = std::async(std::launch::async, [&] {
        std::error_code ec;
        // The loop ends at the first error. The upper bound lets the thread finish even if the
        // disconnect had no effect on it.
        for (int i = 0; i < 100000 && !ec; ++i)
        {
            uint32_t value = 0;
            ec = vexl().vmeRead(ModuleBase + 0x10, value, A32, VMEDataWidth::D16);
            // Reached at most once, as a promise may be set only a single time. By then eleven
            // reads have been made, so the disconnect falls into running traffic.
            if (i == 10)
                running.set_value();
        }
        return ec;
    });
    ASSERT_EQ(running.get_future().wait_for(Bounded), std::future_status::ready);

    EXPECT_FALSE(vexl().disconnect());
    ASSERT_EQ(reader.wait_for(Bounded), std::future_status::ready);
    // Compared with the error class and not with one code, since the disconnect can catch the
    // reader at different points of a transaction.
    EXPECT_EQ(reader.get(), ErrorType::ConnectionError);
    EXPECT_FALSE(vexl().isConnected());
}

TEST_P(VmeAccess, LastCopyGoingAwayWhileOthersWorkEndsCleanly)
{
    // Shared ownership keeps the flag readable after the transport is gone.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    transport().setDestroyedFlag(destroyed);
    std::promise<void> started;
    auto startedFuture = started.get_future().share();

    std::vector<std::future<std::error_code>> workers;
    for (int t = 0; t < 3; ++t)
    {
        // The copy is made here in the main thread, so all three exist before the fixture's handle
        // is replaced.
        workers.push_back(std::async(std::launch::async, [copy = vexl(), startedFuture]() mutable {
            startedFuture.wait();
            std::error_code ec;
            for (int i = 0; i < 20 && !ec; ++i)
            {
                uint32_t value = 0;
                ec = copy.vmeRead(ModuleBase + 0x10, value, A32, VMEDataWidth::D16);
            }
            return ec;
        }));
    }
    started.set_value();
    // Drops the fixture's own handle. From here on the workers' copies alone keep the transport
    // alive.
    ctl->vexl = VEXL();
    EXPECT_FALSE(*destroyed);

    for (auto &w: workers)
    {
        ASSERT_EQ(w.wait_for(Bounded), std::future_status::ready);
        // All twenty reads have to succeed, as giving up one copy must not disconnect the others.
        // get() also releases the future's state.
        EXPECT_FALSE(w.get());
    }
    EXPECT_TRUE(*destroyed);
}

TARVOLK_VEXL_BOTH_TRANSPORTS(VmeAccess);

// Skips the connect in the fixture's set-up, so the handle is tested in a state where no
// connection was ever made, in contrast to one that was lost.
class UnconnectedVme: public ControllerTest
{
  protected:
    bool connectInSetUp() const override { return false; }
};

TEST_P(UnconnectedVme, JumboFrameOperationsNeedAConnection)
{
    EXPECT_EQ(vexl().enableJumboFrames(true), make_error_code(VEXLErrorCode::IsDisconnected));
    EXPECT_EQ(vexl().jumboFramesEnabled(), std::make_pair(false, make_error_code(VEXLErrorCode::IsDisconnected)));
    // Without a connect there is no earlier traffic to subtract, so the count itself has to be
    // zero.
    EXPECT_EQ(ctl->requestCount(), 0u);
}

TARVOLK_VEXL_BOTH_TRANSPORTS(UnconnectedVme);

} // namespace
