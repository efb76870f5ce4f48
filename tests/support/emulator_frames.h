// Controller word layouts as the emulator writes them: frame headers, flags, super command words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvolk::vexl::test
{

// One frame as the controller sends it: the header word followed by its length words.
using Frame = std::vector<uint32_t>;

// Frame types (top byte of a frame header).
namespace frame_type
{
constexpr uint8_t Super = 0xF1;
constexpr uint8_t SuperContinuation = 0xF2;
constexpr uint8_t StackResult = 0xF3;
constexpr uint8_t BlockRead = 0xF5;
constexpr uint8_t StackError = 0xF7;
constexpr uint8_t StackContinuation = 0xF9;
} // namespace frame_type

// Frame flag bits (header bits 20-23, given here as the 4-bit field).
namespace frame_flag
{
constexpr uint8_t Timeout = 0x1;
constexpr uint8_t BusError = 0x2;
constexpr uint8_t SyntaxError = 0x4;
constexpr uint8_t Continue = 0x8;
constexpr uint8_t Errors = Timeout | BusError | SyntaxError;
} // namespace frame_flag

// Largest length a frame header can carry.
constexpr uint16_t MaxFrameLength = 0x1FFF;

constexpr uint32_t make_frame_header(uint8_t type, uint8_t flags, uint8_t stack, uint8_t ctrlId, uint16_t length)
{
    return (uint32_t(type) << 24) | (uint32_t(flags & 0xF) << 20) | (uint32_t(stack & 0xF) << 16)
        | (uint32_t(ctrlId & 0x7) << 13) | (length & MaxFrameLength);
}

constexpr uint8_t header_type(uint32_t header) { return header >> 24; }
constexpr uint8_t header_flags(uint32_t header) { return (header >> 20) & 0xF; }
constexpr uint8_t header_stack(uint32_t header) { return (header >> 16) & 0xF; }
constexpr uint16_t header_length(uint32_t header) { return header & MaxFrameLength; }

// Returns the header with its flag field replaced.
constexpr uint32_t with_flags(uint32_t header, uint8_t flags)
{
    return (header & ~(uint32_t(0xF) << 20)) | (uint32_t(flags & 0xF) << 20);
}

// Returns the header with its length field replaced.
constexpr uint32_t with_length(uint32_t header, uint16_t length)
{
    return (header & ~uint32_t(MaxFrameLength)) | (length & MaxFrameLength);
}

// Super command types (high 16 bits of a command word) and the buffer framing words.
namespace super_cmd
{
constexpr uint16_t ReferenceWord = 0x0101;
constexpr uint16_t ReadLocal = 0x0102;
constexpr uint16_t ReadLocalBlock = 0x0103;
constexpr uint16_t WriteLocal = 0x0204;
constexpr uint16_t WriteReset = 0x0206;
constexpr uint16_t EthDelay = 0x0207;
constexpr uint32_t BufferStart = 0xF1000000;
constexpr uint32_t BufferEnd = 0xF2000000;
} // namespace super_cmd

// Which error flags go on which part of a result that is split over several frames.
enum class FlagPlacement : uint8_t
{
    AllParts,
    FirstPart,
    LastPart,
};

// Cuts a frame body into a first frame of `firstType` and continuation frames of `continuationType`,
// each holding at most `maxWords` body words (at least one frame, also for an empty body). Every part
// but the last carries the continue flag; the error `flags` go where `placement` says.
struct FrameSplit
{
    uint8_t firstType;
    uint8_t continuationType;
    uint8_t flags = 0;
    uint8_t stack = 0;
    uint8_t ctrlId = 0;
    uint16_t maxWords = MaxFrameLength;
    FlagPlacement placement = FlagPlacement::AllParts;
};

std::vector<Frame> split_into_frames(const FrameSplit &split, const std::vector<uint32_t> &body);

// Flags of part `part` of `partCount`: the continue flag on all but the last, the error flags where
// `placement` says.
uint8_t frame_part_flags(uint8_t errorFlags, FlagPlacement placement, size_t part, size_t partCount);

// All words of the frames, in order.
std::vector<uint32_t> flatten(const std::vector<Frame> &frames);

// Little-endian conversions between the wire's bytes and words (a trailing partial word is left out).
std::vector<uint32_t> words_from_bytes(const uint8_t *data, size_t size);
std::vector<uint8_t> bytes_from_words(const std::vector<uint32_t> &words);

// Counts the items a fault may act on: it acts on `count` of them (0: on all) after passing over `skip`.
class FaultCounter
{
public:
    FaultCounter(unsigned skip, unsigned count): skip_(skip), count_(count) {}

    // Called once per matching item; true when the fault acts on this one.
    bool next()
    {
        if (seen_++ < skip_ || (count_ != 0 && applied_ >= count_))
            return false;
        ++applied_;
        return true;
    }

private:
    unsigned skip_;
    unsigned count_;
    unsigned seen_ = 0;
    unsigned applied_ = 0;
};

} // namespace tarvolk::vexl::test
