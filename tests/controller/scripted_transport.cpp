// Scripted transports for the command pipe reader tests.
#include "scripted_transport.h"

#include <algorithm>
#include <cstring>

#include "tarvolk/vexl/error.h"

namespace tarvolk::vexl::test
{

namespace
{
// Replays reads queued by a test to the thread under test and records what that thread writes.
// read and read_packet both take queued entries through nextRead, which waits for one and
// otherwise gives the idle code. One mutex guards all changing state, and one condition variable
// serves both directions: new reads wake the reader, new read calls wake the test's waits.
constexpr auto ScriptedIdleTimeout = std::chrono::milliseconds(20);
}

// Copies in host byte order: on a little-endian machine 0xF1000003 becomes the bytes 03 00 00 F1.
std::vector<uint8_t> to_bytes(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> bytes(words.size() * sizeof(uint32_t));
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

ScriptedTransport::ScriptedTransport(std::error_code idleCode, std::chrono::milliseconds idleTimeout)
    : idleCode_(idleCode)
    , idleTimeout_(idleTimeout)
{
}

void ScriptedTransport::queueRead(ScriptedRead read)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reads_.push_back(std::move(read));
    }
    // Wakes all waiters, because the reader and the test's waits share this condition variable.
    cv_.notify_all();
}

void ScriptedTransport::queueWords(const std::vector<uint32_t> &words, std::error_code ec)
{
    queueRead({to_bytes(words), ec, 0});
}

bool ScriptedTransport::waitForReadCalls(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return readCalls_ >= n; });
}

size_t ScriptedTransport::readCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return readCalls_;
}

// The time-out and the count change hands under one lock, so a call that is already waiting keeps
// its old deadline and every later call uses the new one.
size_t ScriptedTransport::setIdleTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(mutex_);
    idleTimeout_ = timeout;
    return readCalls_;
}

std::vector<std::vector<uint8_t>> ScriptedTransport::writes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::error_code ScriptedTransport::connect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected_)
        return VEXLErrorCode::IsConnected;
    connected_ = true;
    return {};
}

std::error_code ScriptedTransport::disconnect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    return {};
}

bool ScriptedTransport::isConnected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::error_code ScriptedTransport::write(Pipe, const uint8_t *buffer, size_t size, size_t &bytesTransferred)
{
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.emplace_back(buffer, buffer + size);
    bytesTransferred = size;
    return {};
}

// Bytes that do not fit stay in front for the next read.
std::error_code ScriptedTransport::read(Pipe, uint8_t *buffer, size_t size, size_t &bytesTransferred)
{
    auto next = nextRead(size);
    bytesTransferred = next.bytes.size();
    std::copy(next.bytes.begin(), next.bytes.end(), buffer);
    return next.ec;
}

bool ScriptedTransport::waitUntilConsumed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue only shows that the last read was handed out. The reader is done with it when
    // it calls again: data served in call 5 counts as handled once call 6 has started.
    return cv_.wait_for(lock, timeout, [&] { return reads_.empty() && readCalls_ > lastServedCall_; });
}

ScriptedRead ScriptedTransport::nextRead(size_t maxBytes)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted and announced before the wait, so that a test sees a read call even while it idles.
    ++readCalls_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, idleTimeout_, [&] { return !reads_.empty(); }))
        return {{}, idleCode_, 0};

    lastServedCall_ = readCalls_;
    auto &front = reads_.front();
    if (front.bytes.size() > maxBytes)
    {
        // A partial read reports success and no lost packets; the entry's own code and count go
        // with its last part. With maxBytes 4, a 6-byte entry gives 4 bytes, then 2 bytes with the
        // code.
        ScriptedRead part{{front.bytes.begin(), front.bytes.begin() + maxBytes}, {}, 0};
        front.bytes.erase(front.bytes.begin(), front.bytes.begin() + maxBytes);
        return part;
    }
    // Moved out before pop_front, which destroys the element that front refers to.
    auto next = std::move(front);
    reads_.pop_front();
    return next;
}

ScriptedUsbTransport::ScriptedUsbTransport()
    : ScriptedTransport(VEXLErrorCode::SocketReadTimeout, ScriptedIdleTimeout)
{
}

std::error_code ScriptedUsbTransport::read_unbuffered(Pipe pipe, uint8_t *buffer, size_t size,
                                                      size_t &bytesTransferred)
{
    return read(pipe, buffer, size, bytesTransferred);
}

ScriptedEthTransport::ScriptedEthTransport()
    : ScriptedTransport(std::make_error_code(std::errc::resource_unavailable_try_again), ScriptedIdleTimeout)
{
}

eth::PacketReadResult ScriptedEthTransport::read_packet(Pipe, uint8_t *buffer, size_t size)
{
    auto next = nextRead(size);
    eth::PacketReadResult result;
    result.ec = next.ec;
    result.buffer = buffer;
    result.bytesTransferred = static_cast<uint16_t>(next.bytes.size());
    result.lostPackets = next.lostPackets;
    std::copy(next.bytes.begin(), next.bytes.end(), buffer);
    return result;
}

ScriptedRead make_datagram(const std::vector<uint32_t> &payload, uint16_t nextHeaderPointer, int32_t lostPackets)
{
    // The header is the payload length in words, then the pointer, so two payload words make a
    // datagram of 4 words or 16 bytes.
    std::vector<uint32_t> words{static_cast<uint32_t>(payload.size()), nextHeaderPointer};
    words.insert(words.end(), payload.begin(), payload.end());
    return {to_bytes(words), {}, lostPackets};
}

} // namespace tarvolk::vexl::test
