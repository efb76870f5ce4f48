// Frames a stack's output as the controller sends it: a stack result frame with continuations, and the
// data of block reads in block frames nested inside them.
#pragma once

#include <cstdint>
#include <vector>

#include "emulator_frames.h"

namespace tarvolk::vexl::test
{

// One piece of a stack's output, in command order: words of single reads, markers and special writes,
// or the data of one block read with the error flags of its transfer.
struct OutputPart
{
    bool block = false;
    uint8_t flags = 0;
    std::vector<uint32_t> words;
};

struct StackFraming
{
    uint8_t stack = 0;
    uint8_t ctrlId = 0;
    uint8_t flags = 0;                          // error flags of the run
    uint16_t maxStackWords = MaxFrameLength;    // words after each stack frame header (at least 2)
    uint16_t maxBlockWords = MaxFrameLength;    // data words after each block frame header
    FlagPlacement placement = FlagPlacement::AllParts; // where the run's error flags go
};

// The outer frames: a 0xF3 frame, then 0xF9 frames while words remain; all but the last carry the
// continue flag. A block frame header counts as a word of its stack frame; a block frame never crosses
// a stack frame: it is cut into pieces (all but the last with the continue flag, the transfer's error
// flags on the last), and a piece starts only where its header and one data word fit.
std::vector<Frame> frame_stack_output(const StackFraming &framing, const std::vector<OutputPart> &parts);

// The output as one run of words with block frame headers, cut into block frames of at most
// `maxBlockWords` but not into stack frames (the body of a single unsplit result).
std::vector<uint32_t> flat_stack_body(const std::vector<OutputPart> &parts, uint16_t maxBlockWords);

} // namespace tarvolk::vexl::test
