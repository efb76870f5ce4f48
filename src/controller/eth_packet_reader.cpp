// Datagram checks, loss accounting and the payload byte stream of the Ethernet transport.
#include "controller/eth_packet_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "controller/eth_sockets_internal.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/eth_transport.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::eth
{

namespace
{

// Turns raw datagrams into checked results with loss statistics, and strings their payloads
// together into a byte stream. A datagram goes from the socket through receive into checkAndCount,
// which tests its headers step by step, counts it and settles which packets were lost before it.
// Kernel drop counts are gathered first as pending drops and move into the loss when the next
// accepted packet closes a gap, so noteDrops has to run before countGap. The counters share one
// lock, which is taken after the socket call has returned. read_stream works above this through a
// reader callback and keeps unread payload in the caller's ReceiveBuffer.
constexpr size_t HeaderBytes = 2 * sizeof(uint32_t);
// Size of the per-channel arrays. A channel number must be checked against it before it indexes
// channelStats_ or lastPacketNumbers_.
constexpr uint16_t PacketChannelCount = 3;

enum class HeaderPointer
{
    NotPresent,
    InRange,
    OutOfRange,
};

// Does no bounds check, so index must be below availablePayloadWords(). memcpy reads the word in
// host byte order without depending on the alignment or type of the buffer.
uint32_t payload_word(const PacketReadResult &res, size_t index)
{
    uint32_t word = 0;
    std::memcpy(&word, res.buffer + HeaderBytes + index * sizeof(uint32_t), sizeof(word));
    return word;
}

// The pointer is a word index into the payload, so the last valid value is one below the word
// count: with 4 payload words, 3 is in range and 4 is not. Without payload words, a pointer that
// is present is out of range.
HeaderPointer classify_header_pointer(const PacketReadResult &res)
{
    if (!res.hasNextHeaderPointer())
        return HeaderPointer::NotPresent;
    return res.nextHeaderPointer() < res.availablePayloadWords() ? HeaderPointer::InRange : HeaderPointer::OutOfRange;
}

void log_packet_contents(spdlog::logger &logger, const uint8_t *buffer, size_t bytes)
{
    // Leaves before the vector is allocated, so the copy costs nothing unless trace output is on.
    if (!logger.should_log(spdlog::level::trace) || bytes < sizeof(uint32_t))
        return;
    // The division drops a partial last word: 10 bytes are logged as 2 words.
    std::vector<uint32_t> words(bytes / sizeof(uint32_t));
    std::memcpy(words.data(), buffer, words.size() * sizeof(uint32_t));
    logger.trace("read_packet(): packet contents: {:#010x}", fmt::join(words, " "));
}

// Reads both header words, so it may only be called once hasHeaders() has held.
void log_headers(spdlog::logger &logger, int pipe, const PacketReadResult &res)
{
    if (!logger.should_log(spdlog::level::trace))
        return;
    logger.trace("read_packet: pipe={}, header0=0x{:08x} -> packetChannel={}, packetNumber={}, controllerId={}, "
                 "wordCount={}",
        pipe, res.header0(), res.packetChannel(), res.packetNumber(), res.controllerId(), res.dataWordCount());
    logger.trace("read_packet: pipe={}, header1=0x{:08x} -> udpTimestamp={}, nextHeaderPointer={}", pipe,
        res.header1(), res.udpTimestamp(), res.nextHeaderPointer());
    logger.trace("read_packet: pipe={}, calculated available data words = {}, leftover bytes = {}", pipe,
        res.availablePayloadWords(), res.leftoverBytes());
}

// Copies what rb holds, at most `remaining` bytes, and advances everything.
void take_buffered(ReceiveBuffer &rb, uint8_t *&dest, size_t &remaining, size_t &bytesTransferred)
{
    const size_t n = std::min(remaining, rb.available());
    // After clear() both ends of rb are null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (n)
        std::memcpy(dest, rb.start, n);
    rb.start += n;
    dest += n;
    remaining -= n;
    bytesTransferred += n;
}

} // namespace

// Worked example: the numbers show 5 lost and the kernel dropped 4098. 4098 % 4096 is 2, (5 + 4096
// - 2) % 4096 is 3, and the loss is 4101, which is again 5 modulo 4096. With 2 shown and 5
// dropped, the second term is 4093 and the loss 4098. Adding Turn before subtracting keeps the
// unsigned difference from going below zero.
uint64_t gap_loss(int numberedLoss, uint64_t kernelDrops)
{
    constexpr uint64_t Turn = 4096;
    return kernelDrops + (static_cast<uint64_t>(numberedLoss) + Turn - kernelDrops % Turn) % Turn;
}

PacketAccounting::PacketAccounting(std::shared_ptr<spdlog::logger> logger)
    : logger_(std::move(logger))
{
    // 0 is a valid packet number, so the "nothing seen" mark has to lie outside the numbers'
    // range. countGap tests for it with >= 0.
    lastPacketNumbers_.fill(-1);
}

// receive does not raise this counter, so the caller has to count its attempts itself.
void PacketAccounting::countAttempt(Pipe pipe)
{
    std::lock_guard<FairTicketLock> guard(lock_);
    ++pipeStats_[static_cast<size_t>(pipe)].receiveAttempts;
}

PacketReadResult PacketAccounting::receive(int sock, Pipe pipe, uint8_t *buffer, size_t size, int timeout_ms)
{
    PacketReadResult res;
    size_t received = 0;
    uint32_t dropCount = 0;
    res.ec = receive_counting_drops(sock, buffer, size, received, timeout_ms, dropCount);
    // The narrowing loses nothing: an IPv4 UDP datagram carries at most 65507 payload bytes.
    res.bytesTransferred = static_cast<uint16_t>(received);
    res.buffer = buffer;

    // A time-out or socket error brought no datagram, so nothing is counted. An empty datagram has
    // no error here and goes on to checkAndCount, which reports it as too short.
    if (res.ec && received == 0)
        return res;

    log_packet_contents(*logger_, buffer, received);
    return checkAndCount(pipe, res, dropCount);
}

// checkAndCount calls this once on each of its paths, refused datagrams included, with the size as
// it arrived. It also notes the kernel's drops, which is why it has to come before countGap for
// the same datagram.
void PacketAccounting::countReceived(Pipe pipe, uint16_t bytes, uint32_t dropCount)
{
    auto &stats = pipeStats_[static_cast<size_t>(pipe)];
    ++stats.receivedPackets;
    stats.receivedBytes += bytes;
    ++stats.packetSizes[bytes];
    noteDrops(pipe, dropCount);
}

void PacketAccounting::noteDrops(Pipe pipe, uint32_t dropCount)
{
    // A datagram that arrived before the last reset carries an older count.
    auto &drops = kernelDrops_[static_cast<size_t>(pipe)];
    // The signed difference survives a wrap of the 32-bit count: from 0xFFFFFFFE to 3 gives 5 new
    // drops. An older count gives a negative value, for example 7 after 10, and leaves both fields
    // as they are.
    const auto newDrops = static_cast<int32_t>(dropCount - drops.seen);
    if (newDrops > 0)
    {
        drops.pending += static_cast<uint32_t>(newDrops);
        drops.seen = dropCount;
    }
}

uint64_t PacketAccounting::countGap(Pipe pipe, uint16_t channel, uint16_t packetNumber)
{
    // The kernel's drops before a channel's first packet are lost as well; its numbers show nothing.
    const int32_t lastPacketNumber = lastPacketNumbers_[channel];
    // Taking the pending drops and zeroing them in one step makes each drop count in one gap only.
    // They go to whichever channel closes a gap first.
    const uint64_t kernelDrops = std::exchange(kernelDrops_[static_cast<size_t>(pipe)].pending, 0);
    const uint64_t lost = lastPacketNumber >= 0
        ? gap_loss(calc_packet_loss(lastPacketNumber, packetNumber), kernelDrops)
        : kernelDrops;
    pipeStats_[static_cast<size_t>(pipe)].lostPackets += lost;
    channelStats_[channel].lostPackets += lost;
    lastPacketNumbers_[channel] = packetNumber;
    return lost;
}

// Checks run from the outside in: header size, announced word count, channel number. A datagram
// refused at any of them is counted on the pipe but touches neither the channel statistics nor the
// last packet numbers. res is a copy that is completed and returned.
PacketReadResult PacketAccounting::checkAndCount(Pipe pipe, PacketReadResult res, uint32_t dropCount)
{
    const int pipeNum = static_cast<int>(pipe);
    auto &ps = pipeStats_[static_cast<size_t>(pipe)];
    // Kept before the length is cut below, so that the pipe statistics show what really arrived
    // while the channel statistics show the cut size.
    const uint16_t receivedBytes = res.bytesTransferred;
    TARVOLK_VEXL_LOG_TRACE(logger_, "read_packet: pipe={}, res.bytesTransferred={}", pipeNum, receivedBytes);

    if (!res.hasHeaders())
    {
        {
            std::lock_guard<FairTicketLock> guard(lock_);
            countReceived(pipe, receivedBytes, dropCount);
            ++ps.shortPackets;
        }
        logger_->warn("read_packet: pipe={}, received data is smaller than the VEXL UDP header size", pipeNum);
        res.ec = make_error_code(VEXLErrorCode::ShortRead);
        return res;
    }

    log_headers(*logger_, pipeNum, res);

    if (res.dataWordCount() > res.availablePayloadWords())
    {
        std::lock_guard<FairTicketLock> guard(lock_);
        countReceived(pipe, receivedBytes, dropCount);
        res.ec = make_error_code(VEXLErrorCode::UDPDataWordCountExceedsPacketLength);
        return res;
    }

    // Example: 28 bytes arrive, which is 8 of headers and 5 payload words, but the header
    // announces 3 words. The result is cut to 8 + 3 * 4 = 20 bytes; the pipe counts 28 and the
    // channel 20.
    if (res.dataWordCount() < res.availablePayloadWords())
        res.bytesTransferred = HeaderBytes + res.dataWordCount() * sizeof(uint32_t);

    const bool residue = res.leftoverBytes() != 0;
    if (residue)
        logger_->warn("read_packet: pipe={}, {} leftover bytes in received packet", pipeNum, res.leftoverBytes());

    const uint16_t channel = res.packetChannel();
    // Has to stand before any use of channel as an index, since the arrays have entries for 0 to 2
    // only.
    if (channel >= PacketChannelCount)
    {
        {
            std::lock_guard<FairTicketLock> guard(lock_);
            countReceived(pipe, receivedBytes, dropCount);
            ps.packetsWithResidue += residue;
            ++ps.packetChannelOutOfRange;
        }
        logger_->warn("read_packet: pipe={}, packet channel number out of range: {}", pipeNum, channel);
        res.ec = make_error_code(VEXLErrorCode::UDPPacketChannelOutOfRange);
        return res;
    }

    const auto pointer = classify_header_pointer(res);
    // The word is read only when the pointer is in range. The 0 otherwise is a filler that the
    // switch below does not use.
    const uint8_t frameType = pointer == HeaderPointer::InRange
        ? frame_headers::get_frame_type(payload_word(res, res.nextHeaderPointer()))
        : 0;
    int32_t lastPacketNumber = -1;
    {
        std::lock_guard<FairTicketLock> guard(lock_);
        auto &cs = channelStats_[channel];
        countReceived(pipe, receivedBytes, dropCount);
        ps.packetsWithResidue += residue;
        ++cs.receivedPackets;
        cs.receivedBytes += res.bytesTransferred;

        // Saved for the log lines after the lock is released, because countGap overwrites the
        // entry.
        lastPacketNumber = lastPacketNumbers_[channel];
        const uint64_t lost = countGap(pipe, channel, res.packetNumber());
        // The result's field is a signed 32-bit number, so a larger loss is capped here. The
        // statistics have already taken the full value in countGap.
        res.lostPackets = static_cast<int32_t>(std::min<uint64_t>(lost, INT32_MAX));
        ++cs.packetSizes[res.bytesTransferred];

        // Counting happens here under the lock; the second switch on the same value only logs,
        // after the lock is released, so that slow log output does not hold up other threads.
        switch (pointer)
        {
        case HeaderPointer::NotPresent:
            ++ps.noHeader;
            ++cs.noHeader;
            break;
        case HeaderPointer::InRange:
            ++ps.headerTypes[frameType];
            ++cs.headerTypes[frameType];
            break;
        case HeaderPointer::OutOfRange:
            ++ps.headerOutOfRange;
            ++cs.headerOutOfRange;
            break;
        }
    }

    TARVOLK_VEXL_LOG_TRACE(logger_, "read_packet: pipe={}, packetChannel={}, packetNumber={}, lastPacketNumber={}",
        pipeNum, channel, res.packetNumber(), lastPacketNumber);
    if (res.lostPackets > 0)
        logger_->warn("read_packet: pipe={}, packetChannel={}, lastPacketNumber={}, packetNumber={}, loss={}",
            pipeNum, channel, lastPacketNumber, res.packetNumber(), res.lostPackets);

    switch (pointer)
    {
    case HeaderPointer::NotPresent:
        TARVOLK_VEXL_LOG_TRACE(logger_, "read_packet: pipe={}, NoHeaderPointerPresent, eth header1=0x{:08x}",
            pipeNum, res.header1());
        break;
    case HeaderPointer::InRange:
        TARVOLK_VEXL_LOG_TRACE(logger_, "read_packet: pipe={}, nextHeaderPointer={} -> header=0x{:08x}", pipeNum,
            res.nextHeaderPointer(), payload_word(res, res.nextHeaderPointer()));
        break;
    case HeaderPointer::OutOfRange:
        logger_->info("read_packet: pipe={}, nextHeaderPointer out of range: nHPtr={}, availDataWords={}, "
                      "pktChan={}, pktNum={}, pktSize={} bytes",
            pipeNum, res.nextHeaderPointer(), res.availablePayloadWords(), channel, res.packetNumber(),
            res.bytesTransferred);
        break;
    }

    return res;
}

// Works on a copy and changes no state, so repeated calls do not add the same drops twice. Once
// countGap has moved pending drops into lostPackets, pending is 0 and they are not added here
// again.
std::array<PipeStats, 2> PacketAccounting::pipeStats(const std::array<uint32_t, 2> &socketDrops) const
{
    std::lock_guard<FairTicketLock> guard(lock_);
    auto stats = pipeStats_;
    for (size_t pipe = 0; pipe < stats.size(); ++pipe)
    {
        const auto &drops = kernelDrops_[pipe];
        // A socket closed meanwhile reports 0: nothing new.
        const auto unseen = static_cast<int32_t>(socketDrops[pipe] - drops.seen);
        stats[pipe].lostPackets += drops.pending + static_cast<uint64_t>(std::max(unseen, 0));
    }
    return stats;
}

// Ends when the queue is empty, on a socket error, or when limit is reached; the last datagram may
// overshoot it. The time-out of 0 keeps the call from waiting for new datagrams.
void PacketAccounting::discardQueued(int sock, Pipe pipe, size_t limit)
{
    alignas(uint32_t) uint8_t buffer[ReceiveBufferSize];
    for (size_t taken = 0; taken < limit;)
    {
        PacketReadResult res;
        size_t received = 0;
        uint32_t dropCount = 0;
        if (receive_counting_drops(sock, buffer, sizeof(buffer), received, 0, dropCount))
            return;
        res.buffer = buffer;
        res.bytesTransferred = static_cast<uint16_t>(received);
        // An empty datagram takes room in the queue as well.
        taken += std::max<size_t>(received, 1);

        std::lock_guard<FairTicketLock> guard(lock_);
        noteDrops(pipe, dropCount);
        if (!res.hasHeaders() || res.dataWordCount() > res.availablePayloadWords())
            continue;
        // The datagram itself is lost with the gap before it.
        if (res.packetChannel() < PacketChannelCount)
        {
            // countGap adds the gap to pipe and channel; the datagram itself is then added once to
            // each. A datagram of channel 3 counts on the pipe alone and leaves the pending drops
            // for a later gap.
            countGap(pipe, res.packetChannel(), res.packetNumber());
            ++channelStats_[res.packetChannel()].lostPackets;
        }
        ++pipeStats_[static_cast<size_t>(pipe)].lostPackets;
    }
}

void PacketAccounting::keepDrops(Pipe pipe, uint32_t socketDrops)
{
    std::lock_guard<FairTicketLock> guard(lock_);
    noteDrops(pipe, socketDrops);
}

std::array<PacketChannelStats, 3> PacketAccounting::channelStats() const
{
    std::lock_guard<FairTicketLock> guard(lock_);
    return channelStats_;
}

void PacketAccounting::reset(const std::array<uint32_t, 2> &socketDrops)
{
    std::lock_guard<FairTicketLock> guard(lock_);
    pipeStats_ = {};
    channelStats_ = {};
    lastPacketNumbers_.fill(-1);
    // The current socket count becomes the new baseline: with 50 drops at the reset, a datagram
    // that carries 53 adds 3.
    for (size_t pipe = 0; pipe < kernelDrops_.size(); ++pipe)
        kernelDrops_[pipe] = {socketDrops[pipe], 0};
}

// Example: 100 bytes are wanted and rb holds 40. Those are copied first, then a datagram with 80
// payload bytes gives the other 60, and its last 20 stay in rb for the next call. rb must
// therefore be kept per pipe between calls and not be shared by concurrent reads.
std::error_code read_stream(Pipe pipe, ReceiveBuffer &rb, uint8_t *dest, size_t size, size_t &bytesTransferred,
    const PacketReader &readPacket, spdlog::logger &logger)
{
    const int pipeNum = static_cast<int>(pipe);
    size_t remaining = size;
    bytesTransferred = 0;
    TARVOLK_VEXL_LOG_TRACE(&logger, "read: pipe={}, size={}, bufferAvail={}", pipeNum, size, rb.available());
    take_buffered(rb, dest, remaining, bytesTransferred);

    // Also true for a size of 0, which returns without reading a packet.
    if (remaining == 0)
    {
        TARVOLK_VEXL_LOG_TRACE(&logger, "read: pipe={}, size={}, read request satisfied from buffer, new buffer size={}",
            pipeNum, size, rb.available());
        return {};
    }

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    size_t reads = 0;

    while (true)
    {
        // rb is empty whenever this point is reached, since bytes are still wanted. Clearing it
        // before its storage is overwritten means that a failed read leaves no stale range behind.
        rb.clear();
        TARVOLK_VEXL_LOG_TRACE(&logger, "read: pipe={}, requestedSize={}, remainingSize={}, reading from VEXL...",
            pipeNum, size, remaining);

        auto res = readPacket(rb.buffer, sizeof(rb.buffer));
        ++reads;
        TARVOLK_VEXL_LOG_TRACE(&logger, "read: pipe={}, received {} bytes, ec={}", pipeNum, res.bytesTransferred,
            res.ec.message());

        // Bytes stored by earlier rounds stay in dest, and bytesTransferred reports them along
        // with the error.
        if (res.ec && res.bytesTransferred == 0)
            return res.ec;

        // Datagrams with an error and some bytes (too short, word count too large, channel 3) still
        // deliver the payload words they hold.
        rb.start = reinterpret_cast<uint8_t *>(res.payloadBegin());
        rb.end = reinterpret_cast<uint8_t *>(res.payloadEnd());
        take_buffered(rb, dest, remaining, bytesTransferred);

        // Measured from the start of the first read and not renewed by arriving packets. It is
        // looked at only between packets, so a blocking readPacket can stretch the call beyond it.
        if (clock::now() - start >= std::chrono::milliseconds(StreamReadTimeout_ms))
        {
            TARVOLK_VEXL_LOG_TRACE(&logger, "read: pipe={}, read of size={} completes with {} bytes and timeout after "
                "{} reads, remaining bytes in buffer={}", pipeNum, size, bytesTransferred, reads, rb.available());
            return make_error_code(VEXLErrorCode::SocketReadTimeout);
        }

        if (remaining == 0)
        {
            TARVOLK_VEXL_LOG_TRACE(&logger, "read: pipe={}, read of size={} completed using {} reads, remaining bytes "
                "in buffer={}", pipeNum, size, reads, rb.available());
            return {};
        }
    }
}

} // namespace tarvolk::vexl::eth
