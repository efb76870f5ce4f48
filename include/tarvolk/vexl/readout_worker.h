// ReadoutWorker: runs the data taking of one controller on threads of its own, records every buffer
// through a listfile write handle and offers the data to a parser through snoop queues.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/eth_stats.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/listfile_writer.h"
#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/readout_buffer_queues.h"
#include "tarvolk/vexl/readout_loop_plugin.h"
#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/worker_state.h"

namespace tarvolk::vexl
{

// Codes of the category "readout_error": requests refused in the worker's current state.
enum class ReadoutWorkerError: int
{
    NoError = 0,
    ReadoutNotIdle = 1,
    ReadoutNotRunning = 2,
    ReadoutNotPaused = 3,
};

TARVOLK_VEXL_EXPORT std::error_code make_error_code(ReadoutWorkerError error);

class TARVOLK_VEXL_EXPORT ReadoutWorker
{
  public:
    using State = WorkerState;

    // Statistics of the current (or last) run: reset when a run begins, kept after it ends.
    struct Counters
    {
        State state = State::Idle;
        std::chrono::steady_clock::time_point tStart{};
        std::chrono::steady_clock::time_point tEnd{};
        std::chrono::steady_clock::time_point tTerminateStart{};
        std::chrono::steady_clock::time_point tTerminateEnd{};
        uint64_t buffersRead = 0;        // read steps that returned data
        uint64_t buffersFlushed = 0;     // output buffers copied to the listfile path
        uint64_t bytesRead = 0;
        uint64_t snoopMissedBuffers = 0; // flushed buffers of which the parser received nothing
        uint64_t usbFramingErrors = 0;   // words skipped because they were no frame header
        uint64_t usbTempMovedBytes = 0;  // bytes of partial USB frames carried to the next step
        uint64_t ethShortReads = 0;
        uint64_t readTimeouts = 0;
        std::array<size_t, 16> stackHits{};
        std::array<eth::PipeStats, 2> ethStats{};
        std::error_code ec;              // result of the start sequence or of the last read step
        std::exception_ptr eptr;         // what ended the run early, if anything
        // How the run failed on the controller's side, beside ec and eptr; the first of: the
        // connection error that ended the read loop (a lost link); a resume that could not switch
        // DAQ mode on again (the run went on, perhaps without data); a controller found out of DAQ
        // mode at the end of a run that was Running (it was reset, or another program ended its
        // run); a failure of the end sequence (the controller may have stayed in DAQ mode), also
        // after a stop request. A std::system_error whose text says where the error came from, for
        // the controller found out of DAQ mode a std::runtime_error saying so; null when none
        // happened. The end sequence reads the DAQ mode register only where it can tell: after a
        // start or resume that succeeded, not after a pause, with firmware 0x0035 or later, and when
        // no failure is kept yet; a read that fails is no evidence (the end's own failure is kept).
        std::exception_ptr controllerFailure;
        ListfileWriterCounters listfileWriterCounters;
    };

    // Every constructor keeps its own copy of the controller handle and a share of the write handle
    // (which may be null), and registers the default plugins: ReadoutDurationPlugin, TimetickPlugin,
    // StackErrorsPlugin. Snoop queues are not owned and must outlive the worker; without them every
    // buffer goes to the listfile only. Without trigger values a run leaves the stack triggers alone.
    ReadoutWorker(VEXL vexl, const std::array<uint32_t, 15> &stackTriggers,
                  ReadoutBufferQueues_<ReadoutBuffer> &snoopQueues,
                  const std::shared_ptr<listfile::WriteHandle> &listfileHandle, uint8_t crateId);
    ReadoutWorker(VEXL vexl, const std::vector<uint32_t> &stackTriggers,
                  ReadoutBufferQueues_<ReadoutBuffer> &snoopQueues,
                  const std::shared_ptr<listfile::WriteHandle> &listfileHandle, uint8_t crateId);
    ReadoutWorker(VEXL vexl, ReadoutBufferQueues_<ReadoutBuffer> &snoopQueues,
                  const std::shared_ptr<listfile::WriteHandle> &listfileHandle, uint8_t crateId);
    ReadoutWorker(VEXL vexl, const std::shared_ptr<listfile::WriteHandle> &listfileHandle, uint8_t crateId);
    ReadoutWorker(VEXL vexl, const std::vector<uint32_t> &stackTriggers,
                  const std::shared_ptr<listfile::WriteHandle> &listfileHandle, uint8_t crateId);
    // Asks a run that is still going on to stop, then joins the readout thread.
    ~ReadoutWorker();
    ReadoutWorker(const ReadoutWorker &) = delete;
    ReadoutWorker &operator=(const ReadoutWorker &) = delete;

    VEXL &vexl();

    // Replace the command lists run when data taking starts and ends; call only while Idle.
    void setMcstDaqStartCommands(const StackCommandBuilder &commands);
    void setMcstDaqStopCommands(const StackCommandBuilder &commands);

    State state();
    WaitableProtected<State> &waitableState();
    Counters counters();
    ReadoutBufferQueues_<ReadoutBuffer> *snoopQueues();

    // Only while Idle: appends the plugin and returns true; false (list unchanged) in any other state.
    bool registerReadoutLoopPlugin(const std::shared_ptr<ReadoutLoopPlugin> &plugin);
    // A copy of the plugin list while Idle, else an empty list.
    std::vector<std::shared_ptr<ReadoutLoopPlugin>> readoutLoopPlugins();

    // Starts a run that ends by itself after timeToRun (0: no limit). The future holds the result of
    // the run's start sequence, or ReadoutNotIdle at once when a run is going on.
    std::future<std::error_code> start(const std::chrono::seconds &timeToRun);
    // Requests only: the readout thread carries them out on its next pass.
    std::error_code stop();     // ReadoutNotRunning when Idle or already Stopping
    // Pause and resume are honoured in the order given: each is judged on the state the worker heads
    // for (its state, or the request still pending), so a resume cancels a pause that has not taken
    // effect yet, and the other way round.
    std::error_code pause();    // ReadoutNotRunning unless heading for Running
    std::error_code resume();   // ReadoutNotPaused unless heading for Paused

    // The worker's internals, defined inside the library only.
    struct Private;

  private:
    std::unique_ptr<Private> d;
};

} // namespace tarvolk::vexl

namespace std
{
template <> struct is_error_code_enum<tarvolk::vexl::ReadoutWorkerError>: true_type {};
} // namespace std
