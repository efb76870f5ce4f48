// The emulated controller: register file, stack memory, super commands, stack execution, a crate of
// simulated VME modules, fault injection and an observation log, behind a plain function-call interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator_frames.h"
#include "stack_executor.h"
#include "tarvolk/vexl/connection_type.h"
#include "vme_module.h"

namespace tarvolk::vexl::test
{

// Controller registers the emulator gives a meaning to.
namespace reg
{
constexpr uint16_t Stack0Trigger = 0x1100;
constexpr uint16_t Stack0Offset = 0x1200;
constexpr uint16_t DaqMode = 0x1300;
constexpr uint16_t CrateId = 0x1304;
constexpr uint16_t StackExecStatus0 = 0x1400;
constexpr uint16_t StackExecStatus1 = 0x1404;
constexpr uint16_t JumboFrames = 0x4430;
constexpr uint16_t UdpPacketLimit = 0x4504;
constexpr uint16_t HardwareId = 0x6008;
constexpr uint16_t FirmwareRevision = 0x600E;
constexpr uint16_t CmdPipeFull = 0x8000;
// Bit of a stack trigger value that starts the stack at once.
constexpr uint32_t ImmediateTrigger = 0x100;
} // namespace reg

// The controller's own trigger I/O unit on its internal VME bus: it takes D16 writes at this base with
// address modifier 0x0D (and reads back what was written); its logic is not modelled.
constexpr uint32_t TriggerIoBase = 0xFFFF0000;
constexpr uint8_t TriggerIoAmod = 0x0D;

// Fixed settings of one emulated controller.
struct ModelConfig
{
    uint8_t ctrlId = 0;                // initial crate id (register 0x1304); its low 3 bits are the
                                       // controller id in every frame and packet header
    uint32_t hardwareId = 0x5008;      // register 0x6008 (read-only)
    uint32_t firmwareRevision = 0x48;  // register 0x600E (read-only)
    uint32_t cmdPipeFull = 0x1000;     // register 0x8000 (read-only)
    uint32_t daqMode = 0;              // initial value of register 0x1300
    bool recordObservations = true;    // off for long manual runs
};

// Behaviour switches that tests change at run time.
struct ModelKnobs
{
    ExecutorKnobs executor;
    bool stackResultBeforeMirror = false;  // queue a started stack's result before the buffer's mirror
    bool updateExecStatus = true;          // set 0x1400/0x1404 after each stack run
    bool notifyImmediateErrors = false;    // a failing immediate stack also sends a 0xF7 notification
    FlagPlacement flagPlacement = FlagPlacement::AllParts; // error flags of split stack results
    uint16_t maxSuperFrameWords = MaxFrameLength; // longer super responses continue in 0xF2 frames
    uint16_t maxStackFrameWords = MaxFrameLength; // longer stack results continue in 0xF9 frames
    bool triggersAfterDaqOff = false;      // triggers go on firing once DAQ mode was on and is 0 again
    size_t burstQueueWords = 1u << 16;     // burst mode keeps this many words queued on the data pipe
    size_t maxQueuedDataWords = 1u << 23;  // with more queued, due triggers are lost (the controller is busy)
};

// Counts of the trigger logic since DAQ mode was last switched on.
struct TriggerCounters
{
    uint64_t runs = 0; // triggered stack runs
    uint64_t lost = 0; // triggers that came while the data pipe was full
};

// What a fault acts on.
enum class ResponseKind : uint8_t
{
    SuperResponse, // mirror of a command buffer (0xF1, 0xF2)
    StackResult,   // output of a stack run (0xF3, 0xF9)
    StackError,    // stack error notification (0xF7)
    Request,       // a received command buffer (only Drop applies: the buffer is ignored entirely)
};

enum class FaultAction : uint8_t
{
    Drop,           // not sent (Request: not processed, no answer)
    Hold,           // kept back until releaseHeld()
    Duplicate,      // sent twice
    WrongReference, // super: reference word + 1 (low 16 bits); stack result: first body word (marker) + 1
    SetBodyLength,  // body cut, or padded with zero words, to `value` words; header lengths follow
    SetFlags,       // error flags `value` (frame flag bits 0-2) added, placed as for any stack result
    OverwriteWord,  // word `index` of the sent words (0 = first header) replaced by `value`
};

// One fault: applies to `count` matching responses (0: every one) after passing over `skip` of them.
struct Fault
{
    ResponseKind target = ResponseKind::SuperResponse;
    FaultAction action = FaultAction::Drop;
    uint32_t value = 0;
    size_t index = 0;
    unsigned skip = 0;
    unsigned count = 1;
};

// What happened to a response when it was produced.
enum class Delivery : uint8_t
{
    Queued,
    Dropped,
    Held,
    Duplicated,
};

struct CommandRequest
{
    uint64_t seq = 0;
    std::vector<uint32_t> words; // the whole buffer, framing words included
    bool ignored = false;        // dropped by a Request fault
};

struct RegisterWrite
{
    uint64_t seq = 0;
    uint16_t address = 0;
    uint32_t value = 0;
    bool accepted = true; // false for read-only registers
};

struct StackExecution
{
    uint64_t seq = 0;
    StackRun run;
};

// One entry of the journal: what the controller was told or did, in arrival order.
enum class JournalKind : uint8_t
{
    RegisterWrite, // `address` := `value` (stack memory included), `accepted` false for read-only registers
    StackRun,      // stack `stack` ran; `cause` says what started it
    VmeWrite,      // single write cycle of a stack: `address`, `amod`, `width`, `value`, `outcome`
    VmeRead,       // single read cycle: the same fields, `value` is what was read
    BlockRead,     // block read: `address`, `amod`, `value` = data words delivered, `outcome`
};

// What started a stack run.
enum class StackCause : uint8_t
{
    Immediate, // written to its trigger register with the immediate bit
    Irq,       // a module's IRQ line
    Timer,     // a trigger I/O timer
    Test,      // ControllerModel::fireStack or runStack
    Burst,     // burst mode
};

struct JournalEntry
{
    std::chrono::steady_clock::time_point time;
    JournalKind kind = JournalKind::RegisterWrite;
    uint32_t address = 0;
    uint32_t value = 0;
    uint8_t amod = 0;
    uint8_t width = 0;
    uint8_t stack = 0;
    StackCause cause = StackCause::Immediate;
    VmeOutcome outcome = VmeOutcome::Ok;
    bool accepted = true;
};

// One line of text per entry, e.g. "reg 0x1300=0x0000000f", "stack 1 irq",
// "vme write 0xffff0200 amod=0x0d width=1 value=0x00000005 ok".
std::string to_string(const JournalEntry &entry);
bool is_trigger_io_write(const JournalEntry &entry);

struct SentResponse
{
    uint64_t seq = 0;
    ResponseKind kind = ResponseKind::SuperResponse;
    Pipe pipe = Pipe::Command;
    std::vector<Frame> frames; // as queued, after faults
    Delivery delivery = Delivery::Queued;
};

// Everything the model received and did, in order; `seq` numbers are shared by all lists.
struct Observations
{
    std::vector<CommandRequest> requests;
    std::vector<RegisterWrite> registerWrites;
    std::vector<StackExecution> executions;
    std::vector<VmeCycle> vmeCycles;
    std::vector<SentResponse> responses;
    std::vector<std::vector<uint32_t>> dataWrites; // words written to the data pipe, one entry per write
    std::vector<uint32_t> delayWords;              // words received on the delay port
    uint64_t strayWords = 0;                       // command words outside a buffer, or of an unfinished one
    std::vector<JournalEntry> journal;             // register writes, stack runs and VME cycles in order
};

// The emulated controller.
//
// Host side (words in): the front end hands over what the host wrote to a pipe. The command pipe
// carries command buffers (0xF1000000 ... 0xF2000000); `writeCommand` takes them as a byte or word
// stream that may cut buffers anywhere (USB), `writeCommandPacket` as one datagram whose unfinished
// buffer is dropped at its end (UDP). Each complete buffer is executed at once, before the call returns.
//
// Controller side (frames out): responses are queued per pipe as whole frames. `takeFrames` removes and
// returns what is queued; `readBytes` reads the same queue as a byte stream (a partly read frame stays
// for the next read). Use one of the two per pipe. `waitForFrames` blocks until output is queued, and
// an output listener is told after every change of the queues.
//
// Order of the answers to one buffer: its super response (mirror), then the result of the stack it
// started through register 0x1100 (see ModelKnobs::stackResultBeforeMirror for the reverse).
//
// Every member function is thread-safe and none sleeps. The model's only thread is the trigger clock.
class ControllerModel
{
public:
    explicit ControllerModel(const ModelConfig &config = {});
    ~ControllerModel();
    ControllerModel(const ControllerModel &) = delete;
    ControllerModel &operator=(const ControllerModel &) = delete;

    // ---- host to controller ----
    void writeCommand(const uint8_t *data, size_t size);
    void writeCommand(const std::vector<uint32_t> &words);
    void writeCommandPacket(const uint8_t *data, size_t size);
    void writeData(const uint8_t *data, size_t size);
    void writeDelay(const uint8_t *data, size_t size);

    // ---- controller to host ----
    std::vector<Frame> takeFrames(Pipe pipe);
    // Waits up to `timeout` for output, then copies at most `size` bytes; returns the byte count.
    size_t readBytes(Pipe pipe, uint8_t *dest, size_t size, std::chrono::milliseconds timeout,
        const std::atomic<bool> *abort = nullptr);
    bool hasFrames(Pipe pipe) const;
    // True when output is queued; false after `timeout`, or early once `abort` is set (set it, then call
    // wakeWaiters to end a wait that is already running).
    bool waitForFrames(Pipe pipe, std::chrono::milliseconds timeout, const std::atomic<bool> *abort = nullptr);
    void wakeWaiters();
    // Called with the model's lock held: the listener must not call back into the model.
    void setOutputListener(std::function<void()> listener);

    // ---- test control ----
    ModelKnobs knobs() const;
    void setKnobs(const ModelKnobs &knobs);
    // Sets a register directly (also a read-only one); not logged as a host write.
    void setRegister(uint16_t address, uint32_t value);
    uint32_t registerValue(uint16_t address) const;
    // Controller id of the frame and packet headers: the low 3 bits of the crate id register.
    uint8_t ctrlId() const;
    // `words` words of stack memory from byte offset `offset`.
    std::vector<uint32_t> stackMemory(uint16_t offset, size_t words) const;
    // Adds a module to the crate, replacing one with the same base.
    void addModule(VmeModule module);
    // Runs `fn` on the crate under the model's lock (for changes while the host talks to the model).
    void withCrate(const std::function<void(VmeCrate &)> &fn);

    void addFault(const Fault &fault);
    void clearFaults();
    // Queues the held responses in the order they were held; returns how many.
    size_t releaseHeld();
    size_t heldCount() const;
    // A silent controller processes requests but sends nothing.
    void setSilent(bool silent);

    // Queues a stack error notification {0xF7 header, line} on the command pipe.
    void injectStackError(uint8_t stack, uint16_t line, uint8_t flags);
    // Queues frames as they are, past all faults.
    void injectFrames(Pipe pipe, const std::vector<Frame> &frames);
    // Runs stack `stack` from its offset register (0x1200 + 4 * stack) as if its trigger fired, whatever
    // DAQ mode and its trigger register say.
    void runStack(uint8_t stack);

    // ---- triggers ----
    // A readout stack (1-15) runs on a trigger only while DAQ mode (0x1300) is not 0 and its trigger
    // register (0x1100 + 4 * stack) is not 0. IRQ triggers (types 1 and 2) fire when a module asserts its
    // IRQ line (ModuleEvents::irq, irqRate, while the module is started); trigger I/O triggers (type 3,
    // subtypes 20-23) fire at the rate of their timer. Rates count from the moment DAQ mode went on.
    // Timed triggers need the trigger clock (or calls of advanceTriggers).

    // Fires the trigger of `stack` `count` times; returns how many runs it started (0 when not armed).
    size_t fireStack(uint8_t stack, size_t count = 1);
    // Timer `timer` (0-3) of the trigger I/O unit fires `rate` times per second; 0 stops it.
    void setTimerRate(uint8_t timer, double rate);
    // In burst mode every armed stack runs in turn whenever the data pipe holds fewer than
    // ModelKnobs::burstQueueWords words, so data comes as fast as the receiver takes it.
    void setBurst(bool burst);
    // Runs the triggers due at `now`; returns the stack runs.
    size_t advanceTriggers(std::chrono::steady_clock::time_point now);
    TriggerCounters triggerCounters() const;
    // The trigger clock: a thread of the model that runs due triggers as time passes; joined by
    // stopTriggerClock or the destructor.
    void startTriggerClock();
    void stopTriggerClock();

    // ---- observation ----
    Observations observations() const;
    void clearObservations();
    // Waits until `pred` holds for the observations; false after `timeout`.
    bool waitFor(const std::function<bool(const Observations &)> &pred, std::chrono::milliseconds timeout) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tarvolk::vexl::test
