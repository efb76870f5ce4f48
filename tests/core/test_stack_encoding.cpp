// Tests of the stack word encoding and decoding, encoded sizes and stack upload commands.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tarvolk/vexl/stack_encoding.h"

#include "core/stack_command_helpers.h"

using namespace tarvolk::vexl;
using vexl_test::command;
using CommandType = StackCommand::CommandType;
using super_commands::SuperCommandType;

namespace
{

// Takes the first command out of a builder, so a case can be written through the same builder
// calls that other code uses. at(0) throws on an empty builder instead of reading past the end.
StackCommand only(const StackCommandBuilder &b) { return b.getCommands().at(0); }

// One row of an encoding table: a command together with the exact words it must produce. The round
// trip tests read a row in both directions, while WideFieldsAreMaskedToTheirBits uses it for
// encoding alone.
struct WordsCase
{
    // Streamed into each failure message, since the loops run many rows through the same
    // expectation line.
    const char *what;
    StackCommand cmd;
    // The command's own words in stack order, without the start and end words that surround an
    // uploaded stack.
    std::vector<uint32_t> words;
};

using R = Blk2eSSTRate;
using W = VMEDataWidth;

// Commands whose words decode back to the same command.
const std::vector<WordsCase> &round_trip_cases()
{
    // The first word holds the command byte in bits 24 to 31 and, for VME commands, the amod in
    // bits 16 to 23. The low half of a single read holds the width code plus 4 for a late read, so
    // late D16 gives 1 + 4 = 5. A block read puts its transfer count there, so 100 gives 0x64. A
    // 2eSST read adds the rate as the top two amod bits: 0x20 with Rate2 becomes 0x20 + (2 << 6) =
    // 0xA0.
    static const std::vector<WordsCase> cases = {
        {"single read D32", only(StackCommandBuilder().addVMERead(0x12345678, 0x09, W::D32, false, true)),
         {0x12090002, 0x12345678}},
        {"single read late D16", only(StackCommandBuilder().addVMERead(0x12345678, 0x09, W::D16, true, true)),
         {0x12090005, 0x12345678}},
        {"single memory read", only(StackCommandBuilder().addVMERead(0x100, 0x3D, W::D32, false, false)),
         {0x323D0002, 0x00000100}},
        {"single swapped read", [] {
             auto c = command(CommandType::VMEReadSwapped, 0x100);
             c.amod = 0x09;
             return c;
         }(),
         {0x13090001, 0x00000100}},
        {"BLT read", only(StackCommandBuilder().addVMEBlockRead(0x4000, 0x0B, 100, true)), {0x120B0064, 0x00004000}},
        {"MBLT swapped read", only(StackCommandBuilder().addVMEBlockReadSwapped(0x4000, 0x08, 65535, true)),
         {0x1308FFFF, 0x00004000}},
        {"memory BLT read", only(StackCommandBuilder().addVMEBlockRead(0x4000, 0x0F, 16, false)),
         {0x320F0010, 0x00004000}},
        {"memory MBLT swapped read", only(StackCommandBuilder().addVMEBlockReadSwapped(0x4000, 0x0C, 3, false)),
         {0x330C0003, 0x00004000}},
        {"2eSST read", only(StackCommandBuilder().addVMEBlockRead(0x4000, R::Rate2, 100, true)),
         {0x12A00064, 0x00004000}},
        {"2eSST memory read", only(StackCommandBuilder().addVMEBlockRead(0x4000, R::Rate3, 1, false)),
         {0x32E00001, 0x00004000}},
        {"2eSST swapped read", only(StackCommandBuilder().addVMEBlockReadSwapped(0x4000, R::Rate1, 2, true)),
         {0x13600002, 0x00004000}},
        {"2eSST memory swapped read",
         only(StackCommandBuilder().addVMEBlockReadSwapped(0x4000, R::Rate0, 2, false)), {0x33200002, 0x00004000}},
        {"read to accu", only(StackCommandBuilder().addReadToAccu(0x6000, 0x09, W::D32, true)),
         {0x14090006, 0x00006000}},
        {"write D32", only(StackCommandBuilder().addVMEWrite(0x6070, 0xCAFEBABE, 0x09, W::D32)),
         {0x23090002, 0x00006070, 0xCAFEBABE}},
        {"write D16 high amod", only(StackCommandBuilder().addVMEWrite(0x6070, 3, 0xC9, W::D16)),
         {0x23C90001, 0x00006070, 0x00000003}},
        {"write special", only(StackCommandBuilder().addWriteSpecial(0x234567)), {0xC1234567}},
        {"write marker", only(StackCommandBuilder().addWriteMarker(0x87654321)), {0xC2000000, 0x87654321}},
        {"wait", only(StackCommandBuilder().addWait(1000)), {0xC40003E8}},
        {"mask shift accu", only(StackCommandBuilder().addMaskShiftAccu(0xFF, 8)), {0xC5000008, 0x000000FF}},
        {"signal accu", only(StackCommandBuilder().addSignalAccu()), {0xC6000000}},
        {"compare loop accu", only(StackCommandBuilder().addCompareLoopAccu(AccuComparator::LT, 5)),
         {0xC7000001, 0x00000005}},
        {"set accu", only(StackCommandBuilder().addSetAccu(0xFFFFFFFF)), {0xC8000000, 0xFFFFFFFF}},
    };
    // The table is a function-local static, so it is built once on first use and the returned
    // reference stays valid for both tests that loop over it.
    return cases;
}

// Checks encoder, size function and decoder against the same literal words. Comparing with fixed
// words matters because an encoder and a decoder that share a wrong bit layout would still agree
// with each other.
TEST(StackEncoding, RoundTripOverEveryEncodedType)
{
    for (const auto &c: round_trip_cases())
    {
        EXPECT_EQ(make_stack_buffer(c.cmd), c.words) << c.what;
        // The size is computed from the command without encoding it, so it has to follow the
        // encoder whenever a layout changes.
        EXPECT_EQ(get_encoded_size(c.cmd), c.words.size()) << c.what;
        EXPECT_EQ(stack_commands_from_buffer(c.words), std::vector<StackCommand>{c.cmd}) << c.what;
    }
}

TEST(StackEncoding, WholeStackRoundTripsInOneGroup)
{
    // Joins every row into one stack. The decoder then has to find each command boundary by
    // itself, so consuming one word too many or too few shifts all the commands that follow.
    std::vector<StackCommand> cmds;
    std::vector<uint32_t> words;
    for (const auto &c: round_trip_cases())
    {
        cmds.push_back(c.cmd);
        words.insert(words.end(), c.words.begin(), c.words.end());
    }

    // Gives the stack a name, and so something that the words have no room for; the decoded
    // builder is compared by its commands and not as a whole.
    const StackCommandBuilder builder("stack", cmds);
    EXPECT_EQ(make_stack_buffer(cmds), words);
    EXPECT_EQ(make_stack_buffer(builder), words);
    // The two extra words are the stack start and end words. make_stack_buffer leaves them out,
    // but they take up stack memory once the stack is uploaded.
    EXPECT_EQ(get_encoded_stack_size(cmds), words.size() + 2);

    const auto decoded = stack_builder_from_buffer(words);
    // An ASSERT, because getGroup(0) below needs a group to exist.
    ASSERT_EQ(decoded.getGroupCount(), 1u);
    // Group names are not part of the words, so everything decodes into a single unnamed group.
    EXPECT_EQ(decoded.getGroup(0).name, "");
    EXPECT_EQ(decoded.getCommands(), cmds);
}

// What the encoding does not give back or does not take.
TEST(StackEncoding, InvalidAndSoftwareDelayCannotBeEncoded)
{
    // Both types exist in the command model but have no stack word. The message must name the
    // type, so that a user can tell which command blocked the stack.
    const std::vector<std::pair<StackCommand, const char *>> cases = {
        {StackCommand{}, "unsupported stack buffer command: Invalid"},
        {only(StackCommandBuilder().addSoftwareDelay(std::chrono::milliseconds(10))),
         "unsupported stack buffer command: SoftwareDelay"},
    };
    for (const auto &[cmd, message]: cases)
    {
        // Puts a command that can be encoded in front, so the exception comes after a word has
        // already been produced. A partial buffer must not be returned in that case.
        const StackCommandBuilder stack(std::vector<StackCommand>{command(CommandType::SignalAccu), cmd});
        try
        {
            // Reached when nothing was thrown. Without this line a silent success would pass the
            // test.
            make_stack_buffer(stack);
            ADD_FAILURE() << "no exception for " << message;
        }
        catch (const std::runtime_error &e)
        {
            EXPECT_STREQ(e.what(), message);
        }
        // The size function reports 0 for these types instead of throwing, so a size of 0 does not
        // show that a command can be encoded.
        EXPECT_EQ(get_encoded_size(cmd), 0u);
        EXPECT_THROW(make_stack_upload_commands(0, 0, stack), std::runtime_error);

        // The exception has to leave the super command builder as it was. If the upload were
        // appended while it is being encoded, a start word without its end word could stay behind.
        SuperCommandBuilder super;
        EXPECT_THROW(super.addStackUpload(stack, 0, 0), std::runtime_error);
        EXPECT_TRUE(super.empty());
    }
}

TEST(StackEncoding, CustomWordsDecodeAsOneWordCustoms)
{
    // A custom command's words go into the buffer unchanged. Its transfers value of 2 has no place
    // in them and is lost.
    auto cmd = command(CommandType::Custom);
    cmd.customValues = {0xA, 0xB};
    cmd.transfers = 2;
    EXPECT_EQ(make_stack_buffer(cmd), (std::vector<uint32_t>{0x0000000A, 0x0000000B}));
    EXPECT_EQ(get_encoded_size(cmd), 2u);

    // The decoder cannot tell where a custom command ended. Each word with an unknown command byte
    // becomes its own custom command, so {0xA, 0xB} comes back as two commands and not one.
    auto one = command(CommandType::Custom);
    one.customValues = {0xA};
    auto other = one;
    other.customValues = {0xB};
    EXPECT_EQ(stack_commands_from_buffer({0x0000000A, 0x0000000B}), (std::vector<StackCommand>{one, other}));

    // A custom command without contents adds no words. Its size is therefore 0, although the size
    // lookup by type alone gives 1 for Custom.
    EXPECT_TRUE(make_stack_buffer(command(CommandType::Custom)).empty());
    EXPECT_EQ(get_encoded_size(command(CommandType::Custom)), 0u);
}

TEST(StackEncoding, StackStartAndEndWordsAreDropped)
{
    // Start and end can be encoded as ordinary commands with a zero argument. The decoder skips
    // both words, which lets it read a buffer with or without the frame and return the same
    // commands.
    EXPECT_EQ(make_stack_buffer(command(CommandType::StackStart)), std::vector<uint32_t>{0xF3000000});
    EXPECT_EQ(make_stack_buffer(command(CommandType::StackEnd)), std::vector<uint32_t>{0xF4000000});
    EXPECT_EQ(stack_commands_from_buffer({0xF3000000, 0xC6000000, 0xF4000000}),
              std::vector<StackCommand>{command(CommandType::SignalAccu)});
}

TEST(StackEncoding, AmodBitsSixAndSevenOfReadsAreNotKept)
{
    // The encoder writes all eight amod bits, 0xC9 here, but the decoder treats the top two as
    // rate bits and keeps the low six: 0xC9 & 0x3F = 0x09.
    auto single = only(StackCommandBuilder().addVMERead(0x10, 0xC9, W::D16, false, true));
    EXPECT_EQ(make_stack_buffer(single), (std::vector<uint32_t>{0x12C90001, 0x10}));
    single.amod = 0x09;
    EXPECT_EQ(stack_commands_from_buffer({0x12C90001, 0x10}), std::vector<StackCommand>{single});

    // In a 2eSST read the amod's top bits share the word with the rate.
    auto esst = only(StackCommandBuilder().addVMEBlockRead(0x10, 0x60, 5, true));
    // 0x60 is 0x20 with 1 in its top two bits, which is the same word that amod 0x20 with Rate1
    // gives. The decoder cannot tell them apart and returns the second form.
    EXPECT_EQ(make_stack_buffer(esst), (std::vector<uint32_t>{0x12600005, 0x10}));
    esst.amod = 0x20;
    esst.rate = R::Rate1;
    EXPECT_EQ(stack_commands_from_buffer({0x12600005, 0x10}), std::vector<StackCommand>{esst});
}

TEST(StackEncoding, ReadToAccuIsAlwaysEncodedAsASingleRead)
{
    // Uses a block amod and a transfer count on purpose. The low half of the word must still hold
    // the D32 width code 2, and neither the count 7 nor a block layout.
    auto cmd = only(StackCommandBuilder().addReadToAccu(0x10, 0x0B, W::D32, false));
    cmd.transfers = 7;
    EXPECT_EQ(make_stack_buffer(cmd), (std::vector<uint32_t>{0x140B0002, 0x10}));
}

// Fields too wide for their bits never spill into the amod or the command byte.
TEST(StackEncoding, WideFieldsAreMaskedToTheirBits)
{
    // In the rows built with command(), the second argument fills the address field and the third
    // the value field. For MaskShiftAccu these are mask and shift. Unmasked, the shift 0x02000008
    // would turn the command byte 0xC5 into 0xC7, which is CompareLoopAccu.
    const std::vector<WordsCase> cases = {
        {"shift above 24 bits", command(CommandType::MaskShiftAccu, 0xFF, 0x02000008), {0xC5000008, 0xFF}},
        {"comparator above 24 bits", command(CommandType::CompareLoopAccu, 5, 0xFF000001), {0xC7000001, 5}},
        {"special above 24 bits", command(CommandType::WriteSpecial, 0, 0x1234567), {0xC1234567}},
        {"wait above 24 bits", command(CommandType::Wait, 0, 0xFF0003E8), {0xC40003E8}},
        {"rate above 2 bits", [] {
             // Rate 0x06 keeps its low two bits, 2, and gives amod bits 0x20 + 0x80 = 0xA0.
             // Unmasked, 6 << 6 = 0x180 would reach past the amod into the command byte and turn
             // the read 0x12 into the swapped read 0x13.
             auto c = only(StackCommandBuilder().addVMEBlockRead(0x10, R::Rate2, 1, true));
             c.rate = static_cast<Blk2eSSTRate>(0x06);
             return c;
         }(),
         {0x12A00001, 0x10}},
        {"width above 2 bits", [] {
             // The width 0x101 is cut to its low two bits, which leaves 1, the code for D16. Bit 8
             // must not show up in the low half of the word.
             auto c = only(StackCommandBuilder().addVMEWrite(0x10, 1, 0x09, W::D16));
             c.dataWidth = static_cast<VMEDataWidth>(0x101);
             return c;
         }(),
         {0x23090001, 0x10, 1}},
    };
    for (const auto &c: cases)
        EXPECT_EQ(make_stack_buffer(c.cmd), c.words) << c.what;
}

TEST(StackDecoding, ForeignWordsAndTruncatedCommands)
{
    // Expected result when the address word is missing: type, amod and width come from the first
    // word, and the address keeps its default value.
    auto read = command(CommandType::VMERead);
    read.amod = 0x09;
    read.dataWidth = W::D32;

    // Has its address but no value, to match a buffer that ends after the second of the three
    // write words.
    auto write = command(CommandType::VMEWrite, 0x6070);
    write.amod = 0x09;
    write.dataWidth = W::D16;

    // The command byte of 0x00000005 is 0, which belongs to no stack command, so the decoder keeps
    // the whole word as custom contents.
    auto foreign = command(CommandType::Custom);
    foreign.customValues = {0x00000005};

    // A buffer that ends early must give the command with the missing fields at their defaults,
    // without throwing or reading past the end. An empty buffer gives no commands.
    const std::vector<std::pair<std::vector<uint32_t>, std::vector<StackCommand>>> cases = {
        {{}, {}},
        {{0x12090002}, {read}},                          // address missing
        {{0x23090001, 0x6070}, {write}},                 // value missing
        {{0xC2000000}, {command(CommandType::WriteMarker)}},
        {{0x00000005, 0xC6000000}, {foreign, command(CommandType::SignalAccu)}},
        {{0xC6FFFFFF}, {command(CommandType::SignalAccu)}}, // argument bits ignored
    };
    for (const auto &[words, cmds]: cases)
        EXPECT_EQ(stack_commands_from_buffer(words), cmds) << "words " << words.size();
}

TEST(StackEncodedSize, ByType)
{
    // Sizes by type alone, without looking at a command's fields. Types that cannot be encoded and
    // the undefined value 0x99 give 0. Custom gives 1 here, while the size of an actual custom
    // command follows its contents.
    const std::vector<std::pair<CommandType, size_t>> cases = {
        {CommandType::Invalid, 0},         {CommandType::VMERead, 2},         {CommandType::VMEReadSwapped, 2},
        {CommandType::VMEReadToAccu, 2},   {CommandType::VMEWrite, 3},        {CommandType::VMEReadMem, 2},
        {CommandType::VMEReadMemSwapped, 2}, {CommandType::WriteSpecial, 1}, {CommandType::WriteMarker, 2},
        {CommandType::Wait, 1},            {CommandType::MaskShiftAccu, 2},   {CommandType::SignalAccu, 1},
        {CommandType::CompareLoopAccu, 2}, {CommandType::SetAccu, 2},         {CommandType::SoftwareDelay, 0},
        {CommandType::Custom, 1},          {CommandType::StackStart, 1},      {CommandType::StackEnd, 1},
        {static_cast<CommandType>(0x99), 0},
    };
    // The cast makes the failure message show the type as a number, which also works for 0x99.
    for (const auto &[type, size]: cases)
        EXPECT_EQ(get_encoded_size(type), size) << "type " << static_cast<unsigned>(type);
}

TEST(StackEncodedSize, StackSizeCountsStartAndEndWords)
{
    // The read takes 2 words, the write 3 and the marker 2, which makes 7; the start and end words
    // bring the total to 9.
    const auto cmds = StackCommandBuilder()
                          .addVMERead(0x10, 0x09, W::D16)
                          .addVMEWrite(0x10, 1, 0x09, W::D16)
                          .addWriteMarker(1)
                          .getCommands();
    EXPECT_EQ(get_encoded_stack_size(cmds), 9u);
    // An empty stack still needs its start and end words.
    EXPECT_EQ(get_encoded_stack_size({}), 2u);
}

// Builds the expected super commands of an upload from address and value pairs, in the order
// given. Order matters to the comparison, because the words go to consecutive addresses.
std::vector<SuperCommand> write_locals(const std::vector<std::pair<uint16_t, uint32_t>> &writes)
{
    std::vector<SuperCommand> result;
    for (const auto &[address, value]: writes)
        result.push_back({SuperCommandType::WriteLocal, address, value});
    return result;
}

TEST(StackUpload, WriteLocalAddressesAndValues)
{
    // Stack memory starts at 0x2000 and each word takes 4 bytes, so offset 0x10 places the start
    // word at 0x2010 and the next word at 0x2014. The pipe number sits in bits 16 to 23 of the
    // start word: pipe 1 gives 0xF3010000.
    EXPECT_EQ(make_stack_upload_commands(1, 0x10, std::vector<uint32_t>{0xC6000000}),
              write_locals({{0x2010, 0xF3010000}, {0x2014, 0xC6000000}, {0x2018, 0xF4000000}}));
    EXPECT_EQ(make_stack_upload_commands(0, 0x100, std::vector<uint32_t>{}),
              write_locals({{0x2100, 0xF3000000}, {0x2104, 0xF4000000}}));
    // The words are uploaded as they are, without a check that they form valid stack commands.
    EXPECT_EQ(make_stack_upload_commands(0, 0, std::vector<uint32_t>{1, 2, 3}),
              write_locals({{0x2000, 0xF3000000}, {0x2004, 1}, {0x2008, 2}, {0x200C, 3}, {0x2010, 0xF4000000}}));
    // The start word takes all 8 bits of the pipe number.
    EXPECT_EQ(make_stack_upload_commands(0xFF, 0, std::vector<uint32_t>{}),
              write_locals({{0x2000, 0xF3FF0000}, {0x2004, 0xF4000000}}));
}

TEST(StackUpload, AddressesAreComputedIn16Bits)
{
    // 0x2000 + 0xDFF8 = 0xFFF8, so the third word would land at 0x10000 and wraps to 0x0000. This
    // pins the arithmetic; the function does not reject an offset that runs past the end.
    EXPECT_EQ(make_stack_upload_commands(1, 0xDFF8, std::vector<uint32_t>{0xA, 0xB}),
              write_locals({{0xFFF8, 0xF3010000}, {0xFFFC, 0xA}, {0x0000, 0xB}, {0x0004, 0xF4000000}}));
    // Here the start address itself wraps: 0x2000 + 0xE000 = 0x10000, which is 0 in 16 bits.
    EXPECT_EQ(make_stack_upload_commands(0, 0xE000, std::vector<uint32_t>{}),
              write_locals({{0x0000, 0xF3000000}, {0x0004, 0xF4000000}}));
}

TEST(StackUpload, OverloadsAgree)
{
    const auto builder = StackCommandBuilder().addVMERead(0x1000, 0x09, W::D32).addWriteMarker(0x42);
    const auto cmds = builder.getCommands();
    // The overload that takes a raw buffer and a pipe number is the reference, since the test
    // above pins its output with literal values. The others must agree with it, with Pipe::Data
    // standing for pipe 1.
    const auto expected = make_stack_upload_commands(1, 0x40, make_stack_buffer(cmds));

    EXPECT_EQ(make_stack_upload_commands(1, 0x40, cmds), expected);
    EXPECT_EQ(make_stack_upload_commands(1, 0x40, builder), expected);
    EXPECT_EQ(make_stack_upload_commands(Pipe::Data, 0x40, make_stack_buffer(cmds)), expected);
    EXPECT_EQ(make_stack_upload_commands(Pipe::Data, 0x40, cmds), expected);
    EXPECT_EQ(make_stack_upload_commands(Pipe::Data, 0x40, builder), expected);

    SuperCommandBuilder super;
    // The builder takes the stack before the pipe and the offset, while make_stack_upload_commands
    // takes it last. Both uploads must be appended behind the reference word without changing it.
    super.addReferenceWord(7).addStackUpload(builder, 1, 0x40).addStackUpload(make_stack_buffer(cmds), 1, 0x40);
    auto all = super.getCommands();
    // The stack has 4 words and its frame 2, so 1 + 2 * 6 = 13 commands are expected. The ASSERT
    // protects the iterator arithmetic below, which would be undefined on a shorter vector.
    ASSERT_EQ(all.size(), 1 + 2 * expected.size());
    EXPECT_EQ(all[0], (SuperCommand{SuperCommandType::ReferenceWord, 0, 7}));
    EXPECT_EQ(std::vector<SuperCommand>(all.begin() + 1, all.begin() + 1 + expected.size()), expected);
    EXPECT_EQ(std::vector<SuperCommand>(all.begin() + 1 + expected.size(), all.end()), expected);
}

TEST(StackUpload, VmeWriteUploadsAOneCommandStackToTheCommandPipe)
{
    SuperCommandBuilder super;
    // No pipe or offset is given, so the write uses pipe 0 and offset 0: the start word is
    // 0xF3000000 at 0x2000. The command's three words follow before the end word.
    super.addVMEWrite(0x6070, 0xCAFE, 0x09, W::D16);
    EXPECT_EQ(super.getCommands(), write_locals({{0x2000, 0xF3000000},
                                                 {0x2004, 0x23090001},
                                                 {0x2008, 0x6070},
                                                 {0x200C, 0xCAFE},
                                                 {0x2010, 0xF4000000}}));
}

TEST(StackUpload, VmeReadsUploadTheCommandOfTheSameName)
{
    // Each pair passes the same arguments to both builders. A super command method that swaps or
    // drops an argument on its way to the stack command gives different upload words.
    const std::vector<std::pair<SuperCommandBuilder, StackCommandBuilder>> cases = {
        {SuperCommandBuilder().addVMERead(0x10, 0x09, W::D32, true, false),
         StackCommandBuilder().addVMERead(0x10, 0x09, W::D32, true, false)},
        {SuperCommandBuilder().addVMEBlockRead(0x10, 0x0B, 100, true),
         StackCommandBuilder().addVMEBlockRead(0x10, 0x0B, 100, true)},
        {SuperCommandBuilder().addVMEBlockRead(0x10, R::Rate2, 100, false),
         StackCommandBuilder().addVMEBlockRead(0x10, R::Rate2, 100, false)},
        {SuperCommandBuilder().addVMEBlockReadSwapped(0x10, 0x08, 50, true),
         StackCommandBuilder().addVMEBlockReadSwapped(0x10, 0x08, 50, true)},
        {SuperCommandBuilder().addVMEBlockReadSwapped(0x10, R::Rate1, 50, false),
         StackCommandBuilder().addVMEBlockReadSwapped(0x10, R::Rate1, 50, false)},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].first.getCommands(), make_stack_upload_commands(Pipe::Command, 0, cases[i].second))
            << "case " << i;

    // The single read, fully pinned.
    EXPECT_EQ(SuperCommandBuilder().addVMERead(0x12345678, 0x09, W::D32, false, true).getCommands(),
              write_locals({{0x2000, 0xF3000000}, {0x2004, 0x12090002}, {0x2008, 0x12345678}, {0x200C, 0xF4000000}}));
}

} // namespace
