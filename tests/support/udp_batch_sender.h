// Sends queued datagrams from one UDP socket to one destination in batches (sendmmsg; runs of datagrams
// of one size as one segmented send where the kernel offers it), keeping what a full socket buffer
// refused for the next attempt.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <system_error>
#include <vector>

namespace tarvolk::vexl::test
{

class UdpBatchSender
{
public:
    static constexpr size_t MaxBatch = 64;

    // `fd` stays the caller's; it should be non-blocking.
    explicit UdpBatchSender(int fd = -1): fd_(fd) {}

    void setSocket(int fd) { fd_ = fd; }
    void setDestination(const sockaddr_in &destination) { destination_ = destination; }

    void queue(std::vector<uint8_t> datagram) { queue_.push_back(std::move(datagram)); }
    bool empty() const { return queue_.empty(); }
    size_t queued() const { return queue_.size(); }
    void clear() { queue_.clear(); }

    // Sends what is queued, in batches, until the queue is empty or the socket takes no more. Returns
    // the datagrams that left; datagrams the kernel refused for other reasons than a full buffer are
    // dropped (the network would lose them too) and reported in `lost` when given.
    size_t flush(size_t *lost = nullptr);

    // Segmented sends (on by default; off once the kernel refuses them).
    void setSegmentation(bool on) { segmentation_ = on; }

private:
    struct Group;
    // The datagrams from `first` on that go into one batch entry; returns their count.
    size_t groupAt(size_t first, Group &group) const;

    int fd_;
    bool segmentation_ = true;
    sockaddr_in destination_{};
    std::deque<std::vector<uint8_t>> queue_;
};

} // namespace tarvolk::vexl::test
