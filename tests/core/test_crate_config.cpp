// Tests of the crate configuration: comparison, event and module view, YAML and JSON forms, file readers.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crate_config_yaml.h"
#include "tarvolk/vexl/crate_config.h"

using namespace tarvolk::vexl;
using json = nlohmann::ordered_json;

namespace
{

const std::string DataDir = TARVOLK_VEXL_TEST_DATA_DIR;

// A builder holding every command type that the text form reads back unchanged.
StackCommandBuilder every_command_type()
{
    StackCommandBuilder b("all commands");
    b.beginGroup("reads", {{"vme_address", "0x10000000"}});
    // The two flags are set opposite ways in this read and the next, so a text form that dropped,
    // fixed or swapped them would break equality after the round trip.
    b.addVMERead(0x1000, 0x09, VMEDataWidth::D32, false, true);
    b.addVMERead(0x1002, 0x39, VMEDataWidth::D16, true, false);
    b.addReadToAccu(0x1004, 0x09, VMEDataWidth::D16, true);
    // The block reads cover a plain address modifier and a 2eSST rate, normal and swapped, with
    // the last flag both true and false. The counts differ from line to line, so a command that
    // came back with its neighbour's values is noticed; 65535 is the largest count that fits 16
    // bits.
    b.addVMEBlockRead(0x2000, 0x0b, 1000, true);
    b.addVMEBlockRead(0x2000, 0x0f, 16, false);
    b.addVMEBlockRead(0x3000, Blk2eSSTRate::Rate2, 100, true);
    b.addVMEBlockRead(0x3000, Blk2eSSTRate::Rate3, 50, false);
    b.addVMEBlockReadSwapped(0x4000, 0x08, 65535, true);
    b.addVMEBlockReadSwapped(0x4000, 0x0c, 7, false);
    b.addVMEBlockReadSwapped(0x4000, Blk2eSSTRate::Rate1, 9, true);
    b.beginGroup("other", {});
    b.addVMEWrite(0x6070, 3, 0x09, VMEDataWidth::D16);
    // The value fills 32 bits, so a form that went through a signed or narrower integer would not
    // give it back.
    b.addVMEWrite(0xbb00603a, 0xffffffff, 0x0d, VMEDataWidth::D32);
    b.addWriteMarker(0x87654321);
    b.addWriteSpecial(0x123456);
    b.addWait(1000);
    b.addSignalAccu();
    b.addMaskShiftAccu(0xff, 8);
    b.addSetAccu(42);
    b.addCompareLoopAccu(AccuComparator::LT, 5);
    b.addSoftwareDelay(std::chrono::milliseconds(250));
    // The custom, start and end commands are filled in field by field and handed over as finished
    // StackCommand values. The second custom word, 0xdeadbeef, has its top bit set and so also
    // tests the full unsigned range.
    StackCommand custom;
    custom.type = StackCommand::CommandType::Custom;
    custom.transfers = 2;
    custom.customValues = {0xa, 0xdeadbeef};
    b.addCommand(custom);
    StackCommand start;
    start.type = StackCommand::CommandType::StackStart;
    b.addCommand(start);
    StackCommand end;
    end.type = StackCommand::CommandType::StackEnd;
    b.addCommand(end);
    return b;
}

StackCommandBuilder one_group(const std::string &name, const std::string &group,
                              const std::vector<std::string> &lines)
{
    // The lines go in through addCommand()'s text form, so the expected values depend on the
    // command parser too. With no lines the builder still holds one group, named `group`, which
    // may be empty as in eth_crate()'s stop commands.
    StackCommandBuilder b(name);
    b.beginGroup(group);
    for (const auto &line: lines)
        b.addCommand(line);
    return b;
}

CrateConfig eth_crate()
{
    CrateConfig c;
    c.crateId = 7;
    c.connectionType = ConnectionType::ETH;
    c.ethHost = "vexl-0042.lab";
    c.ethJumboEnable = true;
    auto event0 = one_group("event0", "adc0", {"vme_read 0x09 d32 0x6092", "vme_block_read 0x0b 100 0x10000000"});
    // one_group() takes no meta, so it is set on the finished group. The round trip has to bring
    // it back, which expect_same_unequaled_parts() checks.
    event0.getGroup(0).meta = {{"vme_address", "0x10000000"}, {"type", "adc"}};
    // A group with meta but no commands must keep its place among the groups; if a writer skipped
    // it, the group count after reading would be one short.
    event0.addGroup("empty module", {}, {{"note", "no commands"}});
    c.stacks = {event0, every_command_type()};
    c.triggers = {0x21, 0x1ff};
    c.initTriggerIO = one_group("trigger_io", "init", {"vme_write 0x09 d16 0xffff0200 1"});
    c.initCommands = one_group("init", "reset", {"vme_write 0x09 d16 0x6008 1", "software_delay 100"});
    c.stopCommands = one_group("stop", "", {"vme_write 0x09 d16 0x603a 0"});
    c.mcstDaqStart = one_group("mcst start", "start", {"vme_write 0x09 d32 0xbb00603a 1"});
    c.mcstDaqStop = one_group("mcst stop", "stop", {"vme_write 0x09 d32 0xbb00603a 0"});
    return c;
}

CrateConfig usb_crate_with_registers()
{
    CrateConfig c;
    // The largest 32-bit id and the other extremes below guard the number ranges: register address
    // 0xffff with value 0xffffffff, and address 0 with value 1.
    c.crateId = 0xffffffff;
    c.usbIndex = 3;
    // The serial looks like an octal number. It has to stay text with its leading zero, since a
    // reader that took it for a number would change it.
    c.usbSerial = "04142";
    // The addresses run downwards on purpose: a form that kept registers in a sorted map would
    // hand them back in another order and fail the comparison.
    c.initRegisters = {{0xffff, 0xffffffff}, {0x6090, 3}, {0x1200, 0}, {0x0008, 8}, {0x0000, 1}};
    c.initCommands = every_command_type();
    return c;
}

CrateConfig empty_but_named()
{
    CrateConfig c;
    c.connectionType = ConnectionType::ETH;
    // Index 0 differs from the default of -1, so it shows whether a zero is written and read
    // rather than treated as unset.
    c.usbIndex = 0;
    c.initTriggerIO = StackCommandBuilder("trigger io");
    c.initCommands = StackCommandBuilder("init");
    // Nearly empty builders come in several shapes that must stay apart: a name without groups, a
    // name with one group that has no commands, and, in the stacks below, no name and no groups at
    // all.
    c.initCommands.beginGroup("group without commands");
    c.stopCommands = StackCommandBuilder("stop");
    c.stacks = {StackCommandBuilder("no groups"), StackCommandBuilder("")};
    return c;
}

CrateConfig with_yaml_meta()
{
    auto c = eth_crate();
    // This meta text is itself a YAML map, while the one for initCommands is a plain scalar, so
    // the writer meets both. Neither is read back, and the round trip still compares equal because
    // the YAML meta takes no part in equality.
    c.stacks[0].setYamlMeta("module_info", "vendor: acme\nrevision: 3");
    c.initCommands.setYamlMeta("note", "plain text");
    return c;
}

std::vector<const StackCommandBuilder *> builders_of(const CrateConfig &c)
{
    // The pointers refer into `c`, so it must outlive the result. The stacks come first and the
    // five fixed builders after them, which gives seven entries for eth_crate() and five for a
    // default configuration. Lists of two crates therefore pair up index by index when their stack
    // counts match.
    std::vector<const StackCommandBuilder *> result;
    for (const auto &stack: c.stacks)
        result.push_back(&stack);
    for (const auto *b: {&c.initTriggerIO, &c.initCommands, &c.stopCommands, &c.mcstDaqStart, &c.mcstDaqStop})
        result.push_back(b);
    return result;
}

// What operator== leaves out: jumbo frames and group meta must survive, the YAML meta is never read back.
void expect_same_unequaled_parts(const CrateConfig &read, const CrateConfig &written)
{
    EXPECT_EQ(read.ethJumboEnable, written.ethJumboEnable);
    auto readBuilders = builders_of(read);
    auto writtenBuilders = builders_of(written);
    // The sizes must agree before the loop indexes both lists. A failed ASSERT leaves this helper
    // but not the calling test, which goes on with its next check.
    ASSERT_EQ(readBuilders.size(), writtenBuilders.size());
    for (size_t i = 0; i < readBuilders.size(); ++i)
    {
        // This holds even where `written` carries YAML meta, as with_yaml_meta() does, so the
        // check is against empty and not against the written builder.
        EXPECT_TRUE(readBuilders[i]->getYamlMeta().empty()) << readBuilders[i]->getName();
        // This flag does count in equality, and no round-trip sample sets it, so a builder that
        // was read must come back with it off.
        EXPECT_FALSE(readBuilders[i]->suppressPipeOutput());
        auto readGroups = readBuilders[i]->getGroups();
        auto writtenGroups = writtenBuilders[i]->getGroups();
        ASSERT_EQ(readGroups.size(), writtenGroups.size());
        for (size_t g = 0; g < readGroups.size(); ++g)
            EXPECT_EQ(readGroups[g].meta, writtenGroups[g].meta) << readGroups[g].name;
    }
}

// A crate document with the three required builders and the given lines inside "crate".
std::string crate_doc(const std::string &lines)
{
    return "crate:\n" + lines
        + "  init_trigger_io: {name: tio}\n"
          "  init_commands: {name: init}\n"
          "  stop_commands: {name: stop}\n";
}

void write_file(const std::string &path, const std::string &content)
{
    // Binary mode keeps line breaks exactly as given. The stream is closed when the function
    // returns, so the content is on hand for a reader that opens the path afterwards.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string temp_path(const std::string &name)
{
    // The prefix adds nothing unique, so tests that write files must choose different names; the
    // ending matters too, because crate_config_from_file() picks its reader by it.
    return (std::filesystem::temp_directory_path() / ("tarvolk_vexl_test_" + name)).string();
}

} // namespace

// Comparison and event view

TEST(CrateConfig, DefaultsAndEquality)
{
    CrateConfig c;
    EXPECT_EQ(c.crateId, 0u);
    EXPECT_EQ(c.connectionType, ConnectionType::USB);
    EXPECT_EQ(c.usbIndex, -1);
    EXPECT_TRUE(c.usbSerial.empty());
    EXPECT_TRUE(c.ethHost.empty());
    EXPECT_FALSE(c.ethJumboEnable);
    EXPECT_TRUE(c.stacks.empty() && c.triggers.empty() && c.initRegisters.empty());
    EXPECT_EQ(c, CrateConfig{});

    auto jumbo = c;
    jumbo.ethJumboEnable = true;
    EXPECT_EQ(jumbo, c);

    auto a = usb_crate_with_registers();
    auto b = a;
    // Swapping the first two writes, 0xffff and 0x6090, leaves the same set of registers. The
    // configurations must still differ, since the order of writes is part of what is compared.
    std::swap(b.initRegisters[0], b.initRegisters[1]);
    EXPECT_NE(a, b);
}

TEST(CrateConfig, EachComparedMemberMatters)
{
    const auto base = eth_crate();
    // An entry has to give its member a value that eth_crate() does not already have, or its check
    // fails: usbIndex goes from -1 to 0 and triggers[1] from 0x1ff to 0. The index accesses also
    // rely on that crate having two triggers and a first stack with a group that holds commands.
    const std::vector<std::function<void(CrateConfig &)>> changes = {
        [](CrateConfig &c) { c.crateId++; },
        [](CrateConfig &c) { c.connectionType = ConnectionType::USB; },
        [](CrateConfig &c) { c.usbIndex = 0; },
        [](CrateConfig &c) { c.usbSerial = "x"; },
        [](CrateConfig &c) { c.ethHost = "y"; },
        [](CrateConfig &c) { c.stacks.pop_back(); },
        [](CrateConfig &c) { c.stacks[0].getGroup(0).commands.pop_back(); },
        [](CrateConfig &c) { c.triggers[1] = 0; },
        [](CrateConfig &c) { c.initRegisters.emplace_back(1, 2); },
        [](CrateConfig &c) { c.initTriggerIO.setName("other"); },
        [](CrateConfig &c) { c.initCommands.addSignalAccu(); },
        [](CrateConfig &c) { c.stopCommands.clear(); },
        [](CrateConfig &c) { c.mcstDaqStart.setSuppressPipeOutput(true); },
        [](CrateConfig &c) { c.mcstDaqStop.setName(""); },
    };
    for (size_t i = 0; i < changes.size(); ++i)
    {
        // The change is made to a fresh copy, so differences do not add up and a member missing
        // from the comparison cannot hide behind an earlier change.
        auto changed = base;
        changes[i](changed);
        // Both operators are called, as EXPECT_NE uses != and the next line uses ==; the two must
        // agree.
        EXPECT_NE(changed, base) << "change " << i;
        EXPECT_FALSE(changed == base) << "change " << i;
    }
}

TEST(CrateConfig, EventAndModuleView)
{
    CrateConfig empty;
    EXPECT_EQ(empty.getNumberOfEvents(), 0u);
    // With no stacks even index 0 lies outside the range. Indices are signed, so -1 needs its own
    // rejection and must not wrap to a large unsigned value.
    EXPECT_THROW(empty.getEventName(0), std::out_of_range);
    EXPECT_THROW(empty.getEventName(-1), std::out_of_range);

    CrateConfig c;
    StackCommandBuilder stack("event0");
    // Group "a" has meta but no commands and group "b" has a command but no meta. It counts as two
    // modules, so a module index equals the group index whether or not the group holds anything.
    stack.addGroup("a", {}, {{"k", "v"}});
    stack.beginGroup("b");
    stack.addWriteMarker(0x1234);
    c.stacks = {stack};

    EXPECT_EQ(c.getNumberOfEvents(), 1u);
    EXPECT_EQ(c.getEventName(0), "event0");
    EXPECT_EQ(c.getEventReadoutStack(0), stack);
    EXPECT_EQ(c.getNumberOfModules(0), 2u);
    EXPECT_EQ(c.getModuleName(0, 1), "b");
    auto a = c.getModuleReadoutCommands(0, 0);
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.meta, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(c.getModuleReadoutCommands(0, 1).commands, stack.getGroup(1).commands);

    // These are the indices just below and just above the single valid event 0. Module index 0
    // would be valid for event 0, so the exception can come only from the event index.
    for (int event: {-1, 1})
    {
        EXPECT_THROW(c.getEventName(event), std::out_of_range);
        EXPECT_THROW(c.getEventReadoutStack(event), std::out_of_range);
        EXPECT_THROW(c.getNumberOfModules(event), std::out_of_range);
        EXPECT_THROW(c.getModuleName(event, 0), std::out_of_range);
        EXPECT_THROW(c.getModuleReadoutCommands(event, 0), std::out_of_range);
    }
    // Event 0 has modules 0 and 1, so 2 is the first index past the end; -1 covers the lower side.
    EXPECT_THROW(c.getModuleName(0, 2), std::out_of_range);
    EXPECT_THROW(c.getModuleReadoutCommands(0, -1), std::out_of_range);
}

// Round trips through both text forms

struct RoundTripCase
{
    // The name becomes the last part of the test name and, in JsonFile, part of the file name. It
    // must be unique in the table and consist of letters, digits and underscores, as GoogleTest
    // requires.
    const char *name;
    CrateConfig config;
};

class CrateConfigRoundTrip: public testing::TestWithParam<RoundTripCase> {};

TEST_P(CrateConfigRoundTrip, Yaml)
{
    const auto &c = GetParam().config;
    auto read = crate_config_from_yaml(to_yaml(c));
    // The written text is added to the failure message, which shows whether the writer or the
    // reader lost the value.
    EXPECT_EQ(read, c) << to_yaml(c);
    expect_same_unequaled_parts(read, c);
}

TEST_P(CrateConfigRoundTrip, Json)
{
    const auto &c = GetParam().config;
    auto read = crate_config_from_json(to_json(c));
    EXPECT_EQ(read, c) << to_json(c);
    expect_same_unequaled_parts(read, c);
}

TEST_P(CrateConfigRoundTrip, JsonFile)
{
    const auto &c = GetParam().config;
    // The ".json" ending is what makes crate_config_from_file() use the JSON reader.
    auto path = temp_path(std::string(GetParam().name) + ".json");
    write_file(path, to_json(c));
    auto read = crate_config_from_file(path);
    // The file is removed before the comparisons, so a failed comparison does not leave it behind.
    std::remove(path.c_str());
    EXPECT_EQ(read, c);
    expect_same_unequaled_parts(read, c);
}

// The five configurations run through the three test bodies above, giving fifteen tests with names
// such as Configs/CrateConfigRoundTrip.Yaml/eth.
INSTANTIATE_TEST_SUITE_P(Configs, CrateConfigRoundTrip,
    testing::Values(RoundTripCase{"default", CrateConfig{}},
                    RoundTripCase{"eth", eth_crate()},
                    RoundTripCase{"usb_descending_registers", usb_crate_with_registers()},
                    RoundTripCase{"empty_but_named", empty_but_named()},
                    RoundTripCase{"yaml_meta", with_yaml_meta()}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CrateConfigYaml, BuilderRoundTrip)
{
    auto b = every_command_type();
    // A builder is also a document of its own, with "name" and "groups" at the top and no "crate"
    // around them. The last check covers a builder that has neither a name nor groups.
    EXPECT_EQ(stack_command_builder_from_yaml(to_yaml(b)), b);
    EXPECT_EQ(stack_command_builder_from_json(to_json(b)), b);
    EXPECT_EQ(stack_command_builder_from_yaml(to_yaml(StackCommandBuilder{})), StackCommandBuilder{});
}

TEST(CrateConfigYaml, DuplicateRegisterWritesSurviveYamlButCollapseInJson)
{
    CrateConfig c;
    // Address 0x6070 is written twice with 0x1000 in between. YAML keeps the three entries in
    // order, whereas a JSON object has one value per key: 0x6070 keeps its first place but takes
    // the last value, leaving {0x6070, 2}, {0x1000, 5}.
    c.initRegisters = {{0x6070, 1}, {0x1000, 5}, {0x6070, 2}};
    EXPECT_EQ(crate_config_from_yaml(to_yaml(c)), c);
    auto fromJson = crate_config_from_json(to_json(c));
    EXPECT_EQ(fromJson.initRegisters, (decltype(c.initRegisters){{0x6070, 2}, {0x1000, 5}}));
}

// Texts that YAML could read as something else: control characters, a carriage return (a line break to
// YAML), what reads as null, a boolean or a number, blanks, the empty text.
const std::vector<std::string> &awkward_texts()
{
    static const std::vector<std::string> texts = {
        "\r", "a\r", "\ra", "a\rb", "\r\n", "\n", "a\n", "\t", "\x01\x1f\x7f", "\x1b[0m", "~", "null", "Null",
        "NULL", "", " ", " a ", "true", "no", "0x10", "-1", "1e3", ".nan", "#", "a #b", "a: b", "- x", "[x]",
        "{x}", "&a", "*a", "!x", "|", "'q'", "\"q\"", "\xc3\xa9", "\xe2\x80\xa8"};
    return texts;
}

// A crate whose every text field holds the text.
CrateConfig crate_with_texts(const std::string &text)
{
    auto c = eth_crate();
    c.ethHost = text;
    c.usbSerial = text;
    c.stacks[0] = one_group(text, text, {"wait 1"});
    // The text serves as a map key as well as a value, so quoting has to work in both places. The
    // fixed "key" entry keeps one value under a harmless key.
    c.stacks[0].getGroup(0).meta = {{text, text}, {"key", text}};
    c.initCommands = StackCommandBuilder(text);
    return c;
}

TEST(CrateConfigTexts, AwkwardTextsReadBackThroughYamlAndJson)
{
    // a lone carriage return was written bare and read back as null, so the host became "null"
    for (const auto &text: awkward_texts())
    {
        // PrintToString() shows control characters as escapes, so a failure names its text
        // readably even for a lone carriage return.
        SCOPED_TRACE(testing::PrintToString(text));
        const auto c = crate_with_texts(text);
        const auto viaYaml = crate_config_from_yaml(to_yaml(c));
        EXPECT_EQ(viaYaml, c) << to_yaml(c);
        // Group meta holds the text as well but is left out of equality, so without this call a
        // damaged meta key or value would pass.
        expect_same_unequaled_parts(viaYaml, c);
        const auto viaJson = crate_config_from_json(to_json(c));
        EXPECT_EQ(viaJson, c) << to_json(c);
        expect_same_unequaled_parts(viaJson, c);
        // The stack is also written alone, which sends the same texts through the builder
        // functions without a crate around them.
        EXPECT_EQ(stack_command_builder_from_yaml(to_yaml(c.stacks[0])), c.stacks[0]);
        EXPECT_EQ(stack_command_builder_from_json(to_json(c.stacks[0])), c.stacks[0]);
    }
}

TEST(CrateConfigTexts, OnlyTextsWithACarriageReturnAreWrittenQuoted)
{
    // The host is given as a double-quoted YAML escape, which reads as a single carriage return.
    // The serial is quoted too, so it is the four-letter text and not a null.
    const auto c = crate_config_from_yaml(crate_doc(
        "  vexl_connection: {type: VEXL_ETH, usbIndex: -1, usbSerial: 'null', ethHost: \"\\r\", ethJumboEnable: false}\n"));
    ASSERT_EQ(c.ethHost, "\r");
    const auto yaml = to_yaml(c);
    // The searched strings start with a line break and four blanks, so they match whole entries
    // inside vexl_connection. The host must appear as an escape, because a bare carriage return
    // would end the line for a YAML reader. The word null is quoted as well, since it would
    // otherwise read as a null, while the connection type stays plain.
    EXPECT_NE(yaml.find("\n    ethHost: \"\\r\"\n"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("\n    usbSerial: \"null\"\n"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("\n    type: VEXL_ETH\n"), std::string::npos) << yaml;
    EXPECT_EQ(crate_config_from_yaml(yaml).ethHost, "\r");
    // The JSON escape gives a real carriage return in "host", which is then written as a quoted
    // escape. The neighbouring value needs no quotes and stays bare, so quoting is decided per
    // text and not for the whole document.
    EXPECT_EQ(util::json_to_yaml(R"({"host": "a\rb", "plain": "text"})"), "host: \"a\\rb\"\nplain: text");
}

TEST(CrateConfigTexts, ACarriageReturnBesideBytesThatAreNoUtf8CannotBeWritten)
{
    auto c = eth_crate();
    // The byte 0xff cannot occur in UTF-8. The carriage return calls for the quoted form, and the
    // two together must be refused rather than written as something that reads back differently.
    c.ethHost = "\r\xff";
    const char *message = "a text that holds a carriage return and bytes that are not UTF-8 cannot be written as YAML";
    // Both writers have to fail with the same message, which speaks of YAML even for to_json().
    for (const auto &write: {std::function<void ()>([&] { to_yaml(c); }), std::function<void ()>([&] { to_json(c); })})
    {
        try
        {
            write();
            // ADD_FAILURE lets the loop go on to the second writer, where FAIL would leave the
            // test at once.
            ADD_FAILURE() << "written";
        }
        catch (const std::runtime_error &e)
        {
            EXPECT_STREQ(e.what(), message);
        }
    }
    // The same byte without a carriage return must still be written and come back unchanged, which
    // shows that the combination is what is refused.
    c.ethHost = "\xff";
    EXPECT_EQ(crate_config_from_yaml(to_yaml(c)).ethHost, "\xff") << "without a carriage return as before";
}

// YAML form

TEST(CrateConfigYaml, DefaultConfigText)
{
    auto text = to_yaml(CrateConfig{});
    for (const char *expected: {"crateId: 0x0", "type: VEXL_USB", "usbIndex: -1", "ethJumboEnable: false"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;

    auto doc = YAML::Load(text)["crate"];
    for (const char *key: {"init_trigger_io", "init_commands", "stop_commands", "mcst_daq_start", "mcst_daq_stop"})
    {
        // An unset name has to be written as an empty text, since yaml-cpp does not give an empty
        // string for a null. Likewise "groups" must be present as an empty sequence and not be
        // left out.
        EXPECT_EQ(doc[key]["name"].as<std::string>(), "") << key;
        EXPECT_TRUE(doc[key]["groups"].IsSequence() && doc[key]["groups"].size() == 0) << key;
    }
}

TEST(CrateConfigYaml, WritesKeysInOrderAndNumbersInHex)
{
    auto c = eth_crate();
    c.crateId = 33;
    c.initRegisters = {{0x6070, 3}, {8, 8}};
    auto doc = YAML::Load(to_yaml(c));
    // yaml-cpp iterates over a map in document order, so this list shows the order in which the
    // keys were written.
    std::vector<std::string> keys;
    for (const auto &entry: doc["crate"])
        keys.push_back(entry.first.as<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{"crateId", "vexl_connection", "readout_stacks", "stack_triggers",
                                              "init_registers", "init_trigger_io", "init_commands",
                                              "stop_commands", "mcst_daq_start", "mcst_daq_stop"}));
    // Scalar() gives the raw text, where as<>() would convert it and hide whether hex was used.
    // The id is not padded: 33 becomes "0x21".
    EXPECT_EQ(doc["crate"]["crateId"].Scalar(), "0x21");
    EXPECT_EQ(doc["crate"]["stack_triggers"][1].Scalar(), "0x1ff");
    EXPECT_EQ(doc["crate"]["vexl_connection"]["type"].Scalar(), "VEXL_ETH");
    EXPECT_EQ(doc["crate"]["vexl_connection"]["ethJumboEnable"].Scalar(), "true");

    std::vector<std::pair<std::string, std::string>> registers;
    for (const auto &entry: doc["crate"]["init_registers"])
        registers.emplace_back(entry.first.Scalar(), entry.second.Scalar());
    // Registers have a fixed width, four hex digits for the address and eight for the value, so 8
    // appears as "0x0008" and "0x00000008". The order given is kept, although 0x6070 is the larger
    // address.
    EXPECT_EQ(registers, (decltype(registers){{"0x6070", "0x00000003"}, {"0x0008", "0x00000008"}}));
}

TEST(CrateConfigYaml, UnknownConnectionTypeIsWrittenEmpty)
{
    CrateConfig c;
    // The value 5 matches none of the connection types used here. Writing it does not throw but
    // leaves the type empty; the reader then refuses that text, so its message ends right after
    // the colon and blank.
    c.connectionType = static_cast<ConnectionType>(5);
    auto text = to_yaml(c);
    EXPECT_EQ(YAML::Load(text)["crate"]["vexl_connection"]["type"].Scalar(), "");
    try
    {
        crate_config_from_yaml(text);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error &e)
    {
        EXPECT_STREQ(e.what(), "invalid connection type: ");
    }
}

TEST(CrateConfigYaml, OptionalKeysTakeDefaults)
{
    auto c = crate_config_from_yaml(crate_doc("  crateId: 4\n"));
    // The three names come from crate_doc(). Everything else stays at the defaults of CrateConfig,
    // so absent keys must have the same effect as an untouched member.
    CrateConfig expected;
    expected.crateId = 4;
    expected.initTriggerIO.setName("tio");
    expected.initCommands.setName("init");
    expected.stopCommands.setName("stop");
    EXPECT_EQ(c, expected);
    EXPECT_EQ(c.usbIndex, -1);
    // Equality ignores the jumbo setting, so its default has to be checked separately.
    EXPECT_FALSE(c.ethJumboEnable);
}

TEST(CrateConfigYaml, NumbersInAnyBase)
{
    // A leading 0x means hex and a leading zero means octal: 037 is 3 * 8 + 7 = 31. In the trigger
    // list below, 041 is 4 * 8 + 1 = 33.
    for (const char *id: {"31", "0x1f", "037"})
        EXPECT_EQ(crate_config_from_yaml(crate_doc(std::string("  crateId: ") + id + "\n")).crateId, 31u) << id;

    auto c = crate_config_from_yaml(crate_doc("  stack_triggers: [0x21, 33, 041]\n"));
    EXPECT_EQ(c.triggers, (std::vector<uint32_t>{33, 33, 33}));
}

TEST(CrateConfigYaml, InitRegisterEntries)
{
    // Bad register entries are skipped without an error, unlike a bad trigger, which throws.
    // Blanks around 0x6070 are trimmed, 0x10000 does not fit a 16-bit address, '1 2' is not one
    // number, and 010 is octal for 8. Two of the four entries therefore remain.
    auto c = crate_config_from_yaml(crate_doc("  init_registers:\n"
                                              "    ' 0x6070 ': 0x3\n"
                                              "    0x10000: 1\n"
                                              "    0x1000: '1 2'\n"
                                              "    8: 010\n"));
    EXPECT_EQ(c.initRegisters, (decltype(c.initRegisters){{0x6070, 3}, {8, 8}}));

    auto text = to_yaml(c);
    EXPECT_NE(text.find("0x6070: 0x00000003"), std::string::npos) << text;
    EXPECT_NE(text.find("0x0008: 0x00000008"), std::string::npos) << text;
}

TEST(CrateConfigYaml, ParseRegisterNumbers)
{
    struct Case
    {
        const char *text;
        // An address must fit 16 bits and a value 32 bits, and std::nullopt stands for a rejected
        // text. So 0x10000 is refused as an address but accepted as a value, and 0x100000000 is
        // refused as both. Blanks are allowed around the number but not inside it, and a minus
        // sign is rejected rather than wrapped to a large number.
        std::optional<uint16_t> address;
        std::optional<uint32_t> value;
    };
    const Case cases[] = {
        {"0x6070", 0x6070, 0x6070},
        {" \t0x6070\r\n", 0x6070, 0x6070},
        {"010", 8, 8},
        {"65535", 0xffff, 0xffff},
        {"0x10000", std::nullopt, 0x10000},
        {"0xffffffff", std::nullopt, 0xffffffff},
        {"0x100000000", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"  ", std::nullopt, std::nullopt},
        {"1 2", std::nullopt, std::nullopt},
        {"0x12g", std::nullopt, std::nullopt},
        {"reg", std::nullopt, std::nullopt},
    };
    for (const auto &c: cases)
    {
        EXPECT_EQ(parse_register_address(c.text), c.address) << "'" << c.text << "'";
        EXPECT_EQ(parse_register_value(c.text), c.value) << "'" << c.text << "'";
    }
}

TEST(CrateConfigYaml, BuilderDocumentDetails)
{
    // A group without contents has no commands, and a meta that is a sequence is ignored without
    // an error, though the group's commands are still read. This is milder than for contents,
    // where a wrong kind throws. The unknown top-level key is dropped and does not turn up as YAML
    // meta.
    auto b = stack_command_builder_from_yaml("name: b\n"
                                             "groups:\n"
                                             "  - name: no contents\n"
                                             "  - name: bad meta\n"
                                             "    meta: [1, 2]\n"
                                             "    contents: [signal_accu]\n"
                                             "ignored: key\n");
    EXPECT_EQ(b.getName(), "b");
    ASSERT_EQ(b.getGroupCount(), 2u);
    EXPECT_TRUE(b.getGroup(0).commands.empty());
    EXPECT_TRUE(b.getGroup(1).meta.empty());
    EXPECT_EQ(b.getGroup(1).commands.size(), 1u);
    EXPECT_TRUE(b.getYamlMeta().empty());

    EXPECT_EQ(stack_command_builder_from_yaml("name: only\n").getGroupCount(), 0u);
}

TEST(CrateConfigYaml, YamlMetaIsWrittenNestedAndNotReadBack)
{
    StackCommandBuilder b("b");
    // The meta text is parsed as YAML and written as a nested node, so "type: adc" becomes a map
    // under "module" and not a quoted string.
    b.setYamlMeta("module", "type: adc");
    auto text = to_yaml(b);
    EXPECT_EQ(YAML::Load(text)["module"]["type"].as<std::string>(), "adc") << text;
    EXPECT_TRUE(stack_command_builder_from_yaml(text).getYamlMeta().empty());

    // Setting an unparsable meta text succeeds; the syntax error comes out only when the builder
    // is written.
    b.setYamlMeta("broken", "[unclosed");
    EXPECT_THROW(to_yaml(b), YAML::ParserException);
}

TEST(CrateConfigYaml, CommentsAreWrittenAndDropped)
{
    StackCommand cmd = stack_command_from_string("vme_read 0x09 d32 0x1000");
    // The comment has two lines, so the writer must not let the second one turn into document
    // content. Reading back a builder equal to `b` shows that it did not.
    cmd.comment = "event counter\nsecond line";
    StackCommandBuilder b("b");
    b.addCommand(cmd);
    auto text = to_yaml(b);
    // The command is written in its normal form, so the address 0x1000 appears padded to eight
    // digits before the comment.
    EXPECT_NE(text.find("- vme_read 0x09 d32 0x00001000  # event counter"), std::string::npos) << text;
    auto read = stack_command_builder_from_yaml(text);
    // The builders are equal although the comment was lost on reading, so comments play no part in
    // equality.
    EXPECT_EQ(read, b);
    EXPECT_TRUE(read.getGroup(0).commands[0].comment.empty());
}

// Bad input: every reader names the problem

struct BadInputCase
{
    const char *name;
    // The call is stored and made inside the test body, so its exception reaches the catch there
    // and does not disturb the building of the table.
    std::function<void()> read;
    std::string message; // expected within what()
};

class CrateConfigBadInput: public testing::TestWithParam<BadInputCase> {};

TEST_P(CrateConfigBadInput, ThrowsWithMessage)
{
    try
    {
        GetParam().read();
        FAIL() << "no exception";
    }
    catch (const std::exception &e)
    {
        // The message is searched for and not compared whole, because parser errors add a prefix,
        // a position or further text of their own. The exception type is not checked here but in
        // ExceptionKinds.
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

namespace
{

const std::string ConnectionWithoutHost = "  vexl_connection:\n"
                                          "    type: VEXL_USB\n    usbIndex: 0\n    usbSerial: x\n"
                                          "    ethJumboEnable: false\n";

std::string connection(const std::string &type, const std::string &index, const std::string &jumbo)
{
    return "  vexl_connection:\n    type: " + type + "\n    usbIndex: " + index
        + "\n    usbSerial: ''\n    ethHost: ''\n    ethJumboEnable: " + jumbo + "\n";
}

} // namespace

// Format names are lower-cased before they are compared, so "XML" is reported as 'xml', but file
// extensions are taken as they stand and ".JSON" is refused. The extension cases expect the
// extension message rather than an open error, so the ending is judged first. A directory gives
// "cannot read", because it can be opened but not read as a file.
INSTANTIATE_TEST_SUITE_P(Table, CrateConfigBadInput, testing::Values(
    BadInputCase{"empty_text", [] { crate_config_from_yaml(""); }, "No 'crate' node found in YAML input"},
    BadInputCase{"missing_crate", [] { crate_config_from_yaml("crates: {}"); },
                 "No 'crate' node found in YAML input"},
    BadInputCase{"missing_crate_json", [] { crate_config_from_json(R"({"create": {}})"); },
                 "No 'crate' node found in YAML input"},
    BadInputCase{"type_without_prefix", [] { crate_config_from_yaml(crate_doc(connection("USB", "0", "no"))); },
                 "invalid connection type: USB"},
    BadInputCase{"type_lower_case",
                 [] { crate_config_from_yaml(crate_doc(connection("vexl_eth", "0", "no"))); },
                 "invalid connection type: vexl_eth"},
    BadInputCase{"type_json",
                 [] { crate_config_from_json(R"({"crate": {"vexl_connection": {"type": "ETH"}}})"); },
                 "invalid connection type: ETH"},
    BadInputCase{"connection_without_host", [] { crate_config_from_yaml(crate_doc(ConnectionWithoutHost)); },
                 "invalid node; first invalid key: \"ethHost\""},
    BadInputCase{"missing_init_commands",
                 [] { crate_config_from_yaml("crate:\n  init_trigger_io: {name: t}\n  stop_commands: {name: s}\n"); },
                 "invalid node; first invalid key: \"init_commands\""},
    BadInputCase{"group_without_name",
                 [] { crate_config_from_yaml(crate_doc("  readout_stacks:\n    - name: e\n      groups: [{}]\n")); },
                 "invalid node; first invalid key: \"name\""},
    BadInputCase{"crate_id_word", [] { crate_config_from_yaml(crate_doc("  crateId: two\n")); },
                 "error at line 2, column 12: bad conversion"},
    BadInputCase{"crate_id_negative", [] { crate_config_from_yaml(crate_doc("  crateId: -1\n")); },
                 "error at line 2, column 12: bad conversion"},
    BadInputCase{"crate_id_json", [] { crate_config_from_json(R"({"crate": {"crateId": "0x1g"}})"); },
                 "bad conversion"},
    BadInputCase{"trigger_word", [] { crate_config_from_yaml(crate_doc("  stack_triggers: [1, irq]\n")); },
                 "error at line 2, column 23: bad conversion"},
    BadInputCase{"usb_index_fraction",
                 [] { crate_config_from_yaml(crate_doc(connection("VEXL_USB", "1.5", "no"))); },
                 "error at line 4, column 15: bad conversion"},
    BadInputCase{"jumbo_not_bool",
                 [] { crate_config_from_yaml(crate_doc(connection("VEXL_ETH", "-1", "maybe"))); },
                 "error at line 7, column 21: bad conversion"},
    BadInputCase{"unknown_command",
                 [] { crate_config_from_yaml(crate_doc("  readout_stacks:\n    - name: e\n"
                                                       "      groups: [{name: m, contents: ['foo 1 2']}]\n")); },
                 "unhandled command 'foo' in line 'foo 1 2'"},
    BadInputCase{"bad_width_json",
                 [] { stack_command_builder_from_json(
                          R"({"name": "b", "groups": [{"name": "g", "contents": ["vme_read 0x09 d24 0"]}]})"); },
                 "invalid VMEDataWidth"},
    BadInputCase{"yaml_syntax", [] { crate_config_from_yaml("crate: [1, 2"); }, "end of sequence flow not found"},
    BadInputCase{"json_syntax", [] { crate_config_from_json(R"({"crate": )"); }, "parse error"},
    BadInputCase{"json_comment", [] { crate_config_from_json("// c\n{}"); }, "parse error"},
    BadInputCase{"format_yml", [] { crate_config_from_data("crate: {}", "yml"); },
                 "unexpected format 'yml', want 'json' or 'yaml'."},
    BadInputCase{"format_lower_cased", [] { crate_config_from_data("", "XML"); },
                 "unexpected format 'xml', want 'json' or 'yaml'."},
    BadInputCase{"extension_yml", [] { crate_config_from_file(DataDir + "/crate_eth.yml"); },
                 "unexpected file extension '.yml', want '.json' or '.yaml'."},
    BadInputCase{"extension_upper_case", [] { crate_config_from_file(DataDir + "/crate_eth.JSON"); },
                 "unexpected file extension '.JSON', want '.json' or '.yaml'."},
    BadInputCase{"no_extension", [] { crate_config_from_file(DataDir + "/crate_eth"); },
                 "unexpected file extension '', want '.json' or '.yaml'."},
    BadInputCase{"missing_yaml_file", [] { crate_config_from_file(DataDir + "/missing.yaml"); },
                 "cannot open '" + DataDir + "/missing.yaml': No such file"},
    BadInputCase{"missing_json_file", [] { crate_config_from_file(DataDir + "/missing.json"); },
                 "/missing.json': No such file"},
    BadInputCase{"missing_builder_file", [] { stack_command_builder_from_yaml_file(DataDir + "/missing.yaml"); },
                 "/missing.yaml': No such file"},
    BadInputCase{"directory", [] { crate_config_from_yaml_file(DataDir); }, "cannot read"}),
    [](const auto &info) { return std::string(info.param.name); });

// Documents from outside: limits on nesting and on what aliases expand to

namespace
{

std::string nested(const std::string &open, const std::string &close, size_t depth)
{
    // nested("[", "]", 3) gives "[[[]]]". With an opening part such as {"a": nothing stands in the
    // innermost place, so that text is not valid JSON; the depth limit must take effect before a
    // parser gets that far and reports a syntax error.
    std::string text;
    for (size_t i = 0; i < depth; ++i)
        text += open;
    for (size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

// Seven lines whose aliases stand for ten million scalars.
std::string alias_bomb(const std::string &key)
{
    // The text is tiny but grows tenfold per line when its aliases are expanded: a0 holds ten
    // scalars, a1 refers to it ten times for 100, and a6 reaches 10^7. The limit must therefore
    // count expanded nodes and not the length of the text.
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 7; ++i)
    {
        text += fmt::format("a{}: &a{} [", i, i);
        for (int j = 0; j < 10; ++j)
            text += fmt::format("{}*a{}", j ? ", " : "", i - 1);
        text += "]\n";
    }
    // The caller's key decides which reader meets the expansion: "crate" for the crate reader,
    // "name" for the builder reader, and any other key for the plain conversion.
    return text + key + ": *a6\n";
}

// Reads a JSON crate configuration file too deep for the reader.
void read_deep_json_file()
{
    // Reading the file throws, so a statement after the call would not run. The destructor removes
    // the file while the exception passes through.
    struct TempFile
    {
        std::string path = temp_path("deep.json");
        ~TempFile() { std::remove(path.c_str()); }
    } file;
    write_file(file.path, "{\"crate\": " + nested("[", "]", 100000) + "}");
    crate_config_from_file(file.path);
}

// The limits are spelled out as text, so changing one in the reader makes these cases fail until
// the tests are changed as well.
const std::string TooDeep = "nested deeper than 128 levels";
const std::string TooManyNodes = "YAML document holds more than 262144 nodes";

} // namespace

INSTANTIATE_TEST_SUITE_P(Limits, CrateConfigBadInput, testing::Values(
    BadInputCase{"json_deep", [] { util::json_to_yaml(nested("[", "]", 100000)); }, "JSON document " + TooDeep},
    BadInputCase{"json_one_too_deep", [] { util::json_to_yaml(nested("[", "]", 129)); }, "JSON document " + TooDeep},
    BadInputCase{"json_crate_deep", [] { crate_config_from_json("{\"crate\": " + nested("{\"a\": ", "}", 5000) + "}"); },
                 "JSON document " + TooDeep},
    BadInputCase{"json_file_deep", read_deep_json_file, "JSON document " + TooDeep},
    BadInputCase{"yaml_one_too_deep", [] { util::yaml_to_json(nested("[", "]", 129)); }, "YAML document " + TooDeep},
    BadInputCase{"yaml_alias_cycle", [] { util::yaml_to_json("a: &a [*a]"); }, "YAML document " + TooDeep},
    BadInputCase{"yaml_crate_alias_cycle",
                 [] { crate_config_from_yaml("crate: &c\n  readout_stacks: [*c]\n"); }, "YAML document " + TooDeep},
    BadInputCase{"yaml_alias_chain",
                 [] {
                     // No line nests more than one bracket, but a199 leads through its aliases to
                     // 199 lists inside each other, above the limit of 128. Depth has to be
                     // counted along the aliases; the two cycle cases before this one would
                     // otherwise not end.
                     std::string text = "a0: &a0 x\n";
                     for (int i = 1; i < 200; ++i)
                         text += fmt::format("a{}: &a{} [*a{}]\n", i, i, i - 1);
                     util::yaml_to_json(text);
                 },
                 "YAML document " + TooDeep},
    BadInputCase{"yaml_alias_bomb", [] { util::yaml_to_json(alias_bomb("b")); }, TooManyNodes},
    BadInputCase{"yaml_crate_alias_bomb", [] { crate_config_from_yaml(alias_bomb("crate")); }, TooManyNodes},
    BadInputCase{"yaml_builder_alias_bomb", [] { stack_command_builder_from_yaml(alias_bomb("name")); },
                 TooManyNodes}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CrateConfigLimits, DocumentsWithinTheLimitsAreRead)
{
    // 128 levels are the last accepted depth, and the table above has 129 as the first refused
    // one. In the builder case 127 lists lie inside the outer object, which makes 128 again.
    EXPECT_NO_THROW(util::json_to_yaml(nested("[", "]", 128)));
    EXPECT_NO_THROW(util::yaml_to_json(nested("[", "]", 128)));
    EXPECT_EQ(stack_command_builder_from_json(R"({"name": "b", "x": )" + nested("[", "]", 127) + "}").getName(), "b");

    // Aliases still repeat what their anchor names.
    auto c = crate_config_from_yaml(crate_doc("  readout_stacks:\n"
                                              "    - name: e\n"
                                              "      groups: [&g {name: m, contents: [signal_accu]}, *g]\n"));
    ASSERT_EQ(c.stacks.size(), 1u);
    ASSERT_EQ(c.stacks[0].getGroupCount(), 2u);
    EXPECT_EQ(c.stacks[0].getGroup(1), c.stacks[0].getGroup(0));
}

// A plain TEST can use this suite name because the instantiated suites carry a prefix, Table/ or
// Limits/, and so are different suites to GoogleTest.
TEST(CrateConfigBadInput, ExceptionKinds)
{
    // The table test catches std::exception, so the concrete types are pinned here. Callers can
    // tell a value that does not convert, a missing key, a syntax error and a file that cannot be
    // read apart by type.
    EXPECT_THROW(crate_config_from_yaml(crate_doc("  crateId: -1\n")), YAML::BadConversion);
    EXPECT_THROW(crate_config_from_yaml(crate_doc(ConnectionWithoutHost)), YAML::InvalidNode);
    EXPECT_THROW(crate_config_from_yaml("a: [1"), YAML::ParserException);
    EXPECT_THROW(crate_config_from_json("{"), json::parse_error);
    EXPECT_THROW(crate_config_from_file(DataDir + "/missing.json"), std::ios_base::failure);
    EXPECT_THROW(crate_config_from_yaml_file(DataDir + "/missing.yaml"), std::ios_base::failure);
    EXPECT_THROW(stack_command_builder_from_yaml_file(DataDir), std::ios_base::failure);
}

// Configurations of the wrong shape: every key that holds a sequence or a map given a scalar (or the
// other kind of collection), elements of the wrong kind, keys missing, values that do not convert.
// The error is yaml-cpp's, caught as such; its text names the key's path and its mark gives the line
// and column of the value at fault, or of the map that lacks the key.

namespace
{

enum class YamlError { BadConversion, InvalidNode, Other, None };

struct ShapeError
{
    YamlError kind = YamlError::None;
    std::string what;
    // The null mark has line and column -1. After the + 1 in the comparison that gives 0, which
    // matches no row of the table, so an error without a position cannot pass for one with the
    // right position.
    YAML::Mark mark = YAML::Mark::null_mark();
};

ShapeError shape_error(const std::function<void()> &read)
{
    try
    {
        // A normal return leads to the default result at the end, whose kind None matches no row
        // of the table.
        read();
    }
    catch (const YAML::BadConversion &e)
    {
        // This also catches the typed conversion errors that yaml-cpp's as<T>() throws, since they
        // derive from BadConversion. The handler for std::exception has to stay last, because it
        // would catch both YAML types.
        return {YamlError::BadConversion, e.what(), e.mark};
    }
    catch (const YAML::InvalidNode &e)
    {
        return {YamlError::InvalidNode, e.what(), e.mark};
    }
    catch (const std::exception &e)
    {
        return {YamlError::Other, e.what()};
    }
    return {};
}

struct ShapeCase
{
    // A case is used twice, once as YAML and once converted to JSON. The kind and detail must
    // match in both, the line and column in YAML alone.
    const char *name;
    std::string yaml; // a crate document
    YamlError kind;
    std::string detail; // expected within what()
    int line;           // 1-based, as yaml-cpp writes them
    int column;
};

const ShapeCase ShapeCases[] = {
    {"triggers_scalar", crate_doc("  stack_triggers: x\n"), YamlError::BadConversion,
     "bad conversion of \"crate.stack_triggers\": a scalar where a sequence belongs", 2, 19},
    {"triggers_map", crate_doc("  stack_triggers: {a: 1}\n"), YamlError::BadConversion,
     "bad conversion of \"crate.stack_triggers\": a map where a sequence belongs", 2, 19},
    {"trigger_word", crate_doc("  stack_triggers: [1, irq]\n"), YamlError::BadConversion,
     "bad conversion of \"crate.stack_triggers[1]\"", 2, 23},
    {"stacks_scalar", crate_doc("  readout_stacks: 7\n"), YamlError::BadConversion,
     "bad conversion of \"crate.readout_stacks\": a scalar where a sequence belongs", 2, 19},
    {"stack_scalar", crate_doc("  readout_stacks: [x]\n"), YamlError::BadConversion,
     "bad conversion of \"crate.readout_stacks[0]\": a scalar where a map belongs", 2, 20},
    {"groups_scalar", crate_doc("  readout_stacks:\n    - name: e\n      groups: x\n"), YamlError::BadConversion,
     "bad conversion of \"crate.readout_stacks[0].groups\": a scalar where a sequence belongs", 4, 15},
    {"group_scalar", crate_doc("  readout_stacks:\n    - name: e\n      groups: [x]\n"), YamlError::BadConversion,
     "bad conversion of \"crate.readout_stacks[0].groups[0]\": a scalar where a map belongs", 4, 16},
    {"contents_scalar",
     crate_doc("  readout_stacks:\n    - name: e\n      groups:\n        - name: m\n          contents: x\n"),
     YamlError::BadConversion,
     "bad conversion of \"crate.readout_stacks[0].groups[0].contents\": a scalar where a sequence belongs", 6, 21},
    {"contents_map",
     crate_doc("  readout_stacks:\n    - name: e\n      groups: [{name: m, contents: {a: b}}]\n"),
     YamlError::BadConversion,
     "bad conversion of \"crate.readout_stacks[0].groups[0].contents\": a map where a sequence belongs", 4, 36},
    {"registers_scalar", crate_doc("  init_registers: x\n"), YamlError::BadConversion,
     "bad conversion of \"crate.init_registers\": a scalar where a map belongs", 2, 19},
    {"registers_sequence", crate_doc("  init_registers: [0x6070, 3]\n"), YamlError::BadConversion,
     "bad conversion of \"crate.init_registers\": a sequence where a map belongs", 2, 19},
    {"connection_scalar", crate_doc("  vexl_connection: VEXL_USB\n"), YamlError::BadConversion,
     "bad conversion of \"crate.vexl_connection\": a scalar where a map belongs", 2, 20},
    {"builder_scalar", "crate:\n  init_trigger_io: x\n  init_commands: {name: init}\n  stop_commands: {name: stop}\n",
     YamlError::BadConversion, "bad conversion of \"crate.init_trigger_io\": a scalar where a map belongs", 2, 20},
    {"builder_sequence", crate_doc("  mcst_daq_stop: [a]\n"), YamlError::BadConversion,
     "bad conversion of \"crate.mcst_daq_stop\": a sequence where a map belongs", 2, 18},
    {"crate_scalar", "crate: x\n", YamlError::BadConversion,
     "bad conversion of \"crate\": a scalar where a map belongs", 1, 8},
    {"crate_id_word", crate_doc("  crateId: two\n"), YamlError::BadConversion, "bad conversion of \"crate.crateId\"", 2, 12},
    {"jumbo_not_bool",
     crate_doc("  vexl_connection:\n    type: VEXL_ETH\n    usbIndex: -1\n    usbSerial: ''\n    ethHost: ''\n"
               "    ethJumboEnable: maybe\n"),
     YamlError::BadConversion, "bad conversion of \"crate.vexl_connection.ethJumboEnable\"", 7, 21},
    {"missing_init_commands", "crate:\n  init_trigger_io: {name: tio}\n  stop_commands: {name: stop}\n",
     YamlError::InvalidNode, "first invalid key: \"init_commands\" (missing from \"crate\")", 2, 3},
    {"missing_stop_commands", "crate:\n  init_trigger_io: {name: tio}\n  init_commands: {name: init}\n",
     YamlError::InvalidNode, "first invalid key: \"stop_commands\" (missing from \"crate\")", 2, 3},
    {"missing_builder_name", "crate:\n  init_trigger_io: {groups: []}\n  init_commands: {name: init}\n"
                             "  stop_commands: {name: stop}\n",
     YamlError::InvalidNode, "first invalid key: \"name\" (missing from \"crate.init_trigger_io\")", 2, 20},
    {"missing_group_name", crate_doc("  readout_stacks:\n    - name: e\n      groups: [{contents: []}]\n"),
     YamlError::InvalidNode, "first invalid key: \"name\" (missing from \"crate.readout_stacks[0].groups[0]\")", 4,
     16},
    {"missing_eth_host",
     crate_doc("  vexl_connection:\n    type: VEXL_USB\n    usbIndex: 0\n    usbSerial: x\n    ethJumboEnable: false\n"),
     YamlError::InvalidNode, "first invalid key: \"ethHost\" (missing from \"crate.vexl_connection\")", 3, 5},
};

} // namespace

TEST(CrateConfigShape, WrongKindsAndMissingKeysNameTheKeyWithLineAndColumn)
{
    for (const auto &c: ShapeCases)
    {
        SCOPED_TRACE(c.name);
        const auto error = shape_error([&] { crate_config_from_yaml(c.yaml); });
        EXPECT_EQ(error.kind, c.kind) << error.what;
        EXPECT_NE(error.what.find(c.detail), std::string::npos) << error.what;
        // yaml-cpp counts lines and columns from zero in a mark but from one in its message, and
        // the table follows the message.
        EXPECT_EQ(error.mark.line + 1, c.line) << error.what;
        EXPECT_EQ(error.mark.column + 1, c.column) << error.what;
        // rfind() with position 0 can match only at the start, so this checks that the message
        // begins with the position and does not merely contain it.
        EXPECT_EQ(error.what.rfind(fmt::format("yaml-cpp: error at line {}, column {}: ", c.line, c.column), 0), 0u)
            << error.what;
    }
}

// The JSON form is read through the YAML reader: the same errors, naming the same keys (the marks
// point into the YAML text the JSON is converted to).
TEST(CrateConfigShape, JsonOfTheSameShapeFailsNamingTheSameKey)
{
    for (const auto &c: ShapeCases)
    {
        SCOPED_TRACE(c.name);
        // Empty lists such as "groups: []" become null on the way through JSON. The reader takes
        // null as an empty collection, so those cases still fail on the key they are about and not
        // on the list.
        const auto error = shape_error([&] { crate_config_from_json(util::yaml_to_json(c.yaml)); });
        EXPECT_EQ(error.kind, c.kind) << error.what;
        EXPECT_NE(error.what.find(c.detail), std::string::npos) << error.what;
    }
}

// Not stricter than before: absent, null and empty collections of either kind read as empty, and
// keys nobody reads are ignored.
TEST(CrateConfigShape, NullAndEmptyCollectionsStillReadAsEmpty)
{
    // The second document gives empty collections of the opposite kind, {} for a sequence and []
    // for a map. They are accepted because nothing is lost, while {a: 1} in the same place is an
    // error in the table above.
    const std::string docs[] = {
        crate_doc("  readout_stacks:\n  stack_triggers: ~\n  init_registers:\n"),
        crate_doc("  readout_stacks: []\n  stack_triggers: {}\n  init_registers: []\n  unknown: x\n"),
        crate_doc("  readout_stacks: {}\n  stack_triggers: []\n  init_registers: {}\n  mcst_daq_start: {name: s, "
                  "groups: ~, extra: [1]}\n"),
    };
    for (const auto &doc: docs)
    {
        SCOPED_TRACE(doc);
        const auto c = crate_config_from_yaml(doc);
        EXPECT_TRUE(c.stacks.empty());
        EXPECT_TRUE(c.triggers.empty());
        EXPECT_TRUE(c.initRegisters.empty());
        EXPECT_EQ(c.mcstDaqStart.getGroupCount(), 0u);
    }
    // A group whose contents are null or empty is still a group, so there are two of them with no
    // commands between them.
    const auto c = crate_config_from_yaml(
        crate_doc("  readout_stacks:\n    - name: e\n      groups: [{name: m, contents: ~}, {name: n, contents: []}]\n"));
    ASSERT_EQ(c.stacks.size(), 1u);
    EXPECT_EQ(c.stacks[0].getGroupCount(), 2u);
    EXPECT_EQ(c.stacks[0].commandCount(), 0u);
}

TEST(CrateConfigYaml, EmptyFileNamesTheMissingCrate)
{
    auto path = temp_path("empty.yaml");
    write_file(path, "");
    try
    {
        crate_config_from_file(path);
        // ADD_FAILURE does not leave the test, so the file is still removed at the end.
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error &e)
    {
        EXPECT_STREQ(e.what(), "No 'crate' node found in YAML input");
    }
    std::remove(path.c_str());
}

// JSON form

TEST(CrateConfigJson, DefaultConfigInDocumentOrder)
{
    auto doc = json::parse(to_json(CrateConfig{}));
    ASSERT_TRUE(doc.is_object());
    ASSERT_EQ(doc.size(), 1u);
    const auto &crate = doc["crate"];
    // `json` is the ordered variant of the library's type here. The default one sorts its keys and
    // would hide the order of the document.
    std::vector<std::string> keys;
    for (const auto &item: crate.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"crateId", "vexl_connection", "readout_stacks", "stack_triggers",
                                              "init_registers", "init_trigger_io", "init_commands",
                                              "stop_commands", "mcst_daq_start", "mcst_daq_stop"}));
    // Numbers and booleans are written as JSON texts, and empty collections as null. A consumer of
    // this JSON has to expect "false" in quotes and a null where a list could be.
    EXPECT_EQ(crate["crateId"], "0x0");
    EXPECT_EQ(crate["vexl_connection"]["usbIndex"], "-1");
    EXPECT_EQ(crate["vexl_connection"]["ethJumboEnable"], "false");
    EXPECT_TRUE(crate["readout_stacks"].is_null());
    EXPECT_TRUE(crate["stack_triggers"].is_null());
    EXPECT_TRUE(crate["init_registers"].is_null());
    EXPECT_TRUE(crate["init_commands"]["groups"].is_null());
    // The first eleven characters show the layout, a line break and an indent of one blank before
    // the key.
    EXPECT_EQ(to_json(CrateConfig{}).substr(0, 11), "{\n \"crate\":");
}

TEST(CrateConfigJson, RegistersKeepDocumentOrder)
{
    auto c = usb_crate_with_registers();
    auto doc = json::parse(to_json(c));
    std::vector<std::string> addresses;
    for (const auto &item: doc["crate"]["init_registers"].items())
        addresses.push_back(item.key());
    EXPECT_EQ(addresses, (std::vector<std::string>{"0xffff", "0x6090", "0x1200", "0x0008", "0x0000"}));
}

TEST(CrateConfigJson, NumbersAndBooleansAsValuesOrTexts)
{
    // The tail starts with a comma, so it must follow a member inside "crate", and its last two
    // braces close "crate" and the document.
    const char *tail = R"(, "init_trigger_io": {"name": ""}, "init_commands": {"name": ""},
                           "stop_commands": {"name": ""}}})";
    for (const char *id: {"31", R"("31")", R"("0x1f")"})
        EXPECT_EQ(crate_config_from_json(std::string(R"({"crate": {"crateId": )") + id + tail).crateId, 31u) << id;

    for (const char *jumbo: {"true", R"("true")"})
    {
        // Opening and closing braces are spread over the pieces: the "}" added after the value
        // closes vexl_connection before the tail goes on with the crate's other members.
        auto text = std::string(R"({"crate": {"vexl_connection": {"type": "VEXL_ETH", "usbIndex": -1,
                                  "usbSerial": "", "ethHost": "h", "ethJumboEnable": )")
            + jumbo + "}" + tail;
        auto c = crate_config_from_json(text);
        EXPECT_TRUE(c.ethJumboEnable) << jumbo;
        EXPECT_EQ(c.usbIndex, -1);
    }

    // The list mixes a number, a hex text and the float 33.0, which has to come through as the
    // whole number 33. Register keys are necessarily texts in JSON, and "010" is read as octal
    // even though it came as a string.
    auto c = crate_config_from_json(std::string(R"({"crate": {"stack_triggers": [33, "0x21", 33.0],
                                                  "init_registers": {"0x6070": 3, "8": "010"})") + tail);
    EXPECT_EQ(c.triggers, (std::vector<uint32_t>{33, 33, 33}));
    EXPECT_EQ(c.initRegisters, (decltype(c.initRegisters){{0x6070, 3}, {8, 8}}));
}

TEST(CrateConfigJson, GeneralConversions)
{
    // Scalars become texts whatever they look like, so no type is guessed. An empty sequence, an
    // empty map and a null all become null, and the kind of collection is lost.
    EXPECT_EQ(util::yaml_to_json("a: 1"), "{\n \"a\": \"1\"\n}");
    EXPECT_EQ(util::yaml_to_json(""), "null");
    EXPECT_EQ(util::yaml_to_json("s: []\nm: {}\nn: ~\nl: [x, [y]]"),
              "{\n \"s\": null,\n \"m\": null,\n \"n\": null,\n \"l\": [\n  \"x\",\n  [\n   \"y\"\n  ]\n ]\n}");
    // For a repeated key the last value wins, at the place of the first one.
    EXPECT_EQ(util::yaml_to_json("a: 1\na: 2\nb: 3"), "{\n \"a\": \"2\",\n \"b\": \"3\"\n}");

    EXPECT_EQ(util::json_to_yaml(R"({"b": 1, "a": 2})"), "b: 1\na: 2");
    // 18446744073709551615 is the largest unsigned 64-bit number; a detour through a signed
    // integer or a double would change it. In this direction an empty list and an empty object
    // stay distinct.
    auto yaml = YAML::Load(util::json_to_yaml(
        R"({"t": true, "f": false, "n": null, "neg": -5, "big": 18446744073709551615, "d": 2.5,
            "s": "0x1f", "e": [], "o": {}, "l": [1, "two"]})"));
    EXPECT_EQ(yaml["t"].Scalar(), "true");
    EXPECT_EQ(yaml["f"].Scalar(), "false");
    EXPECT_TRUE(yaml["n"].IsNull());
    EXPECT_EQ(yaml["neg"].Scalar(), "-5");
    EXPECT_EQ(yaml["big"].Scalar(), "18446744073709551615");
    EXPECT_EQ(yaml["d"].as<double>(), 2.5);
    EXPECT_EQ(yaml["s"].Scalar(), "0x1f");
    EXPECT_TRUE(yaml["e"].IsSequence() && yaml["e"].size() == 0);
    EXPECT_TRUE(yaml["o"].IsMap() && yaml["o"].size() == 0);
    EXPECT_EQ(yaml["l"][1].Scalar(), "two");

    // YAML itself would accept the trailing comma, so this shows that the input is parsed as
    // strict JSON before it is converted.
    EXPECT_THROW(util::json_to_yaml("{\"a\": 1,}"), json::parse_error);
}

TEST(CrateConfigJson, DataFormatIgnoresLetterCase)
{
    auto c = eth_crate();
    EXPECT_EQ(crate_config_from_data(to_yaml(c), "YAML"), c);
    EXPECT_EQ(crate_config_from_data(to_yaml(c), "yaml"), c);
    EXPECT_EQ(crate_config_from_data(to_json(c), "Json"), c);
}

// Hand-written files: both describe the same crate.

namespace
{

CrateConfig hand_written_crate()
{
    // This value has to be kept in step with both data files, since the tests below compare each
    // of them with it.
    CrateConfig c;
    c.crateId = 2;
    c.connectionType = ConnectionType::ETH;
    c.ethHost = "vexl-0042.lab";
    c.ethJumboEnable = true;
    StackCommandBuilder event0("event0");
    event0.beginGroup("adc0", {{"vme_address", "0x10000000"}});
    event0.addVMERead(0x6092, 0x09, VMEDataWidth::D32, false, true);
    event0.addVMEBlockRead(0x10000000, 0x0b, 65535, true);
    event0.beginGroup("tdc0");
    event0.addWriteMarker(0x87654321);
    event0.addVMEBlockRead(0x20000000, 0x08, 1000, true);
    c.stacks = {event0};
    c.triggers = {0x21};
    // The addresses fall from 0x6090 to 0x1200, so a reader that sorted them would return another
    // configuration.
    c.initRegisters = {{0x6090, 3}, {0x6070, 7}, {0x1200, 16}};
    c.initTriggerIO = StackCommandBuilder("trigger_io");
    // The result of the chained calls is discarded, so they have to act on the member itself; a
    // chain that worked on copies would leave the group empty.
    c.initTriggerIO.beginGroup("init").addVMEWrite(0xffff0200, 1, 0x09, VMEDataWidth::D16);
    c.initCommands = StackCommandBuilder("init");
    c.initCommands.beginGroup("adc0 reset")
        .addVMEWrite(0x10006008, 1, 0x09, VMEDataWidth::D16)
        .addSoftwareDelay(std::chrono::milliseconds(100));
    c.initCommands.beginGroup("adc0 settings").addVMEWrite(0x10006010, 4, 0x09, VMEDataWidth::D16).addWait(1000);
    c.stopCommands = StackCommandBuilder("stop");
    c.mcstDaqStart = StackCommandBuilder("mcst start");
    c.mcstDaqStart.beginGroup("start").addVMEWrite(0xbb00603a, 1, 0x09, VMEDataWidth::D32);
    return c;
}

} // namespace

class HandWrittenFile: public testing::TestWithParam<const char *> {};

TEST_P(HandWrittenFile, ReadsToExpectedConfig)
{
    const auto expected = hand_written_crate();
    auto read = crate_config_from_file(DataDir + "/" + GetParam());
    EXPECT_EQ(read, expected);
    expect_same_unequaled_parts(read, expected);
    // Registers are written to the controller in file order, which here is descending.
    EXPECT_EQ(read.initRegisters, expected.initRegisters);
}

// The test name is taken from the part after the dot, "yaml" or "json", because a dot is not
// allowed in a GoogleTest name.
INSTANTIATE_TEST_SUITE_P(Files, HandWrittenFile, testing::Values("crate_eth.yaml", "crate_eth.json"),
    [](const auto &info) { return std::string(info.param).substr(std::string(info.param).find('.') + 1); });

TEST(HandWrittenFile, YamlReaderEntryPointsAgree)
{
    const auto path = DataDir + "/crate_eth.yaml";
    std::ifstream in(path);
    // The stream overload and the file function must give the same crate as the reader chosen by
    // extension, which the parameterised test above covers.
    EXPECT_EQ(crate_config_from_yaml(in), hand_written_crate());
    EXPECT_EQ(crate_config_from_yaml_file(path), hand_written_crate());
}
