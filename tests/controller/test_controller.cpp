// Tests of the controller handle: value semantics, connecting and disconnecting, settings,
// counters and the checks of the locked transaction operations.
#include <future>

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "log_capture.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

size_t writes_to(const Observations &obs, uint16_t address)
{
    return std::count_if(obs.registerWrites.begin(), obs.registerWrites.end(),
                         [&](const RegisterWrite &w) { return w.address == address; });
}

TEST(VEXLHandle, EmptyHandleIsInvalidAndRefusesOperations)
{
    VEXL empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_FALSE(static_cast<bool>(empty));
    EXPECT_THROW(empty.isConnected(), std::logic_error);
}

TEST(VEXLHandle, CopiesShareTheStateAndMovesEmptyTheSource)
{
    EmuController ctl(TransportKind::Usb);
    VEXL copy = ctl.vexl;
    ASSERT_TRUE(copy.isValid());
    ASSERT_FALSE(copy.connect());
    EXPECT_TRUE(ctl.vexl.isConnected());
    EXPECT_EQ(ctl.vexl.getImpl(), copy.getImpl());

    VEXL moved = std::move(copy);
    // Using the moved-from handle is intended: a move leaves it empty, and this test holds the
    // class to that.
    EXPECT_FALSE(copy.isValid());
    EXPECT_TRUE(moved.isConnected());

    VEXL assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.isValid());
    EXPECT_TRUE(assigned.isConnected());
}

// One row of connect settings; writesPacketLimit is the expected result, true when the firmware is
// at least 0x48 and the reset was asked for.
struct ConnectCase
{
    uint32_t firmware;
    bool resetPacketAllowance;
    bool writesPacketLimit;
};

TEST(VEXLConnect, ResetsThePacketLimitOnlyFromFirmware0x48WhenAsked)
{
    const ConnectCase cases[] = {
        {0x47, true, false},
        {0x48, true, true},
        {0x47, false, false},
        {0x48, false, false},
    };
    for (auto kind: {TransportKind::Usb, TransportKind::Eth})
    {
        for (const auto &c: cases)
        {
            SCOPED_TRACE(::testing::Message() << to_string(kind) << " fw=0x" << std::hex << c.firmware
                                              << " reset=" << c.resetPacketAllowance);
            ModelConfig config;
            config.firmwareRevision = c.firmware;
            EmuController ctl(kind, config);
            ctl.vexl.setResetPacketAllowanceOnConnect(c.resetPacketAllowance);
            ASSERT_FALSE(ctl.vexl.connect());

            const auto obs = ctl.model->observations();
            EXPECT_EQ(writes_to(obs, 0x4504), c.writesPacketLimit ? 1u : 0u);
            // Connecting takes two super transactions, for the hardware id and the firmware
            // revision. The write to 0x4504 makes it three.
            EXPECT_EQ(ctl.vexl.getCmdPipeCounters().superTransactions, c.writesPacketLimit ? 3u : 2u);
            EXPECT_EQ(ctl.vexl.hardwareId(), 0x5008u);
            EXPECT_EQ(ctl.vexl.firmwareRevision(), c.firmware);
            // The first three super references go to the connect sequence.
            ASSERT_GE(obs.requests.size(), 2u);
            // Between the framing words stand the reference, counted up from 1, and the read
            // command with the register address in its low half: 0x6008 first, then 0x600E.
            EXPECT_EQ(obs.requests[0].words, (std::vector<uint32_t>{0xF1000000, 0x01010001, 0x01026008, 0xF2000000}));
            EXPECT_EQ(obs.requests[1].words, (std::vector<uint32_t>{0xF1000000, 0x01010002, 0x0102600E, 0xF2000000}));
        }
    }
}

TEST(VEXLConnect, StackCountFollowsTheFirmware)
{
    const std::pair<uint32_t, uint32_t> cases[] = {{0x36, 8}, {0x37, 16}, {0x48, 16}};
    for (const auto &[firmware, stacks]: cases)
    {
        ModelConfig config;
        config.firmwareRevision = firmware;
        EmuController ctl(TransportKind::Usb, config);
        // The firmware is unknown until connect() has read it, so the handle starts with the
        // smaller count.
        EXPECT_EQ(ctl.vexl.getStackCount(), 8u) << "before connect";
        ASSERT_FALSE(ctl.vexl.connect());
        EXPECT_EQ(ctl.vexl.getStackCount(), stacks) << std::hex << firmware;
        // One stack is not available for readout, so the 16 stacks of firmware 0x37 leave 15.
        EXPECT_EQ(ctl.vexl.getReadoutStackCount(), stacks - 1) << std::hex << firmware;
    }
}

TEST(VEXLConnect, WarnsAboutOldFirmwareOfKnownHardware)
{
    struct Case
    {
        uint32_t hardwareId;
        uint32_t firmware;
        bool warns;
    };
    // 0x38 and 0x39 lie on both sides of the point where the warning stops. The last row has the
    // old firmware on hardware id 0x5002, for which no recommendation is logged.
    const Case cases[] = {{0x5008, 0x38, true}, {0x5008, 0x39, false}, {0x5002, 0x38, false}};
    for (const auto &c: cases)
    {
        ModelConfig config;
        config.hardwareId = c.hardwareId;
        config.firmwareRevision = c.firmware;
        // The capture is set up before the controller, so the messages of connect() are caught,
        // and it outlives the controller's tear-down.
        LogCapture log({"vexl"});
        EmuController ctl(TransportKind::Usb, config);
        ASSERT_FALSE(ctl.vexl.connect());

        EXPECT_EQ(log.count("WARNING: Firmware FW0039 is recommended for this module (hardwareId=5008), but found "
                            "FW0038!",
                            spdlog::level::warn),
                  c.warns ? 1u : 0u);
        EXPECT_EQ(log.count("WARNING: Please update the firmware to the recommended version.", spdlog::level::warn),
                  c.warns ? 1u : 0u);
        EXPECT_EQ(log.count(fmt::format("Connected to VEXL (emulator usb, firmware=FW{:04x})", c.firmware),
                            spdlog::level::info),
                  1u);
    }
}

// These tests start from a connected controller, the default that UnconnectedController below
// turns off, and run once for each transport.
class ConnectedController: public ControllerTest
{
};

TEST_P(ConnectedController, SecondConnectChangesNothing)
{
    auto &log = this->log();
    // Clearing drops what the set-up logged, so a later count of 0 for the reader start means that
    // no second reader was started.
    log.clear();
    // The notification is injected ahead of a register read. Once the read has its answer, the
    // notification has passed through the same pipe and been counted, so the counters hold still
    // while they are compared.
    model().injectStackError(2, 7, 0x2);
    uint32_t value = 0;
    ASSERT_FALSE(vexl().readRegister(0x6008, value));
    const auto before = counters();
    const auto requests = ctl->requestCount();

    EXPECT_EQ(vexl().connect(), make_error_code(VEXLErrorCode::IsConnected));
    // The refusal comes before any traffic and before the counter reset; otherwise the request
    // count would grow and the injected error would be gone.
    EXPECT_EQ(ctl->requestCount(), requests);
    EXPECT_EQ(counters().superTransactions, before.superTransactions);
    EXPECT_EQ(counters().errorBuffers, 1u);
    EXPECT_EQ(vexl().getStackErrorCounters().stackErrors[2].size(), 1u);
    EXPECT_EQ(log.count("cmd_pipe_reader starting"), 0u);
    EXPECT_TRUE(vexl().isConnected());
}

TEST_P(ConnectedController, ReconnectResetsTheCounters)
{
    uint32_t value = 0;
    ASSERT_FALSE(vexl().readRegister(0x6008, value));
    model().injectStackError(1, 3, 0x1);
    ASSERT_FALSE(vexl().readRegister(0x6008, value));
    ASSERT_EQ(vexl().getStackErrorCounters().stackErrors[1].size(), 1u);

    ASSERT_FALSE(vexl().disconnect());
    EXPECT_FALSE(vexl().isConnected());
    ASSERT_FALSE(vexl().connect());

    const auto c = counters();
    // The new connection counts from zero: its own two register reads and the packet limit write
    // make 3, and the two reads made earlier are no longer in it.
    EXPECT_EQ(c.superTransactions, 3u);
    EXPECT_EQ(c.errorBuffers, 0u);
    EXPECT_TRUE(vexl().getStackErrorCounters().stackErrors[1].empty());
}

TEST_P(ConnectedController, ResetStackErrorCountersEmptiesThem)
{
    model().injectStackError(4, 11, 0x2);
    uint32_t value = 0;
    ASSERT_FALSE(vexl().readRegister(0x6008, value));
    ASSERT_EQ(vexl().getStackErrorCounters().stackErrors[4].at(ErrorInfo{11, 2}), 1u);

    vexl().resetStackErrorCounters();
    const auto errors = vexl().getStackErrorCounters();
    for (const auto &stack: errors.stackErrors)
        EXPECT_TRUE(stack.empty());
    EXPECT_EQ(errors.nonErrorFrames, 0u);
    EXPECT_TRUE(errors.nonErrorHeaderCounts.empty());
}

TEST_P(ConnectedController, SuperTransactionAppendsTheResponse)
{
    SuperCommandBuilder builder;
    builder.addReferenceWord(0x4321).addReadLocal(0x6008);
    // The word already in dest must survive, which shows that the response is appended and does
    // not replace the contents.
    std::vector<uint32_t> dest{0xAA};
    ASSERT_FALSE(vexl().superTransaction(builder, dest));
    EXPECT_EQ(dest, (std::vector<uint32_t>{0xAA, 0xF1000003, 0x01014321, 0x01026008, 0x5008}));
}

TEST_P(ConnectedController, StackTransactionAppendsTheWholeResponse)
{
    model().withCrate([](VmeCrate &crate) { crate.module(ModuleBase)->setRegister(0x10, 0xBEEF); });
    StackCommandBuilder stack;
    stack.beginGroup("empty", {});
    stack.beginGroup("module", {});
    // The marker has to be the first command of the stack. The empty group before it adds nothing
    // and does not count as the start.
    stack.addWriteMarker(0x77777777).addVMERead(ModuleBase + 0x10, A32, VMEDataWidth::D32);
    std::vector<uint32_t> dest{0xAA};
    ASSERT_FALSE(vexl().stackTransaction(stack, dest));
    EXPECT_EQ(dest, (std::vector<uint32_t>{0xAA, 0xF3000002, 0x77777777, 0xBEEF}));
}

TEST_P(ConnectedController, MalformedBuildersAreRefusedWithoutTakingTheCommandLock)
{
    SuperCommandBuilder noReference;
    noReference.addReadLocal(0x6008);
    StackCommandBuilder noMarker;
    noMarker.beginGroup("empty", {});
    noMarker.beginGroup("module", {});
    // The marker is present but second, and a stack has to begin with it, so this builder is
    // malformed.
    noMarker.addVMERead(ModuleBase, A32, VMEDataWidth::D16).addWriteMarker(1);
    std::vector<uint32_t> dest;

    // This thread keeps the command lock while another runs the four calls. A call that tried to
    // take the lock would block, and the bounded wait would end without a result.
    std::unique_lock<FairTicketLock> held(vexl().getLocks().cmdLock);
    auto refused = std::async(std::launch::async, [&] {
        return std::vector<std::error_code>{vexl().superTransaction(SuperCommandBuilder(), dest),
                                            vexl().superTransaction(noReference, dest),
                                            vexl().stackTransaction(StackCommandBuilder(), dest),
                                            vexl().stackTransaction(noMarker, dest)};
    });
    const bool done = refused.wait_for(Bounded) == std::future_status::ready;
    // The lock is released before the assertion. ASSERT_TRUE returns from the test on failure, and
    // the destructor of the future then waits for its task; with the lock still held, a blocked
    // task would never end.
    held.unlock();
    ASSERT_TRUE(done) << "a refused transaction waited for the command lock";

    const std::error_code super = VEXLErrorCode::SuperFormatError;
    const std::error_code stack = VEXLErrorCode::StackFormatError;
    EXPECT_EQ(refused.get(), (std::vector<std::error_code>{super, super, stack, stack}));
    EXPECT_TRUE(dest.empty());
}

TEST_P(ConnectedController, DisconnectStopsTheReaderAndClosesTheTransport)
{
    auto &log = this->log();
    log.clear();
    ASSERT_FALSE(vexl().disconnect());
    EXPECT_FALSE(vexl().isConnected());
    EXPECT_FALSE(transport().isConnected());
    EXPECT_EQ(log.count("cmd_pipe_reader exiting"), 1u);
    EXPECT_EQ(log.count(fmt::format("Disconnected from VEXL ({})", vexl().connectionInfo()), spdlog::level::info),
              1u);

    // Disconnecting a closed transport does nothing.
    const auto logged = log.messages().size();
    EXPECT_FALSE(vexl().disconnect());
    // The message count is compared as a whole, so an extra line of any kind from the second call
    // would fail the test.
    EXPECT_EQ(log.messages().size(), logged);
}

TEST_P(ConnectedController, DisconnectErrorIsReturnedAndLogged)
{
    auto &log = this->log();
    log.clear();
    const std::error_code failure = VEXLErrorCode::SocketError;
    transport().failDisconnect(failure);
    EXPECT_EQ(vexl().disconnect(), failure);
    EXPECT_EQ(log.count(fmt::format("Error disconnecting from VEXL ({}): generic socket error", vexl().connectionInfo()),
                        spdlog::level::err),
              1u);
    // The transport stayed open: the flag follows it.
    EXPECT_TRUE(vexl().isConnected());
}

TEST_P(ConnectedController, DisconnectTriggerFlagIsForwardedUnderBothLocks)
{
    vexl().setDisableTriggersOnConnect(true);
    EXPECT_TRUE(transport().disableTriggersOnConnect());
    EXPECT_TRUE(vexl().disableTriggersOnConnect());

    // The data lock alone is held here, so the time-out below shows that the setter waits for it.
    // Releasing it must let the setter finish.
    std::unique_lock<FairTicketLock> held(vexl().getLocks().dataLock);
    auto setter = std::async(std::launch::async, [&] { vexl().setDisableTriggersOnConnect(false); });
    EXPECT_EQ(setter.wait_for(50ms), std::future_status::timeout);
    held.unlock();
    ASSERT_EQ(setter.wait_for(Bounded), std::future_status::ready);
    EXPECT_FALSE(transport().disableTriggersOnConnect());
}

TEST_P(ConnectedController, DestroyingTheLastHandleJoinsTheReaderBeforeTheTransportGoes)
{
    auto &log = this->log();
    log.clear();
    // The flag is shared because it has to outlive the transport that sets it, and atomic because
    // the transport is destroyed on another thread.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    transport().setDestroyedFlag(destroyed);
    for (int i = 0; i < 1000; ++i)
        model().injectStackError(1, static_cast<uint16_t>(i), 0x2);

    // Assigning an empty handle drops the last owner of the state, and the reader and transport go
    // with it. From here on the test looks at the flag and the log, since transport() would reach
    // a destroyed object.
    auto handleGone = std::async(std::launch::async, [&] { ctl->vexl = VEXL(); });
    ASSERT_EQ(handleGone.wait_for(Bounded), std::future_status::ready);
    EXPECT_TRUE(*destroyed);
    EXPECT_EQ(log.count("cmd_pipe_reader exiting"), 1u);
    // Destruction does not go through the logged disconnect path.
    EXPECT_EQ(log.count("Disconnected from VEXL"), 0u);
}

TARVOLK_VEXL_BOTH_TRANSPORTS(ConnectedController);

// With connecting in set-up switched off, a test can install a failure or read the defaults before
// its own connect().
class UnconnectedController: public ControllerTest
{
  protected:
    bool connectInSetUp() const override { return false; }
};

TEST_P(UnconnectedController, TransportConnectFailureStartsNoReader)
{
    auto &log = this->log();
    log.clear();
    const std::error_code failure = VEXLErrorCode::HostLookupFailed;
    transport().failConnect(failure);
    EXPECT_EQ(vexl().connect(), failure);
    EXPECT_FALSE(vexl().isConnected());
    EXPECT_EQ(log.count("VEXL::connect(): host lookup failed", spdlog::level::err), 1u);
    EXPECT_EQ(log.count("cmd_pipe_reader starting"), 0u);
    EXPECT_EQ(ctl->requestCount(), 0u);
}

TEST_P(UnconnectedController, FailedRegisterReadLeavesTheTransportOpenUntilDisconnect)
{
    auto &log = this->log();
    log.clear();
    // The hardware id answer comes with five words: an unexpected size, not retried.
    model().addFault({ResponseKind::SuperResponse, FaultAction::SetBodyLength, 4});

    EXPECT_EQ(vexl().connect(), make_error_code(VEXLErrorCode::UnexpectedResponseSize));
    EXPECT_FALSE(vexl().isConnected());
    // The handle and the transport differ here: connect() failed after the transport was opened,
    // and it does not close it again. A new connect() is therefore refused as IsConnected until
    // disconnect() has run.
    EXPECT_TRUE(transport().isConnected());
    EXPECT_EQ(ctl->requestCount(), 1u);
    EXPECT_EQ(log.count("error reading hardware_id register: unexpected response size", spdlog::level::err), 1u);
    EXPECT_EQ(log.count("cmd_pipe_reader exiting"), 1u);

    EXPECT_EQ(vexl().connect(), make_error_code(VEXLErrorCode::IsConnected));
    ASSERT_FALSE(vexl().disconnect());
    EXPECT_EQ(log.count(fmt::format("Disconnected from VEXL ({})", vexl().connectionInfo())), 1u);

    // The fault affected one response, so this connect() gets proper answers and succeeds.
    ASSERT_FALSE(vexl().connect());
    EXPECT_TRUE(vexl().isConnected());
    EXPECT_EQ(vexl().hardwareId(), 0x5008u);
}

TEST_P(UnconnectedController, NotConnectedBeforeConnect)
{
    EXPECT_FALSE(vexl().isConnected());
    // Both values come from registers read by connect() and are 0 until then.
    EXPECT_EQ(vexl().hardwareId(), 0u);
    EXPECT_EQ(vexl().firmwareRevision(), 0u);
    EXPECT_EQ(vexl().connectionType(), GetParam() == TransportKind::Usb ? ConnectionType::USB : ConnectionType::ETH);
    EXPECT_TRUE(vexl().resetPacketAllowanceOnConnect());
    EXPECT_FALSE(vexl().alwaysCheckStackExecStatus());
    EXPECT_FALSE(vexl().disconnect());
}

TARVOLK_VEXL_BOTH_TRANSPORTS(UnconnectedController);

} // namespace
