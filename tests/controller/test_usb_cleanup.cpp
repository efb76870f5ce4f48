// The USB post-connect cleanup over the fake driver: draining both pipes, switching DAQ mode off, and
// its failures.
#include <algorithm>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/usb_cleanup.h"
#include "core/bounded_wait.h"
#include "log_capture.h"
#include "tarvolk/vexl/usb_transport.h"
#include "usb_fake.h"

namespace tarvolk::vexl::usb
{
namespace
{

using test::LogCapture;
using test::Succeeded;
using test::UsbFakeTest;
using Entry = test::fake_ftd3xx::Entry;
using ScriptedCall = test::fake_ftd3xx::ScriptedCall;

class UsbCleanupTest: public UsbFakeTest
{
protected:
    void SetUp() override
    {
        UsbFakeTest::SetUp();
        driver->setDevices({controller("S1")});
        model->setRegister(test::reg::DaqMode, 1);
    }

    // Position of the first captured message containing `text`; the message count when there is none.
    static size_t position(const std::vector<test::LoggedMessage> &messages, const std::string &text)
    {
        return std::find_if(messages.begin(), messages.end(),
                   [&](const test::LoggedMessage &m) { return m.text.find(text) != std::string::npos; })
            - messages.begin();
    }

    bool daqModeWritten() const
    {
        const auto writes = model->observations().registerWrites;
        return std::any_of(writes.begin(), writes.end(),
            [](const test::RegisterWrite &w) { return w.address == test::reg::DaqMode && w.value == 0; });
    }

    LogCapture log{{"vexl_usb"}};
};

TEST_F(UsbCleanupTest, AnIdleControllerNeedsOneReadPerPipeAndOneRegisterWrite)
{
    Impl impl;
    ASSERT_TRUE(Succeeded(impl.connect()));
    EXPECT_TRUE(impl.isConnected());
    EXPECT_EQ(model->registerValue(test::reg::DaqMode), 0u);
    EXPECT_TRUE(daqModeWritten());

    const auto dataReads = callsOf(Entry::ReadPipeEx, 0x83);
    ASSERT_EQ(dataReads.size(), 1u);
    EXPECT_EQ(dataReads[0].length, 1048576u);
    EXPECT_EQ(dataReads[0].status, 19u);
    // The drain's read, then the dialog's read of the register write's response.
    const auto commandReads = callsOf(Entry::ReadPipeEx, 0x82);
    ASSERT_EQ(commandReads.size(), 2u);
    EXPECT_EQ(commandReads[0].length, 1024u);
    EXPECT_EQ(commandReads[0].status, 19u);
    EXPECT_EQ(commandReads[1].status, 0u);
    // Only the data pipe's time-out aborts its endpoint (after the four aborts of the set-up).
    const auto aborts = callsOf(Entry::AbortPipe);
    ASSERT_EQ(aborts.size(), 5u);
    EXPECT_EQ(aborts[4].endpoint, 0x83);

    // The two pipes are drained on two threads of their own.
    EXPECT_NE(dataReads[0].thread, commandReads[0].thread);
    EXPECT_NE(dataReads[0].thread, std::this_thread::get_id());
    EXPECT_NE(commandReads[0].thread, std::this_thread::get_id());

    const auto messages = log.messages();
    const size_t begin = position(messages, "begin post_connect_cleanup");
    const size_t data = position(messages, "pipe reading finished, data: ec=FT_TIMEOUT, bytes=0");
    const size_t cmd = position(messages, "pipe reading finished, cmd:  ec=FT_TIMEOUT, bytes=0");
    const size_t end = position(messages, "end post_connect_cleanup, final ec=Success");
    EXPECT_LT(begin, data);
    EXPECT_LT(data, cmd);
    EXPECT_LT(cmd, end);
    EXPECT_LT(end, messages.size());
}

TEST_F(UsbCleanupTest, StaleDataOfBothPipesIsDrainedWhileDaqModeIsSwitchedOff)
{
    const size_t staleCommand = queueFrame(Pipe::Command, 300).size();
    size_t staleData = 0;
    for (int i = 0; i < 80; ++i) // more than two drain reads
        staleData += queueFrame(Pipe::Data, 8000).size();
    // A readout left running: data keeps coming until DAQ mode is off (how much depends on how far the
    // data drain got before the register write).
    link->startDataSource({{1000}}, true);

    Impl impl;
    ASSERT_TRUE(Succeeded(impl.connect()));
    EXPECT_EQ(model->registerValue(test::reg::DaqMode), 0u);
    EXPECT_FALSE(model->hasFrames(Pipe::Command));
    EXPECT_FALSE(model->hasFrames(Pipe::Data));

    const size_t dataBytes = staleData + link->sourceBytes();
    EXPECT_TRUE(log.contains(fmt::format("pipe reading finished, data: ec=FT_TIMEOUT, bytes={}", dataBytes)));
    EXPECT_TRUE(log.contains(fmt::format("pipe reading finished, cmd:  ec=FT_TIMEOUT, bytes={}", staleCommand)));

    // Nothing of the stale data reaches a later read.
    size_t transferred = 0;
    std::vector<uint8_t> buffer(1048576);
    EXPECT_EQ(impl.read_unbuffered(Pipe::Data, buffer.data(), buffer.size(), transferred), make_ft_error_code(19));
    EXPECT_EQ(transferred, 0u);
}

TEST_F(UsbCleanupTest, ADaqModeWriteThatIsRefusedFiveTimesIsFollowedByDrainsAndLeftAsSuccess)
{
    // Every request of the dialog (5 writes of 3 attempts each) goes unanswered.
    model->addFault({test::ResponseKind::Request, test::FaultAction::Drop, 0, 0, 0, 15});

    Impl impl;
    ASSERT_TRUE(Succeeded(impl.connect()));
    EXPECT_EQ(model->registerValue(test::reg::DaqMode), 1u);
    EXPECT_EQ(callsOf(Entry::WritePipeEx, 0x02).size(), 15u);
    EXPECT_EQ(log.count("read_pipe_until_empty: pipe=0,", spdlog::level::debug), 6u);
    EXPECT_EQ(log.count("post_connect_cleanup: could not switch DAQ mode off, 5 writes to register 0x1300 failed",
                  spdlog::level::warn),
        1u);
}

TEST_F(UsbCleanupTest, AFailedCleanupFailsConnectAndClosesTheDevice)
{
    struct Case
    {
        const char *name;
        ScriptedCall script;
        size_t daqWrites;
    };
    const Case cases[] = {
        {"connection error on the first command drain", {Entry::ReadPipeEx, 0x82, 30}, 0},
        {"connection error on the DAQ mode write", {Entry::WritePipeEx, 0x02, 30}, 1},
        // The command drain ends on a time-out as usual; the data pipe's error must still count.
        {"connection error on the data drain", {Entry::ReadPipeEx, 0x83, 30}, 1},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        driver->clearCalls();
        driver->script(c.script);
        LogCapture caseLog({"vexl_usb"});

        Impl impl;
        EXPECT_EQ(impl.connect(), make_ft_error_code(30));
        EXPECT_EQ(callsOf(Entry::WritePipeEx, 0x02).size(), c.daqWrites);
        EXPECT_EQ(caseLog.count("error from USB post connect cleanup: FT_DEVICE_NOT_CONNECTED", spdlog::level::warn),
            1u);
        EXPECT_FALSE(impl.isConnected());
        EXPECT_FALSE(driver->isOpen(0));
        EXPECT_EQ(callsOf(Entry::Close).size(), 1u);
    }
}

TEST_F(UsbCleanupTest, ADataPipeThatNeverGoesQuietEndsTheCleanupAfterTheBound)
{
    // The controller keeps streaming whatever its DAQ mode.
    link->startDataSource({{1000}}, false);
    Impl impl;
    impl.setDisableTriggersOnConnect(false);
    ASSERT_TRUE(Succeeded(impl.connect()));

    auto cleanup = std::async(std::launch::async,
        [&impl] { return post_connect_cleanup(impl, CleanupLimits{std::chrono::milliseconds(100)}); });
    const auto ec = vexl_test::await(cleanup);
    EXPECT_EQ(ec, DataDrainTimeout);
    EXPECT_TRUE(ec == ErrorType::Timeout);
    EXPECT_TRUE(daqModeWritten());
    EXPECT_EQ(log.count("post_connect_cleanup: the data pipe drain still received data", spdlog::level::err), 1u);
    EXPECT_TRUE(impl.isConnected());
}

TEST_F(UsbCleanupTest, ACommandPipeOnAUsb2LinkIsDrainedIn512ByteReads)
{
    driver->setDevices({controller("S2", 1u << 1)});
    Impl impl;
    ASSERT_TRUE(Succeeded(impl.connect()));
    const auto commandReads = callsOf(Entry::ReadPipeEx, 0x82);
    ASSERT_FALSE(commandReads.empty());
    for (const auto &read: commandReads)
        EXPECT_EQ(read.length, 512u);
    EXPECT_TRUE(daqModeWritten());
}

} // namespace
} // namespace tarvolk::vexl::usb
