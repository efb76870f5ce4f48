// Tests of the stream-client program: options, help, local socket checks and the main loop's states.
#include "stream_client_loop.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_process.h"
#include "core/bounded_wait.h"
#include "log_capture.h"
#include "tarvolk/vexl/stream_server.h"

namespace tarvolk::vexl::stream_client
{
namespace
{

using namespace std::chrono_literals;
using test::ClientProcess;
using test::LogCapture;
using Words = std::vector<uint32_t>;

// Tests the stream client at three levels: the option parser, the StreamClient state machine, and
// the built program. State machine tests prepare a byte stream, let a small server thread send it,
// and call runPass by hand until a state, counter or log line shows the result. The server comes
// first in such a test because the client's options take its port. Program tests run
// STREAM_CLIENT_PATH as a separate process for its exit status, output and memory use. The last
// tests cover local sockets: which paths and which server users are accepted.
ClientOptions parse(std::vector<const char *> args)
{
    args.insert(args.begin(), "stream-client");
    return parse_client_options(static_cast<int>(args.size()), args.data());
}

// One command line and the complete result expected of it, so a row also shows which settings an
// option must leave alone.
struct OptionCase
{
    std::vector<const char *> args;
    bool help, raw, local;
    const char *host, *port, *path;
    // True while path is the built-in one; a path given after --unix clears it.
    bool defaultPath;
};

TEST(StreamClientOptions, Table)
{
    // A missing value keeps the default, and a following option is not taken as the value. "a:b:c"
    // splits at its first colon into host "a" and port "b:c". A flag with a value, as in "--raw
    // 1", does not count as set, and an unknown option does not stop the ones after it.
    const OptionCase cases[] = {
        {{}, false, false, false, "127.0.0.1", "42333", DefaultLocalSocketPath, true},
        {{"--tcp", "daq:1234"}, false, false, false, "daq", "1234", DefaultLocalSocketPath, true},
        {{"--tcp", "daq"}, false, false, false, "daq", "42333", DefaultLocalSocketPath, true},
        {{"--tcp"}, false, false, false, "127.0.0.1", "42333", DefaultLocalSocketPath, true},
        {{"--tcp", "a:b:c"}, false, false, false, "a", "b:c", DefaultLocalSocketPath, true},
        {{"--unix"}, false, false, true, "127.0.0.1", "42333", DefaultLocalSocketPath, true},
        {{"--unix", "--tcp", "daq:1"}, false, false, true, "daq", "1", DefaultLocalSocketPath, true},
        {{"--tcp", "daq:1", "--unix", "/run/s.sock"}, false, false, true, "daq", "1", "/run/s.sock", false},
        {{"--raw"}, false, true, false, "127.0.0.1", "42333", DefaultLocalSocketPath, true},
        {{"--raw", "--tcp"}, false, true, false, "127.0.0.1", "42333", DefaultLocalSocketPath, true},
        {{"--raw", "1"}, false, false, false, "127.0.0.1", "42333", DefaultLocalSocketPath, true},
        {{"-h"}, true, false, false, "127.0.0.1", "42333", DefaultLocalSocketPath, true},
        {{"--help"}, true, false, false, "127.0.0.1", "42333", DefaultLocalSocketPath, true},
        {{"--help", "1"}, false, false, false, "127.0.0.1", "42333", DefaultLocalSocketPath, true},
        {{"--bogus", "--raw"}, false, true, false, "127.0.0.1", "42333", DefaultLocalSocketPath, true},
    };
    for (const auto &c : cases)
    {
        const auto o = parse(c.args);
        const std::string args = c.args.empty() ? "" : fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(o.help, c.help) << args;
        EXPECT_EQ(o.raw, c.raw) << args;
        EXPECT_EQ(o.local, c.local) << args;
        EXPECT_EQ(o.host, c.host) << args;
        EXPECT_EQ(o.port, c.port) << args;
        EXPECT_EQ(o.path, c.path) << args;
        EXPECT_EQ(o.defaultPath, c.defaultPath) << args;
    }
}

TEST(StreamClientOptions, LogLevels)
{
    using spdlog::level::level_enum;
    // No level option gives no value at all, while an unknown level name gives off. A valid
    // --log-level wins over a flag, and of two flags here --debug wins over --warn. In
    // "--log-level --info" the level name is missing, and --info still counts as a flag.
    const std::pair<std::vector<const char *>, std::optional<level_enum>> cases[] = {
        {{}, std::nullopt},
        {{"--log-level", "DEBUG"}, spdlog::level::debug},
        {{"--log-level", "warn"}, spdlog::level::warn},
        {{"--log-level", "err"}, spdlog::level::err},
        {{"--log-level", "verbose"}, spdlog::level::off},
        {{"--debug", "--warn"}, spdlog::level::debug},
        {{"--warn"}, spdlog::level::warn},
        {{"--log-level", "info", "--trace"}, spdlog::level::info},
        {{"--log-level", "--info"}, spdlog::level::info},
    };
    for (const auto &[args, level] : cases)
        EXPECT_EQ(parse(args).logLevel, level) << (args.empty() ? "" : args.front());
}

TEST(StreamClientOptions, NumericPortsOutsideTheRangeAreRefused)
{
    const std::pair<const char *, const char *> cases[] = {
        {"127.0.0.1:99999999999", "invalid TCP port \"99999999999\": a port number must be within 1-65535"},
        {"127.0.0.1:65536", "invalid TCP port \"65536\": a port number must be within 1-65535"},
        {"127.0.0.1:0", "invalid TCP port \"0\": a port number must be within 1-65535"},
        {"127.0.0.1:-1", "invalid TCP port \"-1\": a port number must be within 1-65535"},
        {"127.0.0.1:", "invalid TCP port \"\": a port number must be within 1-65535"},
        {"127.0.0.1:999999999999999999999", "invalid TCP port \"999999999999999999999\": a port number must be "
                                            "within 1-65535"},
        {"127.0.0.1:1", ""},
        {"127.0.0.1:65535", ""},
        {"127.0.0.1:042333", ""},
        {"daq:http", ""},    // a service name goes to the resolver
        {"daq:0x50", ""},    // so does anything that is no decimal number
        {"daq", ""},         // the default port
    };
    for (const auto &[tcp, error] : cases)
        EXPECT_EQ(parse({"--tcp", tcp}).error, error) << tcp;
    // A local socket leaves the TCP endpoint unused.
    EXPECT_EQ(parse({"--unix", "--tcp", "127.0.0.1:99999999999"}).error, "");
}

// Runs the program to its end with the arguments (a shell command line); gives its output and exit status.
std::pair<std::string, int> run_program(const std::string &args)
{
    // The pipe carries standard output alone; a caller that also wants standard error adds 2>&1 to
    // the arguments.
    FILE *pipe = popen((std::string(STREAM_CLIENT_PATH) + " " + args).c_str(), "r");
    if (!pipe)
        return {"popen failed", -1};
    std::string out;
    std::array<char, 512> chunk;
    while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe))
        out.append(chunk.data(), n);
    // pclose waits for the program to end, which is what makes its exit status available.
    const int status = pclose(pipe);
    return {out, WEXITSTATUS(status)};
}

TEST(StreamClientProgram, AnOutOfRangePortEndsTheProgramWithStatusOne)
{
    const auto [out, status] = run_program("--tcp 127.0.0.1:99999999999 2>&1");
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("invalid TCP port \"99999999999\": a port number must be within 1-65535"), std::string::npos)
        << out;
    // No connect line may appear: the port is refused before the first attempt.
    EXPECT_EQ(out.find("Connecting"), std::string::npos) << out;
}

TEST(StreamClientProgram, HelpIsPrintedAndExitsWithZero)
{
    const auto [out, status] = run_program("--help");
    EXPECT_EQ(status, 0);
    // The shell starts the program under this same path, so the usage line must carry it.
    EXPECT_EQ(out, help_text(STREAM_CLIENT_PATH));
    EXPECT_EQ(help_text("x"), "Usage: x [OPTIONS]\n\n"
                              "Options:\n"
                              "  --tcp [host:port]    Connect via TCP (default: 127.0.0.1:42333)\n"
                              "  --unix [path]        Connect via Unix domain socket (default: "
                              "/tmp/zarn_stream_server.sock)\n"
                              "  --raw                Use raw (unframed) protocol\n"
                              "  -h, --help           Show this help\n"
                              "  --log-level <level> [--trace][--debug][--info][--warn]\n");
}

// A TCP server on loopback that sends what it is given to its one client, then closes the connection, or
// with holdOpen keeps it open, silent, until the client closes it.
class FixtureServer
{
  public:
    explicit FixtureServer(std::vector<uint8_t> bytes, bool holdOpen = false, uint16_t port = 0)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), port})
    {
        // The acceptor is listening before the thread starts, so a client may connect as soon as
        // the constructor returns, even if accept has not been called yet. The thread owns its
        // copy of the bytes.
        thread_ = std::thread([this, holdOpen, bytes = std::move(bytes)] {
            asio::ip::tcp::socket socket(io_);
            std::error_code ec;
            acceptor_.accept(socket, ec);
            if (!ec)
                asio::write(socket, asio::buffer(bytes), ec);
            std::array<uint8_t, 64> sink;
            // The read blocks while the client is silent; the client's close sets ec and ends the
            // loop.
            while (holdOpen && !ec)
                socket.read_some(asio::buffer(sink), ec);
        });
    }
    // A connection of its own, closed at once, ends the accept of a server whose client never came.
    ~FixtureServer()
    {
        std::error_code ec;
        asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        wake.close(ec);
        // The thread uses io_ and acceptor_, so it must end before they are destroyed. With
        // holdOpen it ends when the client drops the connection, so a StreamClient in the same
        // scope is declared after the server and destroyed first.
        thread_.join();
    }

    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// Appends the words in the host's byte order. On a little-endian machine 0x4c584556 becomes the
// bytes 56 45 58 4c, the text "VEXL".
void put(std::vector<uint8_t> &bytes, const Words &words)
{
    const auto *p = reinterpret_cast<const uint8_t *>(words.data());
    bytes.insert(bytes.end(), p, p + words.size() * 4);
}

// A framed-protocol frame holding a time tick.
void put_frame(std::vector<uint8_t> &bytes, uint32_t seqNum, uint32_t kind = SequencedFrameKind)
{
    // The first word holds the kind in its top 4 bits and the payload length, 3 words, below. The
    // payload is one event whose own length field says 2, the words after its header word. In
    // total the frame has 5 words, 20 bytes: 8 of header and 12 of payload.
    put(bytes, {(kind << 28) | 3, seqNum, 0xFA000000u | (0x11u << 13) | 2, 1700000000u, 0});
}

ClientOptions tcp_options(const FixtureServer &server)
{
    ClientOptions options;
    options.port = server.port();
    return options;
}

// Runs passes until the condition holds; false when it did not within a generous number of passes.
template <typename Cond>
bool run_until(StreamClient &client, Cond cond, int passes = 200)
{
    // The condition is tested before each pass, so one that already holds runs no pass.
    for (int i = 0; i < passes && !cond(); ++i)
        client.runPass();
    return cond();
}

TEST(StreamClientFramed, SequenceGapsWarnOnceAndEveryFrameIsProcessed)
{
    std::vector<uint8_t> bytes;
    // The steps 5 to 6 and 0xFFFFFFFF to 0 are consecutive, the latter by 32-bit wrap-around; 6 to
    // 8 and 8 to 0xFFFFFFFF are gaps. This gives the two warnings expected below, and the first
    // frame has no predecessor to be compared with.
    for (uint32_t seq : {5u, 6u, 8u, 0xFFFFFFFFu, 0u})
        put_frame(bytes, seq);
    put_frame(bytes, 77, 1); // another kind: no comparison
    FixtureServer server(bytes);
    LogCapture log({""}, spdlog::level::info);
    StreamClient client(tcp_options(server), {getuid(), false});
    ASSERT_TRUE(run_until(client, [&] { return client.context().totalFrames == 6; }));
    EXPECT_EQ(log.count("Source frame loss detected", spdlog::level::warn), 2u);
    EXPECT_EQ(log.count("Source frame loss detected: last=6, current=8"), 1u);
    EXPECT_EQ(log.count("Source frame loss detected: last=8, current=4294967295"), 1u);
    // Six ticks from six frames: those after a gap and the one of the other kind are processed
    // too.
    EXPECT_EQ(log.count("UnixTimetick event received."), 6u);
    // The end of the stream inside the next header sends the client back to connect.
    ASSERT_TRUE(run_until(client, [&] { return client.state() == ClientState::Connect; }));
    EXPECT_EQ(log.count("Error reading frame header: End of file, reconnecting", spdlog::level::err), 1u);
}

TEST(StreamClientFramed, ProtocolErrorsReconnect)
{
    // The bytes the server sends before it closes the connection, and the error line they must
    // cause exactly once.
    struct Case
    {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *line;
    };
    std::vector<uint8_t> empty, cutHeader, cutPayload, halfFrame;
    // The length bits are zero, so the header is complete but announces no payload.
    put(empty, {SequencedFrameKind << 28, 9});
    // One word is half of the 8-byte header.
    put(cutHeader, {3});
    put_frame(cutPayload, 1);
    // 20 - 5 = 15 bytes remain: the whole header and 7 of the 12 payload bytes.
    cutPayload.resize(cutPayload.size() - 5);
    // Both announced payload words arrive, so reading succeeds. The event inside wants 2 words
    // after its header word and finds 1, so the error must come from processing the frame.
    put(halfFrame, {(SequencedFrameKind << 28) | 2, 1, 0xFA000000u | (0x11u << 13) | 2, 1700000000u});
    const Case cases[] = {
        {"empty frame", empty, "Received empty frame (seqNum=9), reconnecting"},
        {"end in a header", cutHeader, "Error reading frame header: End of file, reconnecting"},
        {"end in a payload", cutPayload, "Error reading frame contents: End of file, reconnecting"},
        {"incomplete frame in the payload", halfFrame, "Error processing frame (seqNum=1, wordsInFrame=2), reconnecting"},
    };
    for (const auto &c : cases)
    {
        FixtureServer server(c.bytes);
        LogCapture log({""}, spdlog::level::info);
        StreamClient client(tcp_options(server), {getuid(), false});
        client.runPass();
        // The first pass connects and reads nothing yet. A client starts out in Connect, so
        // without this check the wait below could succeed before anything had happened.
        ASSERT_EQ(client.state(), ClientState::ReadFrameHeader) << c.name;
        ASSERT_TRUE(run_until(client, [&] { return client.state() == ClientState::Connect; })) << c.name;
        EXPECT_EQ(log.count(c.line, spdlog::level::err), 1u) << c.name;
    }
}

TEST(StreamClientFramed, ConnectAttemptsAreAtLeast250msApart)
{
    ClientOptions options;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor unused(io, {asio::ip::make_address("127.0.0.1"), 0});
        options.port = std::to_string(unused.local_endpoint().port());
    } // nothing listens on that port any more
    LogCapture log({""}, spdlog::level::info);
    StreamClient client(options, {getuid(), false});
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        client.runPass();
    // A refusal on loopback comes almost at once, so the time is nearly all waiting: 3 * 250 ms =
    // 750 ms, which means that each of the three passes includes its wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);
    EXPECT_EQ(log.count("Connecting to TCP: 127.0.0.1:" + options.port), 3u);
    EXPECT_EQ(log.count("Failed to connect: Connection refused", spdlog::level::warn), 3u);
    EXPECT_EQ(client.state(), ClientState::Connect);
}

// A TCP server on loopback that closes every connection as soon as it has accepted it.
class AcceptAndCloseServer
{
  public:
    AcceptAndCloseServer()
    {
        thread_ = std::thread([this] {
            while (!stop_)
            {
                // The socket lives for one turn of the loop, and its destructor closes the
                // connection just accepted.
                asio::ip::tcp::socket socket(io_);
                std::error_code ec;
                acceptor_.accept(socket, ec);
            }
        });
    }
    ~AcceptAndCloseServer()
    {
        // The flag is set before the wake-up connection. In the other order the thread could see
        // it still false, go back into accept and leave the join waiting.
        stop_ = true;
        std::error_code ec;
        asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }

    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(StreamClientReconnect, AtMostFiveConnectsASecondToAServerThatClosesAtOnce)
{
    // The two protocols notice the closed connection in different reads, so each needs its own
    // run.
    for (const bool raw : {false, true})
    {
        AcceptAndCloseServer server;
        LogCapture log({""}, spdlog::level::info);
        ClientOptions options;
        options.port = server.port();
        options.raw = raw;
        StreamClient client(options, {getuid(), false});
        // A window of passes: every connection ends at once, so the passes are the reconnect loop. It
        // lasts 1.2 s, and on a machine too slow to connect twice in that time until the second connect.
        const auto start = std::chrono::steady_clock::now();
        const auto connected = [&] { return log.count("Connected", spdlog::level::info); };
        for (auto elapsed = 0ms; elapsed < 1200ms || (connected() < 2 && elapsed < vexl_test::WaitLimit);)
        {
            client.runPass();
            elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const size_t connects = connected();
        EXPECT_GE(connects, 2u) << raw;
        // Attempts 250 ms apart put at most five connects into 1.2 s, at 0, 250, 500, 750 and 1000
        // ms, and 5 / 1.2 is about 4.2 a second. A window much shorter than that would overrate
        // the connect at its start.
        EXPECT_LE(static_cast<double>(connects) / seconds, 5.0) << connects << " in " << seconds << " s, raw " << raw;
        const char *ended = raw ? "Error reading raw data: End of file, reconnecting"
                                : "Error reading frame header: End of file, reconnecting";
        // The window may close after a connect whose end has not been read yet, hence the one line
        // of tolerance.
        EXPECT_GE(log.count(ended, spdlog::level::err) + 1, connects) << raw;
    }
}

// A loopback port on which nothing listens (until a test starts a server there).
uint16_t unused_port()
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The stream-client program against a server that `start` begins on the given port once the program runs: its
// resident memory must grow far less than what the stream announces, until it logs `line`. The sanitizers'
// own memory stays out of the count as the program's resident memory before the server starts.
template <typename Start>
void expect_client_stays_small(Start start, const std::string &line)
{
    const uint16_t port = unused_port();
    // Process id and port in the name keep the logs of test runs side by side apart.
    const auto log = std::filesystem::temp_directory_path() /
                     ("vexl-sc-memory-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".log");
    {
        ClientProcess client(log, {"--tcp", "127.0.0.1:" + std::to_string(port), "--log-level", "info"});
        // The first failed attempt shows that the program has started up and is in its reconnect
        // loop, so the memory read next is a baseline without any stream. A later attempt finds
        // the server.
        ASSERT_TRUE(client.waitFor("Failed to connect", 1, 60s)) << client.output();
        const size_t before = client.peakResidentBytes();
        // Holding the returned pointer keeps the server running until the expected line has been
        // logged.
        const auto server = start(port);
        ASSERT_TRUE(client.waitFor(line, 1, 30s)) << client.output();
        const size_t peak = client.peakResidentBytes();
        EXPECT_GT(before, 0u);
        // The peak does not fall when memory is released, so a large buffer that was freed before
        // the second reading would still show up here.
        EXPECT_LT(peak - before, size_t{64} << 20) << line;
    }
    // The client was ended with the block above, so it no longer writes to the file.
    std::filesystem::remove(log);
}

TEST(StreamClientMemory, AHeaderAnnouncingAHugeFrameCommitsNoMemory)
{
    struct Case
    {
        bool holdOpen;
        const char *line;
    };
    // The server closes in the first case and stays silent in the second, so the read must end
    // once by end of stream and once by the receive time-out.
    const Case cases[] = {
        {false, "Error reading frame contents: End of file, reconnecting"},
        {true, "Error reading frame contents: Connection timed out, reconnecting"},
    };
    for (const auto &c : cases)
    {
        std::vector<uint8_t> bytes;
        // The 28 length bits are all set: 268435455 words, just under 1 GiB, of which not one byte
        // follows. The growth allowed is 64 MiB.
        put(bytes, {0x0fffffffu, 1});
        expect_client_stays_small(
            [&](uint16_t port) { return std::make_shared<FixtureServer>(bytes, c.holdOpen, port); }, c.line);
    }
}

TEST(StreamClientMemory, ARawStreamWithoutRawIsRefusedAtOnce)
{
    expect_client_stays_small(
        [](uint16_t port) {
            auto server = std::make_shared<stream::StreamServer>();
            // The first 8 bytes take the place of a frame header. Read as a little-endian word,
            // "VEXL" is 0x4c584556, whose low 28 bits would announce 207111510 words, about 828
            // MB.
            server->setPreamble({'V', 'E', 'X', 'L', '_', 'E', 'T', 'H', 0x01, 0x02, 0x03, 0x04});
            EXPECT_TRUE(server->listen("tcp://127.0.0.1:" + std::to_string(port)));
            return server;
        },
        "Received the listfile magic \"VEXL_ETH\" as a frame header: this looks like a raw stream; use --raw");
}

TEST(StreamClientFramed, AListfileMagicAsHeaderEndsTheConnectionAtOnce)
{
    for (const char *magic : {"VEXL_ETH", "VEXL_USB"})
    {
        // The 8 characters, without the terminating null, exactly fill the two header words.
        std::vector<uint8_t> bytes(magic, magic + 8);
        put(bytes, Words(16, 0));
        // The server holds the connection open, so an end of stream cannot be what sends the
        // client back to Connect.
        FixtureServer server(bytes, true);
        LogCapture log({""}, spdlog::level::info);
        StreamClient client(tcp_options(server), {getuid(), false});
        client.runPass();
        ASSERT_EQ(client.state(), ClientState::ReadFrameHeader);
        // This second pass reads the header and must already refuse it, without a further pass
        // that waits for a payload.
        client.runPass();
        EXPECT_EQ(client.state(), ClientState::Connect);
        EXPECT_EQ(log.count(fmt::format("Received the listfile magic \"{}\" as a frame header: this looks like a "
                                        "raw stream; use --raw",
                                        magic),
                            spdlog::level::err),
                  1u);
        EXPECT_EQ(log.count("Error reading frame contents"), 0u);
    }
}

TEST(StreamClientFramed, TheReadBufferGrowsForALargeFrameAndShrinksWhenTheConnectionEnds)
{
    // A frame of 3 MiB: system events of a kind the client does not act on, 8191 words each.
    constexpr size_t Events = 96;
    std::vector<uint8_t> bytes;
    // 96 * 8192 = 786432 words, or 3145728 bytes.
    put(bytes, {(SequencedFrameKind << 28) | static_cast<uint32_t>(Events * 8192), 1});
    for (size_t i = 0; i < Events; ++i)
    {
        Words event(8192, 0);
        // 8191 is the largest value that fits into the 13 bits below the event kind; with the
        // header word the event has 8192 words.
        event[0] = 0xFA000000u | (0x20u << 13) | 8191;
        put(bytes, event);
    }
    FixtureServer server(bytes);
    StreamClient client(tcp_options(server), {getuid(), false});
    EXPECT_EQ(client.context().readBuffer.capacity(), 1u << 20);
    ASSERT_TRUE(run_until(client, [&] { return client.context().totalFrames == 1; }));
    // The frame is processed as a whole, so the buffer must have held its full 3 MiB, three times
    // the initial capacity.
    EXPECT_GE(client.context().readBuffer.capacity(), Events * 8192 * 4);
    ASSERT_TRUE(run_until(client, [&] { return client.state() == ClientState::Connect; }));
    EXPECT_EQ(client.context().readBuffer.capacity(), 1u << 20);
}

TEST(StreamClientRaw, ABufferWithoutAnyCompleteUnitIsGivenUp)
{
    // Packets to the Ethernet walk, but stack frames one word shorter to the scan: the scan always ends
    // inside a frame...
    std::vector<uint8_t> bytes;
    put(bytes, {0x4c584556u, 0x4854455fu}); // "VEXL_ETH"
    // Ten words more than the largest unit, so the limit is passed even though no unit was ever
    // completed.
    put(bytes, Words(LargestUnitWords + 10, 0xF3000005u));
    FixtureServer server(bytes);
    LogCapture log({""}, spdlog::level::info);
    auto options = tcp_options(server);
    options.raw = true;
    StreamClient client(options, {getuid(), false});
    // This becomes true with the pass that takes the last bytes. No pass runs between it and the
    // state check, so that same pass must also have given the buffer up.
    ASSERT_TRUE(run_until(client, [&] { return client.context().totalBytes == bytes.size(); }));
    // ...with more than the largest unit behind it cannot be a stream.
    EXPECT_EQ(client.state(), ClientState::Connect);
    EXPECT_EQ(log.count("without a complete frame, reconnecting", spdlog::level::err), 1u);
}

TEST(StreamClientRaw, TheBufferNumberAdvancesOnlyWithAParse)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 3; ++i)
        put(bytes, {0xFA000000u | (0x11u << 13) | 2, 1700000000u, 0});
    FixtureServer server(bytes);
    LogCapture log({""}, spdlog::level::info);
    auto options = tcp_options(server);
    options.raw = true;
    StreamClient client(options, {getuid(), false});
    ASSERT_TRUE(run_until(client, [&] { return log.count("UnixTimetick event received.") == 3; }));
    // The stream carries no crate configuration, so the ticks are reported without a parse and the
    // number stays at its starting value of 1.
    EXPECT_EQ(client.context().parser.nextBufferNumber, 1u);
    ASSERT_TRUE(run_until(client, [&] { return client.state() == ClientState::Connect; }));
    EXPECT_EQ(log.count("Error reading raw data: End of file, reconnecting", spdlog::level::err), 1u);
}

// A fresh short temporary directory for local sockets, removed with what it holds.
class LocalSocketDir: public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The name is kept short because a local socket path must fit into the small fixed array
        // of sockaddr_un.
        char name[] = "/tmp/vsc-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string dir;
};

TEST_F(LocalSocketDir, PathChecks)
{
    const std::string sock = dir + "/s", link = dir + "/l", file = dir + "/f";
    asio::io_context io;
    // Binding the acceptor creates the socket file that the checks look at.
    asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(sock));
    // The link leads to a good socket, so a check that followed it would find nothing wrong; the
    // link itself has to be noticed.
    ASSERT_EQ(symlink(sock.c_str(), link.c_str()), 0);
    std::fclose(std::fopen(file.c_str(), "w"));
    // The pair holds the user id expected as owner and whether ownership is checked at all. With
    // false, as further down, a socket of user 4242 is accepted, but a symbolic link is still
    // refused.
    const LocalSocketTrust own{getuid(), true};
    EXPECT_FALSE(check_local_socket_path(sock, own));
    EXPECT_EQ(check_local_socket_path(link, own).message(), "the path is a symbolic link");
    EXPECT_EQ(check_local_socket_path(link, {getuid(), false}).message(), "the path is a symbolic link");
    EXPECT_EQ(check_local_socket_path(file, own).message(), "the path is not a socket");
    EXPECT_EQ(check_local_socket_path(dir + "/none", own).value(), ENOENT);
    // The checks above have already run and count for any user; just the change of owner needs
    // root.
    if (getuid() != 0)
        GTEST_SKIP() << "changing a socket's owner needs root";
    ASSERT_EQ(chown(sock.c_str(), 4242, 4242), 0);
    EXPECT_EQ(check_local_socket_path(sock, {0, true}).message(), "the socket is owned by another user");
    EXPECT_FALSE(check_local_socket_path(sock, {0, false}));
}

TEST_F(LocalSocketDir, MissingAndStaleSocketsAreRetried)
{
    const std::string sock = dir + "/s";
    LogCapture log({""}, spdlog::level::info);
    ClientOptions options;
    options.local = true;
    options.path = sock;
    options.defaultPath = false;
    StreamClient client(options, {getuid(), false});
    client.runPass();
    EXPECT_EQ(log.count("Failed to connect: No such file or directory", spdlog::level::warn), 1u);
    {
        asio::io_context io;
        asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(sock));
    } // closed, the file stays: a stale socket
    client.runPass();
    EXPECT_EQ(log.count("Failed to connect: Connection refused", spdlog::level::warn), 1u);
    asio::io_context io;
    // Binding to a path that already exists fails, so the stale file has to go before the new
    // acceptor is made.
    std::remove(sock.c_str());
    asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(sock));
    // The same client object that failed twice connects now; a failed attempt leaves it able to
    // try again.
    client.runPass();
    EXPECT_EQ(client.state(), ClientState::ReadFrameHeader);
}

TEST_F(LocalSocketDir, APeerOfAnotherUserIsRefusedOnTheDefaultPath)
{
    if (getuid() != 0)
        GTEST_SKIP() << "a server of another user needs root to start";
    const std::string sock = dir + "/s";
    // mkdtemp makes the directory accessible to its owner alone, and the child, running as user
    // 4242, has to create its socket there.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    int ready[2];
    // The pipe orders the two processes: the child writes its byte after listen has succeeded, so
    // the parent does not connect too early.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child gives up its group before its user, since without root it could no longer change
    // the group. It leaves through _exit, so the copied test program does not run on, and a status
    // of 2 or 3 tells which step failed.
    if (child == 0)
    {
        // The server: another user, listening until the parent has connected and gone.
        if (setgid(4242) != 0 || setuid(4242) != 0)
            _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying at most one byte less than the array holds keeps the final zero of the cleared
        // address.
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0)
            _exit(3);
        (void)!write(ready[1], "x", 1);
        // The child keeps the connection open until the parent closes it, so the peer still exists
        // while its user is checked.
        const int peer = accept(fd, nullptr, nullptr);
        char c;
        (void)!read(peer, &c, 1);
        _exit(0);
    }
    // With the parent's write end closed, a child that exits early makes the read return 0, so the
    // assertion fails instead of the test hanging.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    LogCapture log({""}, spdlog::level::info);
    asio::io_context io;
    LocalSocket socket(io);
    EXPECT_EQ(check_local_socket_path(sock, {0, true}).message(), "the socket is owned by another user");
    // Connecting does not look at the owner, so it succeeds here; the peer check on the connected
    // socket is a separate step.
    ASSERT_FALSE(connect_local_socket(socket, sock));
    EXPECT_EQ(check_local_socket_peer(socket, {0, true}).message(), "the server runs as another user");
    EXPECT_FALSE(check_local_socket_peer(socket, {4242, true}));
    EXPECT_FALSE(check_local_socket_peer(socket, {0, false}));
    // The close ends the child's read and lets it exit; without it waitpid would block.
    socket.close();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace tarvolk::vexl::stream_client
