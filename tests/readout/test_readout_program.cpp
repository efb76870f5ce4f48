// Tests of the example program vexl-readout against the emulated crate on a loopback address: a run
// whose archive meets the file size limit, a crate it cannot start, run twice into one path, archive
// paths refused before connecting, a device as the archive, two overwriting runs on one path, an
// overwriting run and an archive update on one path, a run stopped long enough to lose packets, a
// controller that stops answering, runs ended by signals (a hang-up too, and signals before and after
// the run), a standard output that fails, and recordings of the example crate that a kill or a full disk
// cut short. Besides, the command lines that all three example programs refuse or take (a lone "-",
// "--"), and the crate configurations that vexl-readout refuses before it connects.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_wait.h"
#include "listfile/archive_target.h"
#include "listfile/archive_update_internal.h"
#include "listfile/update_test_support.h"
#include "listfile/zip_test_support.h"
#include "readout/program_process.h"
#include "readout/readout_run_support.h"
#include "tarvolk/vexl/archive_update.h"
#include "udp_frontend.h"

using namespace readout_run;
using namespace std::chrono_literals;

namespace
{

// The example crate configuration, examples/crate.yaml.
std::filesystem::path example_crate_path()
{
    return std::filesystem::path(TARVOLK_VEXL_TEST_DATA_DIR).parent_path().parent_path().parent_path() / "examples" /
           "crate.yaml";
}

std::string read_text(const std::filesystem::path &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the programs of the command lines side by side, each to its end.
std::vector<ProgramResult> run_programs(const std::vector<std::vector<std::string>> &commandLines)
{
    std::vector<std::unique_ptr<ProgramProcess>> processes;
    for (const auto &args: commandLines)
        processes.push_back(std::make_unique<ProgramProcess>(args));
    std::vector<ProgramResult> results;
    for (auto &process: processes)
        results.push_back(process->finish());
    return results;
}

// A command line a program refuses, and what its message says after "program: ".
struct RefusedCommandLine
{
    std::vector<std::string> args;
    std::string says;
};

// The summary's lines of the events per event index, as vexl-readout and vexl-replay print them.
std::vector<std::string> event_lines(const std::string &summary)
{
    std::vector<std::string> lines;
    std::istringstream in(summary);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("  event index ", 0) == 0)
            lines.push_back(line);
    return lines;
}

// The events of the summary's "total: " line; 0 when it has none.
unsigned long long total_events(const std::string &summary)
{
    unsigned long long events = 0;
    const auto at = summary.find("total: ");
    if (at != std::string::npos && std::sscanf(summary.c_str() + at, "total: %llu events", &events) != 1)
        events = 0;
    return events;
}

class ReadoutProgram: public ::testing::Test
{
  protected:
    void SetUp() override
    {
#ifndef VEXL_READOUT_PROGRAM
        GTEST_SKIP() << "the example programs are not built";
#endif
        add_event_module(model, 500);
        ASSERT_FALSE(frontend.start());
        model.startTriggerClock();
    }

    void TearDown() override { model.stopTriggerClock(); }

    std::string writeConfig(const CrateConfig &config)
    {
        const auto path = (dir / "crate.yaml").string();
        std::ofstream(path) << to_yaml(config);
        return path;
    }

    std::vector<std::string> readoutArgs(const std::string &config, const std::filesystem::path &archive)
    {
        return {ReadoutProgramPath, "--vexl", "eth://" + frontend.host(), "--config", config, "--seconds", "1",
                "--archive", archive.string()};
    }

    // Runs the program with each command line, all at once: status 2, the line "program: says", the
    // usage text and nothing on standard output; the program reached no controller.
    void expectRefused(const std::string &program, const std::string &name,
                       const std::vector<RefusedCommandLine> &cases)
    {
        std::vector<std::vector<std::string>> commandLines;
        for (const auto &c: cases)
        {
            commandLines.push_back(c.args);
            commandLines.back().insert(commandLines.back().begin(), program);
        }
        const auto results = run_programs(commandLines);
        for (size_t i = 0; i < cases.size(); ++i)
        {
            const auto &c = cases[i];
            const auto &result = results[i];
            SCOPED_TRACE(::testing::PrintToString(c.args));
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_NE(result.err.find(name + ": " + c.says + "\n"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find("usage: " + name + " "), std::string::npos) << result.err;
            EXPECT_EQ(result.out, "");
        }
        EXPECT_EQ(frontend.stats().commandDatagramsIn, 0u);
        EXPECT_FALSE(std::filesystem::exists(dir / "run.zip"));
    }

    std::string url() const { return "eth://" + frontend.host(); }

    // The command line of a run of the given seconds.
    std::vector<std::string> runArgs(const std::filesystem::path &archive, unsigned seconds)
    {
        auto args = readoutArgs(writeConfig(crate_config(ConnectionType::ETH)), archive);
        args[6] = std::to_string(seconds);   // --seconds
        return args;
    }

    // A run of the given seconds, started into `program` and seen to have begun.
    void startRun(std::optional<ProgramProcess> &program, const std::filesystem::path &archive, unsigned seconds,
                  bool overwrite = false)
    {
        auto args = runArgs(archive, seconds);
        if (overwrite)
            args.push_back("--overwrite");
        ASSERT_TRUE(start_connected_program(program, args, RunStartedLine)) << program->finish().err;
    }

    // Ends a run of `program` that has begun by SIGINT, once it has recorded for a while: status 4, and
    // the archive replays the events of its summary.
    void expectStoppedRunReplays(ProgramProcess &program, const std::filesystem::path &archive)
    {
        const uint64_t runs = model.triggerCounters().runs;
        ASSERT_TRUE(vexl_test::eventually([&] { return model.triggerCounters().runs >= runs + 100; }));
        ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
        const auto result = program.finish();
        EXPECT_EQ(result.status, 4) << result.err;
        const auto events = total_events(result.out);
        EXPECT_GT(events, 0u) << result.out;
        EventLog replayed;
        ASSERT_TRUE(replay_archive(archive.string(), replayed));
        EXPECT_EQ(replayed.size(), events);
    }

    ControllerModel model;
    UdpFrontend frontend{model};
    ScratchDir dir;
};

// The URL forms that the message of an unusable controller lists.
const std::string UrlForms =
    "; a controller URL is one of: usb://  usb://@INDEX  usb://SERIAL  eth://HOST  udp://HOST  HOST";
// What the message of a USB device index that is not one says after the parameter.
const std::string NotAnIndex = ": a USB device index is a whole number from 0";

// Unknown options and arguments, value options without a value, flags with one and controllers named
// in no usable form. The crate file names the emulator: falling back to it would connect.
TEST_F(ReadoutProgram, ACommandLineItDoesNotTakeIsRefusedBeforeConnecting)
{
    auto config = crate_config(ConnectionType::ETH);
    config.ethHost = frontend.host();
    const std::string crate = writeConfig(config);
    const std::string archive = (dir / "run.zip").string();
    const auto line = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"--config", crate, "--archive", archive};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    expectRefused(ReadoutProgramPath, "vexl-readout",
                  {
                      {line({"--vexl", url(), "--secnds", "2"}), "unknown option --secnds"},
                      {line({"--vexl", url(), "-s", "2"}), "unknown option -s"},
                      {line({"--vexl", url(), "--seconds"}), "--seconds needs a value"},
                      {line({"--seconds", "--vexl", url()}), "--seconds needs a value"},
                      {line({"--vexl", url(), "--seconds="}), "--seconds needs a value"},
                      {line({"--vexl", url(), "--seconds", "-1"}), "--seconds needs a whole number of seconds above 0"},
                      {line({"--vexl", url(), "--seconds", "2x"}), "--seconds needs a whole number of seconds above 0"},
                      {line({"--vexl", url(), "--overwrite=yes"}), "--overwrite takes no value"},
                      {line({"--vexl", url(), "2"}), "unexpected argument '2'"},
                      {line({"--vexl", url(), "--archive", ""}), "argument 8 is empty (after --archive)"},
                      {{"--vexl", url(), "--archive", archive}, "--config is missing"},
                      {line({"--vexl", "foo://" + frontend.host()}),
                       "--vexl foo://" + frontend.host() + ": the scheme 'foo' is unknown" + UrlForms},
                      {line({"--vexl", "eth://"}), "--vexl eth://: no host given" + UrlForms},
                      {line({"--vexl"}), "--vexl needs a value"},
                      {line({"--vexl", " "}), "--vexl needs a value"},
                      {line({"--vexl-eth"}), "--vexl-eth needs a value"},
                      {line({"--vexl-usb-index", "one"}), "--vexl-usb-index one" + NotAnIndex},
                      {line({"--vexl-usb-index", "-1"}), "--vexl-usb-index -1" + NotAnIndex},
                      {line({"--vexl", url(), "-"}), "unexpected argument '-'"},
                      {line({"--vexl", url(), "--", "--overwrite"}), "unexpected argument '--overwrite'"},
                      {line({"--vexl", url(), "--seconds", "--", "2"}), "--seconds needs a value"},
                  });
    // VEXL_ADDRESS stands in for the standard parameters, and a crate file's controller comes after it.
    expectRefused("/usr/bin/env", "vexl-readout",
                  {{{"VEXL_ADDRESS=Eth://" + frontend.host(), ReadoutProgramPath, "--config", crate},
                    "VEXL_ADDRESS=Eth://" + frontend.host() + ": the scheme 'Eth' is unknown" + UrlForms}});
}

TEST_F(ReadoutProgram, VexlInfoAndVexlReplayRefuseACommandLineTheyDoNotTake)
{
    if (InfoProgramPath.empty() || ReplayProgramPath.empty())
        GTEST_SKIP() << "the example programs are not built";
    const std::string archive = (dir / "run.zip").string();
    expectRefused(InfoProgramPath, "vexl-info",
                  {
                      {{"--vexl", url(), "--scan"}, "unknown option --scan"},
                      {{"--vexl", url(), "--config", "crate.yaml"}, "unknown option --config"},
                      {{"--vexl", url(), "extra"}, "unexpected argument 'extra'"},
                      {{"--take-over=1", "--vexl", url()}, "--take-over takes no value"},
                      {{"--vexl-eth"}, "--vexl-eth needs a value"},
                      {{"--vexl", "foo://" + frontend.host()},
                       "--vexl foo://" + frontend.host() + ": the scheme 'foo' is unknown" + UrlForms},
                      {{"--vexl", "udp://"}, "--vexl udp://: no host given" + UrlForms},
                      {{"--vexl-usb-index", "1x"}, "--vexl-usb-index 1x" + NotAnIndex},
                      {{"--vexl", url(), "-"}, "unexpected argument '-'"},
                      {{"--vexl", url(), "---"}, "unknown option ---"},
                      {{"--vexl", url(), "--", "--take-over"}, "unexpected argument '--take-over'"},
                  });
    expectRefused("/usr/bin/env", "vexl-info", {{{"-u", "VEXL_ADDRESS", InfoProgramPath}, "no controller given"}});
    expectRefused(ReplayProgramPath, "vexl-replay",
                  {
                      {{}, "ARCHIVE is missing"},
                      {{archive, "listfile.vexllst", "more"}, "unexpected argument 'more'"},
                      {{"--entry", "listfile.vexllst", archive}, "unknown option --entry"},
                      {{"--vexl", url(), archive}, "unknown option --vexl"},
                      {{""}, "argument 1 is empty"},
                      {{archive, "-", "-"}, "unexpected argument '-'"},
                      {{"--", archive, "--help", "--"}, "unexpected argument '--'"},
                  });
}

// A lone "-" is an argument, also as an option's value, and every word after "--" is one: a run
// recorded into the archive "-", an archive made of its listfile by Info-ZIP's zip from standard
// input (which names the entry "-"), replayed by that entry's name, also from a path that begins
// with '-' after "--". The programs run in the scratch folder (env -C).
TEST_F(ReadoutProgram, ALoneDashAndTheWordsAfterTwoDashesAreArguments)
{
    if (ReplayProgramPath.empty())
        GTEST_SKIP() << "vexl-replay is not built";
    if (!zip_test::have_tools({"zip"}))
        GTEST_SKIP() << "no zip";
    const std::string env = "/usr/bin/env";
    const std::string here = (dir / ".").string();
    const auto config = writeConfig(crate_config(ConnectionType::ETH));
    const auto recorded = run_connected_program(
        {env, "-C", here, ReadoutProgramPath, "--vexl", url(), "--config", config, "--seconds", "1",
         "--archive", "-"});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    ASSERT_TRUE(std::filesystem::exists(dir / "-"));
    const auto lines = event_lines(recorded.out);
    ASSERT_FALSE(lines.empty()) << recorded.out;

    const auto raw = read_entry((dir / "-").string(), "listfile.vexllst.lz4");
    zip_test::write_file(dir / "listfile", raw);
    const auto zipped = zip_test::run("cd " + zip_test::quoted(here) + " && zip -q ./-dash.zip - < listfile");
    ASSERT_EQ(zipped.status, 0) << zipped.output;
    const std::vector<std::string> replays[] = {
        {ReplayProgramPath, (dir / "-dash.zip").string(), "-"},
        {env, "-C", here, ReplayProgramPath, "--", "-dash.zip", "-"},
        {env, "-C", here, ReplayProgramPath, "--", "-"},
    };
    for (const auto &args: replays)
    {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto replay = run_program(args);
        EXPECT_EQ(replay.status, 0) << replay.err;
        EXPECT_EQ(event_lines(replay.out), lines);
    }
}

// The key typo of examples/crate.yaml that leaves no readout stacks, a trigger of a stack without
// commands, readout stacks that are all disabled, trigger values that are no trigger, too many readout
// stacks, and files that cannot be read: each named by its keys, or by the reader, before connecting.
TEST_F(ReadoutProgram, ACrateConfigurationThatCannotTakeDataIsRefusedBeforeConnecting)
{
    std::string typo = read_text(example_crate_path());
    const std::string key = "readout_stacks:";
    ASSERT_NE(typo.find(key), std::string::npos);
    typo.replace(typo.find(key), key.size(), "readout_stack:");
    auto idle = crate_config(ConnectionType::ETH);
    idle.stacks.front() = StackCommandBuilder("idle");
    idle.stacks.front().beginGroup("module");
    auto second = crate_config(ConnectionType::ETH);
    second.stacks.push_back(StackCommandBuilder("second"));
    second.stacks.back().beginGroup("module").addVMERead(ModuleBase, 0x09, VMEDataWidth::D32);
    const auto triggered = [&](std::vector<uint32_t> triggers) {
        auto config = second;
        config.triggers = triggers;
        return config;
    };
    auto sixteen = crate_config(ConnectionType::ETH);
    sixteen.stacks.assign(16, sixteen.stacks.front());
    sixteen.triggers.assign(16, sixteen.triggers.front());
    std::string negative = to_yaml(crate_config(ConnectionType::ETH));
    std::ostringstream hex;
    hex << "- 0x" << std::hex << IrqNoIack3;
    const std::string trigger = hex.str();
    ASSERT_NE(negative.find(trigger), std::string::npos) << negative;
    negative.replace(negative.find(trigger), trigger.size(), "- -1");
    const std::string noTrigger = R"(is no trigger: a trigger is a 16-bit value)";
    const struct
    {
        std::string file;
        std::optional<std::string> text;   // none: no such file
        std::vector<std::string> says;     // the faults, each on a line of its own
        std::string unreadable = {};       // else: the start of what the reader says
    } cases[] = {
        {"typo.yaml", typo,
         {R"("readout_stacks" is missing or empty: there is nothing to read out)",
          R"("stack_triggers" entry 0 (0x74) arms a readout stack that "readout_stacks" does not have)",
          R"("stack_triggers" entry 1 (0x41) arms a readout stack that "readout_stacks" does not have)"}},
        {"idle.yaml", to_yaml(idle),
         {R"("stack_triggers" entry 0 (0x42) arms "readout_stacks" entry 0 ('idle'), which has no readout commands)"}},
        {"disabled.json", to_json(triggered({0, 0x100})),
         {R"("readout_stacks" entry 0 ('') has the trigger 0 in "stack_triggers": it is disabled)",
          R"("readout_stacks" entry 1 ('second') has the trigger 0x100, of type 0 (NoTrigger), in )"
          R"("stack_triggers": it is disabled)"}},
        {"untriggered.yaml", to_yaml(triggered({})),
         {R"("readout_stacks" entry 0 ('') has no trigger in "stack_triggers": it is disabled)",
          R"("readout_stacks" entry 1 ('second') has no trigger in "stack_triggers": it is disabled)"}},
        {"type7.yaml", to_yaml(triggered({IrqNoIack3, 0xff})),
         {R"("stack_triggers" entry 1 (0xff) is no trigger: its type (bits 5-7) is 7, and the types are )"
          R"(0 (NoTrigger) to 3 (TriggerIO))"}},
        {"wide.yaml", to_yaml(triggered({0x12345, IrqNoIack3})),
         {R"("stack_triggers" entry 0 (0x12345) )" + noTrigger}},
        {"all_ones.json", to_json(triggered({IrqNoIack3, 0xffffffff})),
         {R"("stack_triggers" entry 1 (0xffffffff) )" + noTrigger}},
        {"beyond.yaml", to_yaml(triggered({IrqNoIack3, 0x44, IrqNoIack3})),
         {R"("stack_triggers" entry 2 (0x42) arms a readout stack that "readout_stacks" does not have)"}},
        {"sixteen.yaml", to_yaml(sixteen),
         {R"("readout_stacks" has 16 entries: a controller runs at most 15 readout stacks)"}},
        {"missing.yaml", std::nullopt, {}, "cannot open '"},
        {"broken.yaml", "crate: [", {}, "yaml-cpp: error at line 1"},
        {"broken.json", R"({"crate": )", {}, "[json.exception.parse_error"},
        {"negative.yaml", negative, {}, "yaml-cpp: error at line"},
    };
    std::vector<std::vector<std::string>> commandLines;
    for (const auto &c: cases)
    {
        if (c.text)
            std::ofstream(dir / c.file) << *c.text;
        commandLines.push_back(readoutArgs((dir / c.file).string(), dir / "run.zip"));
    }
    const auto results = run_programs(commandLines);
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const auto &c = cases[i];
        const auto &result = results[i];
        SCOPED_TRACE(c.file);
        EXPECT_EQ(result.status, 2) << result.err;
        const std::string crate = "vexl-readout: the crate configuration " + (dir / c.file).string();
        if (c.unreadable.empty())
            EXPECT_NE(result.err.find(crate + " cannot take data:\n"), std::string::npos) << result.err;
        else
            EXPECT_EQ(result.err.rfind(crate + " cannot be read: " + c.unreadable, 0), 0u) << result.err;
        for (const auto &fault: c.says)
            EXPECT_NE(result.err.find("\n  " + fault + "\n"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;
    }
    EXPECT_EQ(frontend.stats().commandDatagramsIn, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "run.zip"));
}

// A readout stack disabled beside one that takes data (its trigger missing, 0, or of type 0): a
// warning names it, and the run records the other stack's events, with status 0.
TEST_F(ReadoutProgram, ADisabledReadoutStackBesideAWorkingOneIsWarnedAboutAndTheRunGoesOn)
{
    auto config = crate_config(ConnectionType::ETH);
    config.stacks.push_back(StackCommandBuilder("second"));
    config.stacks.back().beginGroup("module").addVMERead(ModuleBase, 0x09, VMEDataWidth::D32);
    const struct
    {
        std::vector<uint32_t> triggers;
        std::string has;
    } cases[] = {
        {{IrqNoIack3}, "no trigger"},
        {{IrqNoIack3, 0}, "the trigger 0"},
        {{IrqNoIack3, 0x3}, "the trigger 0x3, of type 0 (NoTrigger),"},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.has);
        config.triggers = c.triggers;
        const auto result = run_connected_program(readoutArgs(writeConfig(config), dir / "run.zip"));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("vexl-readout: warning: the crate configuration " + (dir / "crate.yaml").string() +
                                  " disables readout stacks, which record nothing:\n  \"readout_stacks\" entry 1 "
                                  "('second') has " +
                                  c.has + " in \"stack_triggers\": it is disabled\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find("  event index 0: 0 events"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("  event index 0: "), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("  event index 1: "), std::string::npos) << result.out;
        std::filesystem::remove(dir / "run.zip");
    }
}

// A .json crate file goes through the JSON reader, which takes the last value of a key given twice
// (the YAML reader the first); an unknown key is passed over.
TEST_F(ReadoutProgram, AJsonCrateFileIsReadByTheJsonReader)
{
    std::string json = to_json(crate_config(ConnectionType::ETH));
    const std::string id = R"("crateId": "0x0")";
    ASSERT_NE(json.find(id), std::string::npos) << json;
    json.replace(json.find(id), id.size(), id + R"(, "crateId": "0x3", "readout_stack": [])");
    const auto path = (dir / "crate.json").string();
    std::ofstream(path) << json;
    const auto result = run_program(readoutArgs(path, dir / "run.zip"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("  event index 0: "), std::string::npos) << result.out;
    EXPECT_EQ(model.registerValue(reg::CrateId), 3u);
}

// The first SIGINT or SIGTERM, 3 s into a 30 s run, ends the run as its time would: the program
// exits soon, with status 4 and its summary, which names the signal; the archive is whole for the
// stock tools, its replay gives the summary's events, and DAQ mode is off for a plain vexl-info. So
// does a hang-up 2 s into the run, whose SIGHUP comes twice (from the shell, then the kernel).
TEST_F(ReadoutProgram, ASignalEndsTheRunInOrderWithStatusFour)
{
    if (InfoProgramPath.empty() || ReplayProgramPath.empty())
        GTEST_SKIP() << "vexl-info and vexl-replay are not built";
    // One signal's run; its fatal failures end that row only.
    const auto endsTheRun = [&](int signal, const char *name, unsigned seconds, int times) {
        SCOPED_TRACE(name);
        const auto archive = dir / (std::string(name) + ".zip");
        std::optional<ProgramProcess> program;
        ASSERT_NO_FATAL_FAILURE(startRun(program, archive, 30));
        // The module raises its IRQ 500 times a second on the emulator's clock: 500 runs of the
        // stack are a second of the run.
        const uint64_t runs = model.triggerCounters().runs;
        ASSERT_TRUE(vexl_test::eventually([&] { return model.triggerCounters().runs >= runs + 500 * seconds; }, 60s));
        for (int i = 0; i < times; ++i)
            ASSERT_EQ(::kill(program->pid(), signal), 0);
        const auto signalled = std::chrono::steady_clock::now();
        const auto result = program->finish();
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        RecordProperty(std::string(name) + "_exit_seconds", std::to_string(took));

        EXPECT_EQ(result.status, 4) << result.err;
        EXPECT_LT(took, 25.0) << "the run went on after the signal: 27 s of it were left";
        EXPECT_NE(result.err.find(std::string("vexl-readout: ") + name + ": ending the run"), std::string::npos)
            << result.err;
        double after = 0;
        const auto at = result.out.find("stopped by ");
        ASSERT_NE(at, std::string::npos) << result.out;
        ASSERT_EQ(std::sscanf(result.out.c_str() + at, ("stopped by " + std::string(name) + " after %lf s").c_str(),
                              &after),
                  1)
            << result.out;
        EXPECT_GT(after, seconds - 0.5);
        EXPECT_LT(after, 30.0);
        EXPECT_NE(result.out.find("total: "), std::string::npos) << result.out;

        EXPECT_TRUE(zip_test::stock_tools_accept(archive));
        const auto replay = run_program({ReplayProgramPath, archive.string()});
        EXPECT_EQ(replay.status, 0) << replay.err;
        EXPECT_FALSE(event_lines(result.out).empty()) << result.out;
        EXPECT_EQ(event_lines(replay.out), event_lines(result.out));
        EXPECT_EQ(model.registerValue(reg::DaqMode), 0u);
        const auto info = run_connected_program({InfoProgramPath, "--vexl", "eth://" + frontend.host()});
        EXPECT_EQ(info.status, 0) << info.err;
    };
    endsTheRun(SIGINT, "SIGINT", 3, 1);
    endsTheRun(SIGTERM, "SIGTERM", 3, 1);
    endsTheRun(SIGHUP, "SIGHUP", 2, 2);
}

// A second signal ends the program at once, by that signal: both reach it together, as it goes on
// from a SIGSTOP.
TEST_F(ReadoutProgram, ASecondSignalEndsTheProgramAtOnce)
{
    std::optional<ProgramProcess> program;
    ASSERT_NO_FATAL_FAILURE(startRun(program, dir / "run.zip", 30));
    ASSERT_EQ(::kill(program->pid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(program->pid(), SIGINT), 0);
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(program->pid(), SIGCONT), 0);
    const auto result = program->finish();
    EXPECT_EQ(result.status, -1) << result.err;
    EXPECT_TRUE(result.signal == SIGINT || result.signal == SIGTERM) << result.signal << "\n" << result.err;
    EXPECT_EQ(result.out.find("total: "), std::string::npos) << result.out;
}

// Started under nohup, the program leaves SIGHUP ignored: a hang-up lets the run go on to its end.
TEST_F(ReadoutProgram, UnderNohupAHangUpLetsTheRunGoOn)
{
    const std::string nohup = "/usr/bin/nohup";
    if (!std::filesystem::exists(nohup))
        GTEST_SKIP() << "no " << nohup;
    auto args = readoutArgs(writeConfig(crate_config(ConnectionType::ETH)), dir / "run.zip");
    args[6] = "2";   // --seconds
    args.insert(args.begin(), nohup);
    std::optional<ProgramProcess> program;
    ASSERT_TRUE(start_connected_program(program, args, RunStartedLine)) << program->finish().err;
    ASSERT_EQ(::kill(program->pid(), SIGHUP), 0);
    ASSERT_EQ(::kill(program->pid(), SIGHUP), 0);
    const auto result = program->finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("total: "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("stopped by"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("SIGHUP"), std::string::npos) << result.err;
}

// A signal while the program connects (its controller answers late) ends it once the connect is over,
// before any run: status 4, no archive, DAQ mode never switched on.
TEST_F(ReadoutProgram, ASignalBeforeTheRunEndsTheProgramWithoutARun)
{
    const auto args = readoutArgs(writeConfig(crate_config(ConnectionType::ETH)), dir / "run.zip");
    ProgramResult result;
    // A connect that failed on the late answers is tried again, as run_connected_program does.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        model.addFault({ResponseKind::SuperResponse, FaultAction::Hold, 0, 0, 0, 0});
        ProgramProcess program(args);
        ASSERT_TRUE(vexl_test::eventually([&] { return model.heldCount() > 0; })) << program.finish().err;
        ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
        ASSERT_TRUE(program.waitForError("vexl-readout: SIGINT: ")) << program.finish().err;
        model.clearFaults();
        model.releaseHeld();
        result = program.finish();
        if (!connect_answered_late(result.err))
            break;
    }
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("vexl-readout: stopped by SIGINT before the run started\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find(RunStartedLine), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(dir.names(), (std::set<std::string>{"crate.yaml"}));
    const auto writes = model.observations().registerWrites;
    EXPECT_TRUE(std::none_of(writes.begin(), writes.end(),
                             [](const RegisterWrite &w) { return w.address == reg::DaqMode && w.value != 0; }));
}

// A signal once the run has ended by its time, while the program lets its controller go, changes
// nothing: the summary has come, the status is 0 and there is no "stopped by" line.
TEST_F(ReadoutProgram, ASignalAfterTheRunLeavesTheSummaryAndTheStatus)
{
    auto args = readoutArgs(writeConfig(crate_config(ConnectionType::ETH)), dir / "run.zip");
    args.push_back("--overwrite");
    // The program may have ended before the signal reached it: it is then run again.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        std::optional<ProgramProcess> program;
        ASSERT_TRUE(start_connected_program(program, args, RunStartedLine)) << program->finish().err;
        ASSERT_TRUE(program->waitForOutput("total: ")) << program->finish().err;
        ASSERT_EQ(::kill(program->pid(), SIGINT), 0);
        const auto result = program->finish();
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("total: "), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("stopped by"), std::string::npos) << result.out;
        if (HasFailure() || result.err.find("vexl-readout: SIGINT: ") != std::string::npos)
            return;
    }
    FAIL() << "the program had always ended before the signal came";
}

// Standard output holds the summary only, and losing it loses nothing else. The controller is slow at
// the run's end (its answers come late, and the library warns): with a reader that goes away during
// the run (as `| head -1` does) and on a full disk (/dev/full) the run still ends in order, the
// archive whole and DAQ mode off, and the program then says that its summary could not be written,
// with status 1. With a reader to the end, the warnings are on standard error only.
TEST_F(ReadoutProgram, AStandardOutputThatFailsLosesNothingElse)
{
    const std::string cannot = "vexl-readout: the summary could not be written to standard output: ";
    const struct
    {
        const char *archive;
        bool closed;
        const char *file;
        int status;
        std::string says;
    } cases[] = {
        {"closed.zip", true, nullptr, 1, cannot + std::strerror(EPIPE) + "\n"},
        {"full.zip", false, "/dev/full", 1, cannot + std::strerror(ENOSPC) + "\n"},
        {"kept.zip", false, nullptr, 0, ""},
    };
    const auto config = writeConfig(crate_config(ConnectionType::ETH));
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.archive);
        const auto archive = dir / c.archive;
        auto args = readoutArgs(config, archive);
        args[6] = "2";   // --seconds
        std::optional<ProgramProcess> program;
        ASSERT_TRUE(start_connected_program(program, args, RunStartedLine, 0, c.file)) << program->finish().err;
        if (c.closed)
            program->closeOutput();
        model.addFault({ResponseKind::SuperResponse, FaultAction::Hold, 0, 0, 0, 0});
        const bool warned = program->waitForError("superTransaction failed on attempt 1");
        model.clearFaults();
        model.releaseHeld();
        const auto result = program->finish();
        ASSERT_TRUE(warned) << result.err;

        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.says.empty())
        {
            EXPECT_NE(result.out.find("total: "), std::string::npos) << result.out;
            EXPECT_EQ(result.err.find(cannot), std::string::npos) << result.err;
        }
        else
        {
            EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        }
        EXPECT_EQ(result.err.find("the run failed"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("superTransaction"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("] ["), std::string::npos) << "a log line on standard output:\n" << result.out;
        EXPECT_TRUE(zip_test::stock_tools_accept(archive));
        EventLog replayed;
        EXPECT_TRUE(replay_archive(archive.string(), replayed));
        EXPECT_EQ(model.registerValue(reg::DaqMode), 0u);
    }
}

TEST_F(ReadoutProgram, ARecordingThatCannotBeWrittenFailsTheProgram)
{
    const auto archive = dir / "run.zip";
    // Room for the entry's header, not for the data that reaches the file when the run ends.
    const auto result = run_connected_program(readoutArgs(writeConfig(crate_config(ConnectionType::ETH)), archive), 100);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find("read out "), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("vexl-readout: the run failed: mz_zip_writer_entry_"), std::string::npos)
        << result.err;
    EXPECT_LE(std::filesystem::file_size(archive), 100u);
}

// A controller below firmware 0x37 runs 7 readout stacks: a crate of 8 is refused with status 2 once
// connected, before the crate is initialised (its crate id is not written), and one of 7 runs.
TEST_F(ReadoutProgram, MoreReadoutStacksThanTheControllerRunsAreRefusedOnceConnected)
{
    ModelConfig oldFirmware;
    oldFirmware.firmwareRevision = 0x36;
    ControllerModel oldModel(oldFirmware);
    add_event_module(oldModel, 500);
    UdpFrontend oldFrontend(oldModel);
    ASSERT_FALSE(oldFrontend.start());
    oldModel.startTriggerClock();
    auto config = crate_config(ConnectionType::ETH);
    config.crateId = 5;
    const struct
    {
        size_t stacks;
        int status;
    } cases[] = {{8, 2}, {7, 0}};
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.stacks);
        config.stacks.resize(c.stacks, config.stacks.front());
        config.triggers.resize(c.stacks, 0x44);   // IRQ 5, which the module never raises
        auto args = readoutArgs(writeConfig(config), dir / "run.zip");
        args[2] = "eth://" + oldFrontend.host();   // --vexl
        const auto result = run_connected_program(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(std::filesystem::exists(dir / "run.zip"), c.status == 0);
        EXPECT_EQ(oldModel.registerValue(reg::CrateId), c.status == 0 ? 5u : 0u);
        if (c.status)
            EXPECT_NE(result.err.find("vexl-readout: the crate configuration " + (dir / "crate.yaml").string() +
                                      " cannot take data:\n  \"readout_stacks\" has 8 entries, and the controller "
                                      "(firmware 0x36) runs 7 readout stacks\n"),
                      std::string::npos)
                << result.err;
        else
            EXPECT_NE(result.out.find("  event index 0: "), std::string::npos) << result.out;
    }
}

// A readout stack too long for the controller's stack memory fails the start.
TEST_F(ReadoutProgram, ACrateThatCannotStartLeavesNoArchiveInTheWayOfTheNextRun)
{
    auto config = crate_config(ConnectionType::ETH);
    for (int module = 0; module < 6; ++module)
    {
        config.stacks.front().beginGroup("module " + std::to_string(module));
        for (int read = 0; read < 200; ++read)
            config.stacks.front().addVMERead(ModuleBase, 0x09, VMEDataWidth::D32);
    }
    const auto args = readoutArgs(writeConfig(config), dir / "run.zip");
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        SCOPED_TRACE(attempt);
        const auto result = run_connected_program(args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("could not start the readout: VEXL stack memory exceeded"), std::string::npos)
            << result.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "run.zip"));
    }
}

// The archive's path is checked before the program touches the controller: what it refuses comes
// with no datagram to the emulator, and says why; an existing archive's hint names --overwrite.
TEST_F(ReadoutProgram, AnArchivePathItCannotRecordIntoIsRefusedBeforeConnecting)
{
    namespace fs = std::filesystem;
    struct Case
    {
        const char *name;
        std::string path;   // in the case's folder
        std::function<void(const fs::path &)> make;
        bool overwrite;
        std::string message;   // "{P}": the archive path
        bool keepsOld = false; // the path holds an old archive, which stays
    };
    const auto old = [](const fs::path &p) { std::ofstream(p) << "old"; };
    const auto folder = [](const fs::path &p) { fs::create_directory(p); };
    const Case cases[] = {
        {"an archive", "run.zip", old, false,
         "vexl-readout: output archive file exists ({P}: overwriting it must be asked for)\n"
         "vexl-readout: --overwrite replaces it once the run has started\n", true},
        {"a folder", "run.zip", folder, false, "vexl-readout: output archive file exists ({P}: it is a folder)\n"},
        {"a folder with --overwrite", "run.zip", folder, true,
         "vexl-readout: mz_stream_open: -111 ({P}: is a folder)\n"},
        {"a FIFO with --overwrite", "run.zip", [](const fs::path &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         true, "vexl-readout: output archive {P} is a FIFO, into which a ZIP archive cannot be written\n"},
        {"a missing folder", "missing/run.zip", [](const fs::path &) {}, true,
         "vexl-readout: mz_stream_open: -111 ({P}: No such file or directory)\n"},
    };
    const auto config = writeConfig(crate_config(ConnectionType::ETH));
    int row = 0;
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto archive = dir / std::to_string(row++) / c.path;
        fs::create_directories(dir / std::to_string(row - 1));
        ASSERT_NO_FATAL_FAILURE(c.make(archive));
        auto args = readoutArgs(config, archive);
        args.push_back("--take-over");   // would switch DAQ mode off at once after connecting
        if (c.overwrite)
            args.push_back("--overwrite");
        const auto result = run_program(args);
        EXPECT_EQ(result.status, 1);
        auto message = c.message;
        message.replace(message.find("{P}"), 3, archive.string());
        EXPECT_EQ(result.err, message);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(frontend.stats().commandDatagramsIn, 0u) << "the program reached the controller";
        if (c.keepsOld)
        {
            EXPECT_EQ(read_text(archive), "old");
        }
    }
}

// `vexl-readout --archive /dev/null --overwrite` as root, for the live summary only: the device
// swallows the recording and stays what it was.
TEST_F(ReadoutProgram, ACharacterDeviceTakesTheRecordingAndStaysADevice)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "makes a device node: needs root";
    const auto null = dir / "null";
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    auto args = readoutArgs(writeConfig(crate_config(ConnectionType::ETH)), null);
    args.push_back("--overwrite");
    const auto result = run_program(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("  event index 0: "), std::string::npos) << result.out;
    struct stat info;
    ASSERT_EQ(::lstat(null.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(info.st_rdev, makedev(1, 3));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"crate.yaml", "null"}));
}

// Two overwriting runs started together onto one old archive, each reading a crate of its own: one
// records, the other is refused at its start, and the path then holds the recording of the one that
// ran, whole, with nothing beside it.
TEST_F(ReadoutProgram, OfTwoOverwritingRunsOnOnePathOneRecordsAndTheOtherIsRefused)
{
    ControllerModel otherModel;
    add_event_module(otherModel, 500);
    UdpFrontend otherFrontend{otherModel};
    ASSERT_FALSE(otherFrontend.start());
    otherModel.startTriggerClock();
    const auto archive = dir / "run.zip";
    std::ofstream(archive) << "old";
    const auto config = writeConfig(crate_config(ConnectionType::ETH));
    std::vector<std::string> args[2] = {readoutArgs(config, archive), readoutArgs(config, archive)};
    args[1][2] = "eth://" + otherFrontend.host();
    for (auto &a : args)
    {
        a[6] = "4";   // --seconds: the other is long refused by then
        a.push_back("--overwrite");
    }
    ProgramProcess first(args[0]);
    ProgramProcess second(args[1]);
    const ProgramResult results[2] = {first.finish(), second.finish()};
    const int winners = (results[0].status == 0) + (results[1].status == 0);
    ASSERT_EQ(winners, 1) << results[0].err << "\n" << results[1].err;
    const auto &won = results[0].status == 0 ? results[0] : results[1];
    const auto &lost = results[0].status == 0 ? results[1] : results[0];
    EXPECT_EQ(lost.status, 1);
    EXPECT_NE(lost.err.find("vexl-readout: output archive " + archive.string() + " is being written by another run\n"),
              std::string::npos)
        << lost.err;
    EXPECT_EQ(lost.out.find("read out "), std::string::npos) << "the refused run did not record: " << lost.out;

    const auto events = total_events(won.out);
    EXPECT_GT(events, 0u) << won.out;
    EventLog replayed;
    ASSERT_TRUE(replay_archive(archive.string(), replayed));
    EXPECT_EQ(replayed.size(), events);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"crate.yaml", "run.zip"}));
}

// An old archive with one entry, and an update that adds one to it.
listfile::ZipUpdateConfig adding_update(const std::filesystem::path &archive)
{
    zip_test::write_archive(archive, {{"old.txt", listfile::ZipEntryInfo::ZIP, zip_test::text_bytes("old")}});
    return zip_test::adding_update(archive, "added.txt");
}

// An update of the archive that an overwriting run has taken, during its readout loop: refused with a
// code and a message, it writes nothing; the run goes on, and its recording replays whole.
TEST_F(ReadoutProgram, AnUpdateDuringTheRunIsRefusedAndTheRecordingStays)
{
    const auto archive = dir / "run.zip";
    const auto update = adding_update(archive);
    std::optional<ProgramProcess> program;
    ASSERT_NO_FATAL_FAILURE(startRun(program, archive, 60, true));
    const auto result = listfile::update_zip_archive(update);
    EXPECT_EQ(result.error, std::errc::device_or_resource_busy);
    EXPECT_EQ(result.exception, nullptr);
    EXPECT_EQ(result.message,
              "Cannot update ZIP archive " + archive.string() + ": a run is writing it, or is about to replace it");
    ASSERT_NO_FATAL_FAILURE(expectStoppedRunReplays(*program, archive));
    EXPECT_EQ(zip_test::archive_entries(archive), std::vector<std::string>{"listfile.vexllst.lz4"});
    EXPECT_EQ(dir.names(), (std::set<std::string>{"crate.yaml", "run.zip"}));
}

// An overwriting run started while an update copies the archive is refused before it connects, in
// words naming the update; the update then puts its archive in place.
TEST_F(ReadoutProgram, ARunStartedDuringAnUpdateIsRefusedNamingTheUpdate)
{
    const auto archive = dir / "run.zip";
    auto update = adding_update(archive);
    auto args = runArgs(archive, 1);
    args.push_back("--overwrite");
    ProgramResult run;
    zip_test::during_update(update, [&] { run = run_program(args); });
    const auto result = listfile::update_zip_archive(update);
    EXPECT_TRUE(result.did_succeed()) << result.message;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "vexl-readout: output archive " + archive.string() + " is being updated by update_zip_archive\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(frontend.stats().commandDatagramsIn, 0u) << "the refused run reached the controller";
    EXPECT_EQ(zip_test::archive_entries(archive), (std::vector<std::string>{"old.txt", "added.txt"}));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"crate.yaml", "run.zip"}));
}

// Where the file system has no locks, an overwriting run may take the path while an update copies the
// archive: the update then finds another file at the path before its rename and fails, and the run's
// recording stays and replays whole.
TEST_F(ReadoutProgram, WithoutLocksAnUpdateThatFindsTheRunInThePathFailsAndTheRecordingStays)
{
    const auto archive = dir / "run.zip";
    auto update = adding_update(archive);
    const auto old = listfile::detail::regular_file_at(archive.string());
    std::optional<ProgramProcess> program;
    zip_test::during_update(update, [&] {
        ASSERT_NO_FATAL_FAILURE(startRun(program, archive, 60, true));
        // the run puts its archive in place as its start returns
        ASSERT_TRUE(vexl_test::eventually([&] { return listfile::detail::regular_file_at(archive.string()) != old; }));
    });
    zip_test::LocklessFileSystem lockless;
    const auto result = listfile::detail::update_zip_archive(update, lockless);
    ASSERT_TRUE(program) << "the update did not copy";
    EXPECT_EQ(result.error, std::errc::file_exists);
    EXPECT_EQ(result.message, "ZIP archive " + archive.string() +
                                  " was replaced by another file while it was being updated; that file stays as it is");
    ASSERT_NO_FATAL_FAILURE(expectStoppedRunReplays(*program, archive));
    EXPECT_EQ(zip_test::archive_entries(archive), std::vector<std::string>{"listfile.vexllst.lz4"});
    EXPECT_EQ(dir.names(), (std::set<std::string>{"crate.yaml", "run.zip"}));
}

// The program stopped (SIGSTOP) while the crate floods its data pipe, long enough for the data
// socket's full queue to drop more than a turn of the 12-bit packet numbers: its summary gives the
// loss, within 5 % of what the emulator sent and the archive lacks, and it exits with status 3.
// The emulator's data source makes all the data: the module raises no IRQ here. (A trigger clock
// that a loaded machine cannot keep up with holds the emulated controller busy catching up, so that
// it answers the stop sequence's commands late or not at all.)
TEST_F(ReadoutProgram, ARunThatLostPacketsGivesTheLossAndExitsWithStatusThree)
{
    model.stopTriggerClock();
    // Events of 100 words, as the module's readout stack would read them.
    constexpr uint16_t EventWords = 100;
    const auto archive = dir / "run.zip";
    auto args = readoutArgs(writeConfig(single_read_crate_config(ConnectionType::ETH, EventWords)), archive);
    args[6] = "3";   // --seconds: the run is still going when the program is stopped
    ProgramProcess program(args);
    ASSERT_GT(program.pid(), 0);

    // Stopped once its run has begun (the data stream comes to it); then more datagrams than its
    // socket's queue holds, and a turn of the packet numbers besides.
    if (!frontend.waitFor([](const auto &s) { return s.dataDestinationPort.has_value(); }, 60s))
        FAIL() << "the run did not begin: " << program.finish().err;
    ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
    const uint64_t before = frontend.stats().dataDatagramsOut;
    // A flood that is over before the program goes on. Its twelve thousand datagrams take the
    // emulator under the sanitizers seconds alone, and many times that on a loaded machine.
    constexpr uint64_t FloodFrames = 44000;
    constexpr uint64_t FullDatagrams = FloodFrames * (EventWords + 1) / NormalPayloadWords;
    constexpr auto FloodLimit = 150s;
    frontend.startDataSource({{EventWords}, 0, FloodFrames});
    const bool flooded = frontend.waitFor(
        [&](const auto &s) { return s.sourceFrames >= FloodFrames && s.dataDatagramsOut >= before + FullDatagrams; },
        FloodLimit);
    ::kill(program.pid(), SIGCONT);
    ASSERT_TRUE(flooded);
    // Then events at a pace that keeps the program's drain reading until the last: those that come
    // once it has made room in its queue show by their packet numbers the whole gap before them, the
    // datagrams that a loaded machine drops before they reach the socket included.
    constexpr uint64_t ClosingFrames = 40;
    frontend.startDataSource({{EventWords}, 10, ClosingFrames});
    const auto result = program.finish();
    ASSERT_TRUE(frontend.waitFor([&](const auto &s) { return s.sourceFrames >= FloodFrames + ClosingFrames; }, 60s));

    EXPECT_EQ(result.status, 3) << result.err;
    unsigned long long lost = 0;
    const auto at = result.out.find("lost ");
    ASSERT_NE(at, std::string::npos) << result.out;
    ASSERT_EQ(std::sscanf(result.out.c_str() + at, "lost %llu packets on the data pipe", &lost), 1) << result.out;
    const uint64_t recorded = split_listfile(read_entry(archive.string(), "listfile.vexllst.lz4"), ConnectionType::ETH)
                                  .packets;
    const uint64_t lacking = frontend.stats().dataDatagramsOut - recorded;
    RecordProperty("lost", std::to_string(lost));
    RecordProperty("lacking", std::to_string(lacking));
    EXPECT_GT(lacking, 4096u);
    EXPECT_NEAR(static_cast<double>(lost), static_cast<double>(lacking), 0.05 * lacking) << result.out;
    EXPECT_NE(result.err.find("VEXL readout lost " + std::to_string(lost) + " packets on the data pipe"),
              std::string::npos)
        << result.err;
}

// The controller stops answering during the run (no data, no answers), which the program notices only
// when the end of its run times out. It prints its summary, then why the run failed, with status 1.
// The emulator falls silent rather than going away: its ports stay bound, so that no other emulator on
// the machine takes the address and answers.
TEST_F(ReadoutProgram, AControllerThatStopsAnsweringFailsTheRunWithStatusOne)
{
    auto args = readoutArgs(writeConfig(crate_config(ConnectionType::ETH)), dir / "run.zip");
    args[6] = "2";   // --seconds
    ProgramProcess program(args);
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(program.waitForError("Entering readout loop"));
    model.setSilent(true);
    const auto result = program.finish();

    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find("read out "), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("vexl-readout: the run failed: ending the run on the controller failed, it may still "
                              "be in DAQ mode: VEXL Super Command Timeout"),
              std::string::npos)
        << result.err;
}

// The example crate of examples/crate.yaml as scripts/run.sh emulates it: the module at 0x01000000
// gives events of 0-40 words to the stack on timer 0 (500 per second), the one at 0x02000000 events
// of 12 words on IRQ 2 (200 per second).
class ExampleCrateRecording: public ::testing::Test
{
  protected:
    void SetUp() override
    {
#ifndef VEXL_READOUT_PROGRAM
        GTEST_SKIP() << "the example programs are not built";
#endif
        ModuleEvents timed;
        timed.words = 40;
        timed.length = EventLength::Random;
        timed.mcstBase = Mcst;
        ModuleEvents irq;
        irq.words = 12;
        irq.irq = 2;
        irq.irqRate = 200;
        irq.mcstBase = Mcst;
        model.addModule(VmeModule(0x01000000).setIds(0x5002, 0x0101).setEvents(timed));
        model.addModule(VmeModule(0x02000000).setIds(0x5007, 0x2104).setEvents(irq));
        model.setTimerRate(0, 500);
        ASSERT_FALSE(frontend.start());
        model.startTriggerClock();
    }

    void TearDown() override { model.stopTriggerClock(); }

    static ModelConfig quiet()
    {
        ModelConfig config;
        config.recordObservations = false;   // a long run
        return config;
    }

    // The program reads the crate out for `seconds`.
    std::vector<std::string> readoutArgs(unsigned seconds) const
    {
        return {ReadoutProgramPath, "--vexl", "eth://" + frontend.host(), "--config", example_crate_path().string(),
                "--seconds", std::to_string(seconds), "--archive", archive.string()};
    }

    // The emulator's triggered stack runs (one event each) and the size of the archive over time,
    // taken every 50 ms from the run's first event on, while `more` holds for the samples so far.
    struct Sample
    {
        std::chrono::steady_clock::time_point time;
        std::chrono::system_clock::time_point wall;
        uint64_t events;
        uintmax_t archiveBytes;
    };

    std::vector<Sample> sampleRun(const std::function<bool(const std::vector<Sample> &)> &more,
                                  std::chrono::seconds limit = std::chrono::seconds(120))
    {
        std::vector<Sample> samples;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(archive, ec);
            const Sample sample{std::chrono::steady_clock::now(), std::chrono::system_clock::now(),
                                model.triggerCounters().runs, ec ? 0 : bytes};
            if (sample.events > 0 || !samples.empty())
                samples.push_back(sample);
            if (!more(samples))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return samples;
    }

    // The events the emulator had made by the time t.
    static uint64_t eventsBy(const std::vector<Sample> &samples, std::chrono::steady_clock::time_point t)
    {
        uint64_t events = 0;
        for (const auto &sample: samples)
            if (sample.time <= t)
                events = sample.events;
        return events;
    }

    // The replay of the archive: its events, and the latest time stamp of its BeginRun and time tick
    // sections (whole seconds of the program's system clock; 0 without one).
    struct Replayed: EventLog
    {
        uint64_t lastTick = 0;
    };

    void replayArchive(Replayed &replayed)
    {
        auto callbacks = EventLog::callbacks();
        callbacks.systemEvent = [](void *context, int, const uint32_t *header, uint32_t size) {
            const auto subtype = system_event::extract_subtype(header[0]);
            if (size >= 3 && (subtype == system_event::subtype::UnixTimetick || subtype == system_event::subtype::BeginRun))
                static_cast<Replayed *>(static_cast<EventLog *>(context))->lastTick =
                    header[1] | uint64_t(header[2]) << 32;
        };
        auto replay = make_vexl_replay(archive.string(), callbacks, static_cast<EventLog *>(&replayed));
        EXPECT_FALSE(replay.start());
        EXPECT_TRUE(vexl_test::eventually([&] { return replay.finished(); }, std::chrono::seconds(60)));
    }

    // The program writes a time tick every second, after the data it read before, and its timed flush
    // puts what it wrote into the file a second later at most: whatever it had read two seconds before
    // `t` is in the file when a tick of that time is. On a slow machine the emulator's triggers run
    // ahead of the program's reads: they cannot say what the program had read.
    static ::testing::AssertionResult holdsWhatTheProgramHadBefore(const Replayed &replayed,
                                                                   std::chrono::system_clock::time_point t)
    {
        // stamps of whole seconds: a tick of two seconds before t has a stamp at most three below t's
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        if (replayed.lastTick + 3 >= static_cast<uint64_t>(seconds))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the last time tick in the recording is " << seconds - replayed.lastTick
                                             << " s old";
    }

    // What the library logs once the program has connected.
    static constexpr const char *ConnectedLine = "Connected to VEXL (";

    ControllerModel model{quiet()};
    UdpFrontend frontend{model};
    ScratchDir dir;
    std::filesystem::path archive = dir / "run.zip";
};

// Killed 10 s into its run, the recording replays everything the program had read but about its last
// second.
TEST_F(ExampleCrateRecording, AKilledRunLosesAtMostItsLastTwoSeconds)
{
    std::optional<ProgramProcess> child;
    // a minute, longer than the test lets it run
    ASSERT_TRUE(start_connected_program(child, readoutArgs(60), ConnectedLine)) << child->finish().err;
    const auto samples = sampleRun([](const std::vector<Sample> &s) {
        return s.empty() || s.back().time - s.front().time < std::chrono::seconds(10);
    });
    ASSERT_FALSE(samples.empty()) << "the run never began";
    child->kill();
    const auto killed = std::chrono::steady_clock::now();
    const auto killedWall = std::chrono::system_clock::now();
    ASSERT_GT(eventsBy(samples, killed - std::chrono::seconds(2)), 4000u);
    Replayed replayed;
    replayArchive(replayed);
    EXPECT_TRUE(holdsWhatTheProgramHadBefore(replayed, killedWall));
    EXPECT_GT(replayed.size(), 0u);
    EXPECT_LE(replayed.size(), model.triggerCounters().runs);
}

// A disk that fills ends the run; the recording replays everything the program had read but about the
// last second before it filled.
TEST_F(ExampleCrateRecording, ARunThatFillsTheDiskLosesAtMostItsLastTwoSeconds)
{
    constexpr rlim_t Limit = 400 * 1024;
    std::optional<ProgramProcess> child;
    // an hour: the disk fills first, however slowly a loaded machine records
    ASSERT_TRUE(start_connected_program(child, readoutArgs(3600), ConnectedLine, Limit)) << child->finish().err;
    // until the program has ended (not reaped yet: finish() takes its status)
    const auto running = [pid = child->pid()](const std::vector<Sample> &) {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    const auto samples = sampleRun(running, std::chrono::minutes(10));
    const auto result = child->finish();
    ASSERT_FALSE(samples.empty()) << "the run never began: " << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the run failed: mz_zip_writer_entry_write: -116 (" + archive.string() +
                              ": File too large)"),
              std::string::npos)
        << result.err;
    const auto size = std::filesystem::file_size(archive);
    EXPECT_LE(size, Limit);
    // the disk filled when the file reached its last size
    const auto filled = std::find_if(samples.begin(), samples.end(), [&](const Sample &s) {
        return s.archiveBytes == size;
    });
    ASSERT_NE(filled, samples.end());
    Replayed replayed;
    replayArchive(replayed);
    EXPECT_TRUE(holdsWhatTheProgramHadBefore(replayed, filled->wall));
    EXPECT_GT(replayed.size(), 1000u) << "a full disk's worth of events";
}

} // namespace
