// The replay worker: its error category, its requests and the replay thread.
#include "tarvolk/vexl/replay_worker.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "readout/replay/preamble_cache.h"
#include "tarvolk/vexl/framing.h"
#include "tarvolk/vexl/listfile.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl
{

namespace
{

class ReplayErrorCategory: public WorkerErrorCategory
{
  public:
    const char *name() const noexcept override { return "replay_error"; }

    std::string message(int value) const override
    {
        switch (static_cast<ReplayWorkerError>(value))
        {
        case ReplayWorkerError::NoError: return "Ok";
        case ReplayWorkerError::ReplayNotIdle: return "Replay not idle";
        case ReplayWorkerError::ReplayNotRunning: return "Replay not running";
        case ReplayWorkerError::ReplayNotPaused: return "Replay not paused";
        case ReplayWorkerError::UnknownListfileFormat: return "Unknown listfile format";
        }
        return fmt::format("unknown error ({})", value);
    }
};

const ReplayErrorCategory &replay_error_category()
{
    static const ReplayErrorCategory instance;
    return instance;
}

constexpr unsigned BufferWaitMs = 100;
constexpr std::chrono::milliseconds PauseWait{100};

std::optional<ConnectionType> listfile_format(const std::string &magic)
{
    if (magic == "VEXL_ETH")
        return ConnectionType::ETH;
    if (magic == "VEXL_USB")
        return ConnectionType::USB;
    return std::nullopt;
}

std::string exception_text(const std::exception_ptr &error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const std::exception &e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

} // namespace

std::error_code make_error_code(ReplayWorkerError error)
{
    return {static_cast<int>(error), replay_error_category()};
}

struct ReplayWorker::Private
{
    using State = ReplayWorker::State;

    WaitableProtected<State> state{State::Idle};
    // The state the worker heads for: the state itself, or the request still pending. Written under
    // the state's lock (by requests and state changes), read by the thread at any time.
    std::atomic<State> desiredState{State::Idle};
    ReadoutBufferQueues_<ReadoutBuffer> *snoopQueues;
    listfile::ReadHandle *readHandle;
    ConnectionType listfileFormat = ConnectionType::ETH;
    Protected<Counters> counters;
    std::vector<uint8_t> previousData;
    ReadoutBuffer *outputBuffer = nullptr;
    uint32_t nextBufferNumber = 1;
    std::thread replayThread;
    std::shared_ptr<spdlog::logger> logger = get_logger("replay");

    Private(ReadoutBufferQueues_<ReadoutBuffer> &queues, listfile::ReadHandle *handle)
        : snoopQueues(&queues)
        , readHandle(handle)
    {
    }

    void setState(State s)
    {
        {
            auto access = state.access();
            *access = s;
            desiredState = desired_state_after(desiredState, s);
        }
        counters.access()->state = s;
    }

    // Stores the request when accepts(current state, the state the worker heads for) holds.
    template <typename Accepts>
    std::error_code request(State desired, Accepts accepts, ReplayWorkerError refusal)
    {
        auto access = state.access();
        if (!accepts(*access, desiredState.load()))
            return make_error_code(refusal);
        desiredState = desired;
        return {};
    }

    std::error_code requestStop()
    {
        return request(
            State::Stopping, [](State s, State) { return s != State::Idle && s != State::Stopping; },
            ReplayWorkerError::ReplayNotRunning);
    }

    void replayThreadMain(std::promise<std::error_code> promise);
    bool beginReplay();
    void readLoop();
    bool readStep();
    void carryOverPreviousData();
    void flushOutputBuffer();
    void endReplay(bool started);
};

void ReplayWorker::Private::replayThreadMain(std::promise<std::error_code> promise)
{
    logger->debug("replay_worker thread starting");
    *counters.access() = Counters{};
    bool started = false;
    try
    {
        started = beginReplay();
        if (started)
        {
            promise.set_value({});
            readLoop();
        }
    }
    catch (...)
    {
        const auto error = std::current_exception();
        counters.access()->eptr = error;
        logger->error("The replay ends early: {}", exception_text(error));
    }
    endReplay(started);
    if (!started)
        promise.set_value(make_error_code(ReplayWorkerError::UnknownListfileFormat));
}

// Reads the preamble, which leaves the handle right after the magic, and enters Running when the
// magic names a known format.
bool ReplayWorker::Private::beginReplay()
{
    // Bytes of a replay that was stopped halfway do not belong in front of the new one.
    previousData.clear();
    auto format = listfile_format(listfile::read_preamble(*readHandle, detail::ReplayPreambleMaxSize).magic);
    if (!format)
    {
        if (readHandle->seek(1) == 0)
            logger->warn("The listfile is empty: the recording wrote no data into it");
        return false;
    }
    listfileFormat = *format;
    counters.access()->tStart = std::chrono::steady_clock::now();
    setState(State::Running);
    return true;
}

void ReplayWorker::Private::readLoop()
{
    while (true)
    {
        const State current = state.access().ref();
        const State desired = desiredState;

        if (desired == State::Stopping)
        {
            logger->debug("VEXL replay requested to stop");
            return;
        }
        if (current == State::Running && desired == State::Running)
        {
            if (!readStep())
                return;
        }
        else if (current == State::Running && desired == State::Paused)
        {
            setState(State::Paused);
            logger->debug("VEXL replay paused");
        }
        else if (current == State::Paused && desired == State::Running)
        {
            setState(State::Running);
            logger->debug("VEXL replay resumed");
        }
        else if (current == State::Paused && desired == State::Paused)
        {
            // Requests are stored under the state's lock, whose release wakes this wait.
            state.wait_for(PauseWait, [this](const State &) { return desiredState != State::Paused; });
        }
    }
}

// One pass of a running replay; false at the end of the listfile.
bool ReplayWorker::Private::readStep()
{
    if (!outputBuffer)
    {
        outputBuffer = snoopQueues->emptyBufferQueue().dequeue(BufferWaitMs, nullptr);
        if (!outputBuffer)
            return true;
        outputBuffer->clear();
        outputBuffer->setType(listfileFormat);
    }

    carryOverPreviousData();

    const size_t bytes = readHandle->read(outputBuffer->writePtr(), outputBuffer->free());
    if (bytes == 0)
        return false;

    outputBuffer->use(bytes);
    {
        auto access = counters.access();
        ++access->buffersRead;
        access->bytesRead += bytes;
    }

    const auto fixup = listfileFormat == ConnectionType::ETH ? fixup_buffer_vexl_eth : fixup_buffer_vexl_usb;
    const size_t partialBytes = fixup(outputBuffer->data(), outputBuffer->used(), previousData);
    outputBuffer->setUsed(outputBuffer->used() - partialBytes);
    flushOutputBuffer();
    return true;
}

// Puts the partial unit cut off the last buffer in front of the current one, and makes sure there is
// room left to read into (a unit larger than the buffer makes it grow).
void ReplayWorker::Private::carryOverPreviousData()
{
    if (!previousData.empty())
    {
        outputBuffer->ensureFreeSpace(previousData.size());
        std::memcpy(outputBuffer->writePtr(), previousData.data(), previousData.size());
        outputBuffer->use(previousData.size());
        previousData.clear();
    }
    if (outputBuffer->free() == 0)
        outputBuffer->ensureFreeSpace(outputBuffer->capacity());
}

void ReplayWorker::Private::flushOutputBuffer()
{
    if (outputBuffer && outputBuffer->used() > 0)
    {
        // Numbered only now: a buffer given back unflushed at the end leaves no gap in the numbers
        // that the parser would count as a lost buffer after a restart.
        outputBuffer->setBufferNumber(nextBufferNumber++);
        snoopQueues->filledBufferQueue().enqueue(outputBuffer);
        ++counters.access()->buffersFlushed;
        outputBuffer = nullptr;
    }
}

// A started replay passes through Stopping; the buffer in hand, holding at most an incomplete trailing
// unit, goes back unflushed.
void ReplayWorker::Private::endReplay(bool started)
{
    if (started)
        setState(State::Stopping);
    counters.access()->tEnd = std::chrono::steady_clock::now();
    if (outputBuffer)
        snoopQueues->emptyBufferQueue().enqueue(outputBuffer);
    outputBuffer = nullptr;
    setState(State::Idle);
}

ReplayWorker::ReplayWorker(ReadoutBufferQueues_<ReadoutBuffer> &snoopQueues, listfile::ReadHandle *readHandle)
    : d(std::make_unique<Private>(snoopQueues, readHandle))
{
}

ReplayWorker::~ReplayWorker()
{
    if (d->replayThread.joinable())
    {
        d->requestStop();
        d->replayThread.join();
    }
}

std::future<std::error_code> ReplayWorker::start()
{
    std::promise<std::error_code> promise;
    auto future = promise.get_future();
    {
        auto access = d->state.access();
        if (*access != State::Idle)
        {
            promise.set_value(make_error_code(ReplayWorkerError::ReplayNotIdle));
            return future;
        }
        *access = State::Starting;
        d->desiredState = State::Starting;
    }
    // The thread of the last replay has reached Idle and only finishes its last steps.
    if (d->replayThread.joinable())
        d->replayThread.join();
    d->counters.access()->state = State::Starting;
    d->replayThread = std::thread(&Private::replayThreadMain, d.get(), std::move(promise));
    return future;
}

std::error_code ReplayWorker::stop()
{
    return d->requestStop();
}

std::error_code ReplayWorker::pause()
{
    return d->request(
        State::Paused, [](State, State heading) { return accepts_pause(heading); },
        ReplayWorkerError::ReplayNotRunning);
}

std::error_code ReplayWorker::resume()
{
    return d->request(
        State::Running, [](State, State heading) { return accepts_resume(heading); },
        ReplayWorkerError::ReplayNotPaused);
}

ReplayWorker::State ReplayWorker::state()
{
    return d->state.access().ref();
}

WaitableProtected<ReplayWorker::State> &ReplayWorker::waitableState()
{
    return d->state;
}

ReplayWorker::Counters ReplayWorker::counters()
{
    return d->counters.copy();
}

ReadoutBufferQueues_<ReadoutBuffer> *ReplayWorker::snoopQueues()
{
    return d->snoopQueues;
}

} // namespace tarvolk::vexl
