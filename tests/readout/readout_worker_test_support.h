// Helpers of the readout worker tests: write handles that record, throw or hold writes back, a
// worker state over an unconnected emulated controller, and reading words back from recorded bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "controller_fixture.h"
#include "readout/worker/readout_worker_private.h"
#include "tarvolk/vexl/listfile_handles.h"

namespace worker_test
{

using Words = std::vector<uint32_t>;

inline Words words_of(const std::vector<uint8_t> &bytes)
{
    Words words(bytes.size() / sizeof(uint32_t));
    if (!words.empty())
        std::memcpy(words.data(), bytes.data(), words.size() * sizeof(uint32_t));
    return words;
}

inline void append_words(tarvolk::vexl::ReadoutBuffer &buffer, const Words &words)
{
    const size_t bytes = words.size() * sizeof(uint32_t);
    buffer.ensureFreeSpace(bytes);
    std::memcpy(buffer.writePtr(), words.data(), bytes);
    buffer.use(bytes);
}

inline std::string what(std::exception_ptr eptr)
{
    try
    {
        if (eptr)
            std::rethrow_exception(eptr);
    }
    catch (const std::exception &e)
    {
        return e.what();
    }
    catch (...)
    {
        return "(not a std::exception)";
    }
    return {};
}

// The error code of the exception, none when it is no std::system_error (or there is none).
inline std::optional<std::error_code> code_of(std::exception_ptr eptr)
{
    try
    {
        if (eptr)
            std::rethrow_exception(eptr);
    }
    catch (const std::system_error &e)
    {
        return e.code();
    }
    catch (...)
    {
    }
    return std::nullopt;
}

// Records every write. Each write returns what `result` gives for its size (the size itself unless
// set) and runs `before` first, which may throw or block.
class ScriptedWriteHandle: public tarvolk::vexl::listfile::WriteHandle
{
  public:
    std::function<size_t(size_t size)> result = [](size_t size) { return size; };
    // Called with the write's index (0 for the first write).
    std::function<void(size_t index)> before = [](size_t) {};

    size_t write(const uint8_t *data, size_t size) override
    {
        const size_t index = writeCount();
        before(index);
        std::lock_guard<std::mutex> guard(mutex_);
        writes_.emplace_back(data, data + size);
        return result(size);
    }

    size_t writeCount()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return writes_.size();
    }

    std::vector<std::vector<uint8_t>> writes()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return writes_;
    }

    // All bytes written, in order.
    std::vector<uint8_t> bytes()
    {
        std::vector<uint8_t> all;
        for (const auto &w: writes())
            all.insert(all.end(), w.begin(), w.end());
        return all;
    }

  private:
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> writes_;
};

// A gate that holds threads back until it is opened.
class Gate
{
  public:
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

    void pass()
    {
        std::unique_lock<std::mutex> guard(mutex_);
        cv_.wait(guard, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Opens the gate when it goes out of scope, so that a test that fails early does not leave a thread
// waiting at the gate that the test's cleanup then waits for.
class OpenAtExit
{
  public:
    explicit OpenAtExit(Gate &gate)
        : gate_(gate)
    {
    }
    ~OpenAtExit() { gate_.open(); }
    OpenAtExit(const OpenAtExit &) = delete;
    OpenAtExit &operator=(const OpenAtExit &) = delete;

  private:
    Gate &gate_;
};

// A worker state of its own, over an emulated USB controller that is never connected (buffers take
// its connection type).
struct WorkerStateFixture
{
    explicit WorkerStateFixture(tarvolk::vexl::ReadoutBufferQueues *snoopQueues = nullptr,
                                std::shared_ptr<tarvolk::vexl::listfile::WriteHandle> handle = {})
        : controller(tarvolk::vexl::test::TransportKind::Usb)
        , d(nullptr, controller.vexl, {}, snoopQueues, handle, 0)
    {
    }

    tarvolk::vexl::test::EmuController controller;
    tarvolk::vexl::ReadoutWorker::Private d;
};

} // namespace worker_test
