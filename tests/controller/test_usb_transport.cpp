// The USB transport over the fake D3XX driver: device choice, connect set-up and failures, transfers,
// and controller access through the controller object.
#include <functional>
#include <memory>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "tarvolk/vexl/connect_dialog.h"
#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/error.h"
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
using ::testing::ElementsAre;

// Builds the expected code from a plain status number, so the case tables can list statuses; ft(0)
// is the success entry.
std::error_code ft(uint32_t status)
{
    return make_ft_error_code(status);
}

// Fixture for tests that count driver calls. Its open() gives them a connected Impl and an empty
// call log, so the counts cover only the transfers under test.
class UsbTransportTest: public UsbFakeTest
{
protected:
    // Connects without the post-connect cleanup, leaving the fake's call log empty.
    void open(Impl &impl)
    {
        // The cleanup would drain both pipes and write a register, which would take queued frames
        // and scripted statuses meant for the test.
        impl.setDisableTriggersOnConnect(false);
        ASSERT_TRUE(Succeeded(impl.connect()));
        driver->clearCalls();
    }

    // Four times the data pipe's transfer size of 1048576 bytes, so that a request can exceed one
    // transfer, and large enough for read_unbuffered(), which throws on a shorter length.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4 * 1048576);
    size_t transferred = 0;
};

// Follows one Impl through connect, a refused second connect, disconnect and reconnect, and pins
// the order and arguments of the driver calls.
TEST_F(UsbTransportTest, ConnectSetsUpTheDeviceInOrder)
{
    // The controller comes second, so its list index 1 can't be confused with a default of 0.
    driver->setDevices({otherDevice("F1"), controller("S1")});
    Impl impl;
    impl.setDisableTriggersOnConnect(false);
    ASSERT_TRUE(Succeeded(impl.connect()));

    std::vector<Entry> entries;
    for (const auto &call: driver->calls())
        entries.push_back(call.entry);
    // The chip configuration is checked before a pipe is touched. Time-outs and aborts then cover
    // the four endpoints, and streaming is set up last.
    EXPECT_THAT(entries,
        ElementsAre(Entry::CreateDeviceInfoList, Entry::GetDeviceInfoList, Entry::Create, Entry::GetChipConfiguration,
            Entry::SetPipeTimeout, Entry::SetPipeTimeout, Entry::SetPipeTimeout, Entry::SetPipeTimeout,
            Entry::AbortPipe, Entry::AbortPipe, Entry::AbortPipe, Entry::AbortPipe, Entry::SetStreamPipe));

    const auto create = callsOf(Entry::Create);
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].value, 1u);     // list index of the controller
    EXPECT_EQ(create[0].length, 0x10u); // open by index

    std::vector<std::pair<uint8_t, uint32_t>> timeouts;
    for (const auto &call: callsOf(Entry::SetPipeTimeout))
        timeouts.emplace_back(call.endpoint, call.value);
    // Time-outs are in milliseconds. The command pipe's read waits only 100, the data pipe's 1000,
    // and both write endpoints 2000.
    EXPECT_THAT(timeouts, ElementsAre(std::pair<uint8_t, uint32_t>{0x82, 100}, std::pair<uint8_t, uint32_t>{0x02, 2000},
                              std::pair<uint8_t, uint32_t>{0x83, 1000}, std::pair<uint8_t, uint32_t>{0x03, 2000}));

    std::vector<uint8_t> aborted;
    for (const auto &call: callsOf(Entry::AbortPipe))
        aborted.push_back(call.endpoint);
    EXPECT_THAT(aborted, ElementsAre(0x82, 0x02, 0x83, 0x03));

    // The two flags of FT_SetStreamPipe select all write pipes and all read pipes. Only the read
    // side is switched to streaming, so the endpoint stays 0, and the stream size equals the data
    // pipe's transfer size.
    const auto stream = callsOf(Entry::SetStreamPipe);
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_EQ(stream[0].flagA, 0);
    EXPECT_EQ(stream[0].flagB, 1);
    EXPECT_EQ(stream[0].endpoint, 0);
    EXPECT_EQ(stream[0].length, 1048576u);

    EXPECT_TRUE(impl.isConnected());
    EXPECT_TRUE(driver->isOpen(1));
    EXPECT_EQ(impl.connectionType(), ConnectionType::USB);
    EXPECT_EQ(impl.connectionInfo(), "vexl_usb: speed=USB3, serial='S1'");
    EXPECT_EQ(impl.getDeviceInfo().index, 1);
    EXPECT_EQ(impl.getFtApi(), ftd3xx_apis().front());

    // A second connect is refused with a library code and leaves the open device alone, so the
    // disconnect that follows still succeeds.
    EXPECT_EQ(impl.connect(), VEXLErrorCode::IsConnected);
    EXPECT_TRUE(Succeeded(impl.disconnect()));
    EXPECT_FALSE(impl.isConnected());
    EXPECT_FALSE(driver->isOpen(1));
    EXPECT_EQ(impl.disconnect(), VEXLErrorCode::IsDisconnected);
    // The device record outlives the connection, so the info string still names the last device.
    EXPECT_EQ(impl.connectionInfo(), "vexl_usb: speed=USB3, serial='S1'");

    driver->clearCalls();
    ASSERT_TRUE(Succeeded(impl.connect()));
    // A reconnect lists the devices again instead of reusing the stored record, whose list index
    // may have changed meanwhile.
    EXPECT_EQ(callsOf(Entry::CreateDeviceInfoList).size(), 1u);
}

// Each device choice runs against the same three devices: a non-controller at 0 and controllers at
// 1 and 2.
TEST_F(UsbTransportTest, PicksTheDeviceByItsModeAmongControllers)
{
    // Position 0 is no controller, so the first controller has index 1.
    driver->setDevices({otherDevice("F1"), controller("A"), controller("B")});
    struct Case
    {
        const char *name;
        // A factory per row, since the constructor overload selects the mode: no argument for the
        // first controller, an unsigned for the index, a string for the serial.
        std::function<std::unique_ptr<Impl>()> make;
        int openedPosition; // -1: none found
    };
    // An index counts over all devices, not over controllers: 1 opens A, where counting
    // controllers from 0 would give B. Index 0 and serial F1 name an existing device that is no
    // controller and therefore fail, and serials are case-sensitive.
    const Case cases[] = {
        {"first", [] { return std::make_unique<Impl>(); }, 1},
        {"index 1", [] { return std::make_unique<Impl>(1u); }, 1},
        {"index 2", [] { return std::make_unique<Impl>(2u); }, 2},
        {"index 0", [] { return std::make_unique<Impl>(0u); }, -1},
        {"index 3", [] { return std::make_unique<Impl>(3u); }, -1},
        {"serial B", [] { return std::make_unique<Impl>(std::string("B")); }, 2},
        {"serial b", [] { return std::make_unique<Impl>(std::string("b")); }, -1},
        {"serial F1", [] { return std::make_unique<Impl>(std::string("F1")); }, -1},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        driver->clearCalls();
        auto impl = c.make();
        impl->setDisableTriggersOnConnect(false);
        const auto ec = impl->connect();
        EXPECT_EQ(callsOf(Entry::CreateDeviceInfoList).size(), 1u);
        if (c.openedPosition < 0)
        {
            // The search itself yields this status: no driver call failed, and FT_Create is not
            // reached.
            EXPECT_EQ(ec, ft(2));
            EXPECT_EQ(ec.message(), "FT_DEVICE_NOT_FOUND");
            EXPECT_TRUE(callsOf(Entry::Create).empty());
            EXPECT_FALSE(impl->isConnected());
            continue;
        }
        EXPECT_TRUE(Succeeded(ec));
        EXPECT_TRUE(driver->isOpen(c.openedPosition));
        EXPECT_EQ(impl->getDeviceInfo().index, c.openedPosition);
        impl->disconnect();
    }

    driver->setDevices({});
    Impl impl;
    EXPECT_EQ(impl.connect(), ft(2));
}

// Checks both sides of the limit: three failures use up the attempts, two failures leave one that
// succeeds.
TEST_F(UsbTransportTest, CreateIsTriedThreeTimes)
{
    driver->setDevices({controller("S1")});
    Impl impl;
    impl.setDisableTriggersOnConnect(false);

    // The script fields are entry, endpoint (none here), status, byte count and number of calls
    // affected, so this makes three calls to Create return status 3.
    driver->script({Entry::Create, std::nullopt, 3, 0, 3});
    const auto ec = impl.connect();
    EXPECT_EQ(ec, ft(3));
    EXPECT_EQ(ec.message(), "FT_DEVICE_NOT_OPENED (is it open in another application?)");
    EXPECT_EQ(callsOf(Entry::Create).size(), 3u);
    EXPECT_FALSE(impl.isConnected());
    // A failed connect must not leave a driver API behind, since without one transfers are refused
    // before they reach the driver.
    EXPECT_EQ(impl.getFtApi(), nullptr);

    // Without this the count below would include the three calls of the failed connect.
    driver->clearCalls();
    driver->script({Entry::Create, std::nullopt, 3, 0, 2});
    EXPECT_TRUE(Succeeded(impl.connect()));
    EXPECT_EQ(callsOf(Entry::Create).size(), 3u);
    EXPECT_TRUE(impl.isConnected());
}

// Changes one byte of an accepted configuration per case and expects connect() to refuse it,
// except in the last case.
TEST_F(UsbTransportTest, AChipConfigurationThatDoesNotFitClosesTheDevice)
{
    struct Case
    {
        const char *name;
        size_t offset;
        uint8_t value;
        bool passes;
    };
    // The power attributes need both 0x40 and 0x20: either bit alone is refused, while 0xE0 holds
    // both plus 0x80 and passes, so the check masks the bits and doesn't compare the whole byte.
    // The optional features span two bytes, and a bit in either is refused.
    const Case cases[] = {
        {"FIFO clock", 137, 1, false},
        {"FIFO mode", 138, 0, false},
        {"channel configuration", 139, 2, false},
        {"power attributes 0x40 only", 133, 0x40, false},
        {"power attributes 0x20 only", 133, 0x20, false},
        {"optional features, low byte", 140, 1, false},
        {"optional features, high byte", 141, 1, false},
        {"power attributes with further bits", 133, 0xE0, true},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        // A new device for each case, so the changed bytes don't add up.
        auto device = controller("S1");
        device.chip[c.offset] = c.value;
        driver->setDevices({device});
        driver->clearCalls();

        Impl impl;
        impl.setDisableTriggersOnConnect(false);
        const auto ec = impl.connect();
        EXPECT_EQ(impl.isConnected(), c.passes);
        EXPECT_EQ(driver->isOpen(0), c.passes);
        if (c.passes)
            continue;
        EXPECT_EQ(ec, VEXLErrorCode::USBChipConfigError);
        // The configuration can be read only from an open device, so a refusal has to close it
        // again, and before a pipe time-out is set.
        EXPECT_EQ(callsOf(Entry::Close).size(), 1u);
        EXPECT_TRUE(callsOf(Entry::SetPipeTimeout).empty());
    }
}

// Fails the set-up steps after FT_Create in turn. The device is open by then, so each failure must
// close it and hand the step's own status to the caller.
TEST_F(UsbTransportTest, AFailedSetUpStepClosesTheDeviceAndReturnsItsStatus)
{
    const Entry steps[] = {Entry::GetChipConfiguration, Entry::SetPipeTimeout, Entry::AbortPipe, Entry::SetStreamPipe};
    for (auto step: steps)
    {
        SCOPED_TRACE(static_cast<int>(step));
        driver->setDevices({controller("S1")});
        // No endpoint is given, so for the time-outs and aborts, which run once per endpoint, the
        // first of the four calls fails.
        driver->script({step, std::nullopt, 4});
        // Created inside the loop so that the message counts start at zero for each step.
        LogCapture log({"vexl_usb"});

        Impl impl;
        impl.setDisableTriggersOnConnect(false);
        EXPECT_EQ(impl.connect(), ft(4));
        EXPECT_FALSE(impl.isConnected());
        EXPECT_FALSE(driver->isOpen(0));
        EXPECT_EQ(log.count("FT_SetStreamPipe failed: FT_IO_ERROR", spdlog::level::err),
            step == Entry::SetStreamPipe ? 1u : 0u);
        // This success message must not appear for a connect that fails in a later set-up step.
        EXPECT_FALSE(log.contains("opened USB device"));
    }
}

TEST_F(UsbTransportTest, ConnectionInfoShowsTheLinkSpeedAndSerial)
{
    // Before the first connect there is no device record to report from, so both fields show the
    // placeholder.
    EXPECT_EQ(Impl().connectionInfo(), "vexl_usb: speed=<unknown>, serial='<unknown>'");
    struct Case
    {
        uint32_t flags;
        std::string serial;
        const char *info;
    };
    // Bit 1 of the flags means USB2 and bit 2 USB3. With both set USB2 wins, and bit 0 alone gives
    // no speed.
    const Case cases[] = {
        {1u << 1, "S2", "vexl_usb: speed=USB2, serial='S2'"},
        {(1u << 1) | (1u << 2), "S2", "vexl_usb: speed=USB2, serial='S2'"},
        {1u << 2, "", "vexl_usb: speed=USB3, serial='<unknown>'"},
        {1u, "S0", "vexl_usb: speed=<unknown>, serial='S0'"},
    };
    for (const auto &c: cases)
    {
        driver->setDevices({controller(c.serial, c.flags)});
        Impl impl;
        open(impl);
        EXPECT_EQ(impl.connectionInfo(), c.info);
    }
}

// ---- write ----

TEST_F(UsbTransportTest, WriteRetriesOnlyATimeOutWithNothingSent)
{
    // One scripted failure with the expected driver calls, the result, the byte count handed back
    // and the number of retry warnings.
    struct Case
    {
        const char *name;
        std::vector<test::fake_ftd3xx::ScriptedCall> scripts;
        std::error_code result;
        size_t writes;
        size_t aborts;
        size_t transferred;
        size_t retryWarnings;
    };
    // A write is repeated, up to three attempts, only if it timed out with no byte sent. After a
    // partial transfer of 4 bytes a repeat would send those bytes twice, so it ends there.
    // Failures abort the endpoint, except status 24 (pending). If the abort fails too, its status
    // 30 replaces the write's 4. The warning counts time-outs: three for three failed attempts,
    // two if the third gets through.
    const std::vector<Case> cases = {
        {"time-out three times", {{Entry::WritePipeEx, 0x02, 19, 0, 3}}, ft(19), 3, 3, 0, 3},
        {"time-out twice, then sent", {{Entry::WritePipeEx, 0x02, 19, 0, 2}}, ft(0), 3, 2, 8, 2},
        {"time-out after a partial transfer", {{Entry::WritePipeEx, 0x02, 19, 4}}, ft(19), 1, 1, 4, 0},
        {"I/O error", {{Entry::WritePipeEx, 0x02, 4}}, ft(4), 1, 1, 0, 0},
        {"pending", {{Entry::WritePipeEx, 0x02, 24, 8}}, ft(24), 1, 0, 8, 0},
        {"failing abort", {{Entry::WritePipeEx, 0x02, 4}, {Entry::AbortPipe, 0x02, 30}}, ft(30), 1, 1, 0, 0},
    };
    driver->setDevices({controller("S1")});
    Impl impl;
    open(impl);
    // Eight bytes, the size named in the retry warning and the byte count of the row whose third
    // attempt succeeds.
    const std::vector<uint8_t> request = {0, 0, 0, 0xF1, 0, 0, 0, 0xF2};
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        driver->clearCalls();
        for (const auto &script: c.scripts)
            driver->script(script);
        LogCapture log({"vexl_usb"});
        // A value no case expects, so a zero below proves that write() sets the count itself on
        // failure.
        transferred = 99;
        EXPECT_EQ(impl.write(Pipe::Command, request.data(), request.size(), transferred), c.result);
        EXPECT_EQ(callsOf(Entry::WritePipeEx, 0x02).size(), c.writes);
        EXPECT_EQ(callsOf(Entry::AbortPipe, 0x02).size(), c.aborts);
        EXPECT_EQ(transferred, c.transferred);
        EXPECT_EQ(log.count("write(): retrying write of size 8", spdlog::level::warn), c.retryWarnings);
    }
}

TEST_F(UsbTransportTest, WriteReachesTheControllerOnThePipesOutEndpoint)
{
    driver->setDevices({controller("S1")});
    Impl impl;
    open(impl);
    const std::vector<uint32_t> data = {1, 2, 3};
    // Three words of 4 bytes go out as 12 bytes on endpoint 0x03, and the model records them as
    // one write of three words.
    ASSERT_TRUE(Succeeded(impl.write(Pipe::Data, reinterpret_cast<const uint8_t *>(data.data()), 12, transferred)));
    EXPECT_EQ(transferred, 12u);
    EXPECT_EQ(callsOf(Entry::WritePipeEx, 0x03).size(), 1u);
    EXPECT_THAT(model->observations().dataWrites, ElementsAre(data));

    // 2 is outside the two pipes. The total of one write call below shows that the value is
    // refused before the driver is reached.
    EXPECT_EQ(impl.write(static_cast<Pipe>(2), buffer.data(), 4, transferred), VEXLErrorCode::InvalidPipe);
    EXPECT_EQ(callsOf(Entry::WritePipeEx).size(), 1u);
}

// ---- read ----

TEST_F(UsbTransportTest, ReadServesSmallRequestsFromOneDriverTransfer)
{
    driver->setDevices({controller("S1")});
    Impl impl;
    open(impl);
    const auto frame = queueFrame(Pipe::Command, 300); // 1200 bytes

    ASSERT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data(), 100, transferred)));
    EXPECT_EQ(transferred, 100u);
    auto reads = callsOf(Entry::ReadPipeEx, 0x82);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].length, 1024u);

    // The 924 bytes not asked for come without a driver call.
    size_t total = 100;
    // 400 + 500 + 24 makes 924, so the last part empties the buffer exactly and the next read has
    // to go to the driver.
    for (size_t part: {400, 500, 24})
    {
        ASSERT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data() + total, part, transferred)));
        EXPECT_EQ(transferred, part);
        total += part;
    }
    EXPECT_EQ(callsOf(Entry::ReadPipeEx).size(), 1u);

    // More than the rest of the pipe: one transfer, the request only partly served.
    ASSERT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data() + total, 2000, transferred)));
    // 1200 bytes less the 1024 of the first transfer leave 176. A short result is a success, so
    // callers must go by the transferred count.
    EXPECT_EQ(transferred, 176u);
    EXPECT_EQ(callsOf(Entry::ReadPipeEx).size(), 2u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin()));
}

// A buffered read makes at most one driver transfer, so a caller that needs the full length has to
// call again.
TEST_F(UsbTransportTest, ARequestLargerThanOneTransferIsServedPartly)
{
    driver->setDevices({controller("S1")});
    Impl impl;
    open(impl);
    const auto frame = queueFrame(Pipe::Command, 1000);
    ASSERT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data(), 100, transferred)));
    ASSERT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data() + 100, 3000, transferred)));
    // The 924 buffered bytes come first, then one transfer of 1024, which makes 1948 of the 3000
    // asked for, although the 4000-byte frame holds more.
    EXPECT_EQ(transferred, 924u + 1024u);
    EXPECT_EQ(callsOf(Entry::ReadPipeEx).size(), 2u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 2048, frame.begin()));
}

TEST_F(UsbTransportTest, TheCommandPipeReadSizeIs512BytesOnAUsb2Link)
{
    driver->setDevices({controller("S1", 1u << 1)});
    Impl impl;
    open(impl);
    queueFrame(Pipe::Command, 300);
    ASSERT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data(), 4, transferred)));
    // A length of 512 is accepted here because the minimum for unbuffered reads follows the link
    // speed; on USB3 the command pipe demands 1024.
    ASSERT_TRUE(Succeeded(impl.read_unbuffered(Pipe::Command, buffer.data(), 512, transferred)));
    const auto reads = callsOf(Entry::ReadPipeEx, 0x82);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].length, 512u);
    EXPECT_EQ(reads[1].length, 512u);
}

// Runs the same failures through both read functions, which must agree on result, byte count and
// abort.
TEST_F(UsbTransportTest, AFailedReadAbortsItsEndpointExceptACommandPipeTimeOut)
{
    struct Case
    {
        const char *name;
        Pipe pipe;
        std::optional<test::fake_ftd3xx::ScriptedCall> script; // none: the empty pipe times out
        std::error_code result;
        size_t transferred;
        bool aborts;
    };
    // A time-out on the command pipe leaves the endpoint alone, while one on the data pipe aborts
    // it. Other errors abort on either pipe, and status 24 (pending) does not.
    const std::vector<Case> cases = {
        {"command time-out", Pipe::Command, std::nullopt, ft(19), 0, false},
        {"data time-out", Pipe::Data, std::nullopt, ft(19), 0, true},
        {"command error with bytes", Pipe::Command, test::fake_ftd3xx::ScriptedCall{Entry::ReadPipeEx, 0x82, 4, 8},
            ft(4), 8, true},
        {"data pending", Pipe::Data, test::fake_ftd3xx::ScriptedCall{Entry::ReadPipeEx, 0x83, 24, 8}, ft(24), 8,
            false},
        {"command disconnected", Pipe::Command, test::fake_ftd3xx::ScriptedCall{Entry::ReadPipeEx, 0x82, 30},
            ft(30), 0, true},
    };
    driver->setDevices({controller("S1")});
    Impl impl;
    open(impl);
    for (bool unbuffered: {false, true})
    {
        for (const auto &c: cases)
        {
            SCOPED_TRACE(std::string(c.name) + (unbuffered ? ", unbuffered" : ", buffered"));
            driver->clearCalls();
            if (c.script)
                driver->script(*c.script);
            // Overwrites the bytes 0 to 7 left by an earlier case, which would otherwise satisfy
            // the check at the end even if nothing was delivered.
            std::fill(buffer.begin(), buffer.end(), 0xEE);
            // Unbuffered reads need at least the pipe's read size, hence the whole buffer. The 64
            // bytes of the buffered read exceed the 8 scripted ones, so none stay buffered for the
            // next case.
            const auto ec = unbuffered ? impl.read_unbuffered(c.pipe, buffer.data(), buffer.size(), transferred)
                                       : impl.read(c.pipe, buffer.data(), 64, transferred);
            EXPECT_EQ(ec, c.result);
            EXPECT_EQ(transferred, c.transferred);
            EXPECT_EQ(callsOf(Entry::AbortPipe).size(), c.aborts ? 1u : 0u);
            if (c.aborts)
            {
                EXPECT_EQ(callsOf(Entry::AbortPipe).front().endpoint, c.pipe == Pipe::Command ? 0x82 : 0x83);
            }
            // Bytes that came with an error status are delivered (the fake sends 0, 1, 2, ...).
            for (size_t i = 0; i < c.transferred; ++i)
                EXPECT_EQ(buffer[i], i);
        }
    }
}

// The driver's count is limited to the length passed to it, in both kinds of read and in write.
TEST_F(UsbTransportTest, ACountBeyondTheLengthAskedForIsCutToThatLength)
{
    driver->setDevices({controller("S1")});
    Impl impl;
    open(impl);
    // The transfer asks for 1024 bytes and the driver claims 5000. Taken as it is, that count
    // would run past what the transfer could fill.
    driver->script({Entry::ReadPipeEx, 0x82, 0, 5000});
    ASSERT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data(), 4000, transferred)));
    EXPECT_EQ(transferred, 1024u);

    // Three times the transfer size is still less than the caller's buffer, so the limit must come
    // from the length of the transfer and not from the size of the buffer.
    driver->script({Entry::ReadPipeEx, 0x83, 0, 3 * 1048576});
    ASSERT_TRUE(Succeeded(impl.read_unbuffered(Pipe::Data, buffer.data(), buffer.size(), transferred)));
    EXPECT_EQ(transferred, 1048576u);

    driver->script({Entry::WritePipeEx, 0x02, 0, 100});
    ASSERT_TRUE(Succeeded(impl.write(Pipe::Command, buffer.data(), 8, transferred)));
    EXPECT_EQ(transferred, 8u);
}

// Mixes both kinds of read on one pipe to show that unbuffered reads neither use nor disturb the
// buffered bytes.
TEST_F(UsbTransportTest, UnbufferedReadsMakeOneTransferOfTheReadSizeAndLeaveTheBufferAlone)
{
    driver->setDevices({controller("S1")});
    Impl impl;
    open(impl);
    const auto command = queueFrame(Pipe::Command, 300);
    const auto data = queueFrame(Pipe::Data, 2000);

    ASSERT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data(), 100, transferred)));

    // A buffer of its own, so that the other one collects the bytes of the buffered reads for the
    // comparison with the frame.
    std::vector<uint8_t> direct(4 * 1048576);
    ASSERT_TRUE(Succeeded(impl.read_unbuffered(Pipe::Data, direct.data(), direct.size(), transferred)));
    EXPECT_EQ(transferred, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), direct.begin()));
    ASSERT_TRUE(Succeeded(impl.read_unbuffered(Pipe::Command, direct.data(), 1024, transferred)));
    // The unbuffered read passes over the 924 buffered bytes and gets the frame's last 176 from
    // the driver, so mixing the two functions on a pipe delivers data out of order.
    EXPECT_EQ(transferred, 176u);

    std::vector<uint32_t> lengths;
    for (const auto &call: callsOf(Entry::ReadPipeEx))
        lengths.push_back(call.length);
    // The data read was given 4 MiB but asks the driver for 1048576 bytes, one transfer of the
    // pipe's read size.
    EXPECT_THAT(lengths, ElementsAre(1024, 1048576, 1024));

    // The command pipe's buffer still holds bytes 100 to 1023.
    ASSERT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data() + 100, 924, transferred)));
    EXPECT_EQ(callsOf(Entry::ReadPipeEx).size(), 3u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1024, command.begin()));

    // The message is compared too, which EXPECT_THROW can't do.
    try
    {
        impl.read_unbuffered(Pipe::Data, direct.data(), 512 * 1024, transferred);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error &e)
    {
        EXPECT_STREQ(e.what(), "Read size is smaller than the pipes read size");
    }
    // One byte below the command pipe's read size. The unchanged call count below shows that the
    // length is checked before the driver is called.
    EXPECT_THROW(impl.read_unbuffered(Pipe::Command, direct.data(), 1023, transferred), std::runtime_error);
    EXPECT_EQ(callsOf(Entry::ReadPipeEx).size(), 3u);
}

TEST_F(UsbTransportTest, ReadsOfAnInvalidPipeOrOfNothingDoNotReachTheDriver)
{
    driver->setDevices({controller("S1")});
    Impl impl;
    open(impl);
    EXPECT_EQ(impl.read(static_cast<Pipe>(2), buffer.data(), 4, transferred), VEXLErrorCode::InvalidPipe);
    EXPECT_EQ(impl.read_unbuffered(static_cast<Pipe>(2), buffer.data(), buffer.size(), transferred),
        VEXLErrorCode::InvalidPipe);
    // Nothing was asked for, so this succeeds at once instead of filling the buffer with a driver
    // transfer.
    EXPECT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data(), 0, transferred)));
    EXPECT_TRUE(driver->calls().empty());
}

TEST_F(UsbTransportTest, TransfersBeforeTheFirstOpenFailWithoutADriverCallAndAfterADisconnectReachIt)
{
    driver->setDevices({controller("S1")});
    Impl impl;
    // No driver has been chosen before the first connect, so the transport answers with a library
    // code of its own.
    EXPECT_EQ(impl.write(Pipe::Command, buffer.data(), 4, transferred), VEXLErrorCode::IsDisconnected);
    EXPECT_EQ(impl.read(Pipe::Command, buffer.data(), 4, transferred), VEXLErrorCode::IsDisconnected);
    EXPECT_EQ(impl.read_unbuffered(Pipe::Data, buffer.data(), buffer.size(), transferred),
        VEXLErrorCode::IsDisconnected);
    EXPECT_TRUE(driver->calls().empty());

    open(impl);
    ASSERT_TRUE(Succeeded(impl.disconnect()));
    driver->clearCalls();
    // After a disconnect the driver API is still known, so the transfer is passed on and the
    // driver refuses it with status 1, FT_INVALID_HANDLE. Both codes mean no connection, but they
    // belong to different categories.
    EXPECT_EQ(impl.read(Pipe::Command, buffer.data(), 4, transferred), ft(1));
    EXPECT_EQ(impl.write(Pipe::Data, buffer.data(), 4, transferred), ft(1));
    EXPECT_EQ(callsOf(Entry::ReadPipeEx).size(), 1u);
}

TEST_F(UsbTransportTest, ConnectDropsBytesBufferedByAnEarlierConnection)
{
    driver->setDevices({controller("S1")});
    Impl impl;
    open(impl);
    const auto frame = queueFrame(Pipe::Command, 300);
    // Leaves 924 bytes of the frame in the transport's buffer and 176 in the fake's pipe.
    ASSERT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data(), 100, transferred)));
    impl.disconnect();
    open(impl);

    ASSERT_TRUE(Succeeded(impl.read(Pipe::Command, buffer.data(), 4, transferred)));
    EXPECT_EQ(callsOf(Entry::ReadPipeEx).size(), 1u);
    // The first bytes after the reconnect are those at offset 1024, which the driver still held.
    // Offset 100 would mean that the old buffer survived.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 4, frame.begin() + 1024));
}

// Copying carries over the choice of device, its last record and the cleanup setting, but not the
// driver API or the open state, so two objects never share one open device.
TEST_F(UsbTransportTest, ACopyTakesTheDeviceChoiceButNotTheOpenDevice)
{
    driver->setDevices({otherDevice("F1"), controller("A"), controller("B")});
    Impl source(std::string("B"));
    source.setDisableTriggersOnConnect(false);
    ASSERT_TRUE(Succeeded(source.connect()));

    Impl copy(source);
    EXPECT_FALSE(copy.isConnected());
    EXPECT_EQ(copy.getFtApi(), nullptr);
    EXPECT_EQ(copy.getDeviceInfo().serial, "B");
    EXPECT_FALSE(copy.disableTriggersOnConnect());
    // The copy looks for serial B again and finds it, but the fake refuses a second open until the
    // source disconnects.
    EXPECT_EQ(copy.connect(), ft(3)); // the source holds the device
    source.disconnect();
    EXPECT_TRUE(Succeeded(copy.connect()));
    EXPECT_TRUE(driver->isOpen(2));

    Impl other;
    other = copy; // the open copy stays open; the assigned one is closed
    EXPECT_FALSE(other.isConnected());
    EXPECT_TRUE(copy.isConnected());
}

// ---- controller access over the fake driver ----

TEST_F(UsbTransportTest, TheConnectDialogRepeatsATimedOutReadOnceOnlyOnAUsb2Link)
{
    // Without answers each command read ends on a time-out, which is the condition for the repeat.
    model->setSilent(true);
    for (uint32_t flags: {1u << 1, 1u << 2})
    {
        SCOPED_TRACE(flags);
        driver->setDevices({controller("S1", flags)});
        Impl impl;
        open(impl);
        VEXLDialog_internal dialog(&impl);
        uint32_t value = 0;
        EXPECT_TRUE(dialog.readRegister(test::reg::FirmwareRevision, value) == ErrorType::Timeout);
        // Three attempts of the super transaction, each reading the header word once or twice.
        EXPECT_EQ(callsOf(Entry::WritePipeEx, 0x02).size(), 3u);
        // Three attempts with two reads each make 6 on USB2; on USB3 one read each makes 3.
        EXPECT_EQ(callsOf(Entry::ReadPipeEx, 0x82).size(), flags == (1u << 1) ? 6u : 3u);
    }
}

// The full path through the controller object, with the cleanup left on: connect, registers,
// single VME cycles and block reads, once for each way of choosing the device.
TEST_F(UsbTransportTest, ConnectsByIndexAndBySerialAndReachesTheController)
{
    // DAQ mode starts switched on, so the 0 expected after connect can only come from the
    // cleanup's register write.
    model->setRegister(test::reg::DaqMode, 1);
    // The module answers from base address 0x01000000, so its register 0x1000 is read at
    // 0x01001000 below.
    test::VmeModule module(0x01000000);
    module.setRegister(0x1000, 0x12345678);
    model->addModule(module);
    driver->setDevices({otherDevice("F1"), controller("S1")});

    const std::function<std::unique_ptr<Impl>()> makers[] = {
        [] { return std::make_unique<Impl>(1u); },
        [] { return std::make_unique<Impl>(std::string("S1")); },
    };
    for (const auto &make: makers)
    {
        // The VEXL object takes over the transport from the factory's unique_ptr, so each pass
        // starts with a new one.
        VEXL vexl(make());
        ASSERT_TRUE(Succeeded(vexl.connect()));
        EXPECT_EQ(model->registerValue(test::reg::DaqMode), 0u);
        EXPECT_EQ(vexl.connectionInfo(), "vexl_usb: speed=USB3, serial='S1'");
        EXPECT_EQ(vexl.firmwareRevision(), 0x48u);

        uint32_t value = 0;
        ASSERT_TRUE(Succeeded(vexl.readRegister(test::reg::HardwareId, value)));
        EXPECT_EQ(value, 0x5008u);
        ASSERT_TRUE(Succeeded(vexl.writeRegister(0x1304, 77)));
        EXPECT_EQ(model->registerValue(0x1304), 77u);

        ASSERT_TRUE(Succeeded(vexl.vmeRead(0x01001000, value, 0x09, VMEDataWidth::D32)));
        EXPECT_EQ(value, 0x12345678u);
        ASSERT_TRUE(Succeeded(vexl.vmeWrite(0x01001004, 0xABCD, 0x09, VMEDataWidth::D32)));
        model->withCrate(
            [](test::VmeCrate &crate) { EXPECT_EQ(crate.module(0x01000000)->registerValue(0x1004), 0xABCDu); });

        // Eight words for two block reads of four. They are filled in per pass, since the reads
        // take them out of the FIFO.
        model->withCrate([](test::VmeCrate &crate) {
            crate.module(0x01000000)->pushFifo(0x2000, {11, 22, 33, 44, 55, 66, 77, 88});
        });
        std::vector<uint32_t> block;
        ASSERT_TRUE(Succeeded(vexl.vmeBlockRead(0x01002000, 0x0B, 4, block, true)));
        ASSERT_GE(block.size(), 4u);
        // Only the last four words are compared, because the block may hold other words ahead of
        // the data.
        EXPECT_THAT(std::vector<uint32_t>(block.end() - 4, block.end()), ElementsAre(11, 22, 33, 44));
        block.clear();
        ASSERT_TRUE(Succeeded(vexl.vmeBlockRead(0x01002000, 0x0B, 4, block, true)));
        ASSERT_GE(block.size(), 4u);
        // The second read continues with 55, so the first took exactly four words from the FIFO
        // and lost none.
        EXPECT_THAT(std::vector<uint32_t>(block.end() - 4, block.end()), ElementsAre(55, 66, 77, 88));

        ASSERT_TRUE(Succeeded(vexl.disconnect()));
        EXPECT_FALSE(driver->isOpen(1));
        // The cleanup set the register to 0; the next pass needs it at 1 again for its check to
        // mean anything.
        model->setRegister(test::reg::DaqMode, 1);
    }
}

} // namespace
} // namespace tarvolk::vexl::usb
