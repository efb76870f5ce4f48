// Stack output framing of the controller emulator.
#include "stack_framer.h"

#include <algorithm>

namespace tarvolk::vexl::test
{

namespace
{

// Builds the frames in order, with the last entry of frames_ as the open one. Stack frame headers
// start with length 0 and no flags, and finish() fills both in.
class Framer
{
public:
    Framer(const StackFraming &framing, size_t maxStackWords)
        : framing_(framing)
        , max_(maxStackWords)
    {
        open(frame_type::StackResult);
    }

    void single(uint32_t word)
    {
        makeRoom(1);
        frames_.back().push_back(word);
    }

    void block(const OutputPart &part)
    {
        // At least one word per block frame, otherwise the loop below would make no progress.
        const size_t maxBlock = std::max<size_t>(1, std::min<size_t>(framing_.maxBlockWords, MaxFrameLength));
        size_t at = 0;
        // The body runs once even for an empty part, giving a block frame of length 0 that carries
        // the part's flags.
        do
        {
            // Room for the block header and one data word, so count cannot drop to zero while data
            // remains. With a limit of 10 and 7 words used, 2 data words fit.
            makeRoom(2);
            const size_t count = std::min({part.words.size() - at, max_ - used() - 1, maxBlock});
            const bool more = at + count < part.words.size();
            // Error flags appear only on the last piece; earlier pieces carry Continue instead.
            const uint8_t flags = more ? frame_flag::Continue : part.flags & frame_flag::Errors;
            auto &frame = frames_.back();
            frame.push_back(make_frame_header(frame_type::BlockRead, flags, 0, 0, static_cast<uint16_t>(count)));
            frame.insert(frame.end(), part.words.begin() + at, part.words.begin() + at + count);
            at += count;
        } while (at < part.words.size());
    }

    std::vector<Frame> finish()
    {
        for (size_t i = 0; i < frames_.size(); ++i)
        {
            // The flags depend on the total number of frames, which is known only now.
            const uint8_t flags = frame_part_flags(framing_.flags, framing_.placement, i, frames_.size());
            frames_[i][0] = with_length(with_flags(frames_[i][0], flags), static_cast<uint16_t>(frames_[i].size() - 1));
        }
        // Moves the frames out, so finish() must be the last call.
        return std::move(frames_);
    }

private:
    size_t used() const { return frames_.back().size() - 1; }

    void makeRoom(size_t words)
    {
        if (used() + words > max_)
            open(frame_type::StackContinuation);
    }

    void open(uint8_t type)
    {
        frames_.push_back({make_frame_header(type, 0, framing_.stack, framing_.ctrlId, 0)});
    }

    const StackFraming &framing_;
    const size_t max_;
    std::vector<Frame> frames_;
};

} // namespace

std::vector<Frame> frame_stack_output(const StackFraming &framing, const std::vector<OutputPart> &parts)
{
    // The lower limit of 2 lets a fresh frame satisfy the largest makeRoom() request.
    Framer framer(framing, std::clamp<size_t>(framing.maxStackWords, 2, MaxFrameLength));
    for (const auto &part: parts)
    {
        if (part.block)
            framer.block(part);
        else
        {
            for (uint32_t word: part.words)
                framer.single(word);
        }
    }
    return framer.finish();
}

std::vector<uint32_t> flat_stack_body(const std::vector<OutputPart> &parts, uint16_t maxBlockWords)
{
    std::vector<uint32_t> body;
    for (const auto &part: parts)
    {
        if (!part.block)
        {
            body.insert(body.end(), part.words.begin(), part.words.end());
            continue;
        }
        FrameSplit split{frame_type::BlockRead, frame_type::BlockRead, part.flags, 0, 0, maxBlockWords,
            FlagPlacement::LastPart};
        const auto words = flatten(split_into_frames(split, part.words));
        body.insert(body.end(), words.begin(), words.end());
    }
    return body;
}

} // namespace tarvolk::vexl::test
