// Frame splitting of the controller emulator.
#include "emulator_frames.h"

#include <algorithm>
#include <cstring>

namespace tarvolk::vexl::test
{

// Cuts a body of words into frames that fit the header's length field, and converts between
// frames, flat words and bytes. split_into_frames() fixes the part count first, since the flags of
// a part depend on whether it is the last one. With errors placed on the first part, part 0 of 3
// gets continue plus errors, part 1 continue only and part 2 no flags.
uint8_t frame_part_flags(uint8_t errorFlags, FlagPlacement placement, size_t part, size_t partCount)
{
    const bool last = part + 1 == partCount;
    uint8_t flags = last ? 0 : frame_flag::Continue;
    const bool errorsHere = placement == FlagPlacement::AllParts || (placement == FlagPlacement::FirstPart && part == 0)
        || (placement == FlagPlacement::LastPart && last);
    if (errorsHere)
        flags |= errorFlags & frame_flag::Errors;
    return flags;
}

std::vector<Frame> split_into_frames(const FrameSplit &split, const std::vector<uint32_t> &body)
{
    // Clamped to 1..8191: a zero would divide by zero below, and a larger value would not fit the
    // header's length field.
    const size_t maxWords = std::max<size_t>(1, std::min<size_t>(split.maxWords, MaxFrameLength));
    // Rounds up: 10 words at 4 per frame give (10 + 3) / 4 = 3 parts of 4, 4 and 2 words. An empty
    // body still gives one part, a header with length 0.
    const size_t partCount = std::max<size_t>(1, (body.size() + maxWords - 1) / maxWords);
    std::vector<Frame> frames;
    frames.reserve(partCount);

    for (size_t part = 0; part < partCount; ++part)
    {
        const size_t begin = part * maxWords;
        const size_t end = std::min(body.size(), begin + maxWords);
        const uint8_t type = part == 0 ? split.firstType : split.continuationType;
        Frame frame;
        frame.reserve(end - begin + 1);
        const uint8_t flags = frame_part_flags(split.flags, split.placement, part, partCount);
        frame.push_back(make_frame_header(type, flags, split.stack, split.ctrlId,
            static_cast<uint16_t>(end - begin)));
        frame.insert(frame.end(), body.begin() + begin, body.begin() + end);
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<uint32_t> flatten(const std::vector<Frame> &frames)
{
    std::vector<uint32_t> words;
    for (const auto &frame: frames)
        words.insert(words.end(), frame.begin(), frame.end());
    return words;
}

// The wire is little-endian, as the hosts these tests run on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the emulator copies words as they lie in memory");

std::vector<uint32_t> words_from_bytes(const uint8_t *data, size_t size)
{
    std::vector<uint32_t> words(size / 4);
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!words.empty())
        std::memcpy(words.data(), data, words.size() * 4);
    return words;
}

std::vector<uint8_t> bytes_from_words(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> bytes(words.size() * 4);
    if (!bytes.empty())
        std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

} // namespace tarvolk::vexl::test
