// Tests of the emulated controller: word-exact requests and responses, faults, input framing and output.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "controller_model.h"
#include "core/bounded_wait.h"
#include "model_test_words.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using namespace std::chrono_literals;

namespace
{

using model_test::join;
using model_test::write_local;
using model_test::Words;

// Puts the start word 0xF1000000 and the end word 0xF2000000 around the commands, so a request is
// two words longer than its commands. mirror depends on this when it takes the first and last word
// off again.
Words command_buffer(const Words &commands) { return join({{0xF1000000}, commands, {0xF2000000}}); }

// A command buffer that writes a stack (start word, words, end word) into stack memory.
Words upload(uint16_t ref, uint16_t offset, uint8_t pipe, const Words &stack)
{
    // The reference command has to come first, because the answer repeats the commands in order
    // and its first body word identifies the request. Reference 5 gives 0x01010005.
    Words commands{0x01010000u | ref};
    // The output pipe goes into bits 16 and up of the stack's start word: pipe 0 leaves
    // 0xF3000000, pipe 1 makes 0xF3010000. The stack's result then comes out on that pipe.
    const Words framed = join({{0xF3000000u | uint32_t(pipe) << 16}, stack, {0xF4000000}});
    for (size_t i = 0; i < framed.size(); ++i)
    {
        // Stack memory appears in the register space from 0x2000 and is addressed in bytes, hence
        // the factor 4. With offset 4 the start word goes to 0x2004 and the next word to 0x2008.
        const auto part = write_local(static_cast<uint16_t>(0x2000 + offset + 4 * i), framed[i]);
        commands.insert(commands.end(), part.begin(), part.end());
    }
    return command_buffer(commands);
}

// The request that clears the status registers and starts stack 0 at `offset`.
Words exec(uint16_t ref, uint16_t offset = 4)
{
    // The order matters: 0x1400 and 0x1404 are cleared first, so what they hold afterwards comes
    // from this run. The offset must be in 0x1200 before the write of 0x100 to 0x1100, which
    // starts the stack.
    return command_buffer(join({{0x01010000u | ref}, write_local(0x1400, 0), write_local(0x1404, 0),
        write_local(0x1200, offset), write_local(0x1100, 0x100)}));
}

// The mirror of a request holding no reads: every command word echoed under a 0xF1 header.
Words mirror(const Words &request)
{
    // The header's low bits count the body words, which is the request without its start and end
    // word. The 11 words of Exec6 give 0xF1000009. A read would add a value word to the answer, so
    // requests with reads need their answer written out.
    return join({{0xF1000000u | uint32_t(request.size() - 2)}, Words(request.begin() + 1, request.end() - 1)});
}

// Joins the frames into one run of words, so a test compares a whole output stream at once. Frame
// borders still show through the header words.
Words words_of(const std::vector<Frame> &frames) { return flatten(frames); }

// Marker word placed after 0xC2000000 in the test stacks. The model returns it as the first body
// word of the result, which ties a result to its stack.
constexpr uint32_t StackRef = 0x00000007;

// Module at 0x01000000 with hardware id 0x5002; registers 0x10-0x20 hold 0xB0 + index.
void module_one(ControllerModel &model)
{
    VmeModule module(0x01000000);
    // The first id is what a D16 read of offset 0x6008 returns, as in the VmeReadD16 case.
    module.setIds(0x5002, 0x0101);
    // Registers lie 4 bytes apart, so the last index, 4, lands on 0x20 and holds 0xB4. The
    // continuation case reads these five values and expects them in this order.
    for (uint16_t i = 0; i < 5; ++i)
        module.setRegister(0x10 + 4 * i, 0xB0 + i);
    model.addModule(module);
}

// One row of the exchange tests: how to prepare a new model, what to write to it, and the exact
// words expected on both pipes.
struct ModelCase
{
    // Becomes part of the test's name, so it must be unique within its suite and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char *name;
    // Runs before the first request. It may be nullptr when the model's default state will do.
    std::function<void(ControllerModel &)> setup;
    // Written one after the other, with no output taken in between.
    std::vector<Words> requests;
    // The frames for the whole list of requests, headers included, in the order they leave the
    // command pipe.
    Words commandOutput;
    // Empty by default, so a case that leaves it out also checks that nothing reaches the data
    // pipe.
    Words dataOutput = {};
};

// Carries no state of its own; it lets the Requests and Faults suites share one test body.
class ModelExchange: public testing::TestWithParam<ModelCase> {};

// Prepares the model, writes the requests, then drains both pipes and compares them word for word.
// A missing, extra or misplaced frame therefore fails the case just as a wrong value does.
TEST_P(ModelExchange, AnswersWordForWord)
{
    const auto &param = GetParam();
    // Built anew for each case, so knobs, faults and registers set by one row cannot reach
    // another.
    ControllerModel model;
    // A std::function made from nullptr is empty, and calling it would throw
    // std::bad_function_call.
    if (param.setup)
        param.setup(model);
    // Output is collected after the last request, so the expected words also fix the order of
    // mirrors and stack results across requests.
    for (const auto &request: param.requests)
        model.writeCommand(request);
    EXPECT_EQ(words_of(model.takeFrames(Pipe::Command)), param.commandOutput);
    EXPECT_EQ(words_of(model.takeFrames(Pipe::Data)), param.dataOutput);
}

// One register read at 0x6008 under reference 1. In a read command, 0x0102 is the upper half and
// the register address the lower half.
const Words ReadHwId = command_buffer({0x01010001, 0x01026008});
// The answer repeats the read command and puts the value behind it, so two command words become
// three body words.
const Words ReadHwIdAnswer = {0xF1000003, 0x01010001, 0x01026008, 0x00005008};

// Single D16 read of 0x01006008 with marker StackRef, uploaded at offset 4 and started.
const Words VmeReadUpload = {0xF1000000, 0x01010005, 0x02042004, 0xF3000000, 0x02042008, 0xC2000000, 0x0204200C,
    0x00000007, 0x02042010, 0x12090001, 0x02042014, 0x01006008, 0x02042018, 0xF4000000, 0xF2000000};
// The upload has 15 words; without start and end word 13 remain, hence 0xD in the header. The
// words are spelled out, so cases using them do not depend on upload and mirror.
const Words VmeReadUploadAnswer = {0xF100000D, 0x01010005, 0x02042004, 0xF3000000, 0x02042008, 0xC2000000,
    0x0204200C, 0x00000007, 0x02042010, 0x12090001, 0x02042014, 0x01006008, 0x02042018, 0xF4000000};
// The same words as exec(0x0006): clear the two status registers, select offset 4, start. The
// offset must match the 0x2004 where VmeReadUpload puts its start word.
const Words Exec6 = {0xF1000000, 0x01010006, 0x02041400, 0x00000000, 0x02041404, 0x00000000, 0x02041200,
    0x00000004, 0x02041100, 0x00000100, 0xF2000000};
const Words Exec6Answer = {0xF1000009, 0x01010006, 0x02041400, 0x00000000, 0x02041404, 0x00000000, 0x02041200,
    0x00000004, 0x02041100, 0x00000100};

// A stack run through upload (offset 4, command pipe) and start, as the controller object does it.
std::vector<Words> stack_requests(const Words &stack, uint8_t pipe = 0)
{
    // upload and the default of exec must use the same offset, 4. A start at an offset with no
    // start word gives a bare 0xF3400000, as in the MissingStartWordIsSyntaxError case.
    return {upload(0x0005, 4, pipe, stack), exec(0x0006)};
}

Words stack_answers(const Words &stack, const Words &result, uint8_t pipe = 0)
{
    // References and offset repeat those of stack_requests, so change both together. The result is
    // expected last on the command pipe; cases with another order or pipe build their answer
    // themselves.
    return join({mirror(upload(0x0005, 4, pipe, stack)), mirror(exec(0x0006)), result});
}

// Marker 0x5CA00000 and seven D16 reads of offset 0x6008, at bases 0x00000000 to 0x00060000 in
// steps of 0x10000. ScanBatch puts a module at the second base, so its id is the second of seven
// values and the others are 0xFFFFFFFF.
const Words ScanStack = join({{0xC2000000, 0x5CA00000}, {0x12090001, 0x00006008}, {0x12090001, 0x00016008},
    {0x12090001, 0x00026008}, {0x12090001, 0x00036008}, {0x12090001, 0x00046008}, {0x12090001, 0x00056008},
    {0x12090001, 0x00066008}});

constexpr uint32_t FlashBase = 0x03000000;
// Upload and start in a single command buffer, without clearing the status registers. The stack
// writes 0x70, 0x34, 0x12 and 0x00 one by one to the same address, FlashBase + 0x6202, so their
// order carries the meaning.
const Words BootRequest = {0xF1000000, 0x0101B007, 0x02042004, 0xF3000000, 0x02042008, 0xC2000000, 0x0204200C,
    0xB007B007, 0x02042010, 0x23090001, 0x02042014, FlashBase + 0x6202, 0x02042018, 0x00000070, 0x0204201C,
    0x23090001, 0x02042020, FlashBase + 0x6202, 0x02042024, 0x00000034, 0x02042028, 0x23090001, 0x0204202C,
    FlashBase + 0x6202, 0x02042030, 0x00000012, 0x02042034, 0x23090001, 0x02042038, FlashBase + 0x6202,
    0x0204203C, 0x00000000, 0x02042040, 0xF4000000, 0x02041200, 0x00000004, 0x02041100, 0x00000100, 0xF2000000};

// The length, 5, is what the block cases are built around: asking for 0x64 words ends early,
// asking for 5 just fits, and two MBLT transfers take the first four.
const Words BlockFifo = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4};

void block_module(ControllerModel &model)
{
    VmeModule module(0x02000000);
    // The FIFO sits at offset 0, so block reads of 0x02000000 take their words from it.
    module.pushFifo(0, BlockFifo);
    model.addModule(module);
}

// Starts from default knobs and applies the change, so a case names just the setting in which it
// differs.
ModelKnobs knobs_with(const std::function<void(ModelKnobs &)> &change)
{
    ModelKnobs knobs;
    change(knobs);
    return knobs;
}

// The low bits of a header count its body words. In 0xF3 and 0xF5 headers, 0x00100000 marks a
// timeout, 0x00200000 a bus error and 0x00400000 a syntax error, while 0x00800000 says that
// another frame continues this one. A failed single read still delivers a value, 0xFFFFFFFF, so
// the positions of later values do not shift.
INSTANTIATE_TEST_SUITE_P(Requests, ModelExchange, testing::Values(
    ModelCase{"ReadRegister", nullptr, {ReadHwId}, ReadHwIdAnswer},
    ModelCase{"WriteRegister", nullptr, {command_buffer({0x01010002, 0x02044504, 0x00000000})},
        {0xF1000003, 0x01010002, 0x02044504, 0x00000000}},
    ModelCase{"StatusRead",
        [](ControllerModel &m) { m.setRegister(0x1400, 0xF3000002); m.setRegister(0x1404, StackRef); },
        {command_buffer({0x01010003, 0x01021400, 0x01021404})},
        {0xF1000005, 0x01010003, 0x01021400, 0xF3000002, 0x01021404, 0x00000007}},
    ModelCase{"BuilderExampleWithBlockRead",
        [](ControllerModel &m) { m.setRegister(0x2000, 0xAAAA0000); m.setRegister(0x203C, 0xAAAA000F); },
        {{0xF1000000, 0x01011234, 0x01026008, 0x02041400, 0xDEADBEEF, 0x01032000, 0x00000010, 0x02060000,
            0xF2000000}},
        join({{0xF1000018, 0x01011234, 0x01026008, 0x00005008, 0x02041400, 0xDEADBEEF, 0x01032000, 0x00000010,
            0xAAAA0000}, Words(14, 0), {0xAAAA000F, 0x02060000}})},
    ModelCase{"ReadOnlyRegisterWriteIsEchoedAndIgnored", nullptr,
        {command_buffer({0x01010004, 0x02046008, 0x00001111, 0x01026008})},
        {0xF1000005, 0x01010004, 0x02046008, 0x00001111, 0x01026008, 0x00005008}},
    ModelCase{"VmeReadD16", module_one, {VmeReadUpload, Exec6},
        join({VmeReadUploadAnswer, Exec6Answer, {0xF3000002, 0x00000007, 0x00005002}})},
    ModelCase{"VmeReadD16DirtyUpperHalf",
        [](ControllerModel &m) {
            module_one(m);
            // A D16 value fills just the lower half of its result word. With this knob 0x5002
            // arrives as 0x12345002.
            m.setKnobs(knobs_with([](ModelKnobs &k) { k.executor.dirtyD16UpperHalf = 0x12340000; }));
        },
        {VmeReadUpload, Exec6}, join({VmeReadUploadAnswer, Exec6Answer, {0xF3000002, 0x00000007, 0x12345002}})},
    ModelCase{"VmeReadD32", module_one, stack_requests({0xC2000000, StackRef, 0x12090002, 0x01000010}),
        stack_answers({0xC2000000, StackRef, 0x12090002, 0x01000010}, {0xF3000002, StackRef, 0x000000B0})},
    ModelCase{"VmeWrite", module_one, stack_requests({0xC2000000, StackRef, 0x23090001, 0x01000020, 0x0001ABCD}),
        stack_answers({0xC2000000, StackRef, 0x23090001, 0x01000020, 0x0001ABCD}, {0xF3000001, StackRef})},
    ModelCase{"VmeReadNoModuleTimesOut", nullptr, stack_requests({0xC2000000, StackRef, 0x12090001, 0x05000000}),
        stack_answers({0xC2000000, StackRef, 0x12090001, 0x05000000}, {0xF3100002, StackRef, 0xFFFFFFFF})},
    ModelCase{"VmeReadBusError",
        [](ControllerModel &m) { m.addModule(VmeModule(0x01000000).addBusErrorRange(0x100, 0x1FF)); },
        stack_requests({0xC2000000, StackRef, 0x12090001, 0x01000120}),
        stack_answers({0xC2000000, StackRef, 0x12090001, 0x01000120}, {0xF3200002, StackRef, 0xFFFFFFFF})},
    ModelCase{"VmeReadBadModifierIsSyntaxError", module_one,
        stack_requests({0xC2000000, StackRef, 0x12380001, 0x01006008}),
        stack_answers({0xC2000000, StackRef, 0x12380001, 0x01006008}, {0xF3400002, StackRef, 0xFFFFFFFF})},
    ModelCase{"VmeReadBadModifierAborts",
        [](ControllerModel &m) {
            module_one(m);
            // In the case above, the bad read still yields 0xFFFFFFFF and a length of 2. With this
            // knob the result stops after the marker, with length 1 and the same error flag.
            m.setKnobs(knobs_with([](ModelKnobs &k) { k.executor.abortOnSyntaxError = true; }));
        },
        stack_requests({0xC2000000, StackRef, 0x12380001, 0x01006008}),
        stack_answers({0xC2000000, StackRef, 0x12380001, 0x01006008}, {0xF3400001, StackRef})},
    ModelCase{"UnknownCommandStopsTheStack", module_one,
        stack_requests({0xC2000000, StackRef, 0x55000000, 0x12090001, 0x01006008}),
        stack_answers({0xC2000000, StackRef, 0x55000000, 0x12090001, 0x01006008}, {0xF3400001, StackRef})},
    ModelCase{"BlockReadEndsEarlyWithBusError", block_module,
        stack_requests({0xC2000000, StackRef, 0x120B0064, 0x02000000}),
        stack_answers({0xC2000000, StackRef, 0x120B0064, 0x02000000},
            join({{0xF3000007, StackRef, 0xF5200005}, BlockFifo}))},
    ModelCase{"BlockReadBusErrorPropagated",
        [](ControllerModel &m) {
            block_module(m);
            // Running out of FIFO data ends the block with a bus error that normally shows in the
            // inner header alone, 0xF5200005. The knob raises it to the outer header as well:
            // 0xF3000007 becomes 0xF3200007. The length 7 is marker, block header and five words.
            m.setKnobs(knobs_with([](ModelKnobs &k) { k.executor.propagateBlockEndBusError = true; }));
        },
        stack_requests({0xC2000000, StackRef, 0x120B0064, 0x02000000}),
        stack_answers({0xC2000000, StackRef, 0x120B0064, 0x02000000},
            join({{0xF3200007, StackRef, 0xF5200005}, BlockFifo}))},
    ModelCase{"BlockReadSplitIntoBlockFrames",
        [](ControllerModel &m) {
            block_module(m);
            // Five words at three per block frame make 0xF5800003 with three words and 0xF5000002
            // with two. The outer length counts the inner headers too: 1 + 4 + 3 = 8.
            m.setKnobs(knobs_with([](ModelKnobs &k) { k.executor.maxBlockFrameWords = 3; }));
        },
        stack_requests({0xC2000000, StackRef, 0x120B0005, 0x02000000}),
        stack_answers({0xC2000000, StackRef, 0x120B0005, 0x02000000},
            {0xF3000008, StackRef, 0xF5800003, 0xA0, 0xA1, 0xA2, 0xF5000002, 0xA3, 0xA4})},
    ModelCase{"MbltSwappedReadSwapsWordPairs", block_module,
        stack_requests({0xC2000000, StackRef, 0x13080002, 0x02000000}),
        stack_answers({0xC2000000, StackRef, 0x13080002, 0x02000000},
            {0xF3000006, StackRef, 0xF5000004, 0xA1, 0xA0, 0xA3, 0xA2})},
    ModelCase{"MemoryBlockReadOfMissingModule", nullptr,
        stack_requests({0xC2000000, StackRef, 0x320F0010, 0x07000000}),
        stack_answers({0xC2000000, StackRef, 0x320F0010, 0x07000000}, {0xF3100002, StackRef, 0xF5100000})},
    ModelCase{"StackResultSplitIntoContinuations",
        [](ControllerModel &m) {
            module_one(m);
            // The marker and five register values are six words, so they split into two frames of
            // three. The second has a 0xF9 header and does not repeat the marker, so a reader must
            // join it to the frame before.
            m.setKnobs(knobs_with([](ModelKnobs &k) { k.maxStackFrameWords = 3; }));
        },
        stack_requests({0xC2000000, 0xCAFE, 0x12090002, 0x01000010, 0x12090002, 0x01000014, 0x12090002,
            0x01000018, 0x12090002, 0x0100001C, 0x12090002, 0x01000020}),
        stack_answers({0xC2000000, 0xCAFE, 0x12090002, 0x01000010, 0x12090002, 0x01000014, 0x12090002,
            0x01000018, 0x12090002, 0x0100001C, 0x12090002, 0x01000020},
            {0xF3800003, 0xCAFE, 0xB0, 0xB1, 0xF9000003, 0xB2, 0xB3, 0xB4})},
    ModelCase{"SuperResponseSplitIntoContinuations",
        [](ControllerModel &m) { m.setKnobs(knobs_with([](ModelKnobs &k) { k.maxSuperFrameWords = 2; })); },
        {ReadHwId}, {0xF1800002, 0x01010001, 0x01026008, 0xF2000001, 0x00005008}},
    ModelCase{"ScanBatch",
        [](ControllerModel &m) { m.addModule(VmeModule(0x00010000).setIds(0x5002, 0x0200)); },
        stack_requests(ScanStack),
        stack_answers(ScanStack, {0xF3100008, 0x5CA00000, 0xFFFFFFFF, 0x00005002, 0xFFFFFFFF, 0xFFFFFFFF,
            0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF})},
    ModelCase{"DialogVmeRead", module_one,
        {{0xF1000000, 0x01010010, 0x02042000, 0xF3000000, 0x02042004, 0x12090002, 0x02042008, 0x01006008,
             0x0204200C, 0xF4000000, 0xF2000000},
            command_buffer({0x01010011, 0x02041200, 0x00000000}),
            command_buffer({0x01010012, 0x02041100, 0x00000100})},
        {0xF1000009, 0x01010010, 0x02042000, 0xF3000000, 0x02042004, 0x12090002, 0x02042008, 0x01006008,
            0x0204200C, 0xF4000000, 0xF1000003, 0x01010011, 0x02041200, 0x00000000, 0xF1000003, 0x01010012,
            0x02041100, 0x00000100, 0xF3000001, 0x00005002}},
    ModelCase{"StackOutputToDataPipe", module_one, stack_requests({0xC2000000, StackRef, 0x12090001, 0x01006008}, 1),
        join({mirror(upload(0x0005, 4, 1, {0xC2000000, StackRef, 0x12090001, 0x01006008})), mirror(exec(0x0006))}),
        {0xF3000002, StackRef, 0x00005002}},
    ModelCase{"MissingStartWordIsSyntaxError", nullptr, {exec(0x0006, 0x100)},
        join({mirror(exec(0x0006, 0x100)), {0xF3400000}})},
    ModelCase{"ImmediateErrorNotification",
        [](ControllerModel &m) { m.setKnobs(knobs_with([](ModelKnobs &k) { k.notifyImmediateErrors = true; })); },
        stack_requests({0xC2000000, StackRef, 0x23090001, 0x05000000, 0x1}),
        stack_answers({0xC2000000, StackRef, 0x23090001, 0x05000000, 0x1},
            {0xF3100001, StackRef, 0xF7100001, 0x00000001})},
    ModelCase{"ResultBeforeMirror",
        [](ControllerModel &m) {
            module_one(m);
            // The result then arrives before the mirror of the request that started it, so a
            // reader cannot rely on seeing the mirror first.
            m.setKnobs(knobs_with([](ModelKnobs &k) { k.stackResultBeforeMirror = true; }));
        },
        {VmeReadUpload, Exec6}, join({VmeReadUploadAnswer, {0xF3000002, 0x00000007, 0x00005002}, Exec6Answer})}),
    [](const testing::TestParamInfo<ModelCase> &info) { return info.param.name; });

// ---- faults ----

Fault fault(ResponseKind target, FaultAction action, uint32_t value = 0, unsigned skip = 0, unsigned count = 1)
{
    // The 0 is the word index, which OverwriteWord needs and this helper leaves fixed. skip lets
    // that many matching messages pass first, and count limits how many are hit. A count of 0
    // means no limit: DropSuper loses one of two answers, DropEverySuper both.
    return Fault{target, action, value, 0, skip, count};
}

const Words VmeReadResult = {0xF3000002, 0x00000007, 0x00005002};

// These rows reuse the plain exchanges and change one message of the chosen kind. WrongReference
// adds one to the reference or marker, and SetBodyLength cuts the body or fills it with zeros and
// adjusts the header to match.
INSTANTIATE_TEST_SUITE_P(Faults, ModelExchange, testing::Values(
    ModelCase{"DropSuper", [](ControllerModel &m) { m.addFault(fault(ResponseKind::SuperResponse, FaultAction::Drop)); },
        {ReadHwId, ReadHwId}, ReadHwIdAnswer},
    ModelCase{"DropEverySuper",
        [](ControllerModel &m) { m.addFault(fault(ResponseKind::SuperResponse, FaultAction::Drop, 0, 0, 0)); },
        {ReadHwId, ReadHwId}, {}},
    ModelCase{"DuplicateSuper",
        [](ControllerModel &m) { m.addFault(fault(ResponseKind::SuperResponse, FaultAction::Duplicate)); },
        {ReadHwId}, join({ReadHwIdAnswer, ReadHwIdAnswer})},
    ModelCase{"WrongSuperReferenceOnSecond",
        [](ControllerModel &m) { m.addFault(fault(ResponseKind::SuperResponse, FaultAction::WrongReference, 0, 1)); },
        {ReadHwId, ReadHwId}, join({ReadHwIdAnswer, {0xF1000003, 0x01010002, 0x01026008, 0x00005008}})},
    ModelCase{"SuperWithoutBody",
        [](ControllerModel &m) { m.addFault(fault(ResponseKind::SuperResponse, FaultAction::SetBodyLength, 0)); },
        {ReadHwId}, {0xF1000000}},
    ModelCase{"SuperWithExtraWord",
        [](ControllerModel &m) { m.addFault(fault(ResponseKind::SuperResponse, FaultAction::SetBodyLength, 4)); },
        {ReadHwId}, {0xF1000004, 0x01010001, 0x01026008, 0x00005008, 0x00000000}},
    ModelCase{"SuperNotStartingWithReference",
        [](ControllerModel &m) {
            // Built directly because it needs a word index. Index 0 is the header, so index 1
            // replaces the reference 0x01010001 and leaves the length of 3 valid.
            m.addFault(Fault{ResponseKind::SuperResponse, FaultAction::OverwriteWord, 0x01026008, 1});
        },
        {ReadHwId}, {0xF1000003, 0x01026008, 0x01026008, 0x00005008}},
    ModelCase{"RequestIgnored",
        [](ControllerModel &m) { m.addFault(fault(ResponseKind::Request, FaultAction::Drop)); },
        {command_buffer({0x01010002, 0x02044504, 0x00000001}), ReadHwId}, ReadHwIdAnswer},
    ModelCase{"StackResultWithBusError",
        [](ControllerModel &m) {
            module_one(m);
            // Sets the flag in the header alone: 0xF3000002 becomes 0xF3200002 while the value
            // 0x00005002 stays intact.
            m.addFault(fault(ResponseKind::StackResult, FaultAction::SetFlags, frame_flag::BusError));
        },
        {VmeReadUpload, Exec6}, join({VmeReadUploadAnswer, Exec6Answer, {0xF3200002, 0x00000007, 0x00005002}})},
    ModelCase{"StackResultWithWrongMarker",
        [](ControllerModel &m) {
            module_one(m);
            // The marker comes back as 8 instead of 7, so the result no longer matches the stack
            // that was started.
            m.addFault(fault(ResponseKind::StackResult, FaultAction::WrongReference));
        },
        {VmeReadUpload, Exec6}, join({VmeReadUploadAnswer, Exec6Answer, {0xF3000002, 0x00000008, 0x00005002}})},
    ModelCase{"StackResultDroppedButMirrorSent",
        [](ControllerModel &m) {
            module_one(m);
            // Both mirrors still arrive, so from the command answers alone the run looks normal.
            m.addFault(fault(ResponseKind::StackResult, FaultAction::Drop));
        },
        {VmeReadUpload, Exec6}, join({VmeReadUploadAnswer, Exec6Answer})},
    ModelCase{"StackResultWithoutBody",
        [](ControllerModel &m) {
            module_one(m);
            // Leaves a lone header, 0xF3000000, without even a marker to match.
            m.addFault(fault(ResponseKind::StackResult, FaultAction::SetBodyLength, 0));
        },
        {VmeReadUpload, Exec6}, join({VmeReadUploadAnswer, Exec6Answer, {0xF3000000}})},
    ModelCase{"SilentController", [](ControllerModel &m) { m.setSilent(true); }, {ReadHwId}, {}}),
    [](const testing::TestParamInfo<ModelCase> &info) { return info.param.name; });

// ---- state after requests ----

TEST(ControllerModel, BootInstructionReachesTheFlashInterface)
{
    ControllerModel model;
    model.addModule(VmeModule(FlashBase).enableFlashInterface());
    // A run of its own, without a marker word, that writes 1 to offset 0x6200 before the bytes go
    // to offset 0x6202.
    model.writeCommand(upload(0x20, 4, 0, {0x23090001, FlashBase + 0x6200, 0x00000001}));
    model.writeCommand(exec(0x21));
    // Discards the frames of the first run, so the comparison below sees the answer to BootRequest
    // alone.
    model.takeFrames(Pipe::Command);

    model.writeCommand(BootRequest);
    // The mirror's body is the request without its start and end word: 39 - 2 = 37 words, or 0x25.
    // The result after it holds just the marker, since writes return no data.
    Words expected(BootRequest.begin() + 1, BootRequest.end() - 1);
    EXPECT_EQ(words_of(model.takeFrames(Pipe::Command)),
        join({{0xF1000025}, expected, {0xF3000001, 0xB007B007}}));

    model.withCrate([](VmeCrate &crate) {
        FlashInterface *flash = crate.module(FlashBase)->flash();
        // Inside a lambda a failed ASSERT leaves the lambda, not the test. That is enough here,
        // because the lines using flash are in the same lambda.
        ASSERT_NE(flash, nullptr);
        EXPECT_EQ(flash->receivedBytes(), (std::vector<uint8_t>{0x70, 0x34, 0x12, 0x00}));
        EXPECT_EQ(flash->bootArea(), 0);
        // The second and third byte, low byte first: 0x34 and 0x12 make 0x1234.
        EXPECT_EQ(flash->bootConfirmation(), 0x1234);
    });
}

TEST(ControllerModel, StackRunUpdatesStatusRegistersAndStackMemory)
{
    ControllerModel model;
    module_one(model);
    model.writeCommand(VmeReadUpload);
    // Six words from byte offset 4: the stack's own start and end word are stored along with its
    // four words.
    EXPECT_EQ(model.stackMemory(4, 6), (Words{0xF3000000, 0xC2000000, StackRef, 0x12090001, 0x01006008, 0xF4000000}));

    model.writeCommand(Exec6);
    // After a run, 0x1400 holds the header of the result frame and 0x1404 the marker.
    EXPECT_EQ(model.registerValue(0x1400), 0xF3000002u);
    EXPECT_EQ(model.registerValue(0x1404), StackRef);

    auto knobs = model.knobs();
    knobs.updateExecStatus = false;
    model.setKnobs(knobs);
    // The stack is still in memory, so the start request alone runs it a second time.
    model.writeCommand(Exec6);
    EXPECT_EQ(model.registerValue(0x1400), 0u) << "cleared by the request, not set by the run";
    EXPECT_EQ(model.registerValue(0x1404), 0u);
}

TEST(ControllerModel, ObservationLogRecordsRequestsWritesCyclesAndResponses)
{
    ControllerModel model;
    module_one(model);
    // Drops the result so that the log can show a response that was produced but not delivered.
    model.addFault(fault(ResponseKind::StackResult, FaultAction::Drop));
    model.writeCommand(VmeReadUpload);
    model.writeCommand(Exec6);

    const auto obs = model.observations();
    ASSERT_EQ(obs.requests.size(), 2u);
    EXPECT_EQ(obs.requests[0].words, VmeReadUpload);
    // Six stack words from the upload, then the four registers of Exec6, of which the starting
    // write to 0x1100 is the last.
    EXPECT_EQ(obs.registerWrites.size(), 6u + 4u);
    EXPECT_EQ(obs.registerWrites.back().address, 0x1100);
    ASSERT_EQ(obs.vmeCycles.size(), 1u);
    EXPECT_EQ(obs.vmeCycles[0].address, 0x01006008u);
    EXPECT_EQ(obs.vmeCycles[0].amod, 0x09);
    EXPECT_EQ(obs.vmeCycles[0].value, 0x5002u);
    ASSERT_EQ(obs.executions.size(), 1u);
    EXPECT_EQ(obs.executions[0].run.marker, StackRef);
    // Two mirrors and the stack result. The dropped result is still logged, marked Dropped.
    ASSERT_EQ(obs.responses.size(), 3u);
    EXPECT_EQ(obs.responses[2].kind, ResponseKind::StackResult);
    EXPECT_EQ(obs.responses[2].delivery, Delivery::Dropped);
    // Sequence numbers can be compared across the separate lists: the start request comes before
    // its VME cycle, and the cycle before the response.
    EXPECT_LT(obs.requests[1].seq, obs.vmeCycles[0].seq);
    EXPECT_LT(obs.vmeCycles[0].seq, obs.responses[2].seq);
}

TEST(ControllerModel, HeldResponsesComeOutWhenReleasedInOrder)
{
    ControllerModel model;
    // Holds the first two answers; the third passes at once and so overtakes them.
    model.addFault(fault(ResponseKind::SuperResponse, FaultAction::Hold, 0, 0, 2));
    model.writeCommand(ReadHwId);
    model.writeCommand(command_buffer({0x01010002, 0x0102600E}));
    model.writeCommand(command_buffer({0x01010003}));
    EXPECT_EQ(words_of(model.takeFrames(Pipe::Command)), (Words{0xF1000001, 0x01010003}));
    EXPECT_EQ(model.heldCount(), 2u);

    // Returns how many were released. They come out in the order of their requests.
    EXPECT_EQ(model.releaseHeld(), 2u);
    EXPECT_EQ(words_of(model.takeFrames(Pipe::Command)),
        join({ReadHwIdAnswer, {0xF1000003, 0x01010002, 0x0102600E, 0x00000048}}));
    EXPECT_EQ(model.heldCount(), 0u);
}

TEST(ControllerModel, StreamInputJoinsBuffersCutAnywhere)
{
    ControllerModel model;
    // A value word equal to the end word does not end the buffer.
    const Words request = command_buffer({0x01010009, 0x02041304, 0xF2000000, 0x01021304});
    std::vector<uint8_t> bytes;
    // A stray word goes ahead of the request, giving 7 words or 28 bytes.
    for (uint32_t word: join({{0x11111111}, request}))
    {
        // Low byte first, the byte order of the words on the pipe.
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }

    // Cuts after three bytes of the start word. The next piece ends at byte 17, one byte into the
    // value 0xF2000000, so neither border falls between words.
    model.writeCommand(bytes.data(), 7);
    model.writeCommand(bytes.data() + 7, 10);
    EXPECT_FALSE(model.hasFrames(Pipe::Command));
    model.writeCommand(bytes.data() + 17, bytes.size() - 17);

    EXPECT_EQ(words_of(model.takeFrames(Pipe::Command)),
        (Words{0xF1000005, 0x01010009, 0x02041304, 0xF2000000, 0x01021304, 0xF2000000}));
    // Just the leading 0x11111111 counts as stray; the bytes held back between the calls do not.
    EXPECT_EQ(model.observations().strayWords, 1u);
}

TEST(ControllerModel, PacketInputDropsAnUnfinishedBuffer)
{
    ControllerModel model;
    const Words partial = {0xF1000000, 0x01010001, 0x01026008};
    model.writeCommandPacket(reinterpret_cast<const uint8_t *>(partial.data()), partial.size() * 4);
    // The second packet is a request without its start word. Joined as a stream, the two would
    // form a complete buffer, but packets are framed one by one, so the three words of each count
    // as stray.
    model.writeCommandPacket(reinterpret_cast<const uint8_t *>(ReadHwId.data()) + 4, ReadHwId.size() * 4 - 4);
    EXPECT_FALSE(model.hasFrames(Pipe::Command));
    EXPECT_EQ(model.observations().strayWords, 3u + 3u);

    // A complete packet is answered normally, so nothing left from the bad ones gets in its way.
    model.writeCommandPacket(reinterpret_cast<const uint8_t *>(ReadHwId.data()), ReadHwId.size() * 4);
    EXPECT_EQ(words_of(model.takeFrames(Pipe::Command)), ReadHwIdAnswer);
}

TEST(ControllerModel, ReadBytesStreamsFramesAcrossReads)
{
    ControllerModel model;
    model.writeCommand(ReadHwId);
    model.writeCommand(ReadHwId);

    std::vector<uint8_t> bytes(32);
    // Two answers of four words are 32 bytes. Reading 6 stops inside a word, and the next read
    // returns the other 26 across the frame border.
    EXPECT_EQ(model.readBytes(Pipe::Command, bytes.data(), 6, 0ms), 6u);
    EXPECT_EQ(model.readBytes(Pipe::Command, bytes.data() + 6, 100, 0ms), 26u);
    EXPECT_EQ(model.readBytes(Pipe::Command, bytes.data(), 4, 0ms), 0u);

    Words words(8);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    EXPECT_EQ(words, join({ReadHwIdAnswer, ReadHwIdAnswer}));
}

TEST(ControllerModel, TriggeredStackWithErrorSendsNotification)
{
    ControllerModel model;
    model.writeCommand(upload(1, 0x100, 1, {0x12090001, 0x05000000}));
    // Register 0x1204 holds the offset of stack 1, as 0x1200 does for stack 0. It must match the
    // 0x100 used for the upload.
    model.writeCommand(command_buffer({0x01010002, 0x02041204, 0x00000100}));
    model.takeFrames(Pipe::Command);

    // Runs the stack without a start request, so there is no mirror, only output caused by the run
    // itself.
    model.runStack(1);
    // The result goes to data pipe 1, the notification to the command pipe. Both headers carry the
    // timeout flag 0x00100000 and the stack number 1 in bits 16 and up.
    EXPECT_EQ(words_of(model.takeFrames(Pipe::Data)), (Words{0xF3110001, 0xFFFFFFFF}));
    EXPECT_EQ(words_of(model.takeFrames(Pipe::Command)), (Words{0xF7110001, 0x00000000}));
}

TEST(ControllerModel, InjectedFramesAndNotificationsCarryControllerId)
{
    ModelConfig config;
    // The id sits from bit 13 up, so 3 adds 0x6000 to the headers the model builds. An injected
    // frame passes unchanged, as 0xF2000000 shows.
    config.ctrlId = 3;
    ControllerModel model(config);
    model.injectStackError(5, 0x22, frame_flag::BusError);
    model.injectFrames(Pipe::Command, {{0xF2000000}});
    model.writeCommand(ReadHwId);
    EXPECT_EQ(words_of(model.takeFrames(Pipe::Command)),
        (Words{0xF7256001, 0x00000022, 0xF2000000, 0xF1006003, 0x01010001, 0x01026008, 0x00005008}));
}

TEST(ControllerModel, WaitersAndListenerSeeNewOutput)
{
    ControllerModel model;
    // Atomic, because the request is written from another thread while this one goes on.
    std::atomic<int> notified = 0;
    model.setOutputListener([&] { ++notified; });
    EXPECT_FALSE(model.waitForFrames(Pipe::Command, 1ms));

    std::thread writer([&] { model.writeCommand(ReadHwId); });
    // Holds whether the writer is earlier or later than this call, since frames stay queued until
    // they are taken.
    EXPECT_TRUE(model.waitForFrames(Pipe::Command, vexl_test::WaitLimit));
    writer.join();
    // At least one, because the number of calls per request is not fixed here.
    EXPECT_GE(notified.load(), 1);
    EXPECT_TRUE(model.waitFor([](const Observations &obs) { return obs.requests.size() == 1; }, 0ms));

    // Set before the wait begins. The data pipe stays empty, so without the abort the call would
    // last the full ten seconds.
    std::atomic<bool> abort = true;
    EXPECT_FALSE(model.waitForFrames(Pipe::Data, 10s, &abort)) << "an abort ends the wait at once";
}

} // namespace
