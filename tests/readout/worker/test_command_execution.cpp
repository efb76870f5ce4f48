// Tests of running stack commands from the host against the emulated crate.
#include <chrono>

#include <gtest/gtest.h>

#include "readout/init_fixture.h"
#include "tarvolk/vexl/command_execution.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

using CommandType = StackCommand::CommandType;

// Address modifiers of the block reads. They land in bits 16 to 23 of the command word, so Blt
// shows up as the 0x0B in 0x120B0003.
constexpr uint8_t Blt = 0x0B;
constexpr uint8_t Mblt = 0x08;
constexpr uint8_t Esst = 0x20;

StackCommand command(const std::string &line) { return stack_command_from_string(line); }

std::vector<StackCommand> commands(const std::vector<std::string> &lines)
{
    std::vector<StackCommand> result;
    for (const auto &line: lines)
        result.push_back(command(line));
    return result;
}

// Reduces the results to their codes, so that one comparison checks the codes and also the length
// of the list, which tells where it ended.
std::vector<std::error_code> codes_of(const std::vector<CommandExecResult> &results)
{
    std::vector<std::error_code> codes;
    for (const auto &r: results)
        codes.push_back(r.ec);
    return codes;
}

class CommandExecution: public ::testing::TestWithParam<CrateLink>
{
  protected:
    // Each test gets its own crate, so registers, logs and injected failures do not carry over
    // between tests. Within one test they do, which matters to the tests that loop over cases.
    void SetUp() override { crate.emplace(GetParam()); }
    void TearDown() override { crate.reset(); }

    VEXL &vexl() { return crate->vexl(); }
    ControllerModel &model() { return crate->model(); }
    LogCapture &logs() { return crate->logs(); }

    // The VME command word of the immediate stack that carried the last access: start word, marker
    // command and value come first.
    uint32_t lastAccessWord() { return model().stackMemory(4, 4)[3]; }

    // Counts the trace lines for any command, since the text stops before the command's name. It
    // separates commands that are logged from those passed over silently.
    size_t runCommandLogLines() { return logs().count("run_command: cmd=", spdlog::level::trace); }

    std::optional<EmuCrate> crate;
};

TEST_P(CommandExecution, EmptyListRunsNothing)
{
    EXPECT_TRUE(run_commands(vexl(), {}, {}).empty());
    EXPECT_TRUE(model().observations().requests.empty());
}

TEST_P(CommandExecution, ResultHoldsTheFullCommand)
{
    auto cmd = command("vme_write 0x09 d32 0x01000010 0x12345678");
    // The comment does not appear in the command's text form, so it survives only if the result
    // carries the command it was given and not one rebuilt from text.
    cmd.comment = "keep me";
    const auto result = run_command(vexl(), cmd, {});
    EXPECT_FALSE(result.ec);
    // Equality of error codes includes the category. Success has to be the default code, or
    // comparisons with an empty std::error_code, as in the list tests below, would fail.
    EXPECT_EQ(result.ec.category(), std::system_category());
    EXPECT_EQ(result.cmd, cmd);
    EXPECT_EQ(result.cmd.comment, "keep me");
    EXPECT_TRUE(result.response.empty());
    EXPECT_EQ(crate->module().registerValue(0x10), 0x12345678u);
    EXPECT_EQ(logs().count("run_command: cmd=vme_write 0x09 d32 0x01000010 0x12345678, ec=Success",
                           spdlog::level::trace),
              1u);
}

TEST_P(CommandExecution, SoftwareDelaySleepsUnlessIgnored)
{
    // The ignored delay is one no machine takes to run the command without it.
    const struct
    {
        bool ignore;
        std::chrono::milliseconds delay;
    } cases[] = {{true, 120000ms}, {false, 500ms}};
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.ignore ? "ignoreDelays" : "sleeping");
        logs().clear();
        CommandExecOptions options;
        options.ignoreDelays = c.ignore;
        const auto text = "software_delay " + std::to_string(c.delay.count());
        // A steady clock cannot jump when the system time is adjusted, so the bounds below hold
        // for the real duration.
        const auto begin = std::chrono::steady_clock::now();
        const auto result = run_command(vexl(), command(text), options);
        const auto elapsed = std::chrono::steady_clock::now() - begin;

        EXPECT_FALSE(result.ec);
        EXPECT_TRUE(result.response.empty());
        EXPECT_EQ(logs().count("run_command: cmd=" + text + ", ec=Success", spdlog::level::trace), 1u);
        // The two cases need opposite bounds: the ignored delay must end well before its 120 s,
        // the real one must last at least its 500 ms.
        if (c.ignore)
            EXPECT_LT(elapsed, c.delay);
        else
            EXPECT_GE(elapsed, c.delay);
    }
    // The delay is spent on the host: neither case sends a request to the controller.
    EXPECT_TRUE(model().observations().requests.empty());
}

// Commands that only mean something inside an uploaded stack are passed over without a trace.
TEST_P(CommandExecution, StackOnlyCommandsAreSkippedSilently)
{
    std::vector<StackCommand> skipped = commands({"write_marker 0x87654321", "write_special 3", "wait 100",
        "set_accu 5", "mask_shift_accu 0xff 4", "signal_accu", "compare_loop_accu eq 7",
        "read_to_accu 0x09 d32 0x01000010"});
    // These types are set directly on a default command, so only the type can decide that they are
    // skipped.
    for (auto type: {CommandType::Invalid, CommandType::Custom, CommandType::StackStart, CommandType::StackEnd})
    {
        StackCommand cmd;
        cmd.type = type;
        skipped.push_back(cmd);
    }

    for (const auto &cmd: skipped)
    {
        SCOPED_TRACE(to_string(cmd));
        const auto result = run_command(vexl(), cmd, {});
        EXPECT_FALSE(result.ec);
        EXPECT_TRUE(result.response.empty());
        EXPECT_EQ(result.cmd, cmd);
    }
    EXPECT_TRUE(model().observations().requests.empty());
    EXPECT_EQ(runCommandLogLines(), 0u);
}

// A type value that run_command does not handle still succeeds and sends nothing, but unlike the
// stack-only commands it leaves one trace line.
TEST_P(CommandExecution, UnknownTypeIsLoggedAndSucceeds)
{
    StackCommand cmd;
    cmd.type = static_cast<CommandType>(0x99);
    const auto result = run_command(vexl(), cmd, {});
    EXPECT_FALSE(result.ec);
    EXPECT_TRUE(model().observations().requests.empty());
    EXPECT_EQ(runCommandLogLines(), 1u);
}

TEST_P(CommandExecution, SingleReadsReturnOneWordAndMaskD16)
{
    // The register has a nonzero upper half and the model dirties the upper half of D16 data, so a
    // result of exactly 0x1234 shows that the upper 16 bits were masked away.
    crate->module().setRegister(0x10, 0xABCD1234);
    auto knobs = model().knobs();
    knobs.executor.dirtyD16UpperHalf = 0x55550000;
    model().setKnobs(knobs);

    struct Case
    {
        CommandType type;
        VMEDataWidth width;
        uint32_t expected;
    };
    // A non-block modifier is a single read whatever the read kind, swapped ones included.
    const Case cases[] = {
        {CommandType::VMERead, VMEDataWidth::D32, 0xABCD1234},
        {CommandType::VMERead, VMEDataWidth::D16, 0x1234},
        {CommandType::VMEReadMem, VMEDataWidth::D16, 0x1234},
        {CommandType::VMEReadSwapped, VMEDataWidth::D32, 0xABCD1234},
        {CommandType::VMEReadMemSwapped, VMEDataWidth::D16, 0x1234},
    };
    for (const auto &c: cases)
    {
        StackCommand cmd;
        cmd.type = c.type;
        cmd.address = ModuleBase + 0x10;
        cmd.amod = A32;
        cmd.dataWidth = c.width;
        SCOPED_TRACE(to_string(cmd));
        const auto result = run_command(vexl(), cmd, {});
        EXPECT_FALSE(result.ec);
        EXPECT_EQ(result.response, std::vector<uint32_t>{c.expected});
        // The command byte is 0x12 for all five kinds, the modifier 0x09 follows, and the data
        // width sits in the low bits. Block reads keep the read kind in the command byte instead,
        // such as 0x32 for memory.
        EXPECT_EQ(lastAccessWord(), 0x12090000u | static_cast<uint32_t>(c.width)) << "a plain single read";
    }
}

// No module answers at 0x02000010, yet the response has one word. Callers have to look at ec,
// since a filled response does not mean success.
TEST_P(CommandExecution, FailedSingleReadStillReturnsItsWord)
{
    const auto result = run_command(vexl(), command("vme_read 0x09 d32 0x02000010"), {});
    EXPECT_EQ(result.ec, make_error_code(VEXLErrorCode::NoVMEResponse));
    EXPECT_EQ(result.response.size(), 1u);
}

// The data words of a block read's response. The response is the stack response as the controller
// sent it: stack frame header, the access's marker, then the block frame with the data.
std::vector<uint32_t> block_data(const std::vector<uint32_t> &response)
{
    // The size is tested first so that the indexing stays in range. The low 13 bits of a frame
    // header count the words after it: with three data words the response has six words, the outer
    // header says 5 and the block header says 3.
    if (response.size() < 3 || response[0] >> 24 != 0xF3 || response[2] >> 24 != 0xF5
        || (response[0] & 0x1FFF) != response.size() - 1 || (response[2] & 0x1FFF) != response.size() - 3)
    {
        // This failure does not stop the test. The empty list returned next makes the caller's
        // comparison fail too, under the name of the case.
        ADD_FAILURE() << "not a stack response with one block frame, size " << response.size();
        return {};
    }
    return {response.begin() + 3, response.end()};
}

// Block reads go out with their kind (FIFO or memory, swapped or not), modifier, rate and transfer
// count, and the response holds the words transferred.
TEST_P(CommandExecution, BlockReadsPassTheirKindAndReturnTheTransferredWords)
{
    // Distinct ascending words make the order visible: a swapped read exchanges the words of each
    // pair, so 1, 2, 3, 4 arrives as 2, 1, 4, 3.
    const std::vector<uint32_t> memory = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case
    {
        std::string name;
        CommandType type;
        uint8_t amod;
        Blk2eSSTRate rate;
        uint16_t transfers;
        uint32_t expectedWord; // the command word of the access
        std::vector<uint32_t> expected;
    };
    // In the expected word the top byte is the read kind, the next one the modifier with the rate
    // in its upper two bits, and the low half the transfer count. Modifier 0x20 at rate 2 gives
    // 0x20 + (2 << 6) = 0xA0, hence 0x12A00002 for two transfers. A BLT transfer yields one word,
    // an MBLT or 2eSST transfer two.
    const Case cases[] = {
        {"blt fifo", CommandType::VMERead, Blt, Blk2eSSTRate::Rate0, 3, 0x120B0003, {0xF0, 0xF1, 0xF2}},
        {"blt memory", CommandType::VMEReadMem, Blt, Blk2eSSTRate::Rate0, 3, 0x320B0003, {1, 2, 3}},
        {"mblt memory", CommandType::VMEReadMem, Mblt, Blk2eSSTRate::Rate0, 2, 0x32080002, {1, 2, 3, 4}},
        {"mblt memory swapped", CommandType::VMEReadMemSwapped, Mblt, Blk2eSSTRate::Rate0, 2, 0x33080002,
         {2, 1, 4, 3}},
        {"2esst fifo rate 2", CommandType::VMERead, Esst, Blk2eSSTRate::Rate2, 2, 0x12A00002,
         {0xF0, 0xF1, 0xF2, 0xF3}},
        {"2esst memory swapped rate 3", CommandType::VMEReadMemSwapped, Esst, Blk2eSSTRate::Rate3, 1, 0x33E00001,
         {2, 1}},
        {"2esst fifo swapped rate 1", CommandType::VMEReadSwapped, Esst, Blk2eSSTRate::Rate1, 1, 0x13600001,
         {0xF1, 0xF0}},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        // Memory and FIFO share offset 0x100 but hold different values, so the data alone tells
        // which kind of read the module saw.
        crate->module().setMemory(0x100, memory).pushFifo(0x100, {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5});
        StackCommand cmd;
        cmd.type = c.type;
        cmd.address = ModuleBase + 0x100;
        cmd.amod = c.amod;
        cmd.rate = c.rate;
        cmd.transfers = c.transfers;
        // The data width plays no part in block reads.
        cmd.dataWidth = VMEDataWidth::D16;

        const auto result = run_command(vexl(), cmd, {});
        EXPECT_FALSE(result.ec);
        EXPECT_EQ(block_data(result.response), c.expected);
        EXPECT_EQ(lastAccessWord(), c.expectedWord);
        // A fresh module drops the FIFO words that a case left unread. The first case takes three
        // of six, and the rest could otherwise show up in the next FIFO read.
        crate->module() = VmeModule(ModuleBase);
    }
}

TEST_P(CommandExecution, BlockReadOfAnAbsentModuleFails)
{
    StackCommand cmd = command("vme_block_read 0x0b 16 0x02000000");
    const auto result = run_command(vexl(), cmd, {});
    EXPECT_EQ(result.ec, ErrorType::VMEError);
    // The next line indexes the response, so an empty one has to end the test here.
    ASSERT_FALSE(result.response.empty());
    EXPECT_NE(result.response[0] & 0x00300000u, 0u) << "the frame tells the VME error";
}

// (write, read of an absent module, write): the VME error ends the list unless the options say
// to go on.
TEST_P(CommandExecution, VmeErrorEndsTheListUnlessContinuing)
{
    const auto list = commands({"vme_write 0x09 d32 0x01000010 1", "vme_read 0x09 d32 0x02000010",
        "vme_write 0x09 d32 0x01000014 2"});
    // The stopping pass has to come first. Both passes use the same module, and the 2 written to
    // register 0x14 by the continuing pass would still be there afterwards.
    for (bool goOn: {false, true})
    {
        SCOPED_TRACE(goOn ? "continue" : "stop");
        model().clearObservations();
        CommandExecOptions options;
        options.continueOnVMEError = goOn;
        const auto results = run_commands(vexl(), list, options);

        const std::error_code noResponse = VEXLErrorCode::NoVMEResponse;
        // The failed command has its own entry, so stopping gives two results and continuing
        // three.
        std::vector<std::error_code> expected = {{}, noResponse};
        if (goOn)
            expected.push_back({});
        EXPECT_EQ(codes_of(results), expected);
        for (size_t i = 0; i < results.size(); ++i)
            EXPECT_EQ(results[i].cmd, list[i]);
        EXPECT_EQ(crate->module().registerValue(0x14), goOn ? 2u : 0u);
        // One bus cycle per result shows that the commands after the stop never reached the bus.
        EXPECT_EQ(model().observations().vmeCycles.size(), results.size());
    }
}

TEST_P(CommandExecution, BusErrorCountsAsVmeError)
{
    // The range takes in offset 0x20 but not 0x10, so the second read succeeds and shows that the
    // list went on after the bus error.
    crate->module().addBusErrorRange(0x20, 0x20);
    CommandExecOptions options;
    options.continueOnVMEError = true;
    const auto list = commands({"vme_read 0x09 d32 0x01000020", "vme_read 0x09 d32 0x01000010"});
    const auto results = run_commands(vexl(), list, options);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].ec, make_error_code(VEXLErrorCode::VMEBusError));
    EXPECT_FALSE(results[1].ec);
}

TEST_P(CommandExecution, NonVmeErrorEndsTheListEvenWhenContinuing)
{
    const auto timeout = make_error_code(VEXLErrorCode::SocketWriteTimeout);
    // Checks the premise of the test: the injected code has to count as a timeout, or the
    // comparison with ErrorType::Timeout below would prove nothing.
    ASSERT_EQ(timeout, ErrorType::Timeout);
    // Every write to the controller fails from here on: the delay runs, the read times out.
    crate->transport()->failWrites(timeout, 1000);

    CommandExecOptions options;
    options.continueOnVMEError = true;
    // Keeps the test from sleeping. The delay command still runs and still gets its result.
    options.ignoreDelays = true;
    const auto results = run_commands(
        vexl(), commands({"software_delay 10", "vme_read 0x09 d32 0x01000010", "vme_write 0x09 d32 0x01000014 2"}),
        options);
    // Two results: the delay succeeds because it needs no connection, the read fails, and the
    // final write is not attempted although continueOnVMEError is set, since that option covers
    // VME errors only.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].ec);
    EXPECT_EQ(results[1].ec, ErrorType::Timeout);
    EXPECT_EQ(results[1].cmd, command("vme_read 0x09 d32 0x01000010"));
}

// Every test above runs once per link type, with the type in its name.
INSTANTIATE_TEST_SUITE_P(Emu, CommandExecution, ::testing::Values(CrateLink::Usb, CrateLink::Eth), crate_link_name);

} // namespace
