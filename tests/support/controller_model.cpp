// The emulated controller: command buffer execution, registers, stack runs, faults and observations.
#include "controller_model.h"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace tarvolk::vexl::test
{

namespace
{

constexpr size_t MaxBlockReadWords = StackMemoryWords * 8; // cap of one ReadLocalBlock's count
// Trigger and offset registers of neighbouring stacks lie 4 bytes apart, so those of stack n are
// at the register of stack 0 plus 4 * n.
constexpr uint16_t StackTriggerStride = 4;
// Stack 0 is counted here but takes no part in triggers: the trigger loops start at 1.
constexpr uint8_t StackCount = 16;
constexpr uint8_t TimerCount = 4;
// Timers 0 to 3 use the trigger subtypes 20 to 23.
constexpr uint8_t FirstTimerSubtype = 20;
// Bounds the time one pass of the clock keeps the mutex, so that other callers get their turn.
constexpr size_t MaxBurstRunsPerPass = 1024;
// Longest sleep of the clock thread. It also bounds how late the clock notices changes that do not
// wake it, such as those made through withCrate.
constexpr auto IdleClockTick = std::chrono::milliseconds(10);
constexpr auto BurstClockTick = std::chrono::milliseconds(1);

using Clock = std::chrono::steady_clock;

// A trigger value holds its type in bits 5 to 7 and its subtype in bits 0 to 4: 0x74 is type 3
// with subtype 20.
uint8_t trigger_type(uint32_t value) { return (value >> 5) & 0x7; }

// The subtype is the interrupt level minus one: 0x24 is type 1 with subtype 4 and matches IRQ 5.
bool irq_trigger(uint32_t value, uint8_t irq)
{
    const uint8_t type = trigger_type(value);
    return (type == 1 || type == 2) && (value & 0x1F) + 1u == irq;
}

// Example: 0x75 is type 3 with subtype 21 and so belongs to timer 1.
bool timer_trigger(uint32_t value, uint8_t timer)
{
    return trigger_type(value) == 3 && (value & 0x1F) == FirstTimerSubtype + uint32_t(timer);
}

// Triggers of one source due after `elapsed` seconds at `rate` per second.
uint64_t due_count(double rate, double elapsed) { return rate > 0 ? static_cast<uint64_t>(elapsed * rate) : 0; }

// Counterpart of due_count: with n triggers fired, the next is due (n + 1) / rate after the
// origin, so 3 fired at 10 per second give 0.4 s. The rate must be above 0, which callers check
// first.
Clock::time_point due_time(Clock::time_point origin, double rate, uint64_t fired)
{
    return origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((fired + 1) / rate));
}

// Applies to writes by command only; the constructor and setRegister store into these registers
// directly.
bool is_read_only(uint16_t address)
{
    return address == reg::HardwareId || address == reg::FirmwareRevision || address == reg::CmdPipeFull;
}

bool in_stack_memory(uint16_t address) { return address >= StackMemoryBegin && address < StackMemoryEnd; }

// feedWord needs this to find the end of a buffer and executeCommand reads a value word for the
// same commands, so the two must agree on which commands have one.
bool takes_value_word(uint32_t word)
{
    const uint16_t type = word >> 16;
    return type == super_cmd::WriteLocal || type == super_cmd::ReadLocalBlock;
}

size_t pipe_index(Pipe pipe) { return pipe == Pipe::Data ? 1 : 0; }

// A response before faults and framing. Stack results are framed with their block frames; the other
// responses hold one part of plain words.
struct Outgoing
{
    ResponseKind kind;
    Pipe pipe;
    FrameSplit split;
    std::vector<OutputPart> parts;
    uint16_t maxBlockWords = MaxFrameLength;

    // Null when there is no leading plain word, that is with no parts, a block in front or an
    // empty first part. The pointer holds until the parts are changed.
    uint32_t *firstWord()
    {
        return parts.empty() || parts[0].block || parts[0].words.empty() ? nullptr : &parts[0].words[0];
    }

    // Can be called repeatedly, as it builds the frames anew from the parts; runStack uses this to
    // get the header for the status register before emit frames the response.
    std::vector<Frame> frames() const
    {
        if (kind != ResponseKind::StackResult)
            return split_into_frames(split, flat_stack_body(parts, maxBlockWords));
        const StackFraming framing{split.stack, split.ctrlId, split.flags, split.maxWords, maxBlockWords,
            split.placement};
        return frame_stack_output(framing, parts);
    }
};

std::vector<OutputPart> plain(std::vector<uint32_t> words) { return {OutputPart{false, 0, std::move(words)}}; }

// The counter is initialised from the fault, which therefore has to be declared first.
struct ActiveFault
{
    Fault fault;
    FaultCounter counter{fault.skip, fault.count};

    // The kind is compared first, so responses of another kind do not use up the skip and count of
    // this fault.
    bool matches(ResponseKind kind) { return fault.target == kind && counter.next(); }
};

// The words of the front frame count in full until its last byte is read; enqueue, copyBytes and
// takeFrames keep the sum in step with the frames.
struct OutputQueue
{
    std::deque<Frame> frames;
    size_t byteOffset = 0; // bytes of the front frame already read by readBytes
    size_t words = 0;      // words of the queued frames
};

// Works on the response before it is framed, so the frame headers built afterwards agree with the
// changed body or flags.
void apply_body_fault(const Fault &fault, Outgoing &out)
{
    switch (fault.action)
    {
    case FaultAction::WrongReference:
        // In a super response only the low 16 bits change, wrapping from 0xFFFF to 0, so the
        // command in the upper half stays intact. Other kinds have the whole word raised by one.
        if (uint32_t *first = out.firstWord())
            *first = out.kind == ResponseKind::SuperResponse ? (*first & 0xFFFF0000) | ((*first + 1) & 0xFFFF)
                                                             : *first + 1;
        break;
    case FaultAction::SetBodyLength:
    {
        // Flattens the parts, then cuts the body to fault.value words or fills it up with zeros;
        // block boundaries are lost, as the result is one plain part.
        auto body = flat_stack_body(out.parts, out.maxBlockWords);
        body.resize(fault.value, 0);
        out.parts = plain(std::move(body));
        break;
    }
    case FaultAction::SetFlags:
        // Adds error bits only: other bits of the value are masked out and flags already set stay
        // set.
        out.split.flags |= fault.value & frame_flag::Errors;
        break;
    default:
        break;
    }
}

// The index runs over the words of the framed response, headers included. With frames of 3 and 4
// words, index 5 is word 2 of the second frame; an index past the end changes nothing.
void apply_word_fault(const Fault &fault, std::vector<Frame> &frames)
{
    size_t index = fault.index;
    for (auto &frame: frames)
    {
        if (index < frame.size())
        {
            frame[index] = fault.value;
            return;
        }
        index -= frame.size();
    }
}

const char *cause_name(StackCause cause)
{
    switch (cause)
    {
    case StackCause::Immediate: return "immediate";
    case StackCause::Irq: return "irq";
    case StackCause::Timer: return "timer";
    case StackCause::Test: return "test";
    case StackCause::Burst: return "burst";
    }
    return "?";
}

const char *outcome_name(VmeOutcome outcome)
{
    switch (outcome)
    {
    case VmeOutcome::Ok: return "ok";
    case VmeOutcome::NoResponse: return "timeout";
    case VmeOutcome::BusError: return "berr";
    }
    return "?";
}

} // namespace

std::string to_string(const JournalEntry &e)
{
    switch (e.kind)
    {
    case JournalKind::RegisterWrite:
        return fmt::format("reg 0x{:04x}=0x{:08x}{}", e.address, e.value, e.accepted ? "" : " refused");
    case JournalKind::StackRun:
        return fmt::format("stack {} {}", e.stack, cause_name(e.cause));
    case JournalKind::VmeWrite:
    case JournalKind::VmeRead:
        return fmt::format("vme {} 0x{:08x} amod=0x{:02x} width={} value=0x{:08x} {}",
            e.kind == JournalKind::VmeWrite ? "write" : "read", e.address, e.amod, e.width, e.value,
            outcome_name(e.outcome));
    // For a block read the value is the number of words, as journalRun stores it, not data.
    case JournalKind::BlockRead:
        return fmt::format("vme block 0x{:08x} amod=0x{:02x} words={} {}", e.address, e.amod, e.value,
            outcome_name(e.outcome));
    }
    return {};
}

// Compares the upper 16 address bits with the base, so any offset within the module matches; reads
// and block transfers do not count.
bool is_trigger_io_write(const JournalEntry &e)
{
    return e.kind == JournalKind::VmeWrite && (e.address & 0xFFFF0000) == TriggerIoBase && e.amod == TriggerIoAmod;
}

// All state of the model. The methods here expect the mutex to be held and do not lock it
// themselves; the public methods and the clock loop take it. The mutex is not recursive, so a
// method here must not call back into ControllerModel.
struct ControllerModel::Private
{
    ModelConfig config;
    ModelKnobs knobs;
    mutable std::mutex mutex;
    // Shared by those waiting for frames, those waiting for observations and the clock thread,
    // hence notify_all throughout; a woken thread checks its own condition again.
    mutable std::condition_variable changed;

    std::map<uint16_t, uint32_t> registers;
    StackMemory stackMemory{};
    VmeCrate crate;

    std::vector<uint8_t> partialBytes; // bytes of an unfinished word (stream input)
    std::vector<uint32_t> buffer;      // the command buffer being received
    bool inBuffer = false;
    // Set when the last word was a command whose value comes next.
    bool expectValue = false;
    std::vector<uint8_t> pendingStarts; // stacks started by the buffer being executed

    // Indexed by pipe_index: 0 for commands, 1 for data.
    std::array<OutputQueue, 2> outputs;
    std::vector<ActiveFault> faults;
    // One entry per held response, with all its frames, in the order they were held.
    std::vector<std::pair<Pipe, std::vector<Frame>>> held;
    bool silent = false;
    std::function<void()> listener;

    Observations obs;
    // One count for all observation lists, so entries of different lists can be put in order. It
    // starts at 1 and goes on after clearObservations.
    uint64_t seq = 0;

    std::array<double, TimerCount> timerRates{};
    // Triggers already dealt with since DAQ was switched on, lost ones included.
    std::array<uint64_t, TimerCount> timerFired{};
    std::map<uint32_t, uint64_t> irqFired; // per module base
    bool burst = false;
    // Stays true once DAQ has been on; with triggersAfterDaqOff it lets triggers go on after DAQ
    // mode returns to 0.
    bool daqWasOn = false;
    Clock::time_point daqOnTime{};
    TriggerCounters triggerCounters;
    std::thread clock;
    bool clockStop = false;

    // Fills the registers directly, as writeRegister would refuse the read-only ones and record
    // the rest as commands. A DAQ mode that is on from the start needs its time origin set here,
    // since no later write switches it on.
    explicit Private(const ModelConfig &cfg)
        : config(cfg)
    {
        registers[reg::HardwareId] = cfg.hardwareId;
        registers[reg::FirmwareRevision] = cfg.firmwareRevision;
        registers[reg::CmdPipeFull] = cfg.cmdPipeFull;
        registers[reg::DaqMode] = cfg.daqMode;
        registers[reg::CrateId] = cfg.ctrlId;
        if (cfg.daqMode != 0)
            daqSwitchedOn();
        crate.addModule(VmeModule(TriggerIoBase).setAmods({TriggerIoAmod}));
    }

    // Only the low three bits of the register count, so the id is 0 to 7.
    uint8_t ctrlId() const { return readRegister(reg::CrateId) & 0x7; }

    void journal(JournalEntry entry)
    {
        if (!config.recordObservations)
            return;
        entry.time = std::chrono::steady_clock::now();
        obs.journal.push_back(entry);
    }

    // Writes the run first and then its bus cycles in the order they took place, each tagged with
    // the stack.
    void journalRun(const StackRun &run, StackCause cause)
    {
        JournalEntry entry;
        entry.kind = JournalKind::StackRun;
        entry.stack = run.stack;
        entry.cause = cause;
        journal(entry);
        for (const auto &cycle: run.cycles)
        {
            JournalEntry vme;
            vme.kind = cycle.block ? JournalKind::BlockRead
                : cycle.write      ? JournalKind::VmeWrite
                                   : JournalKind::VmeRead;
            vme.address = cycle.address;
            vme.value = cycle.block ? static_cast<uint32_t>(cycle.words) : cycle.value;
            vme.amod = cycle.amod;
            vme.width = cycle.width;
            vme.stack = run.stack;
            vme.outcome = cycle.outcome;
            journal(vme);
        }
    }

    // Numbers the entry and appends it; the 0 that callers put in front of their entries is the
    // place for this number. With recording off neither the list nor the count changes.
    template <typename T>
    void record(std::vector<T> &log, T entry)
    {
        if (!config.recordObservations)
            return;
        entry.seq = ++seq;
        log.push_back(std::move(entry));
    }

    // Runs the listener with the mutex held, so a listener that calls a locking method of the
    // model would deadlock.
    void notify()
    {
        changed.notify_all();
        if (listener)
            listener();
    }

    // ---- registers ----

    uint32_t readRegister(uint16_t address) const
    {
        // Stack memory is an array of words: an address 8 bytes past its start is index 2. Other
        // registers that were never written read as 0, without an entry being made for them.
        if (in_stack_memory(address))
            return stackMemory[(address - StackMemoryBegin) / 4];
        auto it = registers.find(address);
        return it == registers.end() ? 0 : it->second;
    }

    void writeRegister(uint16_t address, uint32_t value)
    {
        const bool accepted = !is_read_only(address);
        // Recorded before the check takes effect, so refused writes show up in the observations
        // too.
        record(obs.registerWrites, RegisterWrite{0, address, value, accepted});
        JournalEntry entry;
        entry.address = address;
        entry.value = value;
        entry.accepted = accepted;
        journal(entry);
        if (!accepted)
            return;
        if (in_stack_memory(address))
        {
            stackMemory[(address - StackMemoryBegin) / 4] = value;
            return;
        }
        // Must come before the value is stored, as the old value tells whether DAQ goes from off
        // to on. Writing another nonzero mode while it is on does not restart the triggers.
        if (address == reg::DaqMode && value != 0 && readRegister(reg::DaqMode) == 0)
            daqSwitchedOn();
        registers[address] = value;
        const bool trigger = address >= reg::Stack0Trigger
            && address < reg::Stack0Trigger + StackTriggerStride * StackCount
            && (address - reg::Stack0Trigger) % StackTriggerStride == 0;
        // The stack is only noted here. processBuffer runs it after the whole buffer, so later
        // writes in that buffer still count and the knob can decide whether the response or the
        // stack result goes first.
        if (trigger && (value & reg::ImmediateTrigger))
            pendingStarts.push_back(static_cast<uint8_t>((address - reg::Stack0Trigger) / StackTriggerStride));
    }

    // ---- command input ----

    void feedWords(const std::vector<uint32_t> &words)
    {
        for (uint32_t word: words)
            feedWord(word);
    }

    // Gathers words from BufferStart to BufferEnd, both kept in the buffer. Words outside are
    // counted as stray.
    void feedWord(uint32_t word)
    {
        if (!inBuffer)
        {
            if (word == super_cmd::BufferStart)
            {
                inBuffer = true;
                buffer.assign(1, word);
            }
            else
                ++obs.strayWords;
            return;
        }
        buffer.push_back(word);
        // A value word is not examined, so a register value that equals BufferEnd does not end the
        // buffer.
        if (expectValue)
            expectValue = false;
        else if (word == super_cmd::BufferEnd)
        {
            inBuffer = false;
            processBuffer(std::move(buffer));
            buffer.clear();
        }
        else
            expectValue = takes_value_word(word);
    }

    // The words collected so far count as stray; the 1 to 3 bytes of an unfinished word are
    // discarded uncounted.
    void dropUnfinishedBuffer()
    {
        if (inBuffer)
            obs.strayWords += buffer.size();
        inBuffer = false;
        expectValue = false;
        buffer.clear();
        partialBytes.clear();
    }

    bool requestDropped()
    {
        bool dropped = false;
        // Uses |= rather than leaving at the first hit, so that the counters of the other request
        // faults advance as well.
        for (auto &active: faults)
            dropped |= active.matches(ResponseKind::Request) && active.fault.action == FaultAction::Drop;
        return dropped;
    }

    void processBuffer(std::vector<uint32_t> words)
    {
        const bool ignored = requestDropped();
        record(obs.requests, CommandRequest{0, words, ignored});
        if (ignored)
            return;

        // From here on a request is executed; one that was dropped left no trace but its record
        // and the fault counters.
        pendingStarts.clear();
        std::vector<uint32_t> body;
        // Skips the start and end words. feedWord closes a buffer only after a command's value has
        // arrived, so the value read in executeCommand lies before the end word.
        for (size_t i = 1; i + 1 < words.size(); ++i)
            executeCommand(words, i, body);

        if (!knobs.stackResultBeforeMirror)
            emitSuper(std::move(body));
        // Runs the stacks in the order of their trigger writes; a stack started twice in one
        // buffer runs twice.
        for (uint8_t stack: std::exchange(pendingStarts, {}))
            runStack(stack, StackCause::Immediate);
        if (knobs.stackResultBeforeMirror)
            emitSuper(std::move(body));
    }

    // Executes the command at words[i] (advancing i past its value word) and appends its answer.
    void executeCommand(const std::vector<uint32_t> &words, size_t &i, std::vector<uint32_t> &body)
    {
        const uint32_t word = words[i];
        const auto address = static_cast<uint16_t>(word & 0xFFFF);
        // The answer repeats the command word before anything else, so it mirrors the request with
        // the read values inserted.
        body.push_back(word);
        switch (word >> 16)
        {
        case super_cmd::ReadLocal:
            body.push_back(readRegister(address));
            break;
        case super_cmd::ReadLocalBlock:
        {
            const uint32_t count = words[++i];
            body.push_back(count);
            // The count is echoed as requested but at most MaxBlockReadWords values follow, which
            // keeps a huge count from filling the memory. The address wraps within 16 bits.
            for (size_t k = 0; k < std::min<size_t>(count, MaxBlockReadWords); ++k)
                body.push_back(readRegister(static_cast<uint16_t>(address + 4 * k)));
            break;
        }
        case super_cmd::WriteLocal:
        {
            const uint32_t value = words[++i];
            // Echoed whether or not the register accepts it; a refusal appears only in the
            // observations.
            body.push_back(value);
            writeRegister(address, value);
            break;
        }
        default:
            break; // reference words, resets and unknown words are echoed
        }
    }

    // ---- stacks ----

    void runStack(uint8_t stack, StackCause cause)
    {
        const auto offset = static_cast<uint16_t>(readRegister(reg::Stack0Offset + StackTriggerStride * stack));
        StackRun run = execute_stack(stackMemory, offset, stack, crate, knobs.executor);
        journalRun(run, cause);
        for (auto cycle: run.cycles)
            record(obs.vmeCycles, cycle);

        FrameSplit split{frame_type::StackResult, frame_type::StackContinuation, run.flags, stack, ctrlId(),
            knobs.maxStackFrameWords, knobs.flagPlacement};
        // Pipe 1 is the data pipe and any other number goes to the command pipe; output meant for
        // no pipe is held back further down.
        const Pipe pipe = run.outputPipe == 1 ? Pipe::Data : Pipe::Command;
        Outgoing out{ResponseKind::StackResult, pipe, split, run.output, knobs.executor.maxBlockFrameWords};
        if (knobs.updateExecStatus)
        {
            // Takes the header of the first frame before faults are applied, so the register tells
            // the true status even when the response is altered or dropped. It is set for runs
            // without an output pipe as well.
            registers[reg::StackExecStatus0] = out.frames().front().front();
            registers[reg::StackExecStatus1] = run.marker.value_or(0);
        }
        if (run.outputPipe != NoOutputPipe)
            emit(std::move(out));
        // Errors of stack 0 are reported separately only when the knob asks for it; those of the
        // other stacks are reported in any case.
        const bool notifyError = stack != 0 || knobs.notifyImmediateErrors;
        if (notifyError && (run.flags & frame_flag::Errors))
            emitStackError(stack, run.errorLine.value_or(0), run.flags & frame_flag::Errors);
        // Comes last because it moves the run away; its number is therefore higher than those of
        // the run's cycles and responses.
        record(obs.executions, StackExecution{0, std::move(run)});
    }

    // ---- triggers ----

    void daqSwitchedOn()
    {
        // Due counts are measured from this time, so the fired counts must return to 0 with it.
        // With 500 left over from an earlier run, a timer at 10 per second would stay quiet for 50
        // s.
        daqWasOn = true;
        daqOnTime = Clock::now();
        timerFired.fill(0);
        irqFired.clear();
        triggerCounters = {};
    }

    bool triggersLive() const
    {
        return readRegister(reg::DaqMode) != 0 || (knobs.triggersAfterDaqOff && daqWasOn);
    }

    uint32_t triggerValue(uint8_t stack) const { return readRegister(reg::Stack0Trigger + StackTriggerStride * stack); }

    bool armed(uint8_t stack) const
    {
        // Stack 0 is never armed, and a trigger value of 0 disarms a stack.
        return stack >= 1 && stack < StackCount && triggersLive() && triggerValue(stack) != 0;
    }

    // Handles one trigger of one source: the stacks that are armed for it run in ascending order.
    // With the data queue full, the trigger is lost and counted once, however many stacks would
    // have run. The limit is tested beforehand, so the runs of one trigger may carry the queue
    // past it.
    template <typename Match>
    size_t fireMatching(Match &&match, StackCause cause)
    {
        if (outputs[pipe_index(Pipe::Data)].words >= knobs.maxQueuedDataWords)
        {
            ++triggerCounters.lost;
            return 0;
        }
        size_t runs = 0;
        for (uint8_t stack = 1; stack < StackCount; ++stack)
        {
            if (armed(stack) && match(triggerValue(stack)))
            {
                runStack(stack, cause);
                ++runs;
            }
        }
        triggerCounters.runs += runs;
        return runs;
    }

    // Fires the missed triggers one by one until fired reaches due. Lost ones are counted as fired
    // too and are not made up for later.
    template <typename Match>
    size_t fireDue(uint64_t &fired, uint64_t due, Match &&match, StackCause cause)
    {
        size_t runs = 0;
        for (; fired < due; ++fired)
            runs += fireMatching(match, cause);
        return runs;
    }

    size_t advanceTriggers(Clock::time_point now)
    {
        if (!triggersLive())
            return 0;
        const double elapsed = std::chrono::duration<double>(now - daqOnTime).count();
        size_t runs = 0;
        for (uint8_t timer = 0; timer < TimerCount; ++timer)
        {
            // At 100 per second and 0.25 s after the start 25 are due; with 20 fired, this pass
            // fires 5. What is fired thus does not depend on how often the passes come.
            runs += fireDue(timerFired[timer], due_count(timerRates[timer], elapsed),
                [timer](uint32_t value) { return timer_trigger(value, timer); }, StackCause::Timer);
        }
        for (auto &module: crate.modules())
        {
            const auto &events = module.events();
            if (!events || events->irq == 0 || events->irqRate <= 0)
                continue;
            auto &fired = irqFired[module.base()];
            const uint64_t due = due_count(events->irqRate, elapsed);
            // Skips the triggers of the stopped time, or they would all fire at once when the
            // module starts; max keeps the count from going back.
            if (!module.acquiring())
                fired = std::max(fired, due); // a stopped module asserts nothing
            runs += fireDue(fired, due, [irq = events->irq](uint32_t value) { return irq_trigger(value, irq); },
                StackCause::Irq);
        }
        if (burst)
            runs += fillBurst();
        return runs;
    }

    // Runs armed stacks of any trigger until the queue holds enough words, nothing runs or the cap
    // is met. The cap is tested between rounds, so 15 armed stacks stop at 1035 runs, after 69
    // rounds.
    size_t fillBurst()
    {
        size_t runs = 0;
        size_t ran = 1;
        while (ran > 0 && runs < MaxBurstRunsPerPass
            && outputs[pipe_index(Pipe::Data)].words < knobs.burstQueueWords)
        {
            ran = fireMatching([](uint32_t) { return true; }, StackCause::Burst);
            runs += ran;
        }
        return runs;
    }

    // Gives the earliest due time of the active sources, but no later than one tick from now.
    Clock::time_point nextTriggerDue(Clock::time_point now)
    {
        Clock::time_point due = now + (burst ? BurstClockTick : IdleClockTick);
        if (!triggersLive())
            return due;
        for (uint8_t timer = 0; timer < TimerCount; ++timer)
        {
            if (timerRates[timer] > 0)
                due = std::min(due, due_time(daqOnTime, timerRates[timer], timerFired[timer]));
        }
        for (auto &module: crate.modules())
        {
            const auto &events = module.events();
            if (events && events->irq != 0 && events->irqRate > 0 && module.acquiring())
                due = std::min(due, due_time(daqOnTime, events->irqRate, irqFired[module.base()]));
        }
        return due;
    }

    // Holds the mutex except while it waits, so clockStop and the trigger state are read under the
    // lock. An early wake-up does no harm, as the next pass works out anew what is due.
    void clockLoop()
    {
        std::unique_lock lock(mutex);
        while (!clockStop)
        {
            if (advanceTriggers(Clock::now()) > 0)
                notify();
            changed.wait_until(lock, nextTriggerDue(Clock::now()));
        }
    }

    // ---- output ----

    void emitSuper(std::vector<uint32_t> body)
    {
        FrameSplit split{frame_type::Super, frame_type::SuperContinuation, 0, 0, ctrlId(),
            knobs.maxSuperFrameWords, FlagPlacement::AllParts};
        emit(Outgoing{ResponseKind::SuperResponse, Pipe::Command, split, plain(std::move(body))});
    }

    // The body is a single word, the line number at which the stack failed.
    void emitStackError(uint8_t stack, uint16_t line, uint8_t flags)
    {
        FrameSplit split{frame_type::StackError, frame_type::StackContinuation, flags, stack, ctrlId(),
            MaxFrameLength, FlagPlacement::AllParts};
        emit(Outgoing{ResponseKind::StackError, Pipe::Command, split, plain({line})});
    }

    void emit(Outgoing out)
    {
        // Each matching fault is counted and collected before the first is applied, so several can
        // act on one response, in the order they were added. The pointers hold because the fault
        // list does not change in here.
        std::vector<const Fault *> applied;
        for (auto &active: faults)
        {
            if (active.matches(out.kind))
                applied.push_back(&active.fault);
        }
        for (const Fault *fault: applied)
            apply_body_fault(*fault, out);
        auto frames = out.frames();

        // Dropped is final, and holding wins over duplicating in either order: a response with
        // both is held once. Silence starts as dropped, but faults are still counted and words
        // overwritten for the record.
        Delivery delivery = silent ? Delivery::Dropped : Delivery::Queued;
        for (const Fault *fault: applied)
        {
            if (fault->action == FaultAction::OverwriteWord)
                apply_word_fault(*fault, frames);
            else if (delivery == Delivery::Queued && fault->action == FaultAction::Duplicate)
                delivery = Delivery::Duplicated;
            else if (delivery != Delivery::Dropped && fault->action == FaultAction::Hold)
                delivery = Delivery::Held;
            else if (fault->action == FaultAction::Drop)
                delivery = Delivery::Dropped;
        }

        // Kept for dropped and held responses too, with the frames as the faults left them; they
        // are copied, as they are still needed below.
        record(obs.responses, SentResponse{0, out.kind, out.pipe, frames, delivery});
        if (delivery == Delivery::Held)
            held.emplace_back(out.pipe, std::move(frames));
        else if (delivery != Delivery::Dropped)
        {
            if (delivery == Delivery::Duplicated)
                enqueue(out.pipe, frames);
            enqueue(out.pipe, frames);
        }
    }

    // Does not wake anyone; callers notify after their last change.
    void enqueue(Pipe pipe, const std::vector<Frame> &frames)
    {
        auto &queue = outputs[pipe_index(pipe)];
        queue.frames.insert(queue.frames.end(), frames.begin(), frames.end());
        for (const auto &frame: frames)
            queue.words += frame.size();
    }

    size_t copyBytes(Pipe pipe, uint8_t *dest, size_t size)
    {
        auto &queue = outputs[pipe_index(pipe)];
        size_t copied = 0;
        while (copied < size && !queue.frames.empty())
        {
            const Frame &frame = queue.frames.front();
            const size_t frameBytes = frame.size() * 4;
            while (copied < size && queue.byteOffset < frameBytes)
            {
                const size_t at = queue.byteOffset++;
                // Sends the lowest byte of a word first: 0x11223344 becomes 44, 33, 22, 11. A read
                // may stop within a word, and byteOffset lets the next one go on there.
                dest[copied++] = static_cast<uint8_t>(frame[at / 4] >> (8 * (at % 4)));
            }
            if (queue.byteOffset == frameBytes)
            {
                queue.words -= frame.size();
                queue.frames.pop_front();
                queue.byteOffset = 0;
            }
        }
        return copied;
    }
};

ControllerModel::ControllerModel(const ModelConfig &config)
    : d(std::make_unique<Private>(config))
{
}

ControllerModel::~ControllerModel()
{
    // The clock thread uses the private state through a plain pointer, so it has to be joined
    // before that is destroyed.
    stopTriggerClock();
}

void ControllerModel::writeCommand(const uint8_t *data, size_t size)
{
    std::lock_guard lock(d->mutex);
    auto &bytes = d->partialBytes;
    bytes.insert(bytes.end(), data, data + size);
    const auto words = words_from_bytes(bytes.data(), bytes.size());
    // Removes only the bytes that made whole words: of 6 bytes, 4 are fed and 2 wait for the next
    // write.
    bytes.erase(bytes.begin(), bytes.begin() + words.size() * 4);
    d->feedWords(words);
    d->notify();
}

void ControllerModel::writeCommand(const std::vector<uint32_t> &words)
{
    std::lock_guard lock(d->mutex);
    d->feedWords(words);
    d->notify();
}

void ControllerModel::writeCommandPacket(const uint8_t *data, size_t size)
{
    std::lock_guard lock(d->mutex);
    // A packet stands alone: a buffer left open by earlier input is dropped first, and one that
    // this packet leaves open is dropped at the end.
    d->dropUnfinishedBuffer();
    d->feedWords(words_from_bytes(data, size));
    d->dropUnfinishedBuffer();
    d->notify();
}

void ControllerModel::writeData(const uint8_t *data, size_t size)
{
    std::lock_guard lock(d->mutex);
    // Kept as one entry per call, unlike delay writes, whose words join a single list.
    if (d->config.recordObservations)
        d->obs.dataWrites.push_back(words_from_bytes(data, size));
    d->notify();
}

void ControllerModel::writeDelay(const uint8_t *data, size_t size)
{
    std::lock_guard lock(d->mutex);
    if (d->config.recordObservations)
    {
        for (uint32_t word: words_from_bytes(data, size))
            d->obs.delayWords.push_back(word);
    }
    d->notify();
}

std::vector<Frame> ControllerModel::takeFrames(Pipe pipe)
{
    std::lock_guard lock(d->mutex);
    auto &queue = d->outputs[pipe_index(pipe)];
    std::vector<Frame> frames(std::make_move_iterator(queue.frames.begin()),
        std::make_move_iterator(queue.frames.end()));
    queue.frames.clear();
    queue.words = 0;
    d->changed.notify_all(); // room for burst mode; the output listener is not told of a take
    if (queue.byteOffset > 0 && !frames.empty())
    {
        auto &front = frames.front();
        // A front frame partly read by readBytes loses its started word as well: with 5 bytes
        // read, 2 words are removed. What is returned for it then begins without the frame header.
        front.erase(front.begin(), front.begin() + std::min(front.size(), (queue.byteOffset + 3) / 4));
    }
    queue.byteOffset = 0;
    return frames;
}

size_t ControllerModel::readBytes(Pipe pipe, uint8_t *dest, size_t size, std::chrono::milliseconds timeout,
    const std::atomic<bool> *abort)
{
    if (!waitForFrames(pipe, timeout, abort))
        return 0;
    // The lock is released between the wait and this point, so another reader may have emptied the
    // pipe; the result is then 0 as after a timeout.
    std::lock_guard lock(d->mutex);
    const size_t copied = d->copyBytes(pipe, dest, size);
    d->notify();
    return copied;
}

bool ControllerModel::hasFrames(Pipe pipe) const
{
    std::lock_guard lock(d->mutex);
    return !d->outputs[pipe_index(pipe)].frames.empty();
}

bool ControllerModel::waitForFrames(Pipe pipe, std::chrono::milliseconds timeout, const std::atomic<bool> *abort)
{
    std::unique_lock lock(d->mutex);
    d->changed.wait_for(lock, timeout,
        [&] { return !d->outputs[pipe_index(pipe)].frames.empty() || (abort && abort->load()); });
    // Looks at the frames alone, so frames that are already queued are reported even when abort is
    // set.
    return !d->outputs[pipe_index(pipe)].frames.empty();
}

void ControllerModel::wakeWaiters()
{
    // Taking the mutex closes the gap between a waiter's check of its abort flag and its sleep.
    // Set the flag first, then call this; setting it alone wakes nobody.
    std::lock_guard lock(d->mutex);
    d->changed.notify_all();
}

// The listener runs in the thread that caused the change, which may be the clock thread, and under
// the model's mutex. It should only pass on a signal.
void ControllerModel::setOutputListener(std::function<void()> listener)
{
    std::lock_guard lock(d->mutex);
    d->listener = std::move(listener);
}

ModelKnobs ControllerModel::knobs() const
{
    std::lock_guard lock(d->mutex);
    return d->knobs;
}

void ControllerModel::setKnobs(const ModelKnobs &knobs)
{
    std::lock_guard lock(d->mutex);
    d->knobs = knobs;
}

// Sets a value from outside: read-only registers can be changed, nothing is recorded and an
// immediate trigger starts no stack. Switching DAQ on still restarts the trigger counts.
void ControllerModel::setRegister(uint16_t address, uint32_t value)
{
    std::lock_guard lock(d->mutex);
    if (address == reg::DaqMode && value != 0 && d->readRegister(reg::DaqMode) == 0)
        d->daqSwitchedOn();
    if (in_stack_memory(address))
        d->stackMemory[(address - StackMemoryBegin) / 4] = value;
    else
        d->registers[address] = value;
    d->changed.notify_all();
}

uint32_t ControllerModel::registerValue(uint16_t address) const
{
    std::lock_guard lock(d->mutex);
    return d->readRegister(address);
}

uint8_t ControllerModel::ctrlId() const
{
    std::lock_guard lock(d->mutex);
    return d->ctrlId();
}

std::vector<uint32_t> ControllerModel::stackMemory(uint16_t offset, size_t words) const
{
    std::lock_guard lock(d->mutex);
    // The offset is in bytes: offset 8 with 3 words gives the words 2 to 4. Ranges past the end
    // are cut, so the result may be shorter than asked or empty.
    const size_t begin = std::min<size_t>(offset / 4, StackMemoryWords);
    const size_t end = std::min(StackMemoryWords, begin + words);
    return {d->stackMemory.begin() + begin, d->stackMemory.begin() + end};
}

void ControllerModel::addModule(VmeModule module)
{
    std::lock_guard lock(d->mutex);
    d->crate.addModule(std::move(module));
}

// The function runs under the mutex, so it must not call methods of the model nor keep the
// reference beyond the call.
void ControllerModel::withCrate(const std::function<void(VmeCrate &)> &fn)
{
    std::lock_guard lock(d->mutex);
    fn(d->crate);
}

void ControllerModel::addFault(const Fault &fault)
{
    std::lock_guard lock(d->mutex);
    d->faults.push_back(ActiveFault{fault});
}

void ControllerModel::clearFaults()
{
    std::lock_guard lock(d->mutex);
    d->faults.clear();
}

// Puts the responses into their queues in the order they were held. They do not pass emit again,
// so neither faults nor silence affect them now.
size_t ControllerModel::releaseHeld()
{
    std::lock_guard lock(d->mutex);
    const size_t count = d->held.size();
    for (const auto &[pipe, frames]: std::exchange(d->held, {}))
        d->enqueue(pipe, frames);
    d->notify();
    return count;
}

size_t ControllerModel::heldCount() const
{
    std::lock_guard lock(d->mutex);
    return d->held.size();
}

// Commands are still executed and responses recorded as dropped. Frames that are injected or
// released from hold reach the queues all the same.
void ControllerModel::setSilent(bool silent)
{
    std::lock_guard lock(d->mutex);
    d->silent = silent;
}

// Goes through emit like a genuine report, so faults and silence apply, in contrast to
// injectFrames.
void ControllerModel::injectStackError(uint8_t stack, uint16_t line, uint8_t flags)
{
    std::lock_guard lock(d->mutex);
    d->emitStackError(stack, line, flags);
    d->notify();
}

void ControllerModel::injectFrames(Pipe pipe, const std::vector<Frame> &frames)
{
    std::lock_guard lock(d->mutex);
    d->enqueue(pipe, frames);
    d->notify();
}

void ControllerModel::runStack(uint8_t stack)
{
    std::lock_guard lock(d->mutex);
    // Runs the stack whatever its trigger or the DAQ mode; only the low four bits of the number
    // count, so 17 runs stack 1.
    d->runStack(stack & 0xF, StackCause::Test);
    d->notify();
}

size_t ControllerModel::fireStack(uint8_t stack, size_t count)
{
    std::lock_guard lock(d->mutex);
    size_t runs = 0;
    // Tested before each run, so a stack that is not armed gives 0. These runs are not added to
    // the trigger counters.
    for (size_t i = 0; i < count && d->armed(stack); ++i)
    {
        d->runStack(stack, StackCause::Test);
        ++runs;
    }
    d->notify();
    return runs;
}

void ControllerModel::setTimerRate(uint8_t timer, double rate)
{
    std::lock_guard lock(d->mutex);
    if (timer >= TimerCount)
        return;
    // The timer counts on from now at its new rate.
    const double elapsed = std::chrono::duration<double>(Clock::now() - d->daqOnTime).count();
    d->timerRates[timer] = std::max(0.0, rate);
    // Takes as fired what the new rate would have given by now. Going to 100 per second 10 s after
    // the start sets 1000, so the timer does not fire 1000 times at once.
    d->timerFired[timer] = due_count(d->timerRates[timer], elapsed);
    d->changed.notify_all();
}

void ControllerModel::setBurst(bool burst)
{
    std::lock_guard lock(d->mutex);
    d->burst = burst;
    d->changed.notify_all();
}

// Fires what is due at the given time, so a test can step the triggers without the clock thread.
size_t ControllerModel::advanceTriggers(std::chrono::steady_clock::time_point now)
{
    std::lock_guard lock(d->mutex);
    const size_t runs = d->advanceTriggers(now);
    if (runs > 0)
        d->notify();
    return runs;
}

TriggerCounters ControllerModel::triggerCounters() const
{
    std::lock_guard lock(d->mutex);
    return d->triggerCounters;
}

void ControllerModel::startTriggerClock()
{
    std::lock_guard lock(d->mutex);
    // A second start while the thread exists does nothing, so there is never more than one clock.
    if (d->clock.joinable())
        return;
    d->clockStop = false;
    d->clock = std::thread([p = d.get()] { p->clockLoop(); });
}

void ControllerModel::stopTriggerClock()
{
    {
        std::lock_guard lock(d->mutex);
        if (!d->clock.joinable())
            return;
        d->clockStop = true;
        d->changed.notify_all();
    }
    // Joins with the mutex released, since the clock thread needs it to return from its wait and
    // see clockStop. Afterwards the clock can be started again.
    d->clock.join();
}

Observations ControllerModel::observations() const
{
    std::lock_guard lock(d->mutex);
    return d->obs;
}

void ControllerModel::clearObservations()
{
    std::lock_guard lock(d->mutex);
    d->obs = {};
}

// The predicate runs under the mutex at the start and after each wake-up, so it must judge by the
// observations passed in and not call the model. At the timeout its last result is returned.
bool ControllerModel::waitFor(const std::function<bool(const Observations &)> &pred,
    std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, timeout, [&] { return pred(d->obs); });
}

} // namespace tarvolk::vexl::test
