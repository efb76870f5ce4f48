// Tests of the super command builder, the command buffer encoding and decoding, and super command texts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tarvolk/vexl/super_commands.h"

using namespace tarvolk::vexl;
using super_commands::SuperCommandType;

namespace
{

// Checks how commands become 32-bit words and text, and how words become commands again.
// make_command_buffer puts a start and an end word around the commands' own words, and
// super_builder_from_buffer reads such a buffer back into a builder. The two directions are not
// symmetric: encoding cuts or drops some data, and decoding stops quietly at a word it does not
// take, so the tables pin down what is lost. An unknown type, for which InvalidType serves, passes
// through encoding without an error but makes to_string throw.
const auto InvalidType = static_cast<SuperCommandType>(0x0300);

// Holds one command of each type that survives encoding and decoding. The reference value fits in
// 16 bits, so nothing is cut and the list can be compared after a round trip.
SuperCommandBuilder five_command_builder()
{
    SuperCommandBuilder b;
    b.addReferenceWord(0x1234)
        .addReadLocal(0x6008)
        .addWriteLocal(0x1400, 0xDEADBEEF)
        .addReadLocalBlock(0x2000, 16)
        .addWriteReset();
    return b;
}

TEST(SuperCommandBuffer, EncodesBuilderWordForWordAndDecodesBack)
{
    // The type fills the upper half of a command word and the address or reference value the lower
    // half: ReadLocal at 0x6008 gives 0x01026008. WriteLocal and ReadLocalBlock need a second word
    // for the value or word count, so five commands make seven words, nine with start and end.
    const std::vector<uint32_t> expected = {0xF1000000, 0x01011234, 0x01026008, 0x02041400, 0xDEADBEEF,
                                            0x01032000, 0x00000010, 0x02060000, 0xF2000000};
    const auto builder = five_command_builder();
    const auto buffer = make_command_buffer(builder);
    EXPECT_EQ(buffer, expected);

    const std::vector<SuperCommand> commands = {
        {SuperCommandType::ReferenceWord, 0, 0x1234},     {SuperCommandType::ReadLocal, 0x6008, 0},
        {SuperCommandType::WriteLocal, 0x1400, 0xDEADBEEF}, {SuperCommandType::ReadLocalBlock, 0x2000, 16},
        {SuperCommandType::WriteReset, 0, 0}};
    EXPECT_EQ(builder.getCommands(), commands);
    // Start and end words leave no commands behind, so the decoded list equals the original one.
    EXPECT_EQ(super_builder_from_buffer(buffer).getCommands(), commands);

    // The three overloads give the same words.
    EXPECT_EQ(make_command_buffer(commands), expected);
    EXPECT_EQ(make_command_buffer(util::span<const SuperCommand>(commands.data(), commands.size())), expected);
}

TEST(SuperCommandBuffer, EmptyBuilderGivesOnlyStartAndEnd)
{
    EXPECT_EQ(make_command_buffer(SuperCommandBuilder{}), (std::vector<uint32_t>{0xF1000000, 0xF2000000}));
}

struct EncodeCase
{
    SuperCommand cmd;
    std::vector<uint32_t> words; // between buffer start and end
};

TEST(SuperCommandBuffer, EncodesEachCommandAsItsWords)
{
    const std::vector<EncodeCase> cases = {
        {{SuperCommandType::ReferenceWord, 0, 0x12345678}, {0x01015678}}, // only the low 16 bits
        {{SuperCommandType::ReadLocal, 0x6008, 0}, {0x01026008}},
        {{SuperCommandType::ReadLocalBlock, 0x2000, 0x12345678}, {0x01032000, 0x12345678}},
        {{SuperCommandType::WriteLocal, 0xFFFF, 0xFFFFFFFF}, {0x0204FFFF, 0xFFFFFFFF}},
        {{SuperCommandType::WriteReset, 0, 0}, {0x02060000}},
        {{SuperCommandType::EthDelay, 0, 500}, {0x02070000}}, // the delay is not encoded
        {{SuperCommandType::CmdBufferStart, 0, 0}, {0xF1000000}},
        {{SuperCommandType::CmdBufferEnd, 0, 0}, {0xF2000000}},
        {{InvalidType, 0x1234, 5}, {}}, // dropped without an error
    };

    for (const auto &c: cases)
    {
        std::vector<uint32_t> expected = {0xF1000000};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        expected.push_back(0xF2000000);
        EXPECT_EQ(make_command_buffer(std::vector<SuperCommand>{c.cmd}), expected) << "type " << static_cast<unsigned>(c.cmd.type);
        // The size covers the command's own words without start and end, and is 0 for the unknown
        // type.
        EXPECT_EQ(get_encoded_size(c.cmd), c.words.size());
    }
}

struct DecodeCase
{
    const char *what;
    std::vector<uint32_t> buffer;
    std::vector<SuperCommand> commands;
};

// Commands read before the stop are kept and the rest is discarded without an error: in the delay
// case the ReferenceWord stays, while the ReadLocal behind 0x02070000 is lost. A start word is not
// required, and a command whose second word is missing is kept with 0 in its place.
TEST(SuperCommandBuffer, DecoderStopsAtFirstForeignWord)
{
    const std::vector<DecodeCase> cases = {
        {"empty buffer", {}, {}},
        {"stack command word first", {0xC6000000, 0x01011234}, {}},
        {"eth delay ends decoding",
         {0xF1000000, 0x01011234, 0x02070000, 0x01026008, 0xF2000000},
         {{SuperCommandType::ReferenceWord, 0, 0x1234}}},
        {"missing write value",
         {0xF1000000, 0x01026008, 0x02041400},
         {{SuperCommandType::ReadLocal, 0x6008, 0}, {SuperCommandType::WriteLocal, 0x1400, 0}}},
        {"missing block word count", {0x01032000}, {{SuperCommandType::ReadLocalBlock, 0x2000, 0}}},
        {"write reset ignores its low bits", {0x0206ABCD}, {{SuperCommandType::WriteReset, 0, 0}}},
        {"value word is taken whatever it holds",
         {0x02041400, 0xF2000000, 0x01020001},
         {{SuperCommandType::WriteLocal, 0x1400, 0xF2000000}, {SuperCommandType::ReadLocal, 1, 0}}},
    };

    for (const auto &c: cases)
        EXPECT_EQ(super_builder_from_buffer(c.buffer).getCommands(), c.commands) << c.what;
}

// The reference value is padded to four digits but not cut, so the text shows 0x12345678 where
// encoding keeps only 0x5678. The block's word count is decimal, and the delay's 500 does not
// appear.
TEST(SuperCommandText, FormatsEveryType)
{
    const std::vector<std::pair<SuperCommand, const char *>> cases = {
        {{SuperCommandType::ReferenceWord, 0, 0x12345678}, "reference_word 0x12345678"},
        {{SuperCommandType::ReferenceWord, 0, 0x12}, "reference_word 0x0012"},
        {{SuperCommandType::ReadLocal, 0x6008, 0}, "read_local 0x6008"},
        {{SuperCommandType::ReadLocalBlock, 0x2000, 16}, "read_local_block 0x2000 16"},
        {{SuperCommandType::WriteLocal, 0x1400, 1}, "write_local 0x1400 0x00000001"},
        {{SuperCommandType::WriteReset, 0, 0}, "write_reset"},
        {{SuperCommandType::EthDelay, 0, 500}, "eth_delay"},
        {{SuperCommandType::CmdBufferStart, 0, 0}, "cmd_buffer_start"},
        {{SuperCommandType::CmdBufferEnd, 0, 0}, "cmd_buffer_end"},
    };

    for (const auto &[cmd, text]: cases)
        EXPECT_EQ(to_string(cmd), text);
}

TEST(SuperCommandText, UnknownTypeThrows)
{
    try
    {
        to_string(SuperCommand{InvalidType, 0, 0});
        FAIL() << "no exception";
    }
    catch (const std::runtime_error &e)
    {
        EXPECT_STREQ(e.what(), "invalid SuperCommandType '0x0300'");
    }
}

TEST(SuperCommandBuilder, ClearCopyAndMove)
{
    auto builder = five_command_builder();
    EXPECT_FALSE(builder.empty());
    EXPECT_EQ(builder[2], (SuperCommand{SuperCommandType::WriteLocal, 0x1400, 0xDEADBEEF}));

    SuperCommandBuilder appended;
    // Five copied commands plus one make six; addCommands must append, not replace.
    appended.addCommands(builder.getCommands()).addCommand({SuperCommandType::WriteReset, 0, 0});
    EXPECT_EQ(appended.getCommands().size(), 6u);

    auto copy = builder;
    auto moved = std::move(builder);
    EXPECT_EQ(copy.getCommands(), moved.getCommands());
    EXPECT_TRUE(builder.empty()); // NOLINT(bugprone-use-after-move): a moved-from builder is empty

    // Clearing the copy must not reach the moved-to builder, so the two cannot share storage.
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_FALSE(moved.empty());
}

TEST(SuperCommand, EqualityComparesAllFields)
{
    // Each unequal command below differs from this one in a single field, so a comparison that
    // skipped a field would fail on its line.
    const SuperCommand a{SuperCommandType::WriteLocal, 0x1400, 1};
    EXPECT_EQ(a, a);
    EXPECT_NE(a, (SuperCommand{SuperCommandType::ReadLocalBlock, 0x1400, 1}));
    EXPECT_NE(a, (SuperCommand{SuperCommandType::WriteLocal, 0x1404, 1}));
    EXPECT_NE(a, (SuperCommand{SuperCommandType::WriteLocal, 0x1400, 2}));
}

} // namespace
