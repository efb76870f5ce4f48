// Benchmark of the emulator's UDP sender alone: 1472-byte datagrams per second on loopback to a plain
// receiver, batched (sendmmsg, with and without segmented sends) against one sendto per datagram as the
// baseline. The counter "xGbE" is the
// rate over the datagram rate of a saturated 1 GbE link (81,000 datagrams of 1472 bytes per second).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "udp_batch_sender.h"

using tarvolk::vexl::test::UdpBatchSender;

namespace
{

constexpr double GbEDatagramRate = 81000;
constexpr size_t DatagramBytes = 1472;
// One iteration sends 1024 * 1472 = 1,507,328 bytes, well below the 8 MiB requested for each
// socket buffer.
constexpr size_t DatagramsPerIteration = 1024;

// Takes the address in host byte order. The port stays 0, so the kernel picks a free one on bind
// and callers learn it through local_address.
int udp_socket(uint32_t address, bool nonBlocking)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        throw std::runtime_error("cannot bind a loopback socket");
    // This is a request of 8 MiB. Linux caps unprivileged requests at its configured limits, so
    // the buffers may end up smaller.
    const int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    return fd;
}

sockaddr_in local_address(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return addr;
}

// A plain receiver on 127.0.0.1 that reads and counts datagrams on its own thread until destroyed.
class Receiver
{
public:
    Receiver()
        : fd_(udp_socket(0x7F000001, false))
        , thread_([this] { run(); })
    {
    }

    // The thread must have ended before the descriptor is closed, or run() could poll a closed or
    // reused descriptor. The join can take about 20 ms, the poll timeout in run().
    ~Receiver()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    sockaddr_in address() const { return local_address(fd_); }
    uint64_t received() const { return received_; }

private:
    void run()
    {
        std::array<std::array<uint8_t, 2048>, 64> buffers;
        std::array<iovec, 64> vectors;
        // Value-initialised so that the address and control pointers of each header are null, and
        // recvmmsg stores only payload and lengths.
        std::array<mmsghdr, 64> headers{};
        for (size_t i = 0; i < headers.size(); ++i)
        {
            // Each header gets one 2048-byte buffer, enough for a whole 1472-byte datagram. The
            // buffers are reused by every call because only the number of datagrams matters.
            vectors[i] = {buffers[i].data(), buffers[i].size()};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop_)
        {
            pollfd pfd{fd_, POLLIN, 0};
            // The timeout bounds how long a set stop_ goes unnoticed while no data arrives.
            if (::poll(&pfd, 1, 20) != 1)
                continue;
            // Takes up to 64 datagrams per system call. MSG_DONTWAIT makes it return with what is
            // queued instead of waiting for a full batch.
            const int n = ::recvmmsg(fd_, headers.data(), headers.size(), MSG_DONTWAIT, nullptr);
            if (n > 0)
                received_ += static_cast<uint64_t>(n);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    // Declared last because members are initialised in this order: the thread starts using fd_,
    // stop_ and received_ at once, so they must exist before it.
    std::thread thread_;
};

// Waits at most 100 ms for buffer space. The result is not needed, since both callers simply try
// to send again.
void wait_writable(int fd)
{
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 100);
}

// Call this while the receiver is still running. Datagrams still in its socket buffer are not
// counted yet, so "received" can be slightly below 1 without any loss.
void report(benchmark::State &state, const Receiver &receiver, uint64_t sent)
{
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * DatagramBytes));
    // kIsRate divides the value by the elapsed time: 162,000 datagrams sent in one second give
    // 162,000 / 81,000 = 2.0.
    state.counters["xGbE"] = benchmark::Counter(static_cast<double>(sent) / GbEDatagramRate,
        benchmark::Counter::kIsRate);
    const double received = static_cast<double>(receiver.received()) / static_cast<double>(sent);
    state.counters["received"] = benchmark::Counter(received);
}

void BM_EmulatorBatchSender(benchmark::State &state)
{
    Receiver receiver;
    const int fd = udp_socket(0x7F000001, true);
    UdpBatchSender sender(fd);
    sender.setDestination(receiver.address());
    sender.setSegmentation(state.range(0) != 0);
    const std::vector<uint8_t> datagram(DatagramBytes, 0x5A);
    uint64_t sent = 0;
    for (auto _: state)
    {
        for (size_t i = 0; i < DatagramsPerIteration; ++i)
            sender.queue(datagram);
        // A flush can leave datagrams queued. The loop waits for buffer space and flushes again,
        // so each iteration ends with an empty queue and sent covers all its datagrams.
        while (!sender.empty())
        {
            sent += sender.flush();
            if (!sender.empty())
                wait_writable(fd);
        }
    }
    report(state, receiver, sent);
    ::close(fd);
}

// Uses the same sockets, payload and waiting as the batch benchmark, so the difference lies in how
// datagrams are handed to the kernel.
void BM_EmulatorPlainSendto(benchmark::State &state)
{
    Receiver receiver;
    const int fd = udp_socket(0x7F000001, true);
    const sockaddr_in destination = receiver.address();
    const std::vector<uint8_t> datagram(DatagramBytes, 0x5A);
    uint64_t sent = 0;
    for (auto _: state)
    {
        // The index advances only after a successful send, so a datagram refused for lack of
        // buffer space is tried again and not skipped.
        for (size_t i = 0; i < DatagramsPerIteration;)
        {
            const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                reinterpret_cast<const sockaddr *>(&destination), sizeof(destination));
            if (n < 0)
            {
                wait_writable(fd);
                continue;
            }
            ++i;
            ++sent;
        }
    }
    report(state, receiver, sent);
    ::close(fd);
}

} // namespace

// Real time is used because CPU time of this thread would leave out the waits in poll and make the
// rate look higher.
BENCHMARK(BM_EmulatorPlainSendto)->UseRealTime()->MinTime(1.0);
// Argument: 1 with segmented sends, 0 with sendmmsg alone.
BENCHMARK(BM_EmulatorBatchSender)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);
