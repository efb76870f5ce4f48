// Batched datagram sending of the controller emulator.
#include "udp_batch_sender.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace tarvolk::vexl::test
{

size_t UdpBatchSender::flush(size_t *lost)
{
    size_t sent = 0;
    std::array<mmsghdr, MaxBatch> headers{};
    std::array<iovec, MaxBatch> vectors{};
    while (!queue_.empty())
    {
        const size_t count = std::min(queue_.size(), MaxBatch);
        for (size_t i = 0; i < count; ++i)
        {
            vectors[i] = {queue_[i].data(), queue_[i].size()};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = &destination_;
            headers[i].msg_hdr.msg_namelen = sizeof(destination_);
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(fd_, headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0)
        {
            // The first datagram was refused: lose it and go on with the rest.
            queue_.pop_front();
            if (lost)
                ++*lost;
            continue;
        }
        queue_.erase(queue_.begin(), queue_.begin() + n);
        sent += static_cast<size_t>(n);
    }
    return sent;
}

} // namespace tarvolk::vexl::test
