// Serving 1 MiB buffers through the stream server to local clients, against plain loopback TCP sends
// of the same bytes in the same run (counter "ratio_to_plain": server time / plain send time).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarvolk/vexl/stream_server.h"

namespace
{

using Clock = std::chrono::steady_clock;
constexpr size_t BufferSize = 1 << 20;

// Port 0 leaves the choice of a free port to the kernel when the address is bound.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The caller owns the returned descriptor; here both callers hand it to Sinks.
int connect_to(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

// Receiving ends that read and discard everything on threads of their own until their peer closes.
class Sinks
{
  public:
    // Takes ownership of fd, which stays open until the destructor has joined the threads.
    void add(int fd)
    {
        fds_.push_back(fd);
        threads_.emplace_back(
            [fd]
            {
                std::vector<char> scratch(BufferSize);
                while (::recv(fd, scratch.data(), scratch.size(), 0) > 0)
                {
                }
            });
    }
    // Blocks until each receive loop has ended, so the sending ends must be closed first.
    // Descriptors are closed only after the joins, as a thread may still be reading from one.
    ~Sinks()
    {
        for (auto &t: threads_)
            t.join();
        for (int fd: fds_)
            ::close(fd);
    }

  private:
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

// Plain TCP connections over loopback; send() writes the whole buffer to each in turn.
class PlainConnections
{
  public:
    // Binds to port 0 and reads the chosen port back with getsockname, so runs don't collide on a
    // fixed port. One thread can connect and then accept, because the kernel completes the
    // handshake from the listen backlog.
    PlainConnections(size_t count, Sinks &sinks)
    {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        auto address = loopback(0);
        socklen_t len = sizeof(address);
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::listen(listener, static_cast<int>(count));
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &len);
        for (size_t i = 0; i < count; ++i)
        {
            sinks.add(connect_to(ntohs(address.sin_port)));
            senders_.push_back(::accept(listener, nullptr, nullptr));
        }
        ::close(listener);
    }
    ~PlainConnections()
    {
        for (int fd: senders_)
            ::close(fd);
    }

    // Returns once the kernel has taken the bytes into the socket buffers, which can be before the
    // sinks have read them all.
    void send(const std::vector<uint8_t> &data)
    {
        for (int fd: senders_)
        {
            // A send may take only part of the buffer, so the loop goes on from the first unsent
            // byte.
            for (size_t sent = 0; sent < data.size();)
            {
                // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
                // would end the process.
                auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    throw std::runtime_error("plain send failed");
                sent += static_cast<size_t>(n);
            }
        }
    }

  private:
    std::vector<int> senders_;
};

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StreamServerSend(benchmark::State &state)
{
    const auto clientCount = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buffer(BufferSize, 0x5A);

    // Declared before the connections and the server so that it is destroyed last, when its peers
    // have closed.
    Sinks sinks;
    PlainConnections plain(clientCount, sinks);
    auto server = std::make_unique<tarvolk::vexl::stream::StreamServer>();
    if (!server->listen("tcp://127.0.0.1:0"))
    {
        state.SkipWithError("listen failed");
        return;
    }
    auto address = server->listenAddresses().at(0);
    auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    for (size_t i = 0; i < clientCount; ++i)
        sinks.add(connect_to(port));
    // A connect can succeed before the server has counted the client, so wait, for at most ten
    // seconds.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (server->clientCount() < clientCount && Clock::now() < deadline)
        std::this_thread::yield();

    double plainSeconds = 0;
    double serverSeconds = 0;
    for (auto _: state)
    {
        auto start = Clock::now();
        plain.send(buffer);
        plainSeconds += seconds_since(start);

        start = Clock::now();
        auto failed = server->sendToAllClients(buffer);
        double elapsed = seconds_since(start);
        serverSeconds += elapsed;
        // Only the server's send is reported; the plain send enters through the ratio alone.
        state.SetIterationTime(elapsed);
        if (failed != 0)
            state.SkipWithError("a client failed");
    }

    // Each client gets the full buffer, so four clients make 4 MiB per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BufferSize * clientCount));
    state.counters["ratio_to_plain"] = plainSeconds > 0 ? serverSeconds / plainSeconds : 0;
    server.reset(); // closes the server's clients, so their sinks end
}

BENCHMARK(BM_StreamServerSend)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
