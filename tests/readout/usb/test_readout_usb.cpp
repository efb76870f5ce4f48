// Readouts through the fake USB driver, a process of their own since the driver is found through
// LD_LIBRARY_PATH: no loss from the controller to the listfile and its replay, a link lost during a run,
// and the error of a blocking run whose controller was unplugged or stopped answering.
#include <gtest/gtest.h>

#include <future>
#include <system_error>

#include "core/bounded_wait.h"
#include "log_capture.h"
#include "readout/readout_worker_test_support.h"
#include "readout/readout_run_support.h"
#include "tarvolk/vexl/blocking.h"
#include "tarvolk/vexl/factory.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/readout.h"
#include "usb_fake.h"

using namespace readout_run;
using namespace vexl_test;

namespace
{

constexpr uint8_t DataInEndpoint = 0x83;
constexpr uint32_t DeviceNotConnected = 30;

class FakeUsbReadout: public UsbFakeTest
{
  protected:
    void SetUp() override
    {
        UsbFakeTest::SetUp();
        driver->setDevices({controller("S1")});
        add_event_module(*model);
        vexl = make_vexl_usb("S1");
        ASSERT_FALSE(vexl.connect());
        model->clearObservations();
    }

    void TearDown() override
    {
        vexl.disconnect();
        UsbFakeTest::TearDown();
    }

    LogCapture workerLog{{"readout_worker"}};
    VEXL vexl;
    EventLog live;
    std::shared_ptr<listfile::BufferedWriteHandle> handle = std::make_shared<listfile::BufferedWriteHandle>();
};

TEST_F(FakeUsbReadout, RecordsEverythingTheControllerSentAndReplaysTheEventsTheParserSaw)
{
    ScratchDir dir;
    ListfileParams params;
    params.archivePath = (dir / "run.zip").string();
    constexpr size_t Events = 200;
    {
        auto readout = make_vexl_readout(vexl, crate_config(ConnectionType::USB), params, EventLog::callbacks(), &live);
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        for (size_t fired = 0; fired < Events; fired += 20)
        {
            ASSERT_EQ(model->fireStack(1, 20), 20u);
            ASSERT_TRUE(eventually([&] { return live.size() >= fired + 20; }));
        }
        ASSERT_FALSE(readout.stop());
        ASSERT_TRUE(eventually([&] { return readout.finished(); }));
        EXPECT_EQ(live.size(), Events);
        EXPECT_EQ(readout.workerCounters().stackHits[1], Events);
        EXPECT_EQ(readout.workerCounters().snoopMissedBuffers, 0u);
    }

    const auto contents = split_listfile(read_entry(params.archivePath, "listfile.vexllst.lz4"), ConnectionType::USB);
    EXPECT_EQ(contents.data, sent_data(model->observations()));
    EventLog replayed;
    ASSERT_TRUE(replay_archive(params.archivePath, replayed));
    EXPECT_EQ(replayed.copy(), live.copy());
}

TEST_F(FakeUsbReadout, ALostLinkEndsTheRunWithAConnectionError)
{
    auto readout = make_vexl_readout(vexl, crate_config(ConnectionType::USB), handle, EventLog::callbacks(), &live);
    ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
    driver->script({fake::Entry::ReadPipeEx, DataInEndpoint, DeviceNotConnected, 0, 1u << 20});
    auto idle = readout.waitableState().wait_for(std::chrono::seconds(30), [](const auto &s) {
        return s == ReadoutWorker::State::Idle;
    });
    ASSERT_EQ(*idle, ReadoutWorker::State::Idle);
    EXPECT_TRUE(workerLog.contains("Lost connection to VEXL, leaving readout loop. Error="));
    EXPECT_EQ(readout.workerCounters().ec, ErrorType::ConnectionError);
    EXPECT_FALSE(vexl.isConnected());
    const auto sections = split_listfile(handle->getBuffer(), ConnectionType::USB).sections;
    EXPECT_EQ(sections.back(), system_event::subtype::EndRun);
}

// How a blocking readout's controller goes away during its run, and what the run's error then says.
struct GoneControllerCase
{
    const char *name;
    void (*fault)(UsbModelLink &link, ControllerModel &model);
    std::chrono::seconds timeToRun;   // 0: only the fault ends the run
    const char *where;                // the error's text before the transport's message
    ErrorType type;                   // of the error it carries
};

const GoneControllerCase GoneControllerCases[] = {
    // Unplugged: every transfer fails with "device not connected" at once, and the run ends.
    {"Unplugged", [](UsbModelLink &link, ControllerModel &) { link.disconnectAfter(0); }, std::chrono::seconds(0),
     "the link to the controller was lost during the run", ErrorType::ConnectionError},
    // Silent: no data and no answers; the run goes on to its time and its end times out.
    {"StopsAnswering", [](UsbModelLink &, ControllerModel &model) { model.setSilent(true); }, std::chrono::seconds(1),
     "ending the run on the controller failed, it may still be in DAQ mode", ErrorType::Timeout},
};

class GoneController: public FakeUsbReadout, public ::testing::WithParamInterface<GoneControllerCase>
{
};

TEST_P(GoneController, EndsABlockingRunWithTheReasonAsItsError)
{
    const auto &c = GetParam();
    auto readout = make_vexl_readout_blocking(vexl, crate_config(ConnectionType::USB), handle);
    ASSERT_FALSE(readout.start(c.timeToRun));
    c.fault(*link, *model);
    // The end of a silent controller's run waits for the library's time-outs.
    auto consumer = std::async(std::launch::async, [&readout] {
        while (next_event(readout))
        {
        }
    });
    await(consumer);

    const auto error = readout.runError();
    ASSERT_TRUE(error) << "the run ended without an error";
    const auto text = worker_test::what(error);
    EXPECT_EQ(text.rfind(std::string(c.where) + ": ", 0), 0u) << text;
    const auto code = worker_test::code_of(error);
    EXPECT_EQ(code, c.type) << text;
    if (code)
    {
        EXPECT_EQ(text, std::string(c.where) + ": " + code->message());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GoneController, ::testing::ValuesIn(GoneControllerCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
