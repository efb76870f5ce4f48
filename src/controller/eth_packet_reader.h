// Reception of single controller datagrams with header checks and loss accounting, and the byte
// stream over their payloads: the receive side of the Ethernet transport, apart from its sockets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include <spdlog/logger.h>

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/eth_stats.h"
#include "tarvolk/vexl/ticket_lock.h"

namespace tarvolk::vexl::eth
{

// Longest wait for one datagram.
constexpr int ReadPacketTimeout_ms = 500;
// Room for the largest datagram the controller sends (jumbo frames).
constexpr size_t ReceiveBufferSize = 9000;
// Longest time a stream read keeps reading packets.
constexpr int StreamReadTimeout_ms = 500;

// The packets a gap on one channel lost: numberedLoss is what the 12-bit packet numbers show
// (calc_packet_loss), kernelDrops what the socket dropped over the same gap. The numbers cannot show
// whole turns of 4096; the kernel's count cannot show losses before the socket. The smallest loss
// that agrees with both is kernelDrops + ((numberedLoss - kernelDrops) mod 4096).
uint64_t gap_loss(int numberedLoss, uint64_t kernelDrops);

// Per-pipe and per-packet-channel statistics of received datagrams, and the last packet number of
// each channel, under one lock. The lock is never held during a socket call.
//
// Datagrams the socket's full receive queue dropped count as lost as well: the kernel hands each
// datagram the socket's drop count (enable_drop_counts), and the drops since the pipe's previous
// datagram go into the loss of the next gap a packet of channels 0-2 closes. That is exact for a
// socket whose datagrams all come on one channel, as the controller's data pipe does. Drops that no
// datagram has brought yet (the last ones of a run, say) are in the pipes' statistics all the same,
// and so are the datagrams a socket still held when it closed (discardQueued).
class PacketAccounting
{
  public:
    explicit PacketAccounting(std::shared_ptr<spdlog::logger> logger);

    void countAttempt(Pipe pipe);

    // Receives one datagram from sock into buffer (at most timeout_ms of waiting; 0 takes only one
    // that is queued already), checks its payload header and counts it. A datagram longer than its
    // header announces is cut to that length in the result. Bad datagrams are reported in the result's
    // ec: ShortRead (fewer than 8 bytes), UDPDataWordCountExceedsPacketLength,
    // UDPPacketChannelOutOfRange (channel 3).
    PacketReadResult receive(int sock, Pipe pipe, uint8_t *buffer, size_t size,
        int timeout_ms = ReadPacketTimeout_ms);

    // For a socket about to close: reads what it still holds without waiting, at most about limit
    // bytes, and counts each datagram as lost together with the gap before it. Datagrams that a
    // reader refuses (too short, a word count too large) are no loss.
    void discardQueued(int sock, Pipe pipe, size_t limit);
    // Keeps socketDrops, the drop count a socket about to close has reached: the drops no datagram
    // has brought stay lost on the pipe after the close.
    void keepDrops(Pipe pipe, uint32_t socketDrops);

    // socketDrops: the drop counts the pipes' sockets have reached by now; those no datagram has
    // brought yet count as lost on their pipe (not yet on a channel).
    std::array<PipeStats, 2> pipeStats(const std::array<uint32_t, 2> &socketDrops = {}) const;
    std::array<PacketChannelStats, 3> channelStats() const;
    // Zeroes every counter and forgets the last packet numbers. The drop counts the pipes' sockets
    // have reached by now are not losses of what follows.
    void reset(const std::array<uint32_t, 2> &socketDrops = {});

  private:
    // The kernel's drops on one pipe's socket.
    struct KernelDrops
    {
        uint32_t seen = 0;      // the socket's count at the last datagram (or reset)
        uint64_t pending = 0;   // drops not yet taken into a gap
    };

    PacketReadResult checkAndCount(Pipe pipe, PacketReadResult res, uint32_t dropCount);
    // Counts a received datagram and the socket's drops before it; under lock_.
    void countReceived(Pipe pipe, uint16_t bytes, uint32_t dropCount);
    // Takes the socket's drop count as it stood at a datagram (or now); under lock_.
    void noteDrops(Pipe pipe, uint32_t dropCount);
    // The loss of the gap that packetNumber closes on the channel, the kernel's drops not yet taken
    // included, added to the pipe's and the channel's loss; under lock_.
    uint64_t countGap(Pipe pipe, uint16_t channel, uint16_t packetNumber);

    std::shared_ptr<spdlog::logger> logger_;
    mutable FairTicketLock lock_;
    std::array<PipeStats, 2> pipeStats_;
    std::array<PacketChannelStats, 3> channelStats_;
    // -1: no packet seen on the channel yet.
    std::array<int32_t, 3> lastPacketNumbers_;
    std::array<KernelDrops, 2> kernelDrops_;
};

// The last datagram a stream read took from a pipe; [start, end) is its payload not yet handed out.
struct ReceiveBuffer
{
    alignas(uint32_t) uint8_t buffer[ReceiveBufferSize];
    uint8_t *start = nullptr;
    uint8_t *end = nullptr;

    size_t available() const { return end - start; }
    void clear() { start = end = nullptr; }
};

using PacketReader = std::function<PacketReadResult(uint8_t *buffer, size_t size)>;

// Hands out payload bytes of consecutive datagrams read by readPacket: first what `rb` still holds,
// then new datagrams, until `size` bytes are stored. A read error without bytes ends the call with
// that error; after StreamReadTimeout_ms of reading it ends with SocketReadTimeout. Header words and
// the bytes of a partial last word are never delivered; bytesTransferred counts what was stored.
std::error_code read_stream(Pipe pipe, ReceiveBuffer &rb, uint8_t *dest, size_t size, size_t &bytesTransferred,
    const PacketReader &readPacket, spdlog::logger &logger);

} // namespace tarvolk::vexl::eth
