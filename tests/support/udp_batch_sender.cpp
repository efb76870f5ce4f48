// Batched datagram sending of the controller emulator: sendmmsg, with runs of equal-sized datagrams
// handed to the kernel as one segmented send (UDP_SEGMENT) where the kernel offers it.
#include "udp_batch_sender.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace tarvolk::vexl::test
{

namespace
{

constexpr size_t MaxSegments = 44;           // 44 x 1472 bytes stay within one 64 KiB send
constexpr size_t MaxSegmentedBytes = 65000;

bool segmentation_refused(int error) { return error == EINVAL || error == EIO || error == ENOPROTOOPT; }

} // namespace

// One entry of a sendmmsg batch: `count` queued datagrams from `first` on, sent as segments of
// `segment` bytes (0: a single datagram).
struct UdpBatchSender::Group
{
    size_t first = 0;
    size_t count = 1;
    uint16_t segment = 0;
};

size_t UdpBatchSender::groupAt(size_t first, Group &group) const
{
    group = {first, 1, 0};
    if (!segmentation_)
        return 1;
    const size_t size = queue_[first].size();
    size_t total = size;
    size_t end = first + 1;
    // Equal sizes, and at most one shorter datagram last.
    while (end < queue_.size() && end - first < MaxSegments && queue_[end].size() <= size
        && total + queue_[end].size() <= MaxSegmentedBytes)
    {
        total += queue_[end].size();
        if (queue_[end++].size() < size)
            break;
    }
    group.count = end - first;
    if (group.count > 1)
        group.segment = static_cast<uint16_t>(size);
    return group.count;
}

size_t UdpBatchSender::flush(size_t *lost)
{
    size_t sent = 0;
    std::array<Group, MaxBatch> groups;
    std::array<mmsghdr, MaxBatch> headers{};
    std::array<iovec, MaxBatch * MaxSegments> vectors{};
    std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>, MaxBatch> controls{};
    while (!queue_.empty())
    {
        size_t count = 0;
        size_t vector = 0;
        for (size_t at = 0; at < queue_.size() && count < MaxBatch; ++count)
        {
            at += groupAt(at, groups[count]);
            headers[count] = {};
            auto &msg = headers[count].msg_hdr;
            msg.msg_name = &destination_;
            msg.msg_namelen = sizeof(destination_);
            msg.msg_iov = &vectors[vector];
            msg.msg_iovlen = groups[count].count;
            for (size_t i = 0; i < groups[count].count; ++i)
                vectors[vector++] = {queue_[groups[count].first + i].data(), queue_[groups[count].first + i].size()};
            if (groups[count].segment)
            {
                msg.msg_control = controls[count].data();
                msg.msg_controllen = controls[count].size();
                cmsghdr *cm = CMSG_FIRSTHDR(&msg);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                std::memcpy(CMSG_DATA(cm), &groups[count].segment, sizeof(uint16_t));
            }
        }
        const int n = ::sendmmsg(fd_, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0 && groups[0].segment && segmentation_refused(errno))
        {
            segmentation_ = false; // send them one by one from now on
            continue;
        }
        if (n < 0)
        {
            // The first datagram was refused: lose it and go on with the rest.
            queue_.pop_front();
            if (lost)
                ++*lost;
            continue;
        }
        const size_t done = groups[n - 1].first + groups[n - 1].count;
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(done));
        sent += done;
    }
    return sent;
}

} // namespace tarvolk::vexl::test
