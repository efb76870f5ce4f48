// Tests of the crate initialisation against the emulated crate, over the in-process transports and UDP.
#include <stdexcept>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "readout/init_fixture.h"
#include "readout/worker/readout_init_internal.h"
#include "tarvolk/vexl/readout_init.h"
#include "tarvolk/vexl/stack_encoding.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace
{

constexpr uint8_t BltModifier = 0x0B;
// The default error code. Comparisons with it check the category as well as the value.
const std::error_code Success;
const std::error_code NoVmeResponse = VEXLErrorCode::NoVMEResponse;

// The names the callback receives, in order. Some tests take the first three or four as the stages
// reached before a failure, so the order here matters.
const std::vector<std::string> Stages = {"init_registers", "init_trigger_io", "init_modules", "upload_readout_stacks",
    "setup_readout_triggers"};

// Crate 3: two controller registers, two trigger I/O writes, one module init write, two readout
// stacks (the second without pipe output) and two stack triggers.
CrateConfig crate_config()
{
    // The baseline that most tests copy and then change in one point. The journal test spells out
    // every register write and upload it leads to, so a change here has to be carried over there.
    CrateConfig config;
    config.crateId = 3;
    config.ethJumboEnable = true;
    config.initRegisters = {{0x0200, 0x1}, {0x0204, 0x56789ABC}};
    config.initTriggerIO.addVMEWrite(TriggerIoBase + 0x0200, 0x5, TriggerIoAmod, VMEDataWidth::D16)
        .addVMEWrite(TriggerIoBase + 0x0302, 0x1, TriggerIoAmod, VMEDataWidth::D16);
    config.initCommands.addVMEWrite(ModuleBase + 0x6010, 0x7, A32, VMEDataWidth::D16);

    StackCommandBuilder first("event0");
    // Encodes to four words, two for the block read and two for the marker.
    first.beginGroup("module0").addVMEBlockRead(ModuleBase, BltModifier, 100).addWriteMarker(0x87654321);
    StackCommandBuilder second("event1");
    second.beginGroup("module0").addVMERead(ModuleBase + 0x10, A32, VMEDataWidth::D32);
    // Changes the stack's start word from 0xF3010000 to 0xF3020000, which the journal test looks
    // for.
    second.setSuppressPipeOutput(true);
    config.stacks = {first, second};
    // Entry i belongs to config.stacks[i], which becomes controller stack i + 1, since stack 0 is
    // not used for readout here. So 0x21 goes to register 0x1104 and 0x62 to 0x1108.
    config.triggers = {0x21, 0x62};
    return config;
}

// A stack of exactly `words` encoded words.
StackCommandBuilder stack_of_words(size_t words)
{
    // Relies on a wait encoding to a single word and on the group adding none. The start and end
    // words of the upload come on top of the count.
    StackCommandBuilder stack;
    stack.beginGroup("module0");
    for (size_t i = 0; i < words; ++i)
        stack.addWait(1);
    return stack;
}

// Has to match the journal's own format digit for digit, as the lines are compared as text:
// reg_line(0x1304, 3) is "reg 0x1304=0x00000003".
std::string reg_line(uint16_t address, uint32_t value) { return fmt::format("reg 0x{:04x}=0x{:08x}", address, value); }

// The trigger register writes of stacks `first` .. `last` with `values` in front and zeros after.
std::vector<std::string> trigger_lines(unsigned first, unsigned last, const std::vector<uint32_t> &values = {})
{
    // Stack n has its trigger register at 0x1100 + 4 * n. For stacks 1 to 15 and the values 0x21
    // and 0x62 this gives 0x1104=0x21, 0x1108=0x62 and thirteen zero writes. Values beyond the
    // last stack are left out.
    std::vector<std::string> lines;
    for (unsigned stack = first; stack <= last; ++stack)
    {
        const size_t i = stack - first;
        lines.push_back(reg_line(0x1100 + 4 * stack, i < values.size() ? values[i] : 0));
    }
    return lines;
}

// Takes the left list by value, so a chain of sums grows a temporary and the named lists stay as
// they are.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

size_t count_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    // Searching backwards from position 0 can match only at the start of the line. A short prefix
    // covers a whole block of registers: "reg 0x12" matches the offset registers of all stacks.
    return std::count_if(lines.begin(), lines.end(), [&](const auto &l) { return l.rfind(prefix, 0) == 0; });
}

class InitReadout: public ::testing::TestWithParam<CrateLink>
{
  protected:
    // modelConfig() is virtual and is called here and not in a constructor, so the override of a
    // derived fixture takes effect.
    void SetUp() override { crate.emplace(GetParam(), modelConfig()); }
    void TearDown() override { crate.reset(); }

    virtual ModelConfig modelConfig() const { return {}; }

    // True for Eth and for Udp. Both end a complete initialisation with the jumbo frame write,
    // which USB does not have.
    bool ethernet() const { return GetParam() != CrateLink::Usb; }

    ReadoutInitResults init(const CrateConfig &config, CommandExecOptions options = {}, InitCallback callback = {},
                            void *context = nullptr)
    {
        return init_readout(crate->vexl(), config, options, std::move(callback), context);
    }

    // Runs the initialisation again with a clean journal and log.
    ReadoutInitResults rerun(const CrateConfig &config, bool continueOnVmeError, InitCallback callback = {})
    {
        // Only the journal and the log are cleared. Controller registers and module contents stay
        // as the previous run left them, so a register check after a rerun depends on what the new
        // run writes, such as the zeros from its disable step.
        crate->model().clearObservations();
        crate->logs().clear();
        CommandExecOptions options;
        options.continueOnVMEError = continueOnVmeError;
        return init(config, options, std::move(callback));
    }

    std::vector<std::string> journal() const { return crate->journal(); }
    // The journal's last `count` lines before the jumbo frame write that ends it on Ethernet.
    std::vector<std::string> journalTail(size_t count) const
    {
        // Valid only for a run that got to its end: after an earlier stop the last line is not the
        // jumbo frame write, and this would drop a line that counts.
        auto lines = journal();
        if (ethernet() && !lines.empty())
            lines.pop_back();
        // The count is limited to the lines present, so a short journal gives a failed comparison
        // instead of an iterator before the beginning.
        return {lines.end() - std::min(count, lines.size()), lines.end()};
    }
    // The text may be just a part of the message, which lets callers leave out an error text they
    // do not know.
    size_t errorLogs(const std::string &text) { return crate->logs().count(text, spdlog::level::err); }
    bool uploadedAnything() { return count_prefix(journal(), "upload ") > 0; }

    std::optional<EmuCrate> crate;
};

// ---- the whole sequence ----

TEST_P(InitReadout, JournalOfOneInitialisation)
{
    const auto config = crate_config();
    const auto results = init(config);
    EXPECT_EQ(results.ec, Success) << results.ec.message();
    EXPECT_FALSE(results.eptr);
    ASSERT_EQ(results.triggerIOResults.size(), 2u);
    ASSERT_EQ(results.initResults.size(), 1u);
    EXPECT_EQ(results.initResults[0].cmd, config.initCommands.getCommands()[0]);

    // The encoded commands without start and end words. The uploads are therefore two words
    // longer: 4 + 2 = 6 and 2 + 2 = 4.
    const auto first = make_stack_buffer(config.stacks[0]);
    const auto second = make_stack_buffer(config.stacks[1]);
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(second.size(), 2u);
    // Stack 1 at word 257 (byte 0x404), stack 2 one free word after stack 1's end word: 257 + 4 + 3 = 264.
    auto expected = std::vector<std::string>{reg_line(0x1300, 0)} + trigger_lines(0, 15)
        + std::vector<std::string>{
            reg_line(0x1304, 3),
            reg_line(0x0200, 0x1),
            reg_line(0x0204, 0x56789ABC),
            "vme write 0xffff0200 amod=0x0d width=1 value=0x00000005 ok",
            "vme write 0xffff0302 amod=0x0d width=1 value=0x00000001 ok",
            "vme write 0x01006010 amod=0x09 width=1 value=0x00000007 ok",
            "upload 0x0404 words=6",
            reg_line(0x1204, 0x404),
            "upload 0x0420 words=4",
            reg_line(0x1208, 0x420),
        }
        + trigger_lines(1, 15, {0x21, 0x62});
    // The jumbo frame setting is the last write of the sequence, after the triggers are armed.
    if (ethernet())
        expected.push_back(reg_line(0x4430, 1));
    EXPECT_EQ(journal(), expected);

    // What should be in stack memory from 0x404 on: the start word, the encoded commands, the end
    // word.
    std::vector<uint32_t> stack1 = {0xF3010000};
    stack1.insert(stack1.end(), first.begin(), first.end());
    stack1.push_back(0xF4000000);
    EXPECT_EQ(crate->model().stackMemory(0x404, 6), stack1);
    EXPECT_EQ(crate->model().stackMemory(0x420, 1)[0], 0xF3020000u) << "stack 2 has no pipe output";
    EXPECT_EQ(crate->model().ctrlId(), 3u);

    for (const auto *begin: {"begin disable_daq_mode_and_triggers", "begin set_crate_id", "begin init_registers"})
        EXPECT_EQ(crate->logs().count(begin, spdlog::level::info), 1u) << begin;
    EXPECT_EQ(crate->logs().count("begin buffer 'response from disable_daq_mode_and_triggers()'", spdlog::level::trace),
              1u);
}

TEST_P(InitReadout, JumboFramesFollowTheConfigurationOnEthernetOnly)
{
    // Switching jumbo frames off is an explicit write of 0 on Ethernet, not an omitted one. On USB
    // the register is left alone.
    auto config = crate_config();
    config.ethJumboEnable = false;
    EXPECT_EQ(init(config).ec, Success);
    const auto lines = journal();
    if (ethernet())
        EXPECT_EQ(lines.back(), reg_line(0x4430, 0));
    else
        EXPECT_EQ(count_prefix(lines, "reg 0x4430"), 0u);
}

// The callback sees every stage in order, with the caller's context and options, and the controller
// in the state the stage names.
TEST_P(InitReadout, CallbackSeesEachStage)
{
    // Serves twice: its address is the context that has to come back unchanged, and it records the
    // controller's registers at the moment of each call.
    struct Seen
    {
        std::vector<std::string> stages;
        std::vector<uint32_t> offsetOfStack1;
        std::vector<uint32_t> triggerOfStack1;
    } seen;
    auto &model = crate->model();
    auto callback = [&](void *context, const std::string &stage, VEXL &vexl, const CrateConfig &config,
                        const CommandExecOptions &options) {
        EXPECT_EQ(context, &seen);
        EXPECT_EQ(&vexl, &crate->vexl());
        EXPECT_EQ(config.crateId, 3u);
        EXPECT_TRUE(options.ignoreDelays);
        static_cast<Seen *>(context)->stages.push_back(stage);
        seen.offsetOfStack1.push_back(model.registerValue(0x1204));
        seen.triggerOfStack1.push_back(model.registerValue(0x1104));
        return std::error_code{};
    };
    CommandExecOptions options;
    options.ignoreDelays = true;
    EXPECT_EQ(init(crate_config(), options, callback, &seen).ec, Success);

    EXPECT_EQ(seen.stages, Stages);
    // The offset of stack 1 appears from the fourth stage on, after the upload, and its trigger
    // only at the fifth. A trigger is thus never armed before its stack is in place.
    EXPECT_EQ(seen.offsetOfStack1, (std::vector<uint32_t>{0, 0, 0, 0x404, 0x404}));
    EXPECT_EQ(seen.triggerOfStack1, (std::vector<uint32_t>{0, 0, 0, 0, 0x21}));
    for (const auto &stage: Stages)
    {
        const auto line = fmt::format("init_readout(crateId=3): invoking user callback with stage='{}'", stage);
        EXPECT_EQ(crate->logs().count(line, spdlog::level::debug), 1u) << line;
    }
}

TEST_P(InitReadout, WithoutStacksEveryTriggerRegisterIsStillWritten)
{
    auto config = crate_config();
    config.stacks.clear();
    config.triggers = {0x21};
    EXPECT_EQ(init(config).ec, Success);
    const auto lines = journal();
    EXPECT_EQ(count_prefix(lines, "upload "), 0u);
    EXPECT_EQ(count_prefix(lines, "reg 0x12"), 0u);
    // The trigger value is written to 0x1104 although no stack was uploaded for it. The other
    // fourteen registers get zeros.
    EXPECT_EQ(journalTail(15), trigger_lines(1, 15, {0x21}));
}

TEST_P(InitReadout, OnlyTheFirstFifteenTriggersAreUsed)
{
    auto config = crate_config();
    config.triggers.clear();
    // Gives 0x21 to 0x31. The fifteenth value, 0x2F, goes to stack 15's register at 0x1100 + 4 *
    // 15 = 0x113C, and the sixteenth would need 0x1140, which must not be written.
    for (uint32_t i = 1; i <= 17; ++i)
        config.triggers.push_back(0x20 + i);
    EXPECT_EQ(init(config).ec, Success);

    // The two lines that come right before the trigger writes. Including them in the tail shows
    // that exactly fifteen trigger writes follow the last upload.
    const std::vector<std::string> stack2 = {"upload 0x0420 words=4", reg_line(0x1208, 0x420)};
    EXPECT_EQ(journalTail(17), stack2 + trigger_lines(1, 15, config.triggers));
    EXPECT_EQ(count_prefix(journal(), "reg 0x1140"), 0u);
    EXPECT_EQ(crate->model().registerValue(0x113C), 0x2Fu);
}

// A readout stack without a trigger, and a trigger of a missing stack or of one without commands, are
// warned about; the sequence runs as it would without the warnings.
TEST_P(InitReadout, StacksThatCannotRunAreWarnedAbout)
{
    // The stack keeps its place and its group but has no commands, so trigger 0x62 has nothing to
    // run.
    auto idle = crate_config();
    idle.stacks[1] = StackCommandBuilder("idle");
    idle.stacks[1].beginGroup("module0");
    auto untriggered = crate_config();
    // One zero value for two stacks: a trigger of 0 and a missing entry both count as no trigger,
    // so both stacks are warned about.
    untriggered.triggers = {0};
    auto missing = crate_config();
    missing.stacks.clear();
    // The warnings number stacks and triggers from 0, as in the configuration. Their stack 1 is
    // the controller's stack 2.
    const struct
    {
        const char *name;
        CrateConfig config;
        std::vector<std::string> warnings;
    } cases[] = {
        {"good", crate_config(), {}},
        {"idle", idle, {"init_readout(): stack trigger 1 (0x62) arms readout stack 1, which has no readout commands"}},
        {"untriggered", untriggered,
         {"init_readout(): readout stack 0 ('event0') has no trigger: it never runs",
          "init_readout(): readout stack 1 ('event1') has no trigger: it never runs"}},
        {"missing", missing,
         {"init_readout(): stack trigger 0 (0x21) arms readout stack 0, which the configuration does not have",
          "init_readout(): stack trigger 1 (0x62) arms readout stack 1, which the configuration does not have"}},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.name);
        const auto results = rerun(c.config, false);
        EXPECT_EQ(results.ec, Success) << results.ec.message();
        EXPECT_EQ(journalTail(15), trigger_lines(1, 15, c.config.triggers));
        std::vector<std::string> warnings;
        // Collects all warnings of the run, so the comparison also fails on an additional one or
        // on a different order. The "good" case must give none.
        for (const auto &message: crate->logs().messages())
            if (message.level == spdlog::level::warn)
                warnings.push_back(message.text);
        EXPECT_EQ(warnings, c.warnings);
    }
}

// ---- failures ----

TEST_P(InitReadout, FailingTriggerIoCommandStopsBeforeModuleInit)
{
    // The failing write is the third of four trigger I/O commands, so the number of results tells
    // whether the list went on after it.
    auto config = crate_config();
    config.initTriggerIO.addVMEWrite(EmptyBase, 0x1, A32, VMEDataWidth::D16)
        .addVMEWrite(TriggerIoBase + 0x0304, 0x2, TriggerIoAmod, VMEDataWidth::D16);

    for (bool goOn: {false, true})
    {
        SCOPED_TRACE(goOn ? "continue" : "stop");
        std::vector<std::string> stages;
        const auto results = rerun(config, goOn, [&](void *, const std::string &stage, VEXL &, const CrateConfig &,
                                                     const CommandExecOptions &) {
            stages.push_back(stage);
            return std::error_code{};
        });

        // A trigger I/O error ends the sequence in both passes. continueOnVMEError only lets the
        // remaining trigger I/O commands run, which gives four results instead of three.
        EXPECT_EQ(results.ec, NoVmeResponse);
        ASSERT_EQ(results.triggerIOResults.size(), goOn ? 4u : 3u);
        EXPECT_EQ(results.triggerIOResults[2].ec, NoVmeResponse);
        EXPECT_THAT(results.initResults, IsEmpty());
        // The callback comes after a step has succeeded, so the init_trigger_io stage is not
        // announced.
        EXPECT_EQ(stages, std::vector<std::string>{"init_registers"});
        // The prefix covers the module's addresses from 0x01000000 on. It does not match the
        // failing write, which goes to 0x02000000.
        EXPECT_EQ(count_prefix(journal(), "vme write 0x0100"), 0u) << "no module init";
        EXPECT_FALSE(uploadedAnything());
        EXPECT_EQ(errorLogs("init_readout(): Error running VEXL Trigger/IO init commands: "
                            "cmd='vme_write 0x09 d16 0x02000000 0x00000001', error=no VME response"),
                  1u);
    }
}

TEST_P(InitReadout, FailingModuleInitStopsUnlessContinuing)
{
    // One good write from the base configuration, then one to an address where nothing answers,
    // then another good one: two results when stopping, three when continuing.
    auto config = crate_config();
    config.initCommands.addVMEWrite(EmptyBase, 0x1, A32, VMEDataWidth::D16)
        .addVMEWrite(ModuleBase + 0x6014, 0x8, A32, VMEDataWidth::D16);

    for (bool goOn: {false, true})
    {
        SCOPED_TRACE(goOn ? "continue" : "stop");
        const auto results = rerun(config, goOn);

        // The error is logged in both passes. When continuing, the log and initResults are the
        // only places where it remains visible.
        EXPECT_EQ(errorLogs("init_readout(): Error running DAQ init commands: no VME response"), 1u);
        ASSERT_EQ(results.initResults.size(), goOn ? 3u : 2u);
        EXPECT_EQ(first_error_code(results.initResults), NoVmeResponse);
        // Going on, the later steps' results replace the module init error.
        EXPECT_EQ(results.ec, goOn ? Success : NoVmeResponse);
        EXPECT_EQ(uploadedAnything(), goOn);
        // When stopping, the trigger register keeps the 0 from the disable step, so nothing is
        // armed after a failed module init.
        EXPECT_EQ(crate->model().registerValue(0x1104), goOn ? 0x21u : 0u);
    }
}

// A failed register write is logged and the sequence goes on; the later steps' results replace it.
TEST_P(InitReadout, FailedRegisterWriteIsLoggedAndPassedOver)
{
    // The responses to the disable and crate id transactions pass, every attempt of the first
    // register write gets a wrong reference.
    crate->model().addFault({ResponseKind::SuperResponse, FaultAction::WrongReference, 0, 0, 2, 3});
    const auto results = init(crate_config());
    EXPECT_EQ(errorLogs("init_readout(crateId=3): Error writing register 0x0200=0x00000001: "), 1u);
    EXPECT_EQ(results.ec, Success);
    // The register after the failed one is still written, and the check below shows that the
    // sequence got as far as arming the triggers.
    EXPECT_EQ(crate->model().registerValue(0x0204), 0x56789ABCu);
    EXPECT_EQ(crate->model().registerValue(0x1104), 0x21u);
}

TEST_P(InitReadout, FailedCrateIdEndsTheSequence)
{
    // One response passes, the one to the disable step, so the fault hits the crate id
    // transaction.
    crate->model().addFault({ResponseKind::SuperResponse, FaultAction::WrongReference, 0, 0, 1, 0});
    const auto results = init(crate_config());
    EXPECT_EQ(results.ec, ErrorType::ProtocolError) << results.ec.message();
    EXPECT_EQ(errorLogs("init_readout(crateId=3): Error setting crate: " + results.ec.message()), 1u);
    // The init registers come after the crate id and must not be touched once it has failed.
    EXPECT_EQ(count_prefix(journal(), "reg 0x0200"), 0u);
}

TEST_P(InitReadout, FailedDisableEndsTheSequence)
{
    // No response passes, so the very first transaction fails, and the crate id register is never
    // written.
    crate->model().addFault({ResponseKind::SuperResponse, FaultAction::WrongReference, 0, 0, 0, 0});
    const auto results = init(crate_config());
    EXPECT_EQ(results.ec, ErrorType::ProtocolError) << results.ec.message();
    EXPECT_EQ(errorLogs("init_readout(): Error disabling stack triggers and DAQ mode: " + results.ec.message()), 1u);
    EXPECT_EQ(count_prefix(journal(), "reg 0x1304"), 0u);
}

// Tests that break the in-process transport.
class InitReadoutInProcess: public InitReadout
{
};

// A controller that stops taking commands after a stage fails the next step, which says so and
// ends the sequence there.
TEST_P(InitReadoutInProcess, LaterStepFailuresEndTheSequence)
{
    // The code put into the transport. It has to come back unchanged in results.ec and in the
    // logged message.
    const auto broken = make_error_code(VEXLErrorCode::SocketWriteTimeout);
    struct Case
    {
        std::string afterStage;
        std::string error;
        std::vector<std::string> stages;
    };
    // Each case names the stage after which the connection breaks, the message of the step that
    // follows, and the stages seen up to then. The failing step does not announce its own stage.
    std::vector<Case> cases = {
        {"init_modules", "init_readout(): Error uploading readout stacks: ", {Stages.begin(), Stages.begin() + 3}},
        {"upload_readout_stacks", "init_readout(): Error setting up stack triggers: ",
         {Stages.begin(), Stages.begin() + 4}},
    };
    // Only Ethernet has a step after the triggers that can fail.
    if (ethernet())
        cases.push_back({"setup_readout_triggers", "init_readout(): Error enabling jumbo frames: ", Stages});

    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.afterStage);
        std::vector<std::string> stages;
        const auto results = rerun(crate_config(), false,
            [&](void *, const std::string &stage, VEXL &, const CrateConfig &, const CommandExecOptions &) {
                // The stage is recorded before writes start to fail, so the stage that triggers
                // the break is part of the expected list.
                stages.push_back(stage);
                if (stage == c.afterStage)
                    crate->transport()->failWrites(broken, 1000);
                return std::error_code{};
            });
        // Takes back what is left of the 1000 failures. The crate is used again by the next case,
        // whose first step would fail otherwise.
        crate->transport()->failWrites({}, 0);

        EXPECT_EQ(results.ec, broken) << results.ec.message();
        EXPECT_EQ(stages, c.stages);
        EXPECT_EQ(errorLogs(c.error + broken.message()), 1u);
    }
}

// The size check counts the first free word and the commands, not the stack's start and end words:
// 1791 words fail before any upload, 1790 pass the check and fail when the end word would land past
// the stack memory, 1789 fit.
TEST_P(InitReadout, StacksMustFitTheStackMemory)
{
    const std::error_code exceeded = VEXLErrorCode::StackMemoryExceeded;
    struct Case
    {
        size_t words;
        std::error_code ec;
        bool uploads;
    };
    // The stack begins at word 257. With 1789 words the commands fill words 258 to 2046 and the
    // end word goes to 2047. One more command moves the end word to 2048, which is past the end.
    for (const auto &c: {Case{1789, Success, true}, Case{1790, exceeded, true}, Case{1791, exceeded, false}})
    {
        SCOPED_TRACE(c.words);
        auto config = crate_config();
        config.stacks = {stack_of_words(c.words)};
        const auto results = rerun(config, false);

        EXPECT_EQ(results.ec, c.ec) << results.ec.message();
        EXPECT_EQ(uploadedAnything(), c.uploads);
        const bool ok = !c.ec;
        // The offset register is written only after a complete upload. At 1790 words part of the
        // stack is already in memory, but the controller is not pointed to it.
        EXPECT_EQ(count_prefix(journal(), "reg 0x1204"), ok ? 1u : 0u);
        EXPECT_EQ(errorLogs("init_readout(): Error uploading readout stacks: " + exceeded.message()), ok ? 0u : 1u);
        if (ok)
        {
            // For 1789 words this is 0x404 + 4 * 1790 = 0x1FFC, counting the start word and all
            // commands before the end word.
            EXPECT_EQ(crate->model().stackMemory(0x404 + 4 * (c.words + 1), 1)[0], 0xF4000000u)
                << "the end word is the last word of stack memory";
        }
    }
}

TEST_P(InitReadout, StacksFollowEachOtherWithOneFreeWord)
{
    auto config = crate_config();
    config.stacks = {stack_of_words(10), stack_of_words(10)};
    EXPECT_EQ(init(config).ec, Success);
    EXPECT_EQ(crate->model().registerValue(0x1204), 0x404u);
    // The first stack takes 12 words, 257 to 268, and word 269 stays free. The second begins at
    // word 270, which is byte 0x438.
    EXPECT_EQ(crate->model().registerValue(0x1208), 0x438u);
    EXPECT_THAT(journal(), Contains("upload 0x0438 words=12"));
}

// The callback's errors are logged and kept only until a later step stores its own result; its
// exceptions are kept in eptr; neither ends the sequence.
TEST_P(InitReadout, CallbackFailuresDoNotEndTheSequence)
{
    struct Case
    {
        std::string stage;
        bool throws;
        std::error_code finalEc; // the callback returns NoVMEResponse when it does not throw
    };
    // An error from an early stage is replaced by the success of a later step, so the stage
    // decides which code is left at the end.
    const Case cases[] = {
        {"init_modules", false, Success},
        {"init_registers", false, Success},
        // Nothing follows the triggers on USB; on Ethernet the jumbo frame result replaces it.
        {"setup_readout_triggers", false, ethernet() ? Success : NoVmeResponse},
        {"init_trigger_io", true, Success},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.stage);
        std::vector<std::string> stages;
        auto callback = [&](void *, const std::string &stage, VEXL &, const CrateConfig &, const CommandExecOptions &) {
            stages.push_back(stage);
            if (stage == c.stage && c.throws)
                throw std::runtime_error("callback gave up");
            return stage == c.stage ? NoVmeResponse : std::error_code{};
        };
        const auto results = rerun(crate_config(), false, callback);

        EXPECT_EQ(results.ec, c.finalEc);
        // All stages are still announced after the one that failed, also when the callback threw.
        EXPECT_EQ(stages, Stages);
        EXPECT_EQ(crate->model().registerValue(0x1104), 0x21u);
        if (c.throws)
        {
            // Rethrowing a null exception pointer is undefined, so the test has to end here if
            // nothing was kept.
            ASSERT_TRUE(results.eptr);
            EXPECT_THROW(std::rethrow_exception(results.eptr), std::runtime_error);
            EXPECT_EQ(errorLogs(fmt::format("stage '{}': callback gave up", c.stage)), 1u);
        }
        else
        {
            // A returned error code is not turned into an exception. It has its own log message,
            // which names the crate and the stage.
            EXPECT_FALSE(results.eptr);
            EXPECT_EQ(errorLogs(fmt::format("init_readout(crateId=3): Error returned from the user callback function "
                                            "in stage '{}': no VME response",
                                            c.stage)),
                      1u);
        }
    }
}

TEST_P(InitReadout, CallbackThrowingOtherExceptionsLeavesInitReadout)
{
    // The return type has to be spelled out, since it cannot be deduced from the braces in the
    // last return.
    auto callback = [](void *, const std::string &stage, VEXL &, const CrateConfig &,
                       const CommandExecOptions &) -> std::error_code {
        if (stage == "init_trigger_io")
            throw 42;
        return {};
    };
    // An int is not derived from std::exception. It is not stored in eptr but leaves init_readout
    // at once, so the steps after the trigger I/O do not run.
    EXPECT_THROW(init(crate_config(), {}, callback), int);
    EXPECT_FALSE(uploadedAnything());
}

// These tests also run over UDP, as they do not need to break the transport from outside.
INSTANTIATE_TEST_SUITE_P(Emu, InitReadout, ::testing::Values(CrateLink::Usb, CrateLink::Eth, CrateLink::Udp),
                         crate_link_name);

// UDP is left out here because these tests inject failures through the in-process transport.
INSTANTIATE_TEST_SUITE_P(Emu, InitReadoutInProcess, ::testing::Values(CrateLink::Usb, CrateLink::Eth),
                         crate_link_name);

// ---- a controller with 8 stacks ----

class InitReadoutOldFirmware: public InitReadout
{
  protected:
    // With this revision the model reports 8 stacks, which the first test below checks before it
    // relies on it.
    ModelConfig modelConfig() const override
    {
        ModelConfig config;
        config.firmwareRevision = 0x36;
        return config;
    }
};

TEST_P(InitReadoutOldFirmware, SevenStacksFitAndOnlyTheirTriggersAreWritten)
{
    ASSERT_EQ(crate->vexl().getStackCount(), 8u);
    auto config = crate_config();
    // Stack 0 is not available for readout, so seven is the most that 8 stacks allow.
    config.stacks.assign(7, stack_of_words(4));
    config.triggers.assign(15, 0x21);
    EXPECT_EQ(init(config).ec, Success);

    EXPECT_EQ(count_prefix(journal(), "upload "), 7u);
    // Each stack takes 4 command words, a start word, an end word and a free word, 7 in all. Stack
    // 7 comes after six of them: 0x404 + 6 * 7 * 4 = 0x4AC, stored in its offset register 0x1200 +
    // 4 * 7 = 0x121C.
    const std::vector<std::string> stack7 = {reg_line(0x121C, 0x404 + 6 * 7 * 4)};
    // Fifteen triggers are configured but only seven are written, right after the last offset
    // register.
    EXPECT_EQ(journalTail(8), stack7 + trigger_lines(1, 7, config.triggers));
}

TEST_P(InitReadoutOldFirmware, AnEighthStackExceedsTheStackCountAfterSevenUploads)
{
    auto config = crate_config();
    // The eighth readout stack would need controller stack 8, while the numbers end at 7.
    config.stacks.assign(8, stack_of_words(4));
    const auto results = init(config);
    EXPECT_EQ(results.ec, make_error_code(VEXLErrorCode::StackCountExceeded));
    EXPECT_EQ(errorLogs("init_readout(): Error uploading readout stacks: " + results.ec.message()), 1u);

    const auto lines = journal();
    // The count is not checked in advance: seven stacks are uploaded and get their offsets before
    // the eighth fails. The triggers are not set up after that, so none of these stacks is armed.
    EXPECT_EQ(count_prefix(lines, "upload "), 7u);
    EXPECT_EQ(count_prefix(lines, "reg 0x12"), 7u);
    EXPECT_EQ(count_prefix(lines, "reg 0x1104"), 1u) << "only the disable wrote stack 1's trigger";
}

INSTANTIATE_TEST_SUITE_P(Emu, InitReadoutOldFirmware, ::testing::Values(CrateLink::Usb, CrateLink::Eth),
                         crate_link_name);

// ---- the helpers ----

TEST(InitReadoutHelpers, FirstFailedResult)
{
    std::vector<CommandExecResult> results(3);
    EXPECT_EQ(first_error_code(results), Success);
    // Without a failure the helper gives back a default result, so callers have to check the code
    // before they use the command.
    EXPECT_EQ(first_failed_result(results).cmd, StackCommand{});

    results[1].ec = VEXLErrorCode::VMEBusError;
    results[1].cmd = stack_command_from_string("vme_write 0x09 d16 0x1000 0x1");
    // A second, different error shows that the first in list order is returned, not the last.
    results[2].ec = VEXLErrorCode::NoVMEResponse;
    EXPECT_EQ(first_error_code(results), make_error_code(VEXLErrorCode::VMEBusError));
    EXPECT_EQ(first_failed_result(results).cmd, results[1].cmd);
    // An empty list counts as success, which lets a configuration without init commands pass.
    EXPECT_EQ(first_error_code({}), Success);
}

} // namespace
