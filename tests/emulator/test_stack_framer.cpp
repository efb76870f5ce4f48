// Tests of the emulator's stack output framing: worked examples, and a cross-check against the
// library's listfile event writer, which frames events the way the controller does.
#include <gtest/gtest.h>

#include "stack_framer.h"
#include "tarvolk/vexl/listfile.h"
#include "tarvolk/vexl/readout_buffer.h"
#include "tarvolk/vexl/readout_parser.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;

namespace
{

using Words = std::vector<uint32_t>;

// These words go straight into the stack frame with no header of their own, so the flags field
// stays 0.
OutputPart singles(Words words) { return {false, 0, std::move(words)}; }
// A block part gets its own 0xF5 header, even when it holds no words. `flags` lands in that
// header's bits 20 to 23: frame_flag::BusError on a one-word block gives 0xF5200001.
OutputPart block(Words words, uint8_t flags = 0) { return {true, flags, std::move(words)}; }

// Rising values make a lost, doubled or swapped word show up in the comparison.
Words counting(uint32_t first, size_t count)
{
    Words words(count);
    for (size_t i = 0; i < count; ++i)
        words[i] = first + static_cast<uint32_t>(i);
    return words;
}

struct FramingCase
{
    const char *name;
    // Filled by position in the table: stack number, controller id, frame flags, word limit of a
    // stack frame, word limit of a block frame, flag placement. A limit counts the words after the
    // header.
    StackFraming framing;
    std::vector<OutputPart> parts;
    Words expected;
};

class StackFramerExamples: public testing::TestWithParam<FramingCase> {};

TEST_P(StackFramerExamples, FramesWordForWord)
{
    EXPECT_EQ(flatten(frame_stack_output(GetParam().framing, GetParam().parts)), GetParam().expected);
}

// Header layout in the expected words: type in the top byte, continue bit 23, flags from bit 20,
// stack number from bit 16, controller id from bit 13, length in the low 13 bits. So {1, 2} gives
// 0xF3014000, as 2 << 13 is 0x4000. In the block cut case with limit 4, the first frame takes word
// 1, a block header and words 2 and 3; the remaining 4, 5, 6 need a second block header, which
// fills the next frame to 4 again.
INSTANTIATE_TEST_SUITE_P(Table, StackFramerExamples, testing::Values(
    FramingCase{"EmptyOutputIsOneHeader", {1, 2}, {}, {0xF3014000}},
    FramingCase{"SinglesContinue", {2, 0, 0, 3}, {singles({1, 2, 3, 4, 5, 6, 7})},
        {0xF3820003, 1, 2, 3, 0xF9820003, 4, 5, 6, 0xF9020001, 7}},
    FramingCase{"BlockIsCutWhereTheStackFrameEnds", {1, 0, 0, 4}, {singles({1}), block({2, 3, 4, 5, 6}), singles({7})},
        {0xF3810004, 1, 0xF5800002, 2, 3, 0xF9810004, 0xF5000003, 4, 5, 6, 0xF9010001, 7}},
    FramingCase{"BlockHeaderNeedsRoomForOneWord", {1, 0, 0, 4}, {singles({1, 2, 3}), block({4})},
        {0xF3810003, 1, 2, 3, 0xF9010002, 0xF5000001, 4}},
    FramingCase{"TransferErrorsOnTheLastBlockPiece", {1, 0, frame_flag::BusError, 3},
        {block({1, 2, 3}, frame_flag::BusError)},
        {0xF3A10003, 0xF5800002, 1, 2, 0xF9210002, 0xF5200001, 3}},
    FramingCase{"RunErrorsOnTheFirstPartOnly", {1, 0, frame_flag::Timeout, 2, MaxFrameLength, FlagPlacement::FirstPart},
        {singles({1, 2, 3})}, {0xF3910002, 1, 2, 0xF9010001, 3}},
    FramingCase{"BlockFrameLimitInsideOneStackFrame", {3, 7, 0, 100, 2}, {block({1, 2, 3, 4, 5}), singles({9})},
        {0xF303E009, 0xF5800002, 1, 2, 0xF5800002, 3, 4, 0xF5000001, 5, 9}},
    FramingCase{"EmptyBlockFrame", {1, 0, frame_flag::Timeout, 10}, {singles({0xAA}), block({}, frame_flag::Timeout)},
        {0xF3110002, 0xAA, 0xF5100000}}),
    [](const auto &info) { return std::string(info.param.name); });

// One module's words as the library's writer takes them.
struct Module
{
    Words prefix, dynamic, suffix;
    // False means the module has no block at all; true with an empty `dynamic` means a block of
    // zero words, which still produces a header.
    bool hasDynamic = true;
};

// The caller owns `storage` because ModuleData holds a pointer to its words, not a copy.
Words library_frames(int crate, int event, const std::vector<Module> &modules, unsigned maxWords,
    std::vector<Words> &storage)
{
    std::vector<readout_parser::ModuleData> data;
    for (const auto &m: modules)
    {
        // Growing `storage` moves the inner vectors but leaves their heap buffers in place, so
        // data pointers taken in earlier rounds stay valid. The reference `all` does not survive
        // the next push_back and is used within one round.
        storage.push_back(m.prefix);
        auto &all = storage.back();
        all.insert(all.end(), m.dynamic.begin(), m.dynamic.end());
        all.insert(all.end(), m.suffix.begin(), m.suffix.end());
        readout_parser::ModuleData md;
        md.data = {all.data(), static_cast<uint32_t>(all.size())};
        md.prefixSize = static_cast<uint32_t>(m.prefix.size());
        md.dynamicSize = static_cast<uint32_t>(m.dynamic.size());
        md.suffixSize = static_cast<uint32_t>(m.suffix.size());
        md.hasDynamic = m.hasDynamic;
        data.push_back(md);
    }
    ReadoutBuffer buffer(1 << 16);
    listfile::write_event_data(buffer, crate, event, data.data(), static_cast<unsigned>(data.size()), maxWords);
    const auto view = buffer.viewU32();
    return {view.begin(), view.end()};
}

// Builds the same event as library_frames in the framer's own terms, so that both sides start from
// one Module list.
std::vector<OutputPart> emulator_parts(const std::vector<Module> &modules)
{
    std::vector<OutputPart> parts;
    for (const auto &m: modules)
    {
        parts.push_back(singles(m.prefix));
        // Adding an empty block here for a module without one would put a stray 0xF5000000 in the
        // output.
        if (m.hasDynamic)
            parts.push_back(block(m.dynamic));
        parts.push_back(singles(m.suffix));
    }
    return parts;
}

TEST(StackFramer, FramesEventsAsTheListfileEventWriterDoes)
{
    // The shapes cover singles without a block, a block between singles, neighbouring modules
    // whose singles touch, empty blocks, and blocks that span several frames.
    const std::vector<std::vector<Module>> crates = {
        {{counting(1, 6), {}, {}, false}},
        {{{1}, counting(2, 5), {7}}},
        {{counting(1, 3), {4}, {}}},
        {{{1, 2}, {}, {}, false}, {{3}, {4}, {}}},
        {{{}, counting(0x100, 40), {}}, {{5, 6}, {}, {7}}, {{}, counting(0x200, 17), counting(0x300, 3)}},
        {{{0xA}, {}, {0xB}}},
    };
    // 2 is the smallest limit that fits a block header plus one word; 8191 is the largest value of
    // the 13-bit length field.
    for (unsigned maxWords: {2u, 3u, 4u, 5u, 7u, 8u, 64u, 8191u})
    {
        for (size_t c = 0; c < crates.size(); ++c)
        {
            std::vector<Words> storage;
            const int crate = static_cast<int>(c % 8);
            const int event = static_cast<int>(c % 15);
            // Event index 0 belongs to stack 1, hence the + 1; without it the stack numbers in the
            // headers would differ from the library's.
            const StackFraming framing{static_cast<uint8_t>(event + 1), static_cast<uint8_t>(crate), 0,
                static_cast<uint16_t>(maxWords)};
            EXPECT_EQ(flatten(frame_stack_output(framing, emulator_parts(crates[c]))),
                library_frames(crate, event, crates[c], maxWords, storage))
                << "crate case " << c << ", maxWords " << maxWords;
        }
    }
}

TEST(StackFramer, FlatBodyKeepsBlockFramesWhole)
{
    // With a block limit of 2 the three-word block splits into 2 + 1. The first piece has the
    // continue bit, the last has the bus error flag, and no 0xF3 header is added around the body.
    EXPECT_EQ(flat_stack_body({singles({1}), block({2, 3, 4}, frame_flag::BusError), singles({5})}, 2),
        (Words{1, 0xF5800002, 2, 3, 0xF5200001, 4, 5}));
}

} // namespace
