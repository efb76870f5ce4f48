// Tests of the TCP stream server and its listfile write handle, with plain POSIX socket clients on the
// loopback interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_wait.h"
#include "listfile/byte_runs.h"
#include "listfile/stream_server_util.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/stream_server.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::stream;
using namespace std::chrono_literals;
using listfile_test::concat;
using testing::HasSubstr;
using testing::StartsWith;

namespace
{

// Default limit of waitFor, read and eventually. They return as soon as their condition holds, so
// a generous value costs time only when a test is about to fail.
constexpr auto Bound = vexl_test::WaitLimit;

// Collects the message texts logged to the loggers it is attached to.
class LogCapture: public spdlog::sinks::base_sink<std::mutex>
{
  public:
    // The predicate is checked before the first sleep, so a line logged before the call counts as
    // well. Returns false when the text has not appeared by the timeout.
    bool waitFor(const std::string &text, std::chrono::milliseconds timeout = Bound)
    {
        std::unique_lock<std::mutex> lock(linesMutex_);
        return changed_.wait_for(lock, timeout, [&] { return containsLocked(text); });
    }

    // Looks once and does not wait. It suits messages logged by a call that has already returned;
    // for messages from another thread use waitFor.
    bool contains(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return containsLocked(text);
    }

    // When each line holding text was logged.
    std::vector<spdlog::log_clock::time_point> timesOf(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        std::vector<spdlog::log_clock::time_point> result;
        // lines_ and times_ are filled together in sink_it_, so index i names the same message in
        // both.
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].second.find(text) != std::string::npos)
                result.push_back(times_[i]);
        return result;
    }

    // The spdlog levels are ordered from trace up to critical, so asking for err yields the err
    // and critical lines but no warnings.
    std::vector<std::string> linesAtLeast(spdlog::level::level_enum level)
    {
        return linesWhere([level](spdlog::level::level_enum lineLevel) { return lineLevel >= level; });
    }

    std::vector<std::string> linesBelow(spdlog::level::level_enum level)
    {
        return linesWhere([level](spdlog::level::level_enum lineLevel) { return lineLevel < level; });
    }

  protected:
    // Runs on whichever thread logs. The readers do not go through the sink's own lock, so the
    // stored lines have a separate mutex that both sides take.
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        // The payload is only a view into the message being logged, so its text has to be copied
        // to outlive this call. It is the bare message, without the time and level a formatter
        // would add.
        lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
        times_.push_back(msg.time);
        changed_.notify_all();
    }
    void flush_() override {}

  private:
    // Returns copies in logging order. The test runs with linesMutex_ held, so it must not call a
    // method of this class that takes the lock.
    template <typename LevelTest> std::vector<std::string> linesWhere(LevelTest test)
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        std::vector<std::string> result;
        for (const auto &[lineLevel, text]: lines_)
            if (test(lineLevel))
                result.push_back(text);
        return result;
    }

    // The caller must hold linesMutex_. Taking it here would deadlock, because waitFor and
    // contains already own it and std::mutex is not recursive.
    bool containsLocked(const std::string &text) const
    {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto &line) { return line.second.find(text) != std::string::npos; });
    }

    std::mutex linesMutex_;
    std::condition_variable changed_;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
    // Parallel to lines_: an entry must be added to both under the same lock, or timesOf pairs
    // texts with the wrong times.
    std::vector<spdlog::log_clock::time_point> times_;
};

// Attaches a capture to a logger for the lifetime of this object.
class AttachedCapture
{
  public:
    // The logger must not be null, as it is dereferenced at once. spdlog does not lock the sink
    // list, so attach and detach while no other thread logs through this logger.
    AttachedCapture(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<LogCapture> capture)
        : logger_(std::move(logger))
        , capture_(std::move(capture))
    {
        logger_->sinks().push_back(capture_);
    }
    ~AttachedCapture()
    {
        auto &sinks = logger_->sinks();
        // Compares pointers, so only this capture is removed and the logger's other sinks stay.
        // The same capture may be attached to a second logger, which is left alone here.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), capture_), sinks.end());
    }

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::sink> capture_;
};

// Port and address are stored in network byte order. Port 0 asks the kernel to choose a free port
// at bind time.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Works for listening and connected sockets alike. When getsockname fails the zeroed address stays
// as it is, and the result is 0.
uint16_t local_port(int fd)
{
    sockaddr_in address{};
    socklen_t len = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len);
    return ntohs(address.sin_port);
}

// A loopback port that was free a moment ago.
uint16_t free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    // The number must be read while the socket is still bound. After the close nothing reserves
    // the port, so callers should listen on it soon.
    auto port = local_port(fd);
    ::close(fd);
    return port;
}

// A TCP client made of plain POSIX socket calls.
class PlainClient
{
  public:
    // connect succeeds as soon as the kernel has completed the handshake, which can be before the
    // server accepts. So connected() does not mean that the server lists this client yet;
    // connectClient waits for that.
    explicit PlainClient(uint16_t port)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        auto address = loopback(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    ~PlainClient() { close(); }
    PlainClient(const PlainClient &) = delete;
    PlainClient &operator=(const PlainClient &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    uint16_t localPort() const { return local_port(fd_); }

    // Reads exactly n bytes, or fewer when the connection ends or nothing arrives within the bound.
    std::vector<uint8_t> read(size_t n, std::chrono::milliseconds timeout = Bound)
    {
        std::vector<uint8_t> result(n);
        size_t got = 0;
        // TCP may deliver the bytes in pieces of any size, so reading goes on until n are there.
        // The timeout applies to each poll anew: a slow but steady sender can keep the call
        // running for longer than the timeout.
        while (got < n)
        {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
                break;
            auto r = ::recv(fd_, result.data() + got, n - got, 0);
            // 0 is an orderly end of the connection, a negative value an error such as a reset.
            // Either way the bytes received so far are returned, so callers compare sizes or
            // contents.
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        result.resize(got);
        return result;
    }

    // True when nothing is waiting to be read right now.
    bool nothingPending()
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // Closes with a reset instead of an orderly shutdown.
    void reset()
    {
        // Lingering switched on with a time of zero makes close drop unsent data and send a reset,
        // which the peer sees as an error rather than as an end of stream.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close();
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Makes a second close a no-op. The destructor closes again after an explicit close or
        // reset, and by then the kernel may have given the same number to another socket.
        fd_ = -1;
    }

  private:
    int fd_;
    bool connected_ = false;
};

// Runs pred at least once and then about every millisecond, so pred must tolerate being repeated.
// The deadline is checked only between runs: a pred that blocks can overrun the timeout.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout = Bound)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Repeatable pseudo-random bytes: the same size and seed give the same result, and different seeds
// make swapped or repeated buffers show up in a comparison. For seed 0, x starts at 1, becomes
// 1015568748 in the first step, and the first byte is 60.
std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b: bytes)
    {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat quickly; the lowest
        // one merely alternates. The unsigned arithmetic wraps at 32 bits by definition.
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

std::vector<uint8_t> text_bytes(const std::string &text) { return {text.begin(), text.end()}; }

uint16_t port_of(const std::string &address)
{
    return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Gives each test a fresh server, not listening yet, with one capture attached to both the
// server's logger and the default logger. Tests choose when to listen, since some set a preamble
// first or expect listening to fail.
class StreamServerTest: public testing::Test
{
  protected:
    void SetUp() override
    {
        server_.emplace();
        // spdlog::get returns null for a name that is not registered, and AttachedCapture
        // dereferences the pointer, so the lookup comes after the server has been built.
        serverLog_.emplace(spdlog::get("vexl_stream_server_asio"), capture_);
        defaultLog_.emplace(spdlog::default_logger(), capture_);
    }
    void TearDown() override
    {
        // The server goes first, so that whatever it logs while being destroyed still reaches the
        // capture, and the sink lists are changed only afterwards.
        server_.reset();
        serverLog_.reset();
        defaultLog_.reset();
    }

    StreamServer &server() { return *server_; }

    // Listens on an ephemeral loopback port and returns it.
    uint16_t listenLoopback()
    {
        EXPECT_TRUE(server().listen("tcp://127.0.0.1:0"));
        auto addresses = server().listenAddresses();
        // The newest listener is the last in the list, so this is right even when the server
        // already listens elsewhere. A failed listen yields 0 here and has already been recorded
        // as a test failure.
        return addresses.empty() ? 0 : port_of(addresses.back());
    }

    // Returns only when the server lists the client, so a send that follows is sure to include it.
    // It relies on the count alone: no other client may come or go meanwhile.
    std::unique_ptr<PlainClient> connectClient(uint16_t port)
    {
        // Has to be read before connecting. Read afterwards, it could already include the new
        // client, and the wait for a higher count would time out.
        auto before = server().clientCount();
        auto client = std::make_unique<PlainClient>(port);
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(eventually([&] { return server().clientCount() > before; }));
        return client;
    }

    std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
    std::optional<StreamServer> server_;
    std::optional<AttachedCapture> serverLog_;
    std::optional<AttachedCapture> defaultLog_;
};

// Listen URIs -----------------------------------------------------------------------------------------

struct UriCase
{
    const char *uri;
    ListenUri::Kind kind;
    // Host and port are those expected after parsing; both are empty for the kinds other than Tcp.
    const char *host;
    const char *port;
};

TEST(ParseListenUri, FollowsTheSchemeRules)
{
    using K = ListenUri::Kind;
    const UriCase cases[] = {
        {"tcp://*:55333", K::Tcp, "0.0.0.0", "55333"},
        {"tcp://:55333", K::Tcp, "0.0.0.0", "55333"},
        {"tcp4://*:55333", K::Tcp, "0.0.0.0", "55333"},
        {"tcp6://*:55333", K::Tcp, "0.0.0.0", "55333"},
        {"tcp://10.1.2.3:42", K::Tcp, "10.1.2.3", "42"},
        {"*:55333", K::Tcp, "127.0.0.1", "55333"},
        {":55333", K::Tcp, "127.0.0.1", "55333"},
        {"localhost:55333", K::Tcp, "localhost", "55333"},
        {"tcp://0.0.0.0:55333abc", K::Tcp, "0.0.0.0", "55333abc"},
        {"tcp://127.0.0.1:", K::Tcp, "127.0.0.1", ""},
        {"tcp://::1:5", K::Tcp, "0.0.0.0", ":1:5"}, // the host ends at the first ':'
        {"tcp://127.0.0.1", K::Invalid, "", ""},
        {"127.0.0.1", K::Invalid, "", ""},
        {"tcp://", K::Invalid, "", ""},
        {"", K::Invalid, "", ""},
        {"ipc://x", K::LocalSocket, "", ""},
        {"unix:///tmp/s", K::LocalSocket, "", ""},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.uri);
        auto parsed = parse_listen_uri(c.uri);
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.port, c.port);
    }
}

TEST(PortFromText, ConvertsLikeStoiAndRefusesPortsOutOfRange)
{
    // As with stoi, leading blanks and a plus sign are accepted, and reading stops at the first
    // character that is not a digit, so "55333abc" gives 55333.
    const std::pair<const char *, uint16_t> good[] = {
        {"55333", 55333}, {" 42", 42}, {"+7", 7}, {"55333abc", 55333}, {"65535", 65535}, {"0", 0},
    };
    for (const auto &[text, port]: good)
        EXPECT_EQ(port_from_text(text), port) << text;

    for (const char *text: {"", "abc", " ", "-"})
    {
        // Caught by hand because the message matters too: listen puts it into its log line. An
        // exception of another type leaves the test body and fails the test.
        try
        {
            port_from_text(text);
            ADD_FAILURE() << "no exception for '" << text << "'";
        }
        catch (const std::invalid_argument &e)
        {
            EXPECT_STREQ(e.what(), "invalid stoi argument");
        }
    }
    // taken modulo 65536, 99999 listened on 34463 and -5 on 65531
    const std::pair<const char *, const char *> outOfRange[] = {
        {"99999999999", "stoi argument out of range"},
        {"99999", "port 99999 is outside 0-65535"},
        {"65536", "port 65536 is outside 0-65535"},
        {"-5", "port -5 is outside 0-65535"},
        {"-1", "port -1 is outside 0-65535"},
    };
    for (const auto &[text, message]: outOfRange)
    {
        try
        {
            port_from_text(text);
            ADD_FAILURE() << "no exception for '" << text << "'";
        }
        catch (const std::out_of_range &e)
        {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(EndpointToString, NamesTheFamilyHostAndPort)
{
    auto v4 = loopback(55333);
    EXPECT_EQ(endpoint_to_string(reinterpret_cast<sockaddr *>(&v4)), "tcp4://127.0.0.1:55333");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    v6.sin6_addr = in6addr_loopback;
    // The IPv6 address is written without brackets, so the port is what follows the last colon,
    // which is how port_of reads it.
    EXPECT_EQ(endpoint_to_string(reinterpret_cast<sockaddr *>(&v6)), "tcp6://::1:80");

    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_EQ(endpoint_to_string(reinterpret_cast<sockaddr *>(&local)), "unknown://");
}

TEST(ConfigureClientSocket, SetsKeepaliveAndUserTimeout)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    configure_client_socket(fd);

    auto get = [fd](int level, int name)
    {
        // Starts at -1 so that a failed getsockopt cannot pass for an expected value.
        int value = -1;
        socklen_t len = sizeof(value);
        ::getsockopt(fd, level, name, &value, &len);
        return value;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), ClientKeepaliveIdle.count());
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), ClientKeepaliveInterval.count());
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), ClientKeepaliveCount);
    // The kernel takes this timeout in milliseconds but the keepalive idle time and interval in
    // seconds. The bare counts are compared, so the constants must keep those units.
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), ClientUserTimeout.count());
    ::close(fd);

    EXPECT_THROW(configure_client_socket(-1), std::system_error);
}

TEST_F(StreamServerTest, LoopbackUrisListenOnTheLoopbackAddress)
{
    // The tcp6 scheme is in the list on purpose: it too ends up listening on an IPv4 address.
    for (const char *uri: {"tcp://127.0.0.1:0", "tcp4://127.0.0.1:0", "tcp6://127.0.0.1:0", "*:0", ":0"})
    {
        SCOPED_TRACE(uri);
        StreamServer s;
        ASSERT_TRUE(s.listen(uri));
        EXPECT_TRUE(s.isListening());
        auto addresses = s.listenAddresses();
        ASSERT_EQ(addresses.size(), 1u);
        EXPECT_THAT(addresses[0], StartsWith("tcp4://127.0.0.1:"));
        // Port 0 in the URI must be reported as the port the kernel chose, or listenLoopback could
        // not tell its clients where to connect.
        EXPECT_NE(port_of(addresses[0]), 0);
    }
}

TEST_F(StreamServerTest, PortTextIsReadLikeStoi)
{
    // Needs a real number: with port 0 the kernel would choose, and the address could not show
    // that the digits before "abc" were used.
    auto port = free_port();
    ASSERT_TRUE(server().listen("127.0.0.1:" + std::to_string(port) + "abc"));
    EXPECT_EQ(server().listenAddresses(), std::vector<std::string>{"tcp4://127.0.0.1:" + std::to_string(port)});
}

TEST_F(StreamServerTest, RefusedUrisReportTheirReason)
{
    struct Case
    {
        const char *uri;
        const char *error; // nullptr: nothing is logged
    };
    const Case cases[] = {
        {"", nullptr},
        {"tcp://127.0.0.1", nullptr},
        {"127.0.0.1", nullptr},
        {"tcp://127.0.0.1:", "Failed to listen on TCP 127.0.0.1:: invalid stoi argument"},
        {"tcp://127.0.0.1:99999999999", "Failed to listen on TCP 127.0.0.1:99999999999: stoi argument out of range"},
        {"tcp://127.0.0.1:99999", "Failed to listen on TCP 127.0.0.1:99999: port 99999 is outside 0-65535"},
        {"127.0.0.1:-5", "Failed to listen on TCP 127.0.0.1:-5: port -5 is outside 0-65535"},
        {"localhost:0", "Failed to listen on TCP localhost:0: "},
        {"tcp://300.1.1.1:0", "Failed to listen on TCP 300.1.1.1:0: "},
        {"ipc://x", "Unix domain sockets are not supported on this platform"},
        {"unix://x", "Unix domain sockets are not supported on this platform"},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.uri);
        // A new capture for each URI, so that the count of errors covers this one call and not the
        // earlier cases.
        auto capture = std::make_shared<LogCapture>();
        AttachedCapture attached(spdlog::get("vexl_stream_server_asio"), capture);
        EXPECT_FALSE(server().listen(c.uri));
        EXPECT_FALSE(server().isListening());
        auto errors = capture->linesAtLeast(spdlog::level::err);
        if (c.error)
        {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors[0], StartsWith(c.error));
        }
        else
        {
            EXPECT_TRUE(errors.empty());
        }
    }
}

TEST_F(StreamServerTest, PortInUseFailsToListen)
{
    auto port = listenLoopback();
    StreamServer other;
    EXPECT_FALSE(other.listen("tcp://127.0.0.1:" + std::to_string(port)));
    // Both servers log through the same named logger, so the fixture's capture sees the second
    // server's message too.
    EXPECT_TRUE(capture_->contains("Failed to listen on TCP 127.0.0.1:" + std::to_string(port) + ": "));
}

TEST_F(StreamServerTest, SeveralListenersAllAcceptClients)
{
    auto first = listenLoopback();
    auto second = listenLoopback();
    ASSERT_NE(first, second);
    // The addresses are expected in the order of the listen calls; listenLoopback depends on that
    // when it takes the last one.
    EXPECT_EQ(server().listenAddresses(),
              (std::vector<std::string>{"tcp4://127.0.0.1:" + std::to_string(first),
                                        "tcp4://127.0.0.1:" + std::to_string(second)}));

    auto a = connectClient(first);
    auto b = connectClient(second);
    auto data = text_bytes("to both");
    EXPECT_EQ(server().sendToAllClients(data), 0u);
    EXPECT_EQ(a->read(data.size()), data);
    EXPECT_EQ(b->read(data.size()), data);
}

// Lifecycle -------------------------------------------------------------------------------------------

TEST(StreamServerLifecycle, ServerThatNeverListenedStopsAndDestroysCleanly)
{
    // Runs in another thread so that a hang in stop() or in the destructor shows up as a timeout
    // of the wait below.
    auto done = std::async(std::launch::async,
                           []
                           {
                               StreamServer s;
                               EXPECT_FALSE(s.stop());
                               EXPECT_EQ(s.sendToAllClients(text_bytes("x")), 0u) << "no client yet";
                           });
    EXPECT_EQ(done.wait_for(Bound), std::future_status::ready);
}

TEST_F(StreamServerTest, StopClosesEverythingAndListenWorksAgain)
{
    auto port = listenLoopback();
    auto client = connectClient(port);

    EXPECT_TRUE(server().stop());
    EXPECT_FALSE(server().isListening());
    EXPECT_EQ(server().clientCount(), 0u);
    EXPECT_TRUE(client->read(1).empty()) << "the client's connection was closed";
    // SIZE_MAX marks a send refused because the server was stopped. It differs from 0, which a
    // server gives when no client failed, and from a small number such as the 1 for a single
    // stalled client.
    EXPECT_EQ(server().sendToAllClients(text_bytes("lost")), SIZE_MAX);
    EXPECT_TRUE(capture_->contains("sendToAllClients() called while not accepting, aborting send"));
    // stop() returns true only when there was something to stop, so the second call in a row gives
    // false.
    EXPECT_FALSE(server().stop());

    auto again = listenLoopback();
    auto second = connectClient(again);
    auto data = text_bytes("after restart");
    EXPECT_EQ(server().sendToAllClients(data), 0u);
    EXPECT_EQ(second->read(data.size()), data);
}

// Sending ---------------------------------------------------------------------------------------------

TEST_F(StreamServerTest, EveryClientReceivesThePreambleThenEveryBufferByteForByte)
{
    auto preamble = text_bytes("VEXL_USB preamble bytes");
    server().setPreamble(preamble);
    auto port = listenLoopback();

    constexpr size_t ClientCount = 3;
    constexpr size_t BufferCount = 20;
    // 1 MiB, so each client must receive 20971556 bytes: 23 of preamble, 13 of gathered text and
    // 20 buffers of 1048576.
    constexpr size_t BufferSize = 1 << 20;
    std::vector<std::unique_ptr<PlainClient>> clients;
    for (size_t i = 0; i < ClientCount; ++i)
        clients.push_back(connectClient(port));

    std::vector<std::vector<uint8_t>> buffers;
    for (size_t i = 0; i < BufferCount; ++i)
        buffers.push_back(pattern(BufferSize, static_cast<uint32_t>(i)));
    auto gathered = concat({text_bytes("one,"), text_bytes("two,"), text_bytes("three")});
    std::vector<uint8_t> expected = concat({preamble, gathered});
    for (const auto &buffer: buffers)
        expected.insert(expected.end(), buffer.begin(), buffer.end());

    // The readers must be running before the sends start. A send waits for clients whose socket
    // buffers are full, so reading from this thread afterwards would never begin.
    std::vector<std::future<std::vector<uint8_t>>> received;
    for (auto &client: clients)
        received.push_back(std::async(std::launch::async, [&client, &expected] { return client->read(expected.size()); }));

    const std::string pieces[] = {"one,", "two,", "three"};
    IStreamServer::IOV iov[3];
    // The entries only point into pieces, which therefore has to stay alive and unchanged until
    // the send has returned.
    for (size_t i = 0; i < 3; ++i)
        iov[i] = {reinterpret_cast<const uint8_t *>(pieces[i].data()), pieces[i].size()};
    EXPECT_EQ(server().sendToAllClients(iov, 3), 0u);
    for (const auto &buffer: buffers)
        EXPECT_EQ(server().sendToAllClients(buffer), 0u);

    for (auto &r: received)
    {
        auto bytes = r.get();
        ASSERT_EQ(bytes.size(), expected.size());
        // Compared inside EXPECT_TRUE so that a mismatch prints this short text and not megabytes
        // of bytes.
        EXPECT_TRUE(bytes == expected) << "the stream differs from what was sent";
    }
}

TEST_F(StreamServerTest, SendsWithoutDataOrClientsReturnZero)
{
    // A server that has not listened yet returns 0 here, unlike one that was stopped, which
    // returns SIZE_MAX.
    EXPECT_EQ(server().sendToAllClients(text_bytes("nobody")), 0u);
    auto port = listenLoopback();
    EXPECT_EQ(server().sendToAllClients(text_bytes("nobody")), 0u);

    auto client = connectClient(port);
    // The cast gives the null pointer a type and so selects the overload that takes an array of
    // pieces.
    EXPECT_EQ(server().sendToAllClients(static_cast<const IStreamServer::IOV *>(nullptr), 0), 0u);
    // TCP keeps the order of bytes, so if one of the empty sends had put anything on the wire, it
    // would be read ahead of the marker.
    auto marker = text_bytes("marker");
    EXPECT_EQ(server().sendToAllClients(marker), 0u);
    EXPECT_EQ(client->read(marker.size()), marker) << "nothing came before the marker";
}

TEST_F(StreamServerTest, PreambleGoesFirstToNewClientsAndInlineToConnectedOnes)
{
    auto port = listenLoopback();
    auto early = connectClient(port);
    auto before = text_bytes("before;");
    server().sendToAllClients(before);

    auto preamble = text_bytes("PREAMBLE;");
    // Setting a preamble also sends it at once to the clients already connected: early finds it
    // between "before;" and "after", while late gets it when it is admitted and must not get it
    // twice.
    server().setPreamble(preamble);
    EXPECT_EQ(server().getPreamble(), preamble);
    auto late = connectClient(port);
    auto after = text_bytes("after");
    server().sendToAllClients(after);

    auto earlyStream = concat({before, preamble, after});
    EXPECT_EQ(early->read(earlyStream.size()), earlyStream);
    auto lateStream = concat({preamble, after});
    EXPECT_EQ(late->read(lateStream.size()), lateStream);

    server().setPreamble(static_cast<const IStreamServer::IOV *>(nullptr), 0);
    EXPECT_TRUE(server().getPreamble().empty());
    auto third = connectClient(port);
    auto last = text_bytes("last");
    server().sendToAllClients(last);
    EXPECT_EQ(third->read(last.size()), last) << "an emptied preamble is not sent";
}

// The stream of the admission test is made of tokens that start with their kind ('P' for a preamble,
// 'D' for a data buffer) and a 32-bit round number; the rest of a token is the round's low byte.
constexpr size_t PreambleTokenSize = 2048;
// Five bytes of head and three of filler. It must not be smaller than TokenHeadSize, because
// round_token writes a full head into every token.
constexpr size_t DataTokenSize = 8;
// One byte for the kind and four for the round number.
constexpr size_t TokenHeadSize = 5;

// Round 258 (0x102) as a data token is 'D', the four bytes of 258, then three filler bytes of
// value 2. The number is in the machine's own byte order, which is fine as the same process writes
// and reads it.
std::vector<uint8_t> round_token(char kind, uint32_t round)
{
    std::vector<uint8_t> bytes(kind == 'P' ? PreambleTokenSize : DataTokenSize, static_cast<uint8_t>(round));
    bytes[0] = static_cast<uint8_t>(kind);
    std::memcpy(&bytes[1], &round, sizeof(round));
    return bytes;
}

// Reads a client's stream up to its first data token, or to its end, and returns what is wrong with its
// start, or an empty text: the preambles before the data have rising rounds, and the last of them is
// the one of the data's round, or of the final round when the stream ends before any data. An empty
// stream is a client that was never admitted.
std::string check_stream_start(PlainClient &client, std::shared_future<uint32_t> finalRound)
{
    std::optional<uint32_t> lastPreamble;
    for (;;)
    {
        const auto head = client.read(TokenHeadSize);
        if (head.empty())
        {
            // Waits until the test has published its last round. A stream without data normally
            // ends when the server stops, and the test publishes the number before it calls
            // stop().
            const uint32_t last = finalRound.get();
            return !lastPreamble || *lastPreamble == last
                       ? ""
                       : "ended after preamble " + std::to_string(*lastPreamble) + " of " + std::to_string(last);
        }
        if (head.size() < TokenHeadSize || (head[0] != 'P' && head[0] != 'D'))
            return "not a token";
        uint32_t round = 0;
        std::memcpy(&round, &head[1], sizeof(round));
        const std::string seen = lastPreamble ? "preamble " + std::to_string(*lastPreamble) : "no preamble";
        // An empty optional is unequal to any round, so data without a preamble before it is an
        // error too. Preambles 4 and 5 followed by data of round 5 pass; preamble 4 followed by
        // data of round 5 means that preamble 5 was missed.
        if (head[0] == 'D')
            return lastPreamble == round ? "" : "data of round " + std::to_string(round) + " after " + seen;
        // An equal round is refused as well, which catches a preamble delivered twice.
        if (lastPreamble && round <= *lastPreamble)
            return "preamble " + std::to_string(round) + " after " + seen;
        const auto rest = round_token('P', round);
        // The head has been read already, so only the 2043 filler bytes are compared. A preamble
        // mixed with other data or cut short fails here.
        if (client.read(rest.size() - TokenHeadSize) != std::vector<uint8_t>(rest.begin() + TokenHeadSize, rest.end()))
            return "preamble " + std::to_string(round) + " garbled";
        lastPreamble = round;
    }
}

TEST_F(StreamServerTest, ClientsAdmittedWhileThePreambleChangesGetEachPreambleOnceBeforeTheData)
{
    // A new client was sent the preamble it had copied, then listed: a preamble set in between reached
    // neither, and the client went on with the old one alone; one set just before the listing reached
    // it twice, at its admission and as data.
    constexpr size_t ClientCount = 200;
    constexpr size_t ClientsAtOnce = 8;
    uint32_t round = 0;
    // Set before listening, so that even the first client is admitted with a preamble, the one of
    // round 0.
    server().setPreamble(round_token('P', round));
    const auto port = listenLoopback();

    std::promise<uint32_t> finalRound;
    std::shared_future<uint32_t> finalRoundKnown = finalRound.get_future().share();
    std::vector<std::future<std::string>> checks;
    std::atomic<bool> connecting{true};
    std::thread connector(
        [&]
        {
            for (size_t i = 0; i < ClientCount; ++i)
            {
                // Keeps at most 8 checks running: client 8 starts only when check 0 is done,
                // client 9 when check 1 is done. A check ends at its first data token, so this
                // wait depends on the main thread sending further rounds.
                if (i >= ClientsAtOnce)
                    checks[i - ClientsAtOnce].wait();
                auto client = std::make_shared<PlainClient>(port);
                checks.push_back(std::async(std::launch::async,
                                            [client, finalRoundKnown]
                                            {
                                                return client->connected() ? check_stream_start(*client, finalRoundKnown)
                                                                           : "not connected";
                                            }));
            }
            connecting = false;
        });

    // Rounds go on until every client has been started; the last one gives the last clients their data.
    bool last = false;
    while (!last)
    {
        // Read before the sends of this round. Once it is seen false, a whole round of preamble
        // and data still follows, begun after the last client had connected.
        last = !connecting;
        ++round;
        // Preamble and data of a round carry the same number and go out in this order.
        // check_stream_start relies on that to tell which preamble must come right before the
        // data.
        server().setPreamble(round_token('P', round));
        server().sendToAllClients(round_token('D', round));
    }
    // The connector fills checks without a lock, so this thread may touch the vector only after
    // the join.
    connector.join();
    // Must come before stop(): the checks of streams that the stop ends then need the final round
    // to judge what they saw.
    finalRound.set_value(round);
    EXPECT_TRUE(server().stop());

    for (size_t i = 0; i < checks.size(); ++i)
        EXPECT_EQ(checks[i].get(), "") << "client " << i;
}

TEST_F(StreamServerTest, ClientThatDisconnectsMidStreamDoesNotDisturbTheOthers)
{
    auto port = listenLoopback();
    auto stays = connectClient(port);
    auto leaves = connectClient(port);
    auto alsoStays = connectClient(port);

    auto first = pattern(4096, 1);
    EXPECT_EQ(server().sendToAllClients(first), 0u);
    EXPECT_EQ(leaves->read(first.size()), first);
    leaves->reset();

    // The server notices the reset through the read it keeps pending, without a send.
    EXPECT_TRUE(eventually([&] { return server().clientCount() == 2; }));
    // A wait rather than a plain look, because the client count can drop before the message has
    // been logged.
    EXPECT_TRUE(capture_->waitFor("disconnected"));

    auto tail = pattern(1 << 20, 7777);
    // The staying clients have not read the first buffer yet, so each reads 4096 + 1048576 bytes.
    // Both read in parallel with the send, which a full socket buffer would otherwise hold up.
    auto reading = std::async(std::launch::async, [&] { return stays->read(first.size() + tail.size()); });
    auto alsoReading = std::async(std::launch::async, [&] { return alsoStays->read(first.size() + tail.size()); });
    EXPECT_EQ(server().sendToAllClients(tail), 0u);

    auto expected = concat({first, tail});
    EXPECT_TRUE(reading.get() == expected);
    EXPECT_TRUE(alsoReading.get() == expected);
}

// Linux only. The iterator opens a descriptor of its own that is counted too, but in every call,
// so two results can still be compared.
size_t open_descriptors()
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

TEST_F(StreamServerTest, ClientsThatCloseWhileNothingIsSentAreDropped)
{
    // only a failed send dropped a client: peers coming and going between runs used up descriptors
    auto port = listenLoopback();
    auto stays = connectClient(port);
    const size_t before = open_descriptors();
    for (int i = 0; i < 50; ++i)
    {
        PlainClient client(port);
        // The client has to be listed before it closes. Otherwise the count of 1 awaited below
        // could be the one from before the server noticed it at all.
        ASSERT_TRUE(eventually([&] { return server().clientCount() == 2; })) << i;
        // Alternates between a reset and an orderly close, since the server sees the first as an
        // error and the second as an end of stream.
        if (i % 2)
            client.reset();
        else
            client.close();
        ASSERT_TRUE(eventually([&] { return server().clientCount() == 1; })) << i;
    }
    // Waits because a socket may be closed slightly after the client has left the count.
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }));

    // bytes a client sends are ignored, and it stays
    ASSERT_EQ(::send(stays->fd(), "hello", 5, 0), 5);
    auto data = text_bytes("still here");
    EXPECT_EQ(server().sendToAllClients(data), 0u);
    EXPECT_EQ(stays->read(data.size()), data);
    EXPECT_EQ(server().clientCount(), 1u);
}

// The descriptor of this process's listening socket on the port, or -1.
int listening_socket(uint16_t port)
{
    for (const auto &entry: std::filesystem::directory_iterator("/proc/self/fd"))
    {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t len = sizeof(listening);
        // SO_ACCEPTCONN is set only on listening sockets. It is needed because accepted
        // connections have the same local port as their listener. For descriptors that are not
        // sockets getsockopt fails, and they are passed over.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening && local_port(fd) == port)
            return fd;
    }
    return -1;
}

TEST_F(StreamServerTest, AcceptErrorsWaitBeforeTheNextAccept)
{
    // A lasting accept error (at the descriptor limit, "Too many open files") re-armed the accept at once:
    // a core spun, logging about 200,000 lines a second. A listening socket that is shut down fails every
    // accept in the same way. (Filling the descriptor table would also starve the sanitizers' own checks.)
    auto port = listenLoopback();
    const int fd = listening_socket(port);
    ASSERT_GE(fd, 0);
    // Done on the server's own descriptor, which is reachable because the server runs in this
    // process. On Linux every later accept on the socket then fails with EINVAL.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);

    const std::string error = "Accept error: " + std::error_code(EINVAL, std::generic_category()).message();
    ASSERT_TRUE(eventually([&] { return capture_->timesOf(error).size() >= 3; }));
    const auto times = capture_->timesOf(error);
    // Three errors have two pauses between them, hence twice the delay from the first to the
    // third.
    EXPECT_GE(times[2] - times[0], 2 * AcceptRetryDelay);
    EXPECT_TRUE(server().isListening());
}

TEST_F(StreamServerTest, ClientThatStopsReadingHoldsTheSendUntilItReadsAgain)
{
    auto port = listenLoopback();
    auto slow = connectClient(port);
    auto big = pattern(16 << 20, 3); // more than the socket buffers hold

    auto sending = std::async(std::launch::async, [&] { return server().sendToAllClients(big); });
    // 16 MiB do not fit into the socket buffers, so the send must still be running after 200 ms
    // with nobody reading. Reading everything below is what lets it finish.
    EXPECT_EQ(sending.wait_for(200ms), std::future_status::timeout) << "the send waits for the reader";
    EXPECT_TRUE(slow->read(big.size()) == big);
    ASSERT_EQ(sending.wait_for(Bound), std::future_status::ready);
    EXPECT_EQ(sending.get(), 0u);
}

TEST_F(StreamServerTest, StopReleasesASendThatWaitsForAStalledClient)
{
    auto port = listenLoopback();
    auto stalled = connectClient(port);
    auto big = pattern(16 << 20, 4);

    auto sending = std::async(std::launch::async, [&] { return server().sendToAllClients(big); });
    EXPECT_EQ(sending.wait_for(200ms), std::future_status::timeout);
    // Called while another thread is inside sendToAllClients. It has to end that send, which then
    // reports the stalled client as its one failure.
    EXPECT_TRUE(server().stop());
    ASSERT_EQ(sending.wait_for(Bound), std::future_status::ready);
    EXPECT_EQ(sending.get(), 1u);
    EXPECT_EQ(server().clientCount(), 0u);
}

TEST_F(StreamServerTest, ClientWhosePreambleFailsIsNotAdded)
{
    server().setPreamble(pattern(32 << 20, 5)); // cannot fit into the socket buffers
    auto port = listenLoopback();
    // connectClient cannot be used here: it waits for the client count to rise, and this client is
    // listed only after its whole preamble has been sent.
    PlainClient client(port);
    ASSERT_TRUE(client.connected());
    // One byte received proves that the server is in the middle of sending the preamble, so the
    // reset hits that send and not an earlier step.
    ASSERT_FALSE(client.read(1).empty()) << "the preamble started";
    client.reset();

    EXPECT_TRUE(capture_->waitFor("Failed to send preamble to client"));
    EXPECT_EQ(server().clientCount(), 0u);

    auto next = std::make_unique<PlainClient>(port);
    EXPECT_FALSE(next->read(1).empty()) << "the server goes on accepting";
}

TEST_F(StreamServerTest, ReportsClientAddressesAndLogsConnections)
{
    auto port = listenLoopback();
    auto client = connectClient(port);
    auto clientAddress = "tcp4://127.0.0.1:" + std::to_string(client->localPort());
    EXPECT_EQ(server().clientAddresses(), std::vector<std::string>{clientAddress});
    // The server names both ends of the connection: the client's own port comes first, then the
    // port it connected to. The line may be logged slightly after the client is counted, hence the
    // wait.
    EXPECT_TRUE(capture_->waitFor("Client connected from " + clientAddress + ", to tcp4://127.0.0.1:" +
                                  std::to_string(port)));
}

// Sets the global log level for the lifetime of this object.
class GlobalLogLevel
{
  public:
    // The old level is stored before the new one is set, so nested objects restore the levels in
    // the right order.
    explicit GlobalLogLevel(spdlog::level::level_enum level)
        : previous_(spdlog::get_level())
    {
        set_global_log_level(level);
    }
    ~GlobalLogLevel() { set_global_log_level(previous_); }
    GlobalLogLevel(const GlobalLogLevel &) = delete;
    GlobalLogLevel &operator=(const GlobalLogLevel &) = delete;

  private:
    spdlog::level::level_enum previous_;
};

TEST(StreamServerLogLevel, IsTheApplicationsLevel)
{
    // The server set its logger to trace: an application at warn got some 40 trace lines per server.
    for (const auto level: {spdlog::level::warn, spdlog::level::info, spdlog::level::trace})
    {
        SCOPED_TRACE(log_level_to_string(level));
        GlobalLogLevel applicationLevel(level);
        auto capture = std::make_shared<LogCapture>();
        // Attached before the server is built, so that lines from its constructor are captured
        // too. The server's block below ends before the capture is examined, which includes those
        // from its destructor.
        AttachedCapture attached(get_logger("vexl_stream_server_asio"), capture);
        {
            StreamServer server;
            const auto preamble = text_bytes("preamble");
            server.setPreamble(preamble);
            ASSERT_TRUE(server.listen("tcp://127.0.0.1:0"));
            PlainClient client(port_of(server.listenAddresses().at(0)));
            EXPECT_EQ(client.read(preamble.size()), preamble);
            EXPECT_TRUE(server.stop());
        }
        const auto below = capture->linesBelow(level);
        // The text after the check is evaluated only when the check fails, so front() is not
        // called on an empty vector.
        EXPECT_TRUE(below.empty()) << below.size() << " lines below the level, the first: " << below.front();
        // Nothing can be below trace, so at that level the check above would also pass for a
        // capture that received nothing. This line shows that messages do arrive.
        if (level == spdlog::level::trace)
        {
            EXPECT_TRUE(capture->contains("Attempting to listen on TCP 127.0.0.1:0"));
        }
    }
}

// Listfile write handle -------------------------------------------------------------------------------

TEST(StreamServerListfileWriteHandle, RefusedUriThrowsWithTheUri)
{
    // The first is refused for its kind and the second because host names are not resolved. Either
    // way the constructor must throw, so no handle without a listener comes into being.
    for (const std::string uri: {"ipc://x", "localhost:55333"})
    {
        try
        {
            listfile::StreamServerListfileWriteHandle handle(uri);
            ADD_FAILURE() << "no exception for " << uri;
        }
        catch (const std::runtime_error &e)
        {
            EXPECT_EQ(std::string(e.what()), "StreamServerListfileWriteHandle: Failed to start stream server on " + uri);
        }
    }
}

TEST(StreamServerListfileWriteHandle, ForwardsWritesAndNeverSendsAPreamble)
{
    // Chosen in advance because the client has to know the port, and the test only passes a URI to
    // the handle.
    auto port = free_port();
    listfile::StreamServerListfileWriteHandle handle("tcp://127.0.0.1:" + std::to_string(port));
    auto early = text_bytes("VEXL_ETH");
    EXPECT_EQ(handle.write(early.data(), early.size()), early.size()) << "no clients: still the full size";

    PlainClient client(port);
    ASSERT_TRUE(client.connected());
    // The client is added asynchronously: write probes until the first one arrives.
    const uint8_t probe = 'p';
    std::vector<uint8_t> first;
    ASSERT_TRUE(eventually(
        [&]
        {
            handle.write(&probe, 1);
            // The short timeout lets the loop go on to its next probe quickly. Several probes may
            // be under way when the first one arrives, and the reader below skips them.
            first = client.read(1, 1ms);
            return !first.empty();
        }));
    EXPECT_EQ(first, std::vector<uint8_t>{probe}) << "a late client gets only what is written after it joined";

    // Must differ from the probe, as it tells the reader where the leftover probes end. Bytes of
    // the same value as the probe inside the data do no harm, since skipping stops at the marker.
    const uint8_t marker = 'M';
    auto data = pattern(4 << 20, 9);
    auto reading = std::async(std::launch::async,
                              [&]
                              {
                                  auto next = client.read(1);
                                  while (next == std::vector<uint8_t>{probe})
                                      next = client.read(1);
                                  EXPECT_EQ(next, std::vector<uint8_t>{marker});
                                  return client.read(data.size());
                              });
    EXPECT_EQ(handle.write(&marker, 1), 1u);
    EXPECT_EQ(handle.write(data.data(), data.size()), data.size());
    EXPECT_TRUE(reading.get() == data);
}

// True when /proc/net/tcp shows a listener on this IPv4 address (hex, as the kernel prints it) and port.
bool kernel_lists_listener(const std::string &hexAddress, uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof(wanted), "%s:%04X", hexAddress.c_str(), port);
    std::string line;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket. Without this test a connection with the same local
        // address and port would match as well. The table's heading line matches neither
        // condition.
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

TEST(StreamServerListfileWriteHandle, DefaultListensOnLoopbackOnly)
{
    std::optional<listfile::StreamServerListfileWriteHandle> handle;
    try
    {
        // Without a URI the handle uses a fixed port, which another program may hold. That says
        // nothing about the default address, so the test is then skipped rather than failed.
        handle.emplace();
    }
    catch (const std::runtime_error &)
    {
        GTEST_SKIP() << "port 55333 is in use";
    }
    EXPECT_TRUE(kernel_lists_listener("0100007F", 55333));
    // All zeros is the address of every interface; a listener there could be reached from other
    // machines.
    EXPECT_FALSE(kernel_lists_listener("00000000", 55333));
}

} // namespace
