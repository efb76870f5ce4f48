// ReplayWorker: plays a listfile back into a pair of snoop queues on a thread of its own, cut into
// buffers that end on frame or packet boundaries, with the readout worker's start/pause/resume/stop
// state model.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <system_error>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/readout_buffer_queues.h"
#include "tarvolk/vexl/worker_state.h"

namespace tarvolk::vexl
{

// Codes of the category "replay_error".
enum class ReplayWorkerError: int
{
    NoError = 0,
    ReplayNotIdle = 1,
    ReplayNotRunning = 2,
    ReplayNotPaused = 3,
    UnknownListfileFormat = 4,
};

TARVOLK_VEXL_EXPORT std::error_code make_error_code(ReplayWorkerError error);

class TARVOLK_VEXL_EXPORT ReplayWorker
{
  public:
    using State = WorkerState;

    // Statistics of the current (or last) replay; reset when a replay thread starts.
    struct Counters
    {
        State state = State::Idle;
        std::chrono::steady_clock::time_point tStart;
        std::chrono::steady_clock::time_point tEnd;
        uint64_t buffersRead = 0;      // reads from the listfile that returned data
        uint64_t buffersFlushed = 0;   // buffers handed to the filled snoop queue
        uint64_t bytesRead = 0;
        std::error_code ec;
        std::exception_ptr eptr;       // what ended the replay early, if anything
    };

    // Neither argument is owned; both must outlive the worker.
    ReplayWorker(ReadoutBufferQueues_<ReadoutBuffer> &snoopQueues, listfile::ReadHandle *readHandle);
    // Asks a replay that is still going on to stop, then joins its thread.
    ~ReplayWorker();
    ReplayWorker(const ReplayWorker &) = delete;
    ReplayWorker &operator=(const ReplayWorker &) = delete;

    // Starts a replay from the beginning of the listfile. The future holds success once the replay
    // runs, UnknownListfileFormat when the listfile's magic (or its preamble) cannot be read, or, at
    // once, ReplayNotIdle.
    std::future<std::error_code> start();
    // Requests only: the replay thread carries them out on its next pass.
    std::error_code stop();     // ReplayNotRunning when Idle or already Stopping
    // Pause and resume are honoured in the order given: each is judged on the state the worker heads
    // for (its state, or the request still pending), so a resume cancels a pause that has not taken
    // effect yet, and the other way round.
    std::error_code pause();    // ReplayNotRunning unless heading for Running
    std::error_code resume();   // ReplayNotPaused unless heading for Paused

    State state();
    WaitableProtected<State> &waitableState();
    Counters counters();
    ReadoutBufferQueues_<ReadoutBuffer> *snoopQueues();

  private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tarvolk::vexl

namespace std
{
template <> struct is_error_code_enum<tarvolk::vexl::ReplayWorkerError>: true_type {};
} // namespace std
