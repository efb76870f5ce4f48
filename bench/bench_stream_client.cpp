// The stream client's raw processing loop fed with 1 MiB readout buffers by the stream server over loopback,
// against a bare reader that reads and discards the same bytes in the same run (counter
// "ratio_to_bare_reader": bare reader time / client time, 1.0 when the client keeps up with the socket); and
// a flood of 1-word EndRun frames against one of 1-word time ticks of the same size (counter
// "endrun_to_timetick": time tick time / EndRun time, the EndRun rate as a share of the time tick rate).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "../tests/readout/parser_test_encoder.h"
#include "stream_client_loop.h"
#include "tarvolk/vexl/stream_server.h"

namespace
{

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::stream_client;
using Clock = std::chrono::steady_clock;
using parser_test::Words;

constexpr size_t BufferBytes = 1u << 20;
constexpr size_t BuffersPerIteration = 16;
constexpr int Modules = 4;
constexpr size_t DynamicWords = 256;

CrateConfig bench_crate(ConnectionType type)
{
    CrateConfig config;
    config.connectionType = type;
    StackCommandBuilder stack("event0");
    for (int m = 0; m < Modules; ++m)
        stack.beginGroup("module" + std::to_string(m))
            .addVMERead(0x1000, 0x09, VMEDataWidth::D32)
            .addVMEBlockRead(0x2000, 0x0b, 0xffff)
            .addVMERead(0x1004, 0x09, VMEDataWidth::D32);
    config.stacks = {stack};
    config.triggers = {0};
    return config;
}

// The stream's start: magic and crate configuration, as a readout writes it.
std::vector<uint8_t> preamble(const CrateConfig &config)
{
    std::string text = to_yaml(config);
    text.resize((text.size() + 3) / 4 * 4, ' ');
    Words words(2);
    std::memcpy(words.data(), config.connectionType == ConnectionType::ETH ? "VEXL_ETH" : "VEXL_USB", 8);
    Words payload(text.size() / 4);
    std::memcpy(payload.data(), text.data(), text.size());
    const Words frame = parser_test::system_event_frame(0x14, payload);
    words.insert(words.end(), frame.begin(), frame.end());
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// Whole events (USB) or whole 1472-byte packets of them (ETH), a little under 1 MiB.
std::vector<uint8_t> readout_buffer(ConnectionType type)
{
    parser_test::EventSpec event;
    for (int m = 0; m < Modules; ++m)
        event.modules.push_back({{0x11110000u + m}, Words(DynamicWords, 0x22220000u + m), {0x33330000u}, true});
    parser_test::Stream stream;
    while (stream.words.size() * 4 < BufferBytes - 16 * 1024)
        parser_test::encode_event(stream, event);
    Words words = stream.words;
    if (type == ConnectionType::ETH)
        words = parser_test::Packetizer().packetize(stream, 1472 / 4 - 2);
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

std::string port_of(const stream::StreamServer &server)
{
    const auto address = server.listenAddresses().at(0);
    return address.substr(address.rfind(':') + 1);
}

void wait_for_client(const stream::StreamServer &server)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (server.clientCount() == 0 && Clock::now() < deadline)
        std::this_thread::yield();
}

// A client in raw mode, connected to the server.
std::unique_ptr<StreamClient> raw_client(const stream::StreamServer &server)
{
    ClientOptions options;
    options.raw = true;
    options.port = port_of(server);
    auto client = std::make_unique<StreamClient>(options, LocalSocketTrust{0, false});
    client->runPass(); // connects
    wait_for_client(server);
    return client;
}

// Sends the buffer `count` times on a thread of its own while `receive` takes it on the caller's; returns the
// seconds taken.
template <typename Receive>
double transfer(stream::StreamServer &server, const std::vector<uint8_t> &buffer, Receive receive,
                size_t count = BuffersPerIteration)
{
    const auto start = Clock::now();
    std::thread sender([&] {
        for (size_t i = 0; i < count; ++i)
            server.sendToAllClients(buffer);
    });
    receive();
    sender.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StreamClientRaw(benchmark::State &state)
{
    const auto type = static_cast<ConnectionType>(state.range(0));
    spdlog::set_level(spdlog::level::warn);
    const auto buffer = readout_buffer(type);
    const uint64_t batchBytes = buffer.size() * BuffersPerIteration;

    stream::StreamServer bareServer, clientServer;
    if (!bareServer.listen("tcp://127.0.0.1:0") || !clientServer.listen("tcp://127.0.0.1:0"))
        return state.SkipWithError("listen failed");
    clientServer.setPreamble(preamble(bench_crate(type)));

    asio::io_context io;
    TcpSocket bare(io);
    asio::connect(bare, asio::ip::tcp::resolver(io).resolve("127.0.0.1", port_of(bareServer)));
    wait_for_client(bareServer);

    const auto connected = raw_client(clientServer);
    StreamClient &client = *connected;

    std::vector<uint8_t> scratch(BufferBytes);
    double bareSeconds = 0, clientSeconds = 0;
    for (auto _ : state)
    {
        bareSeconds += transfer(bareServer, buffer, [&] {
            for (uint64_t got = 0; got < batchBytes;)
                got += bare.read_some(asio::buffer(scratch));
        });
        const uint64_t target = client.context().totalBytes + batchBytes;
        const double seconds = transfer(clientServer, buffer, [&] {
            while (client.context().totalBytes < target && client.state() == ClientState::Raw)
                client.runPass();
        });
        clientSeconds += seconds;
        state.SetIterationTime(seconds);
        if (client.state() != ClientState::Raw)
            return state.SkipWithError("the client left the stream");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batchBytes));
    state.counters["ratio_to_bare_reader"] = clientSeconds > 0 ? bareSeconds / clientSeconds : 0;
    state.counters["events_parsed"] = static_cast<double>(
        client.context().parser.parserCounters.eventHits.empty() ? 0 : client.context().parser.parserCounters.eventHits.at(0));
    state.counters["bytes_unused"] = static_cast<double>(client.context().parser.parserCounters.unusedBytes);
}

// A run's end, 1 MiB buffers of 1-word system event frames of the subtype, and the next run's preamble with a
// configuration of the crate id, which tells the receiver that the batch is through.
std::vector<uint8_t> flood_batch(uint8_t subtype, uint32_t crateId)
{
    const uint32_t endRun = parser_test::system_event_frame(0x03, {}).at(0);
    const Words flood(BufferBytes / 4, parser_test::system_event_frame(subtype, {}).at(0));
    std::vector<uint8_t> batch(4);
    std::memcpy(batch.data(), &endRun, 4);
    for (size_t i = 0; i < BuffersPerIteration; ++i)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(flood.data());
        batch.insert(batch.end(), p, p + BufferBytes);
    }
    CrateConfig config = bench_crate(ConnectionType::USB);
    config.crateId = crateId;
    const auto next = preamble(config);
    batch.insert(batch.end(), next.begin(), next.end());
    return batch;
}

void BM_StreamClientRawEndRunFlood(benchmark::State &state)
{
    spdlog::set_level(spdlog::level::warn);
    constexpr uint8_t Timetick = 0x11, EndRun = 0x03;
    stream::StreamServer server;
    if (!server.listen("tcp://127.0.0.1:0"))
        return state.SkipWithError("listen failed");
    const auto connected = raw_client(server);
    StreamClient &client = *connected;

    uint32_t crateId = 0;
    // The batch is through once the configuration at its end is in place (an EndRun resets the byte counts).
    auto take = [&](uint8_t subtype) {
        const auto batch = flood_batch(subtype, ++crateId % 8);
        const auto &config = client.context().parser.crateConfig;
        return transfer(
            server, batch,
            [&] {
                while (!(config && config->crateId == crateId % 8) && client.state() == ClientState::Raw)
                    client.runPass();
            },
            1);
    };
    double tickSeconds = 0, endRunSeconds = 0;
    for (auto _ : state)
    {
        tickSeconds += take(Timetick);
        const double seconds = take(EndRun);
        endRunSeconds += seconds;
        state.SetIterationTime(seconds);
        if (client.state() != ClientState::Raw)
            return state.SkipWithError("the client left the stream");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BuffersPerIteration * BufferBytes));
    state.counters["endrun_to_timetick"] = endRunSeconds > 0 ? tickSeconds / endRunSeconds : 0;
}

BENCHMARK(BM_StreamClientRawEndRunFlood)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StreamClientRaw)->Arg(static_cast<int>(ConnectionType::USB))->Arg(static_cast<int>(ConnectionType::ETH))
    ->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
