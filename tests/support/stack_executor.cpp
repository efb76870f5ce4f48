// Stack executor of the controller emulator: decodes stack words and runs their VME cycles.
#include "stack_executor.h"

#include <set>

namespace tarvolk::vexl::test
{

namespace
{

// Stack command types (top byte of a command's first word).
namespace cmd
{
constexpr uint8_t Read = 0x12;
constexpr uint8_t ReadSwapped = 0x13;
constexpr uint8_t ReadToAccu = 0x14;
constexpr uint8_t Write = 0x23;
constexpr uint8_t ReadMem = 0x32;
constexpr uint8_t ReadMemSwapped = 0x33;
constexpr uint8_t WriteSpecial = 0xC1;
constexpr uint8_t WriteMarker = 0xC2;
constexpr uint8_t Wait = 0xC4;
constexpr uint8_t MaskShiftAccu = 0xC5;
constexpr uint8_t SignalAccu = 0xC6;
constexpr uint8_t CompareLoopAccu = 0xC7;
constexpr uint8_t SetAccu = 0xC8;
constexpr uint8_t StackStart = 0xF3;
constexpr uint8_t StackEnd = 0xF4;
} // namespace cmd

enum class BlockMode
{
    None,
    Blt,
    Mblt,
    Sst,
};

// Only the low six bits select the mode. Modifiers not listed here count as single cycles and must
// then pass valid_single_amod.
BlockMode block_mode(uint8_t amod)
{
    switch (amod & 0x3F)
    {
    case 0x0B: case 0x0F: case 0x3B: case 0x3F:
        return BlockMode::Blt;
    case 0x08: case 0x0C:
        return BlockMode::Mblt;
    case 0x20:
        return BlockMode::Sst;
    default:
        return BlockMode::None;
    }
}

// Modifiers the controller accepts for single cycles: A16, A24 and A32 data and program access.
bool valid_single_amod(uint8_t amod)
{
    static const std::set<uint8_t> valid = {0x29, 0x2D, 0x39, 0x3A, 0x3D, 0x3E, 0x09, 0x0A, 0x0D, 0x0E};
    return valid.count(amod) > 0;
}

bool valid_width(uint32_t width) { return width == 1 || width == 2; }

uint8_t outcome_flags(VmeOutcome outcome)
{
    switch (outcome)
    {
    case VmeOutcome::NoResponse: return frame_flag::Timeout;
    case VmeOutcome::BusError: return frame_flag::BusError;
    default: return 0;
    }
}

// Runs one stack and collects everything in run_. The program counter, line number and stop flag
// are not reset by run(), so each run needs a new object, as execute_stack creates. Memory, crate
// and knobs are held by reference and must outlive the run.
class Executor
{
public:
    Executor(const StackMemory &memory, VmeCrate &crate, const ExecutorKnobs &knobs)
        : memory_(memory), crate_(crate), knobs_(knobs)
    {
    }

    StackRun run(uint16_t offset, uint8_t stack)
    {
        run_.stack = stack;
        run_.offset = offset;
        // The offset is in bytes and the memory is indexed in words: offset 0x10 starts at word 4.
        // The low two bits are dropped.
        pc_ = offset / 4;

        uint32_t start = 0;
        if (!next(start) || (start >> 24) != cmd::StackStart)
        {
            run_.outputPipe = 0;
            fail(frame_flag::SyntaxError);
            return run_;
        }
        const uint8_t pipe = (start >> 16) & 0xFF;
        run_.outputPipe = pipe <= 1 ? pipe : NoOutputPipe;

        while (!stopped_)
        {
            uint32_t word = 0;
            if (!next(word))
            {
                fail(frame_flag::SyntaxError); // ran off the end of stack memory
                break;
            }
            if ((word >> 24) == cmd::StackEnd)
                break;
            command(word);
            // Counts commands, not words, beginning with 0 after the start word. It moves on only
            // after the command has run, so that fail() records the index of the command that
            // caused the error.
            ++line_;
        }
        return run_;
    }

private:
    bool next(uint32_t &word)
    {
        if (pc_ >= memory_.size())
            return false;
        word = memory_[pc_++];
        return true;
    }

    // Reads a command's argument word; a stack that ends inside a command is a syntax error.
    bool argument(uint32_t &word)
    {
        if (next(word))
            return true;
        // Stops regardless of abortOnSyntaxError, because no words are left to run.
        fail(frame_flag::SyntaxError);
        stopped_ = true;
        return false;
    }

    void single(uint32_t word)
    {
        // Neighbouring single words share one output part. A block closes that part, which keeps
        // the output in command order.
        if (run_.output.empty() || run_.output.back().block)
            run_.output.emplace_back();
        run_.output.back().words.push_back(word);
    }

    void fail(uint8_t flags)
    {
        // Flags add up over the run, while errorLine keeps the first failure. Whether the run goes
        // on depends on the kind of error: syntax errors and VME errors have separate knobs.
        run_.flags |= flags;
        if (!run_.errorLine)
            run_.errorLine = line_;
        const bool syntax = flags & frame_flag::SyntaxError;
        if ((syntax && knobs_.abortOnSyntaxError) || (!syntax && knobs_.abortOnVmeError))
            stopped_ = true;
    }

    void command(uint32_t word)
    {
        const uint8_t type = word >> 24;
        uint32_t arg = 0;
        switch (type)
        {
        case cmd::Read: case cmd::ReadSwapped: case cmd::ReadMem: case cmd::ReadMemSwapped: case cmd::ReadToAccu:
            if (argument(arg))
                read(word, arg);
            break;
        case cmd::Write:
            write(word);
            break;
        case cmd::WriteSpecial:
            single(word & 0xFFFFFF);
            break;
        case cmd::WriteMarker:
            if (argument(arg))
            {
                // The first marker is kept for the result, but each marker word also goes into the
                // output.
                if (!run_.marker)
                    run_.marker = arg;
                single(arg);
            }
            break;
        case cmd::MaskShiftAccu: case cmd::CompareLoopAccu: case cmd::SetAccu:
            // The argument has no effect here, but it must be consumed or it would be decoded as
            // the next command.
            argument(arg);
            break;
        case cmd::Wait: case cmd::SignalAccu:
            break;
        default:
            // An unknown command has no known length: execution cannot go on.
            run_.flags |= frame_flag::SyntaxError;
            if (!run_.errorLine)
                run_.errorLine = line_;
            stopped_ = true;
            break;
        }
    }

    void read(uint32_t word, uint32_t address)
    {
        const uint8_t type = word >> 24;
        const uint8_t amod = (word >> 16) & 0x3F;
        // A read to the accumulator is treated as a single cycle even with a block modifier, which
        // then fails the modifier check below.
        const BlockMode mode = type == cmd::ReadToAccu ? BlockMode::None : block_mode(amod);
        if (mode != BlockMode::None)
            return blockRead(word, address, mode);

        const uint32_t width = word & 3;
        const bool produces = type != cmd::ReadToAccu;
        // The values follow the field order of VmeCycle, so a change to that struct must be
        // matched here and in the other cycle initialisers.
        VmeCycle cycle{0, false, false, address, amod, static_cast<uint8_t>(width), knobs_.noAnswerWord, 0, 0,
            VmeOutcome::Ok};
        if (!valid_single_amod(amod) || !valid_width(width))
        {
            // The read still yields a word unless the executor stops at the error.
            run_.cycles.push_back(cycle);
            // The word is emitted before fail() and depends on the knob, not on stopped_, which is
            // not yet set for this error.
            if (produces && !knobs_.abortOnSyntaxError)
                single(knobs_.noAnswerWord);
            fail(frame_flag::SyntaxError);
            return;
        }

        VmeModule *module = crate_.find(address, amod);
        // This result stands when no module claims the address, so a missing module is handled
        // like one that reports no response.
        VmeReadResult result{VmeOutcome::NoResponse, knobs_.noAnswerWord};
        if (module)
            result = module->read(address, static_cast<VmeWidth>(width));
        if (result.outcome == VmeOutcome::BusError)
            result.value = knobs_.noAnswerWord;
        else if (result.outcome == VmeOutcome::Ok && width == uint32_t(VmeWidth::D16))
            result.value = (result.value & 0xFFFF) | (knobs_.dirtyD16UpperHalf & 0xFFFF0000);
        cycle.value = result.value;
        cycle.outcome = result.outcome;
        run_.cycles.push_back(cycle);
        // The word goes out before the outcome is checked, so a failed read still fills its place
        // in the output, even when the run stops here.
        if (produces)
            single(result.value);
        if (result.outcome != VmeOutcome::Ok)
            fail(outcome_flags(result.outcome));
    }

    void blockRead(uint32_t word, uint32_t address, BlockMode mode)
    {
        const uint8_t type = word >> 24;
        const uint8_t amod = (word >> 16) & 0x3F;
        const uint16_t transfers = word & 0xFFFF;
        // Blt moves one 32-bit word per transfer, the other modes two: 10 Mblt transfers request
        // up to 20 words.
        const size_t wordsPerTransfer = mode == BlockMode::Blt ? 1 : 2;
        const bool fifo = type == cmd::Read || type == cmd::ReadSwapped;
        const bool swapped = type == cmd::ReadSwapped || type == cmd::ReadMemSwapped;

        VmeModule *module = crate_.find(address, amod);
        VmeBlockResult result{VmeOutcome::NoResponse, {}, false};
        if (module)
            result = module->blockRead(address, transfers * wordsPerTransfer, fifo, mode == BlockMode::Sst);
        if (swapped && wordsPerTransfer == 2)
        {
            // Swaps the two words of each transfer. An odd last word stays in place: 1 2 3 becomes
            // 2 1 3.
            for (size_t i = 0; i + 1 < result.words.size(); i += 2)
                std::swap(result.words[i], result.words[i + 1]);
        }

        uint8_t blockFlags = outcome_flags(result.outcome);
        // An early end is marked as a bus error on the block itself. The flags of the whole run
        // get it only through propagateBlockEndBusError, below.
        if (result.outcome == VmeOutcome::Ok && result.endedEarly)
            blockFlags |= frame_flag::BusError;
        // Must come before the output part is built, since that moves the words away and their
        // count would be lost.
        run_.cycles.push_back(
            VmeCycle{0, false, true, address, amod, 0, 0, transfers, result.words.size(), result.outcome});
        // A part is added even when no words arrived, so that the block's flags still reach the
        // output.
        run_.output.push_back(OutputPart{true, blockFlags, std::move(result.words)});

        if (result.outcome != VmeOutcome::Ok)
            fail(outcome_flags(result.outcome));
        else if (result.endedEarly && knobs_.propagateBlockEndBusError)
            fail(frame_flag::BusError);
    }

    void write(uint32_t word)
    {
        uint32_t address = 0;
        uint32_t value = 0;
        // Both arguments are read before any check, so a refused write leaves the program counter
        // at the next command.
        if (!argument(address) || !argument(value))
            return;
        const uint8_t amod = (word >> 16) & 0xFF;
        const uint32_t width = word & 3;
        VmeCycle cycle{0, true, false, address, amod, static_cast<uint8_t>(width), value, 0, 0, VmeOutcome::Ok};
        // There is no block path for writes: a block modifier such as 0x0B is refused here as a
        // syntax error, and the crate is not touched.
        if (!valid_single_amod(amod) || !valid_width(width))
        {
            run_.cycles.push_back(cycle);
            fail(frame_flag::SyntaxError);
            return;
        }
        cycle.outcome = crate_.write(address, amod, value, static_cast<VmeWidth>(width));
        run_.cycles.push_back(cycle);
        if (cycle.outcome != VmeOutcome::Ok)
            fail(outcome_flags(cycle.outcome));
    }

    const StackMemory &memory_;
    VmeCrate &crate_;
    const ExecutorKnobs &knobs_;
    size_t pc_ = 0;
    uint16_t line_ = 0;
    bool stopped_ = false;
    StackRun run_;
};

} // namespace

StackRun execute_stack(const StackMemory &memory, uint16_t offset, uint8_t stack, VmeCrate &crate,
    const ExecutorKnobs &knobs)
{
    return Executor(memory, crate, knobs).run(offset, stack);
}

} // namespace tarvolk::vexl::test
