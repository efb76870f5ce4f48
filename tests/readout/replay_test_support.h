// Helpers of the replay tests: in-memory read handles (plain, gated, failing), synthetic USB and
// Ethernet listfiles, a drain loop that collects what a replay delivers, and parser callbacks that fail.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bounded_wait.h"
#include "readout/parser_test_encoder.h"
#include "readout/replay_recording.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/framing.h"
#include "tarvolk/vexl/listfile.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/readout_buffer_queues.h"
#include "tarvolk/vexl/readout_parser.h"

namespace vexl_test
{

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;
constexpr size_t MiB = size_t(1) << 20;

// Read handle over bytes of its own, handing out at most maxChunk bytes per read.
class MemoryReadHandle: public tarvolk::vexl::listfile::ReadHandle
{
  public:
    explicit MemoryReadHandle(Bytes data, size_t maxChunk = SIZE_MAX)
        : data_(std::move(data))
        , maxChunk_(maxChunk)
    {
    }

    size_t read(uint8_t *dest, size_t maxSize) override
    {
        const size_t n = std::min({maxSize, maxChunk_, data_.size() - pos_});
        if (n > 0)
            std::memcpy(dest, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

    size_t seek(size_t pos) override
    {
        pos_ = std::min(pos, data_.size());
        return pos_;
    }

    const Bytes &data() const { return data_; }

  protected:
    size_t position() const { return pos_; }

  private:
    Bytes data_;
    size_t maxChunk_;
    size_t pos_ = 0;
};

// A memory handle that throws std::runtime_error("read failed") from the first read that would go
// past failAt bytes.
class FailingReadHandle: public MemoryReadHandle
{
  public:
    FailingReadHandle(Bytes data, size_t failAt, size_t maxChunk = SIZE_MAX)
        : MemoryReadHandle(std::move(data), maxChunk)
        , failAt_(failAt)
    {
    }

    size_t read(uint8_t *dest, size_t maxSize) override
    {
        if (position() + std::min(maxSize, data().size() - position()) > failAt_)
            throw std::runtime_error("read failed");
        return MemoryReadHandle::read(dest, maxSize);
    }

  private:
    size_t failAt_;
};

// A memory handle whose next seek, once armed, blocks until release(): it holds a replay thread
// inside its preamble read while the test acts.
class GatedReadHandle: public MemoryReadHandle
{
  public:
    using MemoryReadHandle::MemoryReadHandle;

    void arm()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = true;
        entered_ = false;
    }

    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, WaitLimit, [this] { return entered_; });
    }

    void release()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            armed_ = false;
        }
        cv_.notify_all();
    }

    size_t seek(size_t pos) override
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (armed_)
            {
                entered_ = true;
                cv_.notify_all();
                cv_.wait(lock, [this] { return !armed_; });
            }
        }
        return MemoryReadHandle::seek(pos);
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool entered_ = false;
};

// A one-shot gate a callback waits at until the test opens it.
class CallbackGate
{
  public:
    void open() { opened_.set_value(); }
    void wait()
    {
        std::call_once(enteredOnce_, [this] { entered_.set_value(); });
        gate_.wait();
    }
    // Waits until a callback has come to the gate; false if none came within the wait limit.
    bool awaitEntered() { return enteredFuture_.wait_for(vexl_test::WaitLimit) == std::future_status::ready; }

  private:
    std::promise<void> opened_;
    std::shared_future<void> gate_ = opened_.get_future().share();
    std::once_flag enteredOnce_;
    std::promise<void> entered_;
    std::future<void> enteredFuture_ = entered_.get_future();
};

inline void append_words(Bytes &out, const Words &words)
{
    const size_t at = out.size();
    out.resize(at + words.size() * sizeof(uint32_t));
    std::memcpy(out.data() + at, words.data(), words.size() * sizeof(uint32_t));
}

using parser_test::system_event_header;

// Magic, endian marker and BeginRun, as a recording starts (the crate configuration is left out; the
// worker does not look at it).
inline Bytes listfile_start(tarvolk::vexl::ConnectionType type)
{
    using namespace tarvolk::vexl;
    listfile::BufferedWriteHandle out;
    listfile::listfile_write_magic(out, type);
    listfile::listfile_write_endian_marker(out, 0);
    listfile::listfile_write_system_event(out, 0, system_event::subtype::BeginRun);
    return out.getBuffer();
}

// USB data of at least `bytes` bytes: stack frames of 1 to maxWords words after their header.
inline Words usb_frames(size_t bytes, unsigned maxWords = 3000, uint64_t seed = 1)
{
    WordSource source(seed);
    Words words;
    while (words.size() * 4 < bytes)
    {
        const uint32_t length = 1 + source.next() % maxWords;
        words.push_back(0xF3010000u | length);
        for (uint32_t i = 0; i < length; ++i)
            words.push_back(source.next());
    }
    return words;
}

// Ethernet data of at least `bytes` bytes: packets of 1 to maxWords data words, numbered from 0, with
// now and then a system event frame between them.
inline Words eth_packets(size_t bytes, unsigned maxWords = 2200, uint64_t seed = 2)
{
    WordSource source(seed);
    Words words;
    uint32_t packetNumber = 0;
    while (words.size() * 4 < bytes)
    {
        if (source.next() % 16 == 0)
        {
            words.push_back(system_event_header(0x11, 2));
            words.push_back(source.next());
            words.push_back(0);
            continue;
        }
        const uint32_t length = 1 + source.next() % maxWords;
        words.push_back(((packetNumber++ & 0xFFFu) << 16) | length);
        words.push_back(0);
        for (uint32_t i = 0; i < length; ++i)
            words.push_back(source.next());
    }
    return words;
}

// A listfile of the given format: its start, then the data.
inline Bytes listfile_with(tarvolk::vexl::ConnectionType type, const Words &data)
{
    Bytes file = listfile_start(type);
    append_words(file, data);
    return file;
}

// What a consumer saw of the buffers of a replay.
struct ReplayDelivery
{
    Bytes bytes;                         // concatenation of all buffers
    std::vector<uint64_t> numbers;       // buffer numbers in arrival order
    std::vector<int> types;              // connection types in arrival order
    size_t buffersNotOnBoundary = 0;     // buffers that do not end on a unit boundary

    void take(const tarvolk::vexl::ReadoutBuffer &buffer)
    {
        const auto view = buffer.viewU8();
        bytes.insert(bytes.end(), view.begin(), view.end());
        numbers.push_back(buffer.bufferNumber());
        types.push_back(buffer.type());
        const auto type = static_cast<tarvolk::vexl::ConnectionType>(buffer.type());
        if (buffer.used() % 4 != 0
            || tarvolk::vexl::calculate_complete_frames_bytes(type, buffer.viewU32()) != buffer.used())
            ++buffersNotOnBoundary;
    }
};

// Takes filled buffers, records them and returns them, until done() holds with the filled queue
// empty. Gives up (returns false) after WaitLimit.
template <typename Done>
bool drain(tarvolk::vexl::ReadoutBufferQueues &queues, ReplayDelivery &delivery, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (auto *buffer = queues.filledBufferQueue().dequeue(10, nullptr))
        {
            delivery.take(*buffer);
            queues.emptyBufferQueue().enqueue(buffer);
        }
        else if (done() && queues.filledBufferQueue().empty())
            return true;
    }
    return false;
}

// The callbacks, but every event is handed on and then its parse fails with `error`: a fault on the
// parser's side, which ends the parser thread after its first event.
inline tarvolk::vexl::readout_parser::ReadoutParserCallbacks failing_after_each_event(
    tarvolk::vexl::readout_parser::ReadoutParserCallbacks callbacks, const std::string &error)
{
    using tarvolk::vexl::readout_parser::ModuleData;
    callbacks.eventData = [handOn = callbacks.eventData, error](void *context, int crate, int eventIndex,
                                                                const ModuleData *modules, unsigned count) {
        handOn(context, crate, eventIndex, modules, count);
        throw std::runtime_error(error);
    };
    return callbacks;
}

inline Bytes after_magic(const Bytes &file)
{
    return Bytes(file.begin() + 8, file.end());
}

} // namespace vexl_test
