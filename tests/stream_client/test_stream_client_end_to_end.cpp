// stream-client as a process watching a readout of the emulated crate through a stream server: it finds the
// crate configuration, parses the run like the readout's own parser, and follows a second run.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_process.h"
#include "core/bounded_wait.h"
#include "readout/init_fixture.h"
#include "readout/readout_run_support.h"
#include "tarvolk/vexl/readout.h"
#include "tarvolk/vexl/stream_server.h"

namespace
{

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

// The readout's stream goes through a server of the test's own. While the readout writes nothing (the crate
// initialises for a run, which on a loaded machine can outlast the client's 2 s read time-out), a 1-word time
// tick between its writes keeps the client's connection, and with it the start of the next run.
class ServerWriteHandle: public listfile::WriteHandle
{
  public:
    explicit ServerWriteHandle(stream::StreamServer &server): server_(server), keepAlive_([this] { keepAlive(); }) {}
    ~ServerWriteHandle() override
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        keepAlive_.join();
    }

    size_t write(const uint8_t *data, size_t size) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        server_.sendToAllClients(data, size);
        lastWrite_ = std::chrono::steady_clock::now();
        return size;
    }

  private:
    static constexpr auto Idle = 500ms;

    void keepAlive()
    {
        const uint32_t tick = 0xFA000000u | (0x11u << 13);
        std::unique_lock<std::mutex> guard(mutex_);
        while (!wake_.wait_for(guard, Idle, [this] { return stop_; }))
            if (std::chrono::steady_clock::now() - lastWrite_ >= Idle && server_.clientCount() > 0)
            {
                server_.sendToAllClients(reinterpret_cast<const uint8_t *>(&tick), sizeof tick);
                lastWrite_ = std::chrono::steady_clock::now();
            }
    }

    stream::StreamServer &server_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::chrono::steady_clock::time_point lastWrite_ = std::chrono::steady_clock::now();
    std::thread keepAlive_;
};

std::vector<std::string> raw_client_args(const std::string &port)
{
    return {"--raw", "--tcp", "127.0.0.1:" + port, "--log-level", "info"};
}

// The dynamic part sizes of the events the client logged, in order.
std::vector<uint32_t> client_event_sizes(const std::string &output)
{
    static const std::regex line(R"(Module 0: prefixSize=0, dynamicSize=(\d+), suffixSize=0, hasDynamic=true)");
    std::vector<uint32_t> sizes;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
        sizes.push_back(static_cast<uint32_t>(std::stoul((*it)[1])));
    return sizes;
}

std::vector<uint32_t> live_event_sizes(readout_run::EventLog &log)
{
    std::vector<uint32_t> sizes;
    for (const auto &event : log.copy())
        sizes.push_back(static_cast<uint32_t>(event.size()));
    return sizes;
}

class StreamClientEndToEnd: public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string templ = (std::filesystem::temp_directory_path() / "vexl-sc-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        ModuleEvents events;
        events.length = EventLength::Random;
        events.words = 40;
        events.mcstBase = readout_run::Mcst;
        events.irq = 3;
        crate.model().addModule(VmeModule(ModuleBase).setEvents(events));
        ASSERT_TRUE(server.listen("tcp://127.0.0.1:0"));
        handle = std::make_shared<ServerWriteHandle>(server);
        const auto address = server.listenAddresses().at(0);
        port = address.substr(address.rfind(':') + 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // One run of `events` triggers through a new readout over the same stream.
    void run(size_t events)
    {
        auto readout = make_vexl_readout(crate.vexl(), readout_run::crate_config(ConnectionType::ETH), handle,
                                         readout_run::EventLog::callbacks(), &live);
        ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
        const size_t before = live.size();
        ASSERT_EQ(crate.model().fireStack(1, events), events);
        ASSERT_TRUE(vexl_test::eventually([&] { return live.size() == before + events; }));
        ASSERT_FALSE(readout.stop());
    }

    bool waitForClients(size_t n)
    {
        return vexl_test::eventually([&] { return server.clientCount() == n; });
    }

    EmuCrate crate{CrateLink::Udp};
    stream::StreamServer server;
    std::shared_ptr<listfile::WriteHandle> handle; // made once the server listens
    readout_run::EventLog live;
    std::filesystem::path dir;
    std::string port;
};

TEST_F(StreamClientEndToEnd, TheClientParsesTheRunsItWatchesLikeTheReadout)
{
    ClientProcess client(dir / "client.log", raw_client_args(port));
    ASSERT_TRUE(waitForClients(1));

    run(200);
    ASSERT_TRUE(client.waitFor("EndRun event received"));
    ASSERT_TRUE(client.waitFor("Received new CrateConfig and created readout_parser")) << client.output().substr(0, 4000);
    auto sizes = live_event_sizes(live);
    ASSERT_TRUE(vexl_test::eventually([&] { return client_event_sizes(client.output()).size() >= sizes.size(); }));
    EXPECT_EQ(client_event_sizes(client.output()), sizes);

    // A second run over the same stream: the client starts afresh with the new configuration.
    run(150);
    ASSERT_TRUE(client.waitFor("EndRun event received", 2));
    sizes = live_event_sizes(live);
    ASSERT_TRUE(vexl_test::eventually([&] { return client_event_sizes(client.output()).size() >= sizes.size(); }));
    EXPECT_EQ(client_event_sizes(client.output()), sizes);
    const auto output = client.output();
    EXPECT_EQ(ClientProcess::occurrences(output, "Received new CrateConfig"), 2u);
    EXPECT_EQ(output.find("reconnecting"), std::string::npos) << output.substr(0, 2000);
    EXPECT_EQ(output.find("[error]"), std::string::npos);
}

TEST_F(StreamClientEndToEnd, AClientJoiningMidRunParsesNothingAndDoesNotFail)
{
    auto readout = make_vexl_readout(crate.vexl(), readout_run::crate_config(ConnectionType::ETH), handle,
                                     readout_run::EventLog::callbacks(), &live);
    ASSERT_FALSE(readout.start(std::chrono::seconds(0)));
    ASSERT_EQ(crate.model().fireStack(1, 50), 50u);
    ASSERT_TRUE(vexl_test::eventually([&] { return live.size() == 50; }));

    ClientProcess client(dir / "late.log", raw_client_args(port));
    ASSERT_TRUE(waitForClients(1));
    ASSERT_EQ(crate.model().fireStack(1, 100), 100u);
    ASSERT_TRUE(vexl_test::eventually([&] { return live.size() == 150; }));
    ASSERT_FALSE(readout.stop());
    ASSERT_TRUE(client.waitFor("EndRun event received"));

    const auto output = client.output();
    EXPECT_EQ(output.find("Event data callback"), std::string::npos);
    EXPECT_EQ(output.find("reconnecting"), std::string::npos) << output.substr(0, 2000);
    EXPECT_EQ(output.find("[error]"), std::string::npos);
}

} // namespace
