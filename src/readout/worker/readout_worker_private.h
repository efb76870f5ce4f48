// The readout worker's private state, shared by the worker's operations, the output buffer and flush,
// and the readout thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "readout/worker/listfile_writer_thread.h"
#include "tarvolk/vexl/readout_worker.h"

namespace tarvolk::vexl
{

struct ReadoutWorker::Private
{
    ReadoutWorker *q;
    WaitableProtected<State> state{State::Idle};
    // The state the worker heads for: the state itself, or the request still pending. Written under
    // the state's lock (by requests and state changes), read by the thread at any time.
    std::atomic<State> desiredState{State::Idle};
    VEXL vexl;
    uint8_t crateId;
    eth::VEXL_ETH_Interface *ethInterface = nullptr;
    usb::VEXL_USB_Interface *usbInterface = nullptr;
    ReadoutBufferQueues_<ReadoutBuffer> *snoopQueues;
    // Trigger value of stack i + 1 at index i; empty when the worker was given none.
    std::vector<uint32_t> stackTriggers;
    StackCommandBuilder mcstDaqStart;
    StackCommandBuilder mcstDaqStop;
    Protected<Counters> counters;
    std::thread readoutThread;
    ReadoutBufferQueues_<ReadoutBuffer> listfileQueues{ReadoutBufferQueuesBufferSize, ReadoutBufferQueuesBufferCount};
    std::shared_ptr<listfile::WriteHandle> listfileHandle;
    ReadoutBuffer localBuffer{ReadoutBufferQueuesBufferSize};
    // Carry-over of a partial USB frame between two read steps.
    ReadoutBuffer previousData{ReadoutBufferQueuesBufferSize};
    // The buffer being filled: a snoop buffer (which goes on to the parser) or localBuffer.
    ReadoutBuffer *outputBuffer = nullptr;
    // Numbers the output buffers; never reset, so numbering goes on across runs.
    uint32_t nextBufferNumber = 1;
    std::shared_ptr<spdlog::logger> logger;
    std::vector<std::shared_ptr<ReadoutLoopPlugin>> plugins;
    std::shared_ptr<ReadoutDurationPlugin> durationPlugin;
    ListfileWriterThread listfileWriter{listfileQueues};
    // Set while the run's last switching on of DAQ mode (its start, or a resume) succeeded, until a
    // pause switches it off: only then can the end of the run find out whether it stayed on.
    bool daqModeOn = false;
    // Set by the owner of the recording: called by the stop sequence once the listfile writer has
    // ended, with whether a stop request ended the run. What it throws becomes the run's error.
    std::function<void(bool stopRequested)> endOfRun;

    // owner may be null for a worker state used on its own.
    Private(ReadoutWorker *owner, VEXL vexl, std::vector<uint32_t> stackTriggers,
            ReadoutBufferQueues_<ReadoutBuffer> *snoopQueues,
            const std::shared_ptr<listfile::WriteHandle> &listfileHandle, uint8_t crateId);

    static Private &of(ReadoutWorker &worker) { return *worker.d; }

    // Mirrors s into the counters, then stores s and wakes the state's waiters. The desired state
    // becomes s as well, except that a request still pending survives (see desired_state_after).
    // Returns the desired state it replaced.
    State setState(State s);
    // Requests: each stores its desired state when accepted. A stop is judged on the state, a pause
    // and a resume on the state the worker heads for (see accepts_pause).
    std::error_code requestStop();      // from Starting, Running or Paused
    std::error_code requestPause();     // heading for Running
    std::error_code requestResume();    // heading for Paused
    std::error_code request(State desired, bool (*accepts)(State current, State heading),
                            ReadoutWorkerError refusal);

    // The buffer being filled, providing one first when there is none: a free snoop buffer when
    // there is one, else localBuffer; it gets the next buffer number.
    ReadoutBuffer *getOutputBuffer();
    // Passes an output buffer that holds data on: a copy to the listfile writer (waiting for a free
    // listfile buffer while the writer runs), the buffer itself to the parser when it is a snoop
    // buffer. Afterwards there is no output buffer.
    void flushOutputBuffer();
    // Gives an unflushed snoop buffer back to the snoop queues; afterwards there is no output buffer.
    void releaseOutputBuffer();

    // Plugin arguments whose write handle appends to the current output buffer.
    ReadoutLoopPlugin::Arguments pluginArguments(listfile::ReadoutBufferWriteHandle &outputHandle);
    // Body of the readout thread: one run from Starting back to Idle.
    void readoutLoop(std::promise<std::error_code> startPromise);
    // Start and stop data taking on the controller while a drain task reads the data pipe.
    std::error_code startReadout();
    std::error_code terminateReadout();
    // The final stop of a run: terminateReadout, but with checkDaqMode the transaction that switches
    // DAQ mode off reads the register first; daqModeLeft then tells whether it was off already.
    std::error_code endReadout(bool checkDaqMode, bool &daqModeLeft);

    // How an Ethernet read step takes datagrams: waiting for each up to the read time-out, or only
    // those queued already (the step ends when none is left).
    enum class DataWait
    {
        Waiting,
        QueuedOnly,
    };

    // One read step on the current transport: reads, counts and flushes the output buffer.
    std::error_code readoutStep(size_t &bytesTransferred, DataWait wait = DataWait::Waiting);
    std::error_code readout_usb(usb::VEXL_USB_Interface *usbInterface, size_t &bytesTransferred);
    std::error_code readout_eth(eth::VEXL_ETH_Interface *ethInterface, size_t &bytesTransferred,
                                DataWait wait = DataWait::Waiting);
    // Read steps that take what the Ethernet data socket holds, without waiting for more, until it is
    // empty or one receive buffer's size has been read (a controller may flood on). Nothing on USB.
    void readQueuedData();
    // Leaves the output buffer ending on a whole USB frame; the tail goes to previousData.
    void fixupUsbFrames();
};

} // namespace tarvolk::vexl
