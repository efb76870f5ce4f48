// The Ethernet transport: connect sequence, datagram writes, packet and stream reads, statistics.
#include "tarvolk/vexl/eth_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "controller/eth_packet_reader.h"
#include "controller/eth_sockets_internal.h"
#include "controller/eth_throttler.h"
#include "tarvolk/vexl/connect_dialog.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/eth_sockets.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::eth
{

namespace
{

// Talks to the controller over three UDP sockets: one for commands, one for data and one for the
// throttler's delay commands. Connecting looks the host up once, takes the sockets through a fixed
// series of steps, checks that the controller is not already in use and starts the throttler
// thread last. Reads and writes pick a socket by pipe, and packet reads pass through shared
// accounting that combines packet numbers with the kernel's drop counts. Disconnecting stops the
// thread, counts what was left unread and then closes the sockets, in that order.
constexpr unsigned SocketTimeout_ms = 500;
constexpr uint16_t FirmwareRevisionRegister = 0x600E;
constexpr uint16_t DaqModeRegister = 0x1300;
constexpr double MiB = 1024.0 * 1024.0;

// Has to be taken right after the failed call, since logging or closing a socket may overwrite
// errno.
std::error_code last_socket_error() { return {errno, std::system_category()}; }

// The datagrams sock's full receive queue has dropped so far; 0 without a socket.
uint32_t socket_drops(int sock)
{
    ReceiveQueueInfo queue;
    // A failed query also gives 0, because a set error code reads as true.
    return sock >= 0 && !get_receive_queue_info(sock, queue) ? queue.drops : 0;
}

// The size of sock's receive buffer in bytes (SO_RCVBUF as read back); 0 when it cannot be read.
size_t receive_buffer_size(int sock)
{
    int size = 0;
    // The clamp keeps a negative size from turning into a huge size_t.
    return get_socket_receive_buffer_size(sock, size) ? 0 : static_cast<size_t>(std::max(size, 0));
}

// A Pipe can be cast from any integer, and the value is used as an index into the two receive
// buffers, so the public calls check it first.
bool is_valid_pipe(Pipe pipe) { return pipe == Pipe::Command || pipe == Pipe::Data; }

sockaddr_in with_port(sockaddr_in address, uint16_t port)
{
    // The address is a copy, so the caller's keeps its port.
    address.sin_port = htons(port);
    return address;
}

// One of the transport's sockets with the names its log messages use.
struct SocketSlot
{
    // Points at the member itself, so a loop over the slots can store a new descriptor or reset it
    // to -1.
    int *sock;
    const sockaddr_in *address;
    const char *name;     // "command pipe", "data pipe", "delay port"
    const char *peerName; // "command socket", "data socket", "delay socket"
};

} // namespace

int calc_packet_loss(uint16_t lastPacketNumber, uint16_t packetNumber)
{
    // Packet numbers run from 0 to 4095 and wrap. From 5 to 9 the difference is 4, so 3 are lost;
    // from 4094 to 1 it is -4093, which gives 2 (4095 and 0). An equal number counts as a full
    // turn, 4095 lost.
    const int diff = static_cast<int>(packetNumber) - static_cast<int>(lastPacketNumber);
    return diff > 0 ? diff - 1 : diff + 4095;
}

// State behind the transport, including what it shares with the throttler thread. The sockets are
// either all open or all -1 outside of connect and disconnect.
struct Impl::Private
{
    explicit Private(const std::string &host_)
        : host(host_)
        , logger(get_logger("vexl_eth"))
        , packets(logger)
    {
    }

    std::string host;
    int cmdSock = -1;
    int dataSock = -1;
    int delaySock = -1;
    sockaddr_in cmdAddr = {};
    sockaddr_in dataAddr = {};
    sockaddr_in delayAddr = {};
    // Indexed by the pipe's value and kept between calls of the stream read; packet reads bypass
    // them.
    ReceiveBuffer receiveBuffers[2];
    bool disableTriggersOnConnect = false;
    // Must stay declared before packets, whose initializer uses it: members are initialized in
    // declaration order.
    std::shared_ptr<spdlog::logger> logger;
    PacketAccounting packets;
    mutable Protected<EthThrottleCounters> throttleCounters;
    Protected<ThrottleContext> throttleContext;
    // Must be joined before it is assigned again or destroyed, or std::thread calls
    // std::terminate.
    std::thread throttleThread;

    std::array<SocketSlot, 3> slots()
    {
        return {{{&cmdSock, &cmdAddr, "command pipe", "command socket"},
            {&dataSock, &dataAddr, "data pipe", "data socket"},
            {&delaySock, &delayAddr, "delay port", "delay socket"}}};
    }

    bool connected() const { return cmdSock >= 0 && dataSock >= 0 && delaySock >= 0; }

    void closeSockets()
    {
        // Descriptors at -1 are skipped, so this also cleans up after a connect that opened only
        // some of the sockets, and a second call does nothing.
        for (auto &slot : slots())
        {
            if (*slot.sock >= 0)
                (void)close_socket(*slot.sock);
            *slot.sock = -1;
        }
    }

    // Every connect step closes all sockets when it fails.
    std::error_code failConnect(std::error_code ec)
    {
        closeSockets();
        return ec;
    }

    std::error_code createSockets();
    std::error_code bindSockets();
    std::error_code connectSockets();
    std::error_code setTimeouts();
    std::error_code setReceiveBuffers(int &dataBufferGranted);
    std::error_code checkInUse(VEXLBasicInterface *transport);
    void startThrottler(int dataBufferGranted);
    void stopThrottler();
    void countUnreadData();
    PacketReadResult readPacket(Pipe pipe, uint8_t *buffer, size_t size, int timeout_ms);
};

std::error_code Impl::Private::createSockets()
{
    logger->trace("creating sockets...");
    for (auto &slot : slots())
    {
        *slot.sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (*slot.sock < 0)
        {
            auto ec = last_socket_error();
            logger->error("socket() failed for {}: {}", slot.name, ec.message());
            return failConnect(ec);
        }
    }
    return {};
}

std::error_code Impl::Private::bindSockets()
{
    logger->trace("binding sockets...");
    // The port stays 0, so the kernel picks a free one for each socket and the same address serves
    // all three.
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    for (auto &slot : slots())
    {
        if (::bind(*slot.sock, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0)
            return failConnect(last_socket_error());
    }
    return {};
}

std::error_code Impl::Private::connectSockets()
{
    logger->trace("connecting sockets...");
    for (auto &slot : slots())
    {
        // On a UDP socket this sends nothing: it fixes the peer, so that writes need no address
        // and datagrams from other senders are filtered out. Success does not show that a
        // controller is there; the register reads in checkInUse are the first to need an answer.
        if (::connect(*slot.sock, reinterpret_cast<const sockaddr *>(slot.address), sizeof(sockaddr_in)) != 0)
        {
            auto ec = last_socket_error();
            logger->error("connect() failed for {}: {}", slot.peerName, ec.message());
            return failConnect(ec);
        }
    }
    return {};
}

std::error_code Impl::Private::setTimeouts()
{
    logger->trace("setting socket timeouts...");
    for (int sock : {cmdSock, dataSock})
    {
        if (auto ec = set_socket_write_timeout(sock, SocketTimeout_ms))
        {
            logger->error("set_socket_write_timeout failed: {}, socket={}", ec.message(), sock);
            return failConnect(ec);
        }
        if (auto ec = set_socket_read_timeout(sock, SocketTimeout_ms))
        {
            logger->error("set_socket_read_timeout failed: {}", ec.message());
            return failConnect(ec);
        }
    }
    // The delay socket gets no read timeout because the transport only sends on it.
    if (auto ec = set_socket_write_timeout(delaySock, SocketTimeout_ms))
    {
        logger->error("set_socket_write_timeout failed: {}", ec.message());
        return failConnect(ec);
    }
    return {};
}

std::error_code Impl::Private::setReceiveBuffers(int &dataBufferGranted)
{
    logger->trace("setting socket receive buffer sizes...");
    for (auto pipe : {Pipe::Command, Pipe::Data})
    {
        const int sock = pipe == Pipe::Data ? dataSock : cmdSock;
        int granted = 0;
        if (auto ec = set_socket_receive_buffer_size(sock, RequestedReceiveBufferSize, &granted))
        {
            logger->error("setting socket receive buffer size failed: {}", ec.message());
            return failConnect(ec);
        }

        const int pipeNum = static_cast<int>(pipe);
        logger->debug("pipe={}, SO_RCVBUF={}", pipeNum, granted);
        // A smaller buffer than requested is reported but does not fail the connect.
        if (granted < RequestedReceiveBufferSize)
            logger->info("pipe={}, requested SO_RCVBUF of {} bytes ({} MB), got {} bytes ({} MB)", pipeNum,
                RequestedReceiveBufferSize, RequestedReceiveBufferSize / MiB, granted, granted / MiB);
        // The throttler measures the queue's fill against this size, so it has to be the granted
        // one, not the requested one.
        if (pipe == Pipe::Data)
            dataBufferGranted = granted;
    }
    // The datagrams a stalled reader's full queue drops count as lost even where the 12-bit packet
    // numbers hide them; without the kernel's count only the numbers tell.
    if (auto ec = enable_drop_counts(dataSock))
        logger->warn("enabling the kernel's drop counts on the data socket failed: {}; packet loss is counted "
                     "from the packet numbers alone", ec.message());
    return {};
}

std::error_code Impl::Private::checkInUse(VEXLBasicInterface *transport)
{
    // The dialog works through the transport itself while connect is still running. That is
    // possible because connected() looks only at the three descriptors, which are open by now, and
    // the timeouts are already set.
    VEXLDialog_internal dialog(transport);
    uint32_t firmware = 0;
    uint32_t daqMode = 0;

    logger->trace("reading VEXL firmware revision...");
    if (auto ec = dialog.readRegister(FirmwareRevisionRegister, firmware))
        return failConnect(ec);
    logger->trace("reading VEXL DAQ mode register...");
    if (auto ec = dialog.readRegister(DaqModeRegister, daqMode))
        return failConnect(ec);

    // With disableTriggersOnConnect set, a controller in DAQ mode is accepted too; nothing is
    // written to its register here.
    if (daqMode == 0 || disableTriggersOnConnect)
        return {};

    // From this firmware on, an active DAQ mode refuses the connection and closes the sockets;
    // with older firmware the connect goes on.
    if (firmware >= InUseCheckMinFirmware)
    {
        logger->warn("VEXL is in use (DAQ mode register == 1)");
        return failConnect(make_error_code(VEXLErrorCode::InUse));
    }
    logger->trace("DAQ mode is enabled but detected firmware FW{:04x} <= FW0034: leaving DAQ mode unchanged", firmware);
    return {};
}

void Impl::Private::startThrottler(int dataBufferGranted)
{
    {
        // The inner scope ends the access before the thread starts and needs the context itself.
        auto ctx = throttleContext.access();
        ctx->dataSocket = dataSock;
        ctx->rcvBufferSize = static_cast<uint32_t>(dataBufferGranted);
        ctx->delaySocket = delaySock;
        // An earlier disconnect leaves the flag set, and the new thread would end at once.
        ctx->quit = false;
    }
    throttleCounters.access().ref() = {};
    // std::thread copies its arguments, so std::ref is needed to share the two members, which must
    // outlive the thread.
    throttleThread = std::thread(run_throttler, std::ref(throttleContext), std::ref(throttleCounters));
}

void Impl::Private::stopThrottler()
{
    // The access ends with this statement. Holding it across the join would deadlock, as the
    // thread needs the same lock to see the flag.
    throttleContext.access()->quit = true;
    if (throttleThread.joinable())
        throttleThread.join();
}

// No reader takes what the data socket holds once it has closed: it counts as lost, and so do the
// drops that only the socket could still tell.
void Impl::Private::countUnreadData()
{
    // Needs the socket still open. The drop count is read after the queue has been discarded, so
    // it includes datagrams dropped in the meantime.
    packets.discardQueued(dataSock, Pipe::Data, receive_buffer_size(dataSock));
    packets.keepDrops(Pipe::Data, socket_drops(dataSock));
}

PacketReadResult Impl::Private::readPacket(Pipe pipe, uint8_t *buffer, size_t size, int timeout_ms)
{
    PacketReadResult res;
    if (!is_valid_pipe(pipe))
    {
        res.ec = make_error_code(VEXLErrorCode::InvalidPipe);
        return res;
    }

    // An attempt counts even when the transport is disconnected, but not for an invalid pipe.
    packets.countAttempt(pipe);
    if (!connected())
    {
        res.ec = make_error_code(VEXLErrorCode::IsDisconnected);
        return res;
    }
    return packets.receive(pipe == Pipe::Data ? dataSock : cmdSock, pipe, buffer, size, timeout_ms);
}

Impl::Impl(const std::string &host)
    : d(std::make_unique<Private>(host))
{
}

// Joins the throttler thread before the state it uses goes away; without a connection the returned
// error does not matter.
Impl::~Impl() { (void)disconnect(); }

std::error_code Impl::connect()
{
    d->logger->trace("begin {}", __PRETTY_FUNCTION__);
    if (isConnected())
        return make_error_code(VEXLErrorCode::IsConnected);

    // Must come before the statistics reset, which then takes 0 as the drop counts, matching
    // sockets about to be created. It also lets a failing createSockets skip the slots it has not
    // reached.
    d->cmdSock = d->dataSock = d->delaySock = -1;
    resetPipeAndChannelStats();
    // Bytes of an earlier connection must reach neither the dialog nor the reader.
    for (auto &rb : d->receiveBuffers)
        rb.clear();

    d->logger->trace("looking up host {}...", d->host);
    if (auto ec = lookup(d->host, CommandPort, d->cmdAddr))
    {
        d->logger->error("host lookup failed for host {}: {}", d->host, ec.message());
        // No socket is open yet, so there is nothing to close; the later steps close theirs
        // through failConnect.
        return ec;
    }
    // One lookup serves all three sockets, which differ only in the port.
    d->dataAddr = with_port(d->cmdAddr, DataPort);
    d->delayAddr = with_port(d->cmdAddr, DelayPort);

    int dataBufferGranted = 0;
    if (auto ec = d->createSockets())
        return ec;
    if (auto ec = d->bindSockets())
        return ec;
    if (auto ec = d->connectSockets())
        return ec;
    if (auto ec = d->setTimeouts())
        return ec;
    if (auto ec = d->setReceiveBuffers(dataBufferGranted))
        return ec;
    if (auto ec = d->checkInUse(this))
        return ec;

    d->logger->trace("ETH connect sequence finished");
    // Has to stay last: a failing step closes the sockets but does not stop a thread.
    d->startThrottler(dataBufferGranted);
    spdlog::trace("end {}", __PRETTY_FUNCTION__);
    return {};
}

std::error_code Impl::disconnect()
{
    if (!isConnected())
        return make_error_code(VEXLErrorCode::IsDisconnected);

    // The thread must end before the sockets close, or it could go on using descriptors that are
    // closed or already reused. The unread data in turn can be counted only while the data socket
    // is open.
    d->stopThrottler();
    d->countUnreadData();
    d->closeSockets();
    return {};
}

bool Impl::isConnected() const { return d->connected(); }

ConnectionType Impl::connectionType() const { return ConnectionType::ETH; }

std::string Impl::connectionInfo() const
{
    // The address is 0 until a lookup has filled it in, and disconnect leaves it in place.
    const uint32_t address = getCmdAddress();
    const std::string text = address ? format_ipv4(address) : std::string();

    // A host given as the dotted address itself is printed once instead of twice.
    if (d->host == text)
        return "vexl_eth: address=" + text;
    std::string result = "vexl_eth: host=" + d->host;
    if (!text.empty())
        result += ", address=" + text;
    return result;
}

std::error_code Impl::write(Pipe pipe, const uint8_t *buffer, size_t size, size_t &bytesTransferred)
{
    if (!is_valid_pipe(pipe))
        return make_error_code(VEXLErrorCode::InvalidPipe);
    bytesTransferred = 0;
    if (!isConnected())
        return make_error_code(VEXLErrorCode::IsDisconnected);
    return write_to_socket(getSocket(pipe), buffer, size, bytesTransferred);
}

std::error_code Impl::read(Pipe pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred)
{
    bytesTransferred = 0;
    if (!is_valid_pipe(pipe))
        return make_error_code(VEXLErrorCode::InvalidPipe);
    if (!isConnected())
        return make_error_code(VEXLErrorCode::IsDisconnected);

    // Gives read_stream a source of single packets, so stream reads go through the same accounting
    // and timeout as read_packet.
    auto readPacket = [this, pipe](uint8_t *dest, size_t destSize) { return read_packet(pipe, dest, destSize); };
    return read_stream(pipe, d->receiveBuffers[static_cast<size_t>(pipe)], buffer, size, bytesTransferred,
        readPacket, *d->logger);
}

// Read during connect, so a change has no effect on an existing connection.
void Impl::setDisableTriggersOnConnect(bool disableTriggers) { d->disableTriggersOnConnect = disableTriggers; }

bool Impl::disableTriggersOnConnect() const { return d->disableTriggersOnConnect; }

PacketReadResult Impl::read_packet(Pipe pipe, uint8_t *buffer, size_t size)
{
    return d->readPacket(pipe, buffer, size, ReadPacketTimeout_ms);
}

PacketReadResult Impl::read_queued_packet(Pipe pipe, uint8_t *buffer, size_t size)
{
    // Differs from read_packet only in its timeout of 0.
    return d->readPacket(pipe, buffer, size, 0);
}

size_t Impl::getReceiveBufferSize(Pipe pipe) const
{
    return is_valid_pipe(pipe) && isConnected() ? receive_buffer_size(getSocket(pipe)) : 0;
}

std::array<PipeStats, 2> Impl::getPipeStats() const
{
    // The kernel's counts run since each socket was made; they are passed in pipe order, command
    // before data.
    return d->packets.pipeStats({socket_drops(d->cmdSock), socket_drops(d->dataSock)});
}

std::array<PacketChannelStats, 3> Impl::getPacketChannelStats() const { return d->packets.channelStats(); }

// The kernel's counts go on running, so the accounting is handed their present values along with
// the reset.
void Impl::resetPipeAndChannelStats() { d->packets.reset({socket_drops(d->cmdSock), socket_drops(d->dataSock)}); }

// Returns a copy because the throttler thread keeps updating the counters while connected.
EthThrottleCounters Impl::getThrottleCounters() const { return d->throttleCounters.copy(); }

std::string Impl::getHost() const { return d->host; }

std::string Impl::getRemoteAddress() const { return d->host; }

// Gives the command socket for every value other than Data, so callers check the pipe first; -1
// while disconnected.
int Impl::getSocket(Pipe pipe) const { return pipe == Pipe::Data ? d->dataSock : d->cmdSock; }

uint32_t Impl::getCmdAddress() const { return ntohl(d->cmdAddr.sin_addr.s_addr); }

uint32_t Impl::getDataAddress() const { return ntohl(d->dataAddr.sin_addr.s_addr); }

} // namespace tarvolk::vexl::eth
