// UDP front end of the controller emulator: sockets, datagram framing, packet faults and data pacing.
#include "udp_frontend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "stream_damage.h"
#include "udp_batch_sender.h"

namespace tarvolk::vexl::test
{

namespace
{

using Clock = std::chrono::steady_clock;

// Bounds the datagrams read from one socket in a pass, so that a busy socket cannot hold up the
// other sockets or the sending.
constexpr size_t MaxReceivesPerPass = 64;
// Bounds the data datagrams built in a pass, so that the thread gets back to reading commands and
// delays.
constexpr size_t MaxDataSendsPerPass = 64;
constexpr size_t RecentDataSends = 1024;
constexpr auto MaxPollWait = std::chrono::milliseconds(100);
constexpr auto BindRetryPause = std::chrono::milliseconds(50);
// A data socket datagram of exactly these two words makes its sender the new data destination.
constexpr uint32_t RedirectWords[2] = {0xF1000000, 0xF2000000};

// An owned file descriptor.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd): fd_(fd) {}
    ~Fd() { reset(); }
    // The source is left with -1, so only one object ever closes the descriptor.
    Fd(Fd &&other) noexcept: fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
        {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    // Storing -1 after the close makes repeated calls harmless, which the destructor relies on
    // after an explicit reset.
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// The host is the last octet of a 127.0.0.x address: 5 gives 127.0.0.5.
sockaddr_in loopback(uint8_t host, uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000000u | host);
    addr.sin_port = htons(port);
    return addr;
}

std::error_code bind_socket(Fd &fd, const sockaddr_in &addr)
{
    // The assignment also closes a socket that `fd` held from an earlier attempt.
    fd = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return last_error();
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0)
    {
        // Read before the reset, because close may change errno.
        auto ec = last_error();
        fd.reset();
        return ec;
    }
    return {};
}

struct ActivePacketFault
{
    PacketFault fault;
    // Built from `fault`, which has to stay declared before it so that it is initialized first.
    FaultCounter counter{fault.skip, fault.count};

    // The pipe is compared first, so datagrams of the other pipe do not use up the fault's skip
    // and count.
    bool matches(Pipe pipe) { return fault.pipe == pipe && counter.next(); }
};

// Changes a header field of a datagram given as words.
void apply_header_fault(const PacketFault &fault, std::vector<uint32_t> &words)
{
    switch (fault.action)
    {
    case PacketFaultAction::WordCountDelta: add_to_word_count(words, fault.value); break;
    case PacketFaultAction::Channel: set_packet_channel(words, static_cast<uint8_t>(fault.value)); break;
    case PacketFaultAction::HeaderPointer:
        set_next_header_pointer(words, static_cast<uint16_t>(fault.value));
        break;
    case PacketFaultAction::ControllerId: set_packet_ctrl_id(words, static_cast<uint8_t>(fault.value)); break;
    // The remaining actions concern the whole datagram or its numbering and are handled in
    // transmit.
    default: break;
    }
}

// Outgoing side of one pipe: datagram framing, the datagram held back by a reorder, the batch of
// datagrams not sent yet.
struct PipeOut
{
    PipeOut(Pipe p, uint8_t channel, uint8_t ctrlId): pipe(p), packetizer(channel, ctrlId) {}

    // Keeps the address used for decisions here and the one used by the sender the same.
    void setPeer(const sockaddr_in &address)
    {
        peer = address;
        sender.setDestination(address);
    }

    Pipe pipe;
    EthPacketizer packetizer;
    // Held until the next datagram of this pipe is queued, and sent right after it.
    std::optional<std::vector<uint8_t>> reordered;
    UdpBatchSender sender;
    // Empty until a destination is known; until then this pipe sends nothing.
    std::optional<sockaddr_in> peer;
    Clock::time_point lastPush{}; // when frames were last added to the packetizer
};

} // namespace

// One thread does the socket traffic: run() waits, reads the three sockets, then sends. Callers on
// other threads leave requests under `mutex` and wake it through the eventfd; applyRequests moves
// them into the state that the thread uses without a lock.
struct UdpFrontend::Private
{
    Private(ControllerModel &m, const UdpFrontendConfig &cfg)
        : model(m)
        , config(cfg)
        , command(Pipe::Command, cfg.commandChannel, 0)
        , data(Pipe::Data, cfg.dataChannel, 0)
    {
    }

    ControllerModel &model;
    UdpFrontendConfig config;
    Fd cmdSock, dataSock, delaySock, wake;
    std::string host;
    std::thread thread;
    std::atomic<bool> quit = false;

    // Guarded by `mutex`: shared with the callers' threads.
    mutable std::mutex mutex;
    // Notified on each statistics update; waitFor sleeps on it.
    mutable std::condition_variable changed;
    UdpFrontendStats stats;
    std::vector<ActivePacketFault> faults;
    std::optional<DataSourceConfig> sourceConfig;
    // Goes up with each start or stop of the source, so that starting again with an equal
    // configuration is still seen as a change.
    uint64_t sourceGeneration = 0;
    // Index 0 is the command pipe, index 1 the data pipe.
    std::array<std::optional<uint16_t>, 2> packetNumberRequests;
    std::optional<uint16_t> destinationRequest;

    // Owned by the front end's thread.
    PipeOut command;
    PipeOut data;
    std::optional<DataSource> source;
    std::optional<DataSourceConfig> activeSourceConfig;
    uint64_t activeSourceGeneration = 0;
    // Smallest gap between data datagrams in microseconds; 0 means no pacing.
    uint16_t delay = 0;
    Clock::time_point lastDataSend{};

    // ---- set-up ----

    std::error_code bindAll()
    {
        const auto deadline = Clock::now() + config.bindRetryTime;
        for (;;)
        {
            for (unsigned i = 0; i < std::max(1u, config.hostAttempts); ++i)
            {
                // Walks the octets 1 to 254 and wraps, leaving out 0 and 255. With firstHost 254
                // the first try is (254 + 253) % 254 + 1 = 254 and the second is 1.
                const auto octet = static_cast<uint8_t>(1 + (config.firstHost + 253u + i) % 254);
                const auto ec = bindHost(octet);
                if (!ec)
                    return {};
                // Only an occupied address is worth another host; other errors would come back on
                // each try.
                if (ec != std::errc::address_in_use)
                    return ec;
            }
            // Checked after a full round, so the hosts are tried once even with a retry time of
            // zero.
            if (Clock::now() >= deadline)
                return std::make_error_code(std::errc::address_in_use);
            // Another socket holds one of the ports; it may let go of it soon.
            std::this_thread::sleep_for(BindRetryPause);
        }
    }

    std::error_code bindHost(uint8_t octet)
    {
        // The data and delay sockets take the next two ports, so 65533 is the highest usable
        // command port.
        if (config.commandPort > 65535 - 2)
            return std::make_error_code(std::errc::invalid_argument);
        std::error_code ec = bind_socket(cmdSock, loopback(octet, config.commandPort));
        if (!ec)
            ec = bind_socket(dataSock, loopback(octet, config.commandPort + 1));
        if (!ec)
            ec = bind_socket(delaySock, loopback(octet, config.commandPort + 2));
        if (ec)
        {
            // All three ports must belong to the same host, so a partial set is released before
            // the next host is tried.
            closeSockets();
            return ec;
        }
        host = "127.0.0." + std::to_string(octet);
        command.sender.setSocket(cmdSock.get());
        data.sender.setSocket(dataSock.get());
        return {};
    }

    // `wake` stays open, as callers may still signal it after a stop.
    void closeSockets()
    {
        cmdSock.reset();
        dataSock.reset();
        delaySock.reset();
    }

    void signalWake() const
    {
        const uint64_t one = 1;
        // The result can be ignored: the non-blocking write is refused only when the counter is
        // full, and then the descriptor is readable anyway.
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof(one));
    }

    // `fn` runs with `mutex` held, so it must not take the lock itself or call anything that does.
    template <typename Fn>
    void updateStats(Fn &&fn)
    {
        std::lock_guard lock(mutex);
        fn(stats);
        changed.notify_all();
    }

    // ---- the thread ----

    void run()
    {
        while (!quit)
        {
            waitForWork();
            receiveAll(cmdSock.get(), &Private::onCommand);
            receiveAll(dataSock.get(), &Private::onData);
            receiveAll(delaySock.get(), &Private::onDelay);
            sendCommandOutput();
            sendDataOutput();
        }
    }

    // Takes over what callers asked for; runs before every send, so that a request made before the host
    // sent something holds for the answer to it.
    void applyRequests()
    {
        std::lock_guard lock(mutex);
        for (PipeOut *out: {&command, &data})
        {
            auto &request = packetNumberRequests[out->pipe == Pipe::Data ? 1 : 0];
            // The exchange empties the request, so it takes effect once and later numbers count on
            // from it.
            if (request)
                out->packetizer.setNextPacketNumber(*std::exchange(request, std::nullopt));
        }
        if (destinationRequest)
            data.setPeer(loopback(1, *std::exchange(destinationRequest, std::nullopt)));
        if (sourceGeneration != activeSourceGeneration)
        {
            activeSourceGeneration = sourceGeneration;
            activeSourceConfig = sourceConfig;
            // The old source goes at once; sendDataOutput creates the new one when the source is
            // active.
            source.reset();
        }
    }

    bool sourceActive() const
    {
        return activeSourceConfig && data.peer
            && (!config.dataWhileDaqMode || model.registerValue(reg::DaqMode) != 0);
    }

    // How long ppoll may sleep before something has to be sent: zero for command output, otherwise
    // the time until data is due, at most MaxPollWait. Output that can't go yet for lack of a peer
    // does not shorten the wait.
    std::chrono::nanoseconds pollTimeout(Clock::time_point now) const
    {
        const bool commandPending = command.peer && (!command.packetizer.empty() || model.hasFrames(Pipe::Command));
        if (commandPending || !command.sender.empty())
            return {};
        if (!data.sender.empty())
            return MaxPollWait; // woken by POLLOUT
        Clock::time_point due = Clock::time_point::max();
        if (data.peer && model.hasFrames(Pipe::Data))
            due = now;
        else if (data.peer && !data.packetizer.empty())
            due = partialDue(now);
        else if (sourceActive())
            due = source ? source->nextDue() : now;
        // Pacing can only postpone the send. With a delay of 500 and the last send 200
        // microseconds ago, data due now waits another 300.
        if (due != Clock::time_point::max() && delay > 0)
            due = std::max(due, lastDataSend + std::chrono::microseconds(delay));
        if (due == Clock::time_point::max())
            return MaxPollWait;
        // A due time in the past gives zero instead of a negative wait. A distant one is cut to
        // 100 ms, and the next pass computes it anew.
        return std::clamp<std::chrono::nanoseconds>(due - now, std::chrono::nanoseconds(0), MaxPollWait);
    }

    void waitForWork()
    {
        const auto timeout = pollTimeout(Clock::now());
        // POLLOUT is asked for only while datagrams are unsent; a socket with buffer space is
        // always writable and would end each wait at once.
        const short dataEvents = POLLIN | (data.sender.empty() ? 0 : POLLOUT);
        const short cmdEvents = POLLIN | (command.sender.empty() ? 0 : POLLOUT);
        pollfd fds[4] = {{cmdSock.get(), cmdEvents, 0}, {dataSock.get(), dataEvents, 0},
            {delaySock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        // ppoll takes nanoseconds; poll's whole milliseconds would be too coarse for delays given
        // in microseconds.
        timespec ts{static_cast<time_t>(timeout.count() / 1000000000), static_cast<long>(timeout.count() % 1000000000)};
        ::ppoll(fds, 4, &ts, nullptr);
        if (fds[3].revents & POLLIN)
        {
            // Reading sets the eventfd's counter back to zero, however many signals came in.
            // Unread, it would stay readable and keep the next waits from sleeping.
            uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof(count));
        }
    }

    void receiveAll(int fd, void (Private::*handler)(const uint8_t *, size_t, const sockaddr_in &))
    {
        // Larger than any UDP datagram, so nothing received is cut off.
        std::vector<uint8_t> buffer(65536);
        for (size_t i = 0; i < MaxReceivesPerPass; ++i)
        {
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                reinterpret_cast<sockaddr *>(&from), &fromLen);
            // An empty socket and a real error both end this socket's turn. An empty datagram
            // gives 0 and still reaches the handler.
            if (n < 0)
                return;
            (this->*handler)(buffer.data(), static_cast<size_t>(n), from);
        }
    }

    void onCommand(const uint8_t *bytes, size_t size, const sockaddr_in &from)
    {
        // Answers go to whoever sent the latest command datagram, so the peer is set before the
        // model produces any.
        command.setPeer(from);
        updateStats([](UdpFrontendStats &s) { ++s.commandDatagramsIn; });
        model.writeCommandPacket(bytes, size);
        // Sends the answers before the next datagram is read, which may come from another sender
        // and change the peer.
        sendCommandOutput();
    }

    void onData(const uint8_t *bytes, size_t size, const sockaddr_in &from)
    {
        model.writeData(bytes, size);
        const auto words = words_from_bytes(bytes, size);
        // The size is tested first, so that both words exist when they are compared. The model has
        // already received the datagram, redirect or not.
        const bool redirect = size == 8 && words[0] == RedirectWords[0] && words[1] == RedirectWords[1];
        if (redirect)
            data.setPeer(from);
        // The peer is set before the statistics, so a caller that waits for the new port knows
        // that the destination is in use.
        updateStats([&](UdpFrontendStats &s) {
            ++s.dataDatagramsIn;
            if (redirect)
                s.dataDestinationPort = ntohs(from.sin_port);
        });
    }

    void onDelay(const uint8_t *bytes, size_t size, const sockaddr_in &)
    {
        model.writeDelay(bytes, size);
        const auto words = words_from_bytes(bytes, size);
        // The upper half of the first word must be the delay command; the lower half is the delay,
        // so 0x01F4 there means 500 microseconds. Other datagrams are counted but leave the pacing
        // alone.
        const bool isDelay = !words.empty() && (words[0] >> 16) == super_cmd::EthDelay;
        if (isDelay)
            delay = static_cast<uint16_t>(words[0] & 0xFFFF);
        updateStats([&](UdpFrontendStats &s) {
            ++s.delayDatagramsIn;
            if (isDelay)
            {
                s.delays.push_back(delay);
                s.currentDelay = delay;
            }
        });
    }

    // Read from the model on each call, so a change of the jumbo register takes effect without a
    // restart.
    uint16_t payloadLimit() const
    {
        return model.registerValue(reg::JumboFrames) != 0 ? config.jumboPayloadWords : config.maxPayloadWords;
    }

    // ---- sending ----

    void sendCommandOutput()
    {
        applyRequests();
        // Older datagrams go first. While some are unsent or no peer is known, the frames stay in
        // the model.
        if (!command.peer || !flushUnsent(command))
            return;
        command.packetizer.setCtrlId(model.ctrlId());
        for (const auto &frame: model.takeFrames(Pipe::Command))
            command.packetizer.push(frame);
        // Each datagram is flushed before the next is built. Once the socket is full the loop
        // ends, and the other frames wait in the packetizer.
        while (!command.packetizer.empty() && command.sender.empty())
        {
            transmit(command, command.packetizer.nextDatagram(payloadLimit(), !config.packCommandFrames));
            flushUnsent(command);
        }
    }

    // When a partial data datagram goes out: after the idle time, at once while DAQ mode is off (the
    // flush at the end of a run) or when datagrams hold one frame each.
    Clock::time_point partialDue(Clock::time_point now) const
    {
        if (!config.packDataFrames || model.registerValue(reg::DaqMode) == 0)
            return now;
        // Every push restarts the idle time: with an idle time of 5 ms, frames pushed at 10 ms are
        // due at 15 ms, and another push at 12 ms moves that to 17 ms.
        return std::max(now, data.lastPush + config.dataFlushIdle);
    }

    // Takes the model's data frames, adds source frames to fill datagrams, and sends those that
    // are full or due. Pacing, the pass limit or a full batch ends the loop early; what is left
    // stays in the packetizer for a later pass.
    void sendDataOutput()
    {
        applyRequests();
        if (!data.peer || !flushUnsent(data))
            return;
        data.packetizer.setCtrlId(model.ctrlId());
        pushFrames(model.takeFrames(Pipe::Data));

        // An inactive source is destroyed, not paused, so it starts afresh with a new start time
        // when it becomes active again.
        const bool active = sourceActive();
        if (!active)
            source.reset();
        else if (!source)
            source.emplace(*activeSourceConfig, Clock::now());

        const uint16_t limit = payloadLimit();
        for (size_t i = 0; i < MaxDataSendsPerPass && data.sender.queued() < UdpBatchSender::MaxBatch; ++i)
        {
            const auto now = Clock::now();
            // Leaves the loop rather than sleeping, so commands are still served during the gap;
            // pollTimeout wakes the thread when it is over.
            if (delay > 0 && now < lastDataSend + std::chrono::microseconds(delay))
                break;
            topUpFromSource(now, limit);
            // With a limit of 700 words, 700 queued words go out at once, while 500 wait until
            // partialDue.
            const bool full = data.packetizer.queuedWords() >= limit;
            if (data.packetizer.empty() || (!full && now < partialDue(now)))
                break;
            const uint16_t delayBefore = delay;
            const size_t bytes = transmit(data, data.packetizer.nextDatagram(limit, !config.packDataFrames));
            // With pacing each datagram must leave on its own, or the gaps would vanish in a
            // batch. Without it, datagrams gather in the sender for the flush after the loop.
            if (delay > 0)
                flushUnsent(data);
            // Taken after the send, so the next gap counts from when this datagram was handed
            // over.
            lastDataSend = Clock::now();
            updateStats([&](UdpFrontendStats &s) {
                s.recentDataSends.push_back({lastDataSend, delayBefore, bytes});
                if (s.recentDataSends.size() > RecentDataSends)
                    s.recentDataSends.pop_front();
            });
        }
        flushUnsent(data);
    }

    void topUpFromSource(Clock::time_point now, uint16_t limit)
    {
        uint64_t made = 0;
        while (source && data.packetizer.queuedWords() < limit)
        {
            // Gives nothing when no frame is due at `now`, which ends the filling before the limit
            // is reached.
            auto frame = source->next(now);
            if (!frame)
                break;
            pushFrames({std::move(*frame)});
            ++made;
        }
        // Updated once for all frames made, which saves taking the lock for each.
        if (made)
            updateStats([made](UdpFrontendStats &s) { s.sourceFrames += made; });
    }

    void pushFrames(const std::vector<Frame> &frames)
    {
        for (const auto &frame: frames)
            data.packetizer.push(frame);
        // An empty list must not move the time, or passes without new frames would put off a
        // partial datagram again and again.
        if (!frames.empty())
            data.lastPush = Clock::now();
    }

    // Applies the packet faults to a datagram and queues what results; returns the datagram's size.
    size_t transmit(PipeOut &out, std::vector<uint32_t> words)
    {
        // The matching faults are copied under the lock and applied without it. Each match
        // advances that fault's counter, and several faults can hit the same datagram.
        std::vector<PacketFault> applied;
        {
            std::lock_guard lock(mutex);
            for (auto &active: faults)
            {
                if (active.matches(out.pipe))
                    applied.push_back(active.fault);
            }
        }

        bool drop = false, duplicate = false, reorder = false;
        std::optional<size_t> truncate;
        size_t append = 0;
        for (const auto &fault: applied)
        {
            apply_header_fault(fault, words);
            switch (fault.action)
            {
            case PacketFaultAction::Drop: drop = true; break;
            case PacketFaultAction::Duplicate: duplicate = true; break;
            case PacketFaultAction::Reorder: reorder = true; break;
            // The last truncation wins, while appended sizes add up.
            case PacketFaultAction::Truncate: truncate = fault.value; break;
            case PacketFaultAction::AppendBytes: append += fault.value; break;
            case PacketFaultAction::SkipPacketNumbers:
                // The shifted word still has the channel bits above the number; set_packet_number
                // masks them off. With a value of 3, number 10 is sent as 13.
                renumber(out, words, static_cast<uint16_t>((words[0] >> 16) + fault.value));
                break;
            case PacketFaultAction::RepeatPacketNumber:
                // Number 10 is sent as 9, the number of the datagram before it, and the following
                // one gets 10.
                renumber(out, words, static_cast<uint16_t>((words[0] >> 16) - 1));
                break;
            default: break;
            }
        }

        auto bytes = bytes_from_words(words);
        // Truncation takes precedence over appending and never lengthens: of 40 bytes, a
        // truncation to 6 leaves 6 and one to 100 leaves 40, while appending 3 gives 43.
        bytes.resize(truncate ? std::min(*truncate, bytes.size()) : bytes.size() + append, 0);
        const size_t size = bytes.size();
        // A dropped datagram has already used its packet number, so the receiver sees a gap. It
        // also does not release a held one.
        if (drop)
            return size;
        // Only one datagram is held at a time: if A is held and B follows, B is queued and then A.
        // A reorder that hits B as well has no further effect.
        if (reorder && !out.reordered)
        {
            out.reordered = std::move(bytes);
            return size;
        }
        out.sender.queue(bytes);
        if (duplicate)
            out.sender.queue(bytes);
        if (out.reordered)
            out.sender.queue(*std::exchange(out.reordered, std::nullopt));
        return size;
    }

    // Gives the datagram `number` and lets the following ones count on from it.
    static void renumber(PipeOut &out, std::vector<uint32_t> &words, uint16_t number)
    {
        set_packet_number(words, number);
        out.packetizer.setNextPacketNumber(static_cast<uint16_t>(number + 1));
    }

    // Sends what is queued; true when nothing is left.
    bool flushUnsent(PipeOut &out)
    {
        // Datagrams refused for reasons other than a full buffer are discarded by the sender and
        // not counted here.
        const size_t sent = out.sender.flush();
        if (sent > 0)
        {
            updateStats([&](UdpFrontendStats &s) {
                (out.pipe == Pipe::Command ? s.commandDatagramsOut : s.dataDatagramsOut) += sent;
            });
        }
        return out.sender.empty();
    }
};

UdpFrontend::UdpFrontend(ControllerModel &model, const UdpFrontendConfig &config)
    : d(std::make_unique<Private>(model, config))
{
}

UdpFrontend::~UdpFrontend()
{
    stop();
}

std::error_code UdpFrontend::start()
{
    if (running())
        return std::make_error_code(std::errc::operation_in_progress);
    // Created before the listener and the thread, which both use it.
    d->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (d->wake.get() < 0)
        return last_error();
    // On failure no thread has been started, so running() stays false and start() can be called
    // again.
    if (auto ec = d->bindAll())
        return ec;
    d->quit = false;
    d->model.setOutputListener([p = d.get()] { p->signalWake(); });
    d->thread = std::thread([p = d.get()] { p->run(); });
    return {};
}

void UdpFrontend::stop()
{
    if (!d->thread.joinable())
        return;
    // Set before the wake-up; otherwise the thread could wake, find it still false and go back to
    // waiting.
    d->quit = true;
    d->signalWake();
    // The sockets may be closed only after the join, since the thread uses them until then.
    d->thread.join();
    // The listener holds a plain pointer to the private part, so it must be removed before that is
    // destroyed.
    d->model.setOutputListener(nullptr);
    d->closeSockets();
    d->host.clear();
}

bool UdpFrontend::running() const
{
    return d->thread.joinable();
}

// Empty until the sockets are bound and again after stop().
std::string UdpFrontend::host() const
{
    return d->host;
}

uint16_t UdpFrontend::commandPort() const
{
    return d->config.commandPort;
}

void UdpFrontend::startDataSource(const DataSourceConfig &config)
{
    {
        std::lock_guard lock(d->mutex);
        d->sourceConfig = config;
        // Changed under the same lock as the configuration, so the thread sees both together.
        ++d->sourceGeneration;
    }
    // Before the first start() there is nothing to wake; the request stays and is taken over in
    // the thread's first pass.
    if (d->wake.get() >= 0)
        d->signalWake();
}

void UdpFrontend::stopDataSource()
{
    {
        std::lock_guard lock(d->mutex);
        d->sourceConfig.reset();
        ++d->sourceGeneration;
    }
    if (d->wake.get() >= 0)
        d->signalWake();
}

void UdpFrontend::setDataDestination(uint16_t port)
{
    {
        std::lock_guard lock(d->mutex);
        d->destinationRequest = port;
    }
    if (d->wake.get() >= 0)
        d->signalWake();
}

// Affects datagrams built from now on; those already waiting in the sender go out unchanged.
void UdpFrontend::addPacketFault(const PacketFault &fault)
{
    std::lock_guard lock(d->mutex);
    d->faults.push_back(ActivePacketFault{fault});
}

// A datagram already held back by a reorder stays held until the next one of its pipe.
void UdpFrontend::clearPacketFaults()
{
    std::lock_guard lock(d->mutex);
    d->faults.clear();
}

void UdpFrontend::setNextPacketNumber(Pipe pipe, uint16_t number)
{
    {
        std::lock_guard lock(d->mutex);
        // A second request before the thread takes over the first replaces it.
        d->packetNumberRequests[pipe == Pipe::Data ? 1 : 0] = number;
    }
    if (d->wake.get() >= 0)
        d->signalWake();
}

UdpFrontendStats UdpFrontend::stats() const
{
    std::lock_guard lock(d->mutex);
    return d->stats;
}

// `pred` is tested at once and after each update, with `mutex` held, so it must not call stats()
// or other locking methods of this object. On a timeout the result is that of a last test.
bool UdpFrontend::waitFor(const std::function<bool(const UdpFrontendStats &)> &pred,
    std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, timeout, [&] { return pred(d->stats); });
}

} // namespace tarvolk::vexl::test
