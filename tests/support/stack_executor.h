// Runs a command stack from the emulated controller's stack memory against a crate of simulated modules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "emulator_frames.h"
#include "stack_framer.h"
#include "vme_module.h"

namespace tarvolk::vexl::test
{

// Stack memory: 2048 words from register 0x2000 on.
constexpr uint16_t StackMemoryBegin = 0x2000;
constexpr uint16_t StackMemoryEnd = 0x4000;
constexpr size_t StackMemoryWords = (StackMemoryEnd - StackMemoryBegin) / 4;
using StackMemory = std::array<uint32_t, StackMemoryWords>;

// Output pipe byte of a stack start word: 0 command pipe, 1 data pipe, anything else no output.
constexpr uint8_t NoOutputPipe = 0xFF;

// Behaviour switches of the executor.
struct ExecutorKnobs
{
    bool abortOnSyntaxError = false;        // stop at an invalid modifier or width (else go on)
    bool abortOnVmeError = false;           // stop after a VME time-out or bus error (else go on)
    bool propagateBlockEndBusError = false; // a block read that ended early sets BERR in the result too
    uint32_t dirtyD16UpperHalf = 0;         // ORed into D16 read results (tests that the host masks)
    uint32_t noAnswerWord = 0xFFFFFFFF;     // read output when no module answered or on BERR
    uint16_t maxBlockFrameWords = MaxFrameLength;
};

// One VME cycle as the executor ran it.
struct VmeCycle
{
    uint64_t seq = 0; // set by the controller model's observation log
    bool write = false;
    bool block = false;
    uint32_t address = 0;
    uint8_t amod = 0;
    uint8_t width = 0;      // VmeWidth of single cycles, 0 for block reads
    uint32_t value = 0;     // value read or written (single cycles)
    uint16_t transfers = 0; // block reads: maximum transfers requested
    size_t words = 0;       // block reads: data words delivered
    VmeOutcome outcome = VmeOutcome::Ok;
};

// Result of one stack run.
struct StackRun
{
    uint8_t stack = 0;
    uint16_t offset = 0;                 // byte offset of the start word in stack memory
    uint8_t outputPipe = 0;              // from the start word
    uint8_t flags = 0;                   // error flags of the whole run
    std::optional<uint32_t> marker;      // value of the first marker command
    std::vector<OutputPart> output;      // output in command order
    std::vector<VmeCycle> cycles;
    std::optional<uint16_t> errorLine;   // index of the first command that failed
};

StackRun execute_stack(const StackMemory &memory, uint16_t offset, uint8_t stack, VmeCrate &crate,
    const ExecutorKnobs &knobs);

} // namespace tarvolk::vexl::test
