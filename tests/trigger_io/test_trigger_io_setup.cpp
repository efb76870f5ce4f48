// Tests of trigger I/O setup generation (the 82 script parts and their blocks) and of the meta data YAML.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "tarvolk/vexl/trigger_io_setup.h"
#include "write_helpers.h"

using namespace tarvolk::vexl::trigger_io;
using trigger_io_test::Write;

namespace
{

std::vector<UnitBlock> blocks_of(const std::vector<ScriptPart> &parts)
{
    std::vector<UnitBlock> result;
    for (const auto &part: parts)
        if (const auto *block = std::get_if<UnitBlock>(&part))
            result.push_back(*block);
    return result;
}

const UnitBlock &find_block(const std::vector<UnitBlock> &blocks, const std::string &name)
{
    for (const auto &block: blocks)
        if (block.name == name)
            return block;
    throw std::runtime_error("no block " + name);
}

// The block that selects the unit.
const UnitBlock &find_unit(const std::vector<UnitBlock> &blocks, unsigned level, unsigned unit)
{
    for (const auto &block: blocks)
    {
        const auto *select = block.parts.empty() ? nullptr : std::get_if<RegisterWrite>(&block.parts.front());
        if (select && select->value == (level << 8 | unit))
            return block;
    }
    throw std::runtime_error("no block for unit " + std::to_string(unit) + " of level " + std::to_string(level));
}

UnitBlock block_of(const TriggerIO &io, const std::string &name)
{
    return find_block(blocks_of(generate_trigger_io_parts(io)), name);
}

// The write to the address in the block (the last one when there are several).
Write write_at(const UnitBlock &block, uint16_t address)
{
    std::optional<Write> result;
    for (const auto &part: block.parts)
        if (const auto *w = std::get_if<RegisterWrite>(&part); w && w->address == address)
            result = trigger_io_test::to_write(*w);
    if (!result)
        throw std::runtime_error("no write to " + std::to_string(address) + " in " + block.name);
    return *result;
}

std::vector<uint16_t> addresses_of(const UnitBlock &block)
{
    std::vector<uint16_t> result;
    for (const auto &part: block.parts)
        if (const auto *w = std::get_if<RegisterWrite>(&part))
            result.push_back(w->address);
    return result;
}

TEST(SetupParts, FiveCommentsAndSeventySevenBlocks)
{
    const auto parts = generate_trigger_io_parts(TriggerIO());
    ASSERT_EQ(parts.size(), 82u);
    const std::string hashes(53, '#');
    const std::vector<std::pair<size_t, std::string>> comments = {
        {0, "Level0 " + hashes},
        {35, "Level1 " + hashes},
        {43, "Level2 " + hashes},
        {47, "Level3 " + hashes},
        {64, "NIM unit connections (Note: NIM setup is done in the Level0 section)"},
    };
    for (const auto &[index, text]: comments)
    {
        ASSERT_TRUE(std::holds_alternative<std::string>(parts[index])) << index;
        EXPECT_EQ(std::get<std::string>(parts[index]), text);
    }
    EXPECT_EQ(std::get<std::string>(parts[0]).size(), 60u);
    size_t blocks = 0, writesOutsideBlocks = 0;
    for (const auto &part: parts)
    {
        blocks += std::holds_alternative<UnitBlock>(part);
        writesOutsideBlocks += std::holds_alternative<RegisterWrite>(part);
    }
    EXPECT_EQ(blocks, 77u);
    EXPECT_EQ(writesOutsideBlocks, 0u);
}

// Level, unit and block size of every block, derived from the unit kinds.
struct ExpectedBlock
{
    unsigned level, unit;
    std::string name;
    size_t size;
};

std::vector<ExpectedBlock> expected_blocks()
{
    std::vector<ExpectedBlock> result;
    auto add = [&](unsigned level, unsigned first, unsigned count, size_t size)
    {
        for (unsigned unit = first; unit < first + count; ++unit)
        {
            const auto name = level == 0   ? Level0::DefaultUnitNames[unit]
                              : level == 3 ? Level3::DefaultUnitNames[unit]
                                           : "L" + std::to_string(level) + ".LUT" + std::to_string(unit);
            result.push_back({level, unit, name, size});
        }
    };
    add(0, 0, 4, 4);   // timers
    add(0, 4, 8, 8);   // trigger resources
    add(0, 12, 2, 2);  // stack busy
    add(0, 16, 14, 7); // NIM I/O
    add(0, 33, 6, 5);  // IRQ inputs
    add(1, 0, 2, 17);
    add(1, 2, 1, 20); // LUT2 with its three input connections
    add(1, 3, 4, 17);
    add(2, 0, 3, 27);
    add(3, 0, 4, 5);  // stack starts
    add(3, 4, 4, 3);  // master triggers
    add(3, 8, 8, 4);  // counters
    add(3, 16, 14, 2); // NIM outputs: connection only
    add(3, 30, 3, 7); // LVDS
    return result;
}

TEST(SetupParts, BlockNamesSelectsAndSizes)
{
    const auto blocks = blocks_of(generate_trigger_io_parts(TriggerIO()));
    const auto expected = expected_blocks();
    ASSERT_EQ(blocks.size(), expected.size());
    size_t entries = 0, comments = 0;
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        const auto &block = blocks[i];
        const auto &e = expected[i];
        EXPECT_EQ(block.name, e.name);
        EXPECT_EQ(block.parts.size(), e.size) << block.name;
        ASSERT_FALSE(block.parts.empty());
        const auto select = trigger_io_test::to_write(std::get<RegisterWrite>(block.parts.front()));
        EXPECT_EQ(select, (Write{0x0200, static_cast<uint16_t>(e.level << 8 | e.unit),
                                 "select L" + std::to_string(e.level) + ".Unit" + std::to_string(e.unit), 1}));
        entries += block.parts.size();
        for (const auto &part: block.parts)
            comments += std::holds_alternative<std::string>(part);
    }
    EXPECT_EQ(entries, 528u);
    EXPECT_EQ(comments, 3u) << "one strobe gate generator comment per level-2 LUT";
}

TEST(SetupParts, UnitSettingsReachTheirBlocks)
{
    TriggerIO io;
    io.l0.timers[1].range = Timer::Range::ms;
    io.l0.timers[1].period = 1000;
    io.l0.triggerResources[2].type = TriggerResource::Type::SoftTrigger;
    io.l0.stackBusy[1].stackIndex = 7;
    io.l0.ioNIM[3].direction = IO::Direction::out;
    io.l0.ioIRQ[0].width = 40;
    io.l1.luts[4].lutContents[0].set(1);
    io.l3.stackStart[2].stackIndex = 5;
    io.l3.masterTriggers[3].activate = true;
    io.l3.counters[1].clearOnLatch = true;
    io.l3.ioECL[2].activate = true;

    const auto blocks = blocks_of(generate_trigger_io_parts(io));
    EXPECT_EQ(write_at(find_block(blocks, "timer1"), 0x0302).value, 2);
    EXPECT_EQ(write_at(find_block(blocks, "timer1"), 0x0306).value, 1000);
    EXPECT_EQ(write_at(find_block(blocks, "trigger_resource2"), 0x0380).value, 1);
    EXPECT_EQ(write_at(find_block(blocks, "stack_busy1"), 0x0300).value, 7);
    EXPECT_EQ(write_at(find_block(blocks, "NIM3"), 0x030A).value, 1);
    EXPECT_EQ(write_at(find_block(blocks, "IRQ1"), 0x0302).value, 40);
    EXPECT_EQ(write_at(find_block(blocks, "L1.LUT4"), 0x0300).value, 0x0010);
    EXPECT_EQ(write_at(find_block(blocks, "StackStart2"), 0x0302).value, 5);
    EXPECT_EQ(write_at(find_block(blocks, "MasterTrigger3"), 0x0300).value, 1);
    EXPECT_EQ(write_at(find_block(blocks, "Counter1"), 0x030E).value, 1);
    EXPECT_EQ(write_at(find_block(blocks, "LVDS2"), 0x0310).value, 1);
}

TEST(SetupParts, ConnectionCommentsOfTheDefaultSetup)
{
    const auto blocks = blocks_of(generate_trigger_io_parts(TriggerIO()));
    EXPECT_EQ(write_at(find_block(blocks, "L1.LUT2"), 0x0382), (Write{0x0382, 0, "connect input1 to 'NIM9'"}));
    EXPECT_EQ(write_at(find_block(blocks, "StackStart0"), 0x0380), (Write{0x0380, 0, "connect input0 to 'timer0'"}));
    EXPECT_EQ(write_at(find_block(blocks, "Counter3"), 0x0382),
              (Write{0x0382, Level3::CounterInputNotConnected, "connect input1 to '<not connected>'"}));
    EXPECT_EQ(write_at(find_unit(blocks, 3, 21), 0x0380), (Write{0x0380, 0, "connect input0 to 'L2.LUT0.OUT0'"}));
    EXPECT_EQ(find_unit(blocks, 3, 21).name, "NIM5");
    EXPECT_EQ(write_at(find_block(blocks, "L2.LUT1"), 0x0386),
              (Write{0x0386, 0, "connect strobe_input to 'timer0'"}));
}

// Connection comments name the current name of the source; block names stay the default names.
TEST(SetupParts, RenamedSourcesChangeCommentsNotBlockNames)
{
    TriggerIO io;
    io.l0.unitNames[0] = "my_timer";
    io.l2.luts[0].outputNames[0] = "coinc";
    io.l3.unitNames[33] = "nothing";
    io.l3.unitNames[0] = "readout";
    io.l1.lut2Connections = {1, 0, 0};

    const auto blocks = blocks_of(generate_trigger_io_parts(io));
    EXPECT_EQ(write_at(find_block(blocks, "L2.LUT2"), 0x0380).comment, "connect input0 to 'my_timer'");
    EXPECT_EQ(write_at(find_block(blocks, "StackStart0"), 0x0380).comment, "connect input0 to 'my_timer'");
    EXPECT_EQ(write_at(find_unit(blocks, 3, 16), 0x0380).comment, "connect input0 to 'coinc'");
    EXPECT_EQ(write_at(find_block(blocks, "Counter0+Timestamper"), 0x0382).comment, "connect input1 to 'nothing'");
    EXPECT_EQ(write_at(find_block(blocks, "L1.LUT2"), 0x0380), (Write{0x0380, 1, "connect input0 to 'IRQ1'"}));
    EXPECT_NO_THROW(find_block(blocks, "timer0"));
    EXPECT_NO_THROW(find_block(blocks, "StackStart0"));
    for (const auto &block: blocks)
    {
        EXPECT_NE(block.name, "my_timer");
        EXPECT_NE(block.name, "readout");
    }
}

TEST(SetupParts, Level2StrobeRules)
{
    TriggerIO io;
    io.l2.luts[1].strobedOutputs = 0b101;
    io.l2.luts[1].strobeGG.delay = 16;
    io.l2.strobeConnections[1] = 14;
    io.l2.lutConnections[1] = {14, 4, 18};

    const auto block = block_of(io, "L2.LUT1");
    EXPECT_EQ(write_at(block, 0x0320), (Write{0x0320, 5, "strobed_outputs (3 bit mask)", RegisterWrite::Opt_BinValue}));
    EXPECT_EQ(write_at(block, 0x0380), (Write{0x0380, 14, "connect input0 to 'L1.LUT3.OUT0'"}));
    EXPECT_EQ(write_at(block, 0x0382), (Write{0x0382, 4, "connect input1 to 'trigger_resource0'"}));
    EXPECT_EQ(write_at(block, 0x0384), (Write{0x0384, 18, "connect input2 to 'L1.LUT6.OUT2'"}));
    // The comment part sits between the input connections and the strobe gate generator.
    ASSERT_EQ(block.parts.size(), 27u);
    EXPECT_EQ(std::get<std::string>(block.parts[21]), "L2.LUT1 strobe gate generator");
    const std::vector<Write> strobe = trigger_io_test::writes_of({block.parts.begin() + 22, block.parts.end()});
    EXPECT_EQ(strobe, (std::vector<Write>{{0x0332, 16, "delay [ns]"},
                                          {0x0334, LUT::StrobeGGDefaultWidth, "width [ns]"},
                                          {0x0336, 0, "holdoff [ns]"},
                                          {0x0338, 0, "invert (start on trailing edge of input)"},
                                          {0x0386, 14, "connect strobe_input to 'sysclk'"}}));
}

TEST(SetupParts, LvdsAndLevel1Registers)
{
    const auto blocks = blocks_of(generate_trigger_io_parts(TriggerIO()));
    EXPECT_EQ(addresses_of(find_block(blocks, "LVDS1")),
              (std::vector<uint16_t>{0x0200, 0x0300, 0x0302, 0x0304, 0x0306, 0x0310, 0x0380}))
        << "output activate, no direction";
    EXPECT_EQ(addresses_of(find_block(blocks, "NIM0")).size(), 7u);
    for (const auto *name: {"L1.LUT0", "L1.LUT1", "L1.LUT3", "L1.LUT4", "L1.LUT5", "L1.LUT6"})
    {
        const auto addresses = addresses_of(find_block(blocks, name));
        EXPECT_EQ(addresses.size(), 17u) << name;
        for (const auto a: addresses)
            EXPECT_TRUE(a < 0x0380 || a > 0x0386) << name;
    }
}

// Level-3 NIM units are written as their source only; their settings come from level 0.
TEST(SetupParts, Level3NimSettingsAreNeverWritten)
{
    TriggerIO changed;
    for (auto &nim: changed.l3.ioNIM)
    {
        nim.delay = 99;
        nim.activate = true;
        nim.direction = IO::Direction::out;
    }
    const auto a = generate_trigger_io_parts(TriggerIO());
    const auto b = generate_trigger_io_parts(changed);
    EXPECT_EQ(trigger_io_test::texts_of(a), trigger_io_test::texts_of(b));
}

// A value beyond its choice list is written as stored with a nameless comment.
TEST(SetupParts, OutOfRangeConnectionValues)
{
    TriggerIO io;
    io.l1.lut2Connections[2] = 2;
    io.l2.lutConnections[0][0] = 40;
    io.l2.strobeConnections[2] = 30;
    io.l3.connections[1] = {Level3::ExcludedSysclock, 0};
    io.l3.connections[9] = {25, 1000};
    io.l3.connections[20] = {70000, 0};

    const auto blocks = blocks_of(generate_trigger_io_parts(io));
    EXPECT_EQ(write_at(find_block(blocks, "L1.LUT2"), 0x0384), (Write{0x0384, 2, "input2 connection choice"}));
    EXPECT_EQ(write_at(find_block(blocks, "L2.LUT0"), 0x0380), (Write{0x0380, 40, "input0 connection choice"}));
    EXPECT_EQ(write_at(find_block(blocks, "L2.LUT2"), 0x0386), (Write{0x0386, 30, ""}));
    EXPECT_EQ(write_at(find_block(blocks, "StackStart1"), 0x0380),
              (Write{0x0380, Level3::ExcludedSysclock, "input0 connection choice"}))
        << "the placeholder source has no name";
    EXPECT_EQ(write_at(find_block(blocks, "Counter1"), 0x0380), (Write{0x0380, 25, "input0 connection choice"}));
    EXPECT_EQ(write_at(find_block(blocks, "Counter1"), 0x0382), (Write{0x0382, 1000, "input1 connection choice"}));
    EXPECT_EQ(write_at(find_unit(blocks, 3, 20), 0x0380),
              (Write{0x0380, static_cast<uint16_t>(70000), "input0 connection choice"}))
        << "cut to the register's 16 bits";
}

TEST(SetupParts, ShortLevel3ConnectionListThrows)
{
    TriggerIO counter;
    counter.l3.connections[8] = {0};
    EXPECT_THROW(generate_trigger_io_parts(counter), std::out_of_range);
    TriggerIO lvds;
    lvds.l3.connections[31].clear();
    EXPECT_THROW(generate_trigger_io_parts(lvds), std::out_of_range);
    TriggerIO longer;
    longer.l3.connections[0] = {1, 2, 3};
    EXPECT_NO_THROW(generate_trigger_io_parts(longer)) << "extra values are not written";
}

// Meta data YAML.

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MetaYaml, DefaultDocumentMatchesReviewedData)
{
    const auto expected = read_file(std::string(TARVOLK_VEXL_TEST_DATA_DIR) + "/default_meta.yaml");
    const auto yaml = generate_meta_info_yaml(TriggerIO());
    EXPECT_EQ(yaml, expected);
    EXPECT_EQ(yaml.rfind("names:", 0), 0u);
    EXPECT_NE(yaml.back(), '\n');
}

// The keys of the map under the path, in document order.
std::vector<std::string> keys_at(const std::string &yaml, const std::vector<std::string> &path)
{
    std::vector<YAML::Node> nodes = {YAML::Load(yaml)};
    for (const auto &key: path)
        nodes.push_back(nodes.back()[key]);
    std::vector<std::string> keys;
    for (const auto &entry: nodes.back())
        keys.push_back(entry.first.as<std::string>());
    return keys;
}

std::vector<std::string> numbers(unsigned first, unsigned last)
{
    std::vector<std::string> result;
    for (unsigned i = first; i <= last; ++i)
        result.push_back(std::to_string(i));
    return result;
}

TEST(MetaYaml, NumericKeyOrderAndWhatIsWritten)
{
    const auto yaml = generate_meta_info_yaml(TriggerIO());
    EXPECT_EQ(keys_at(yaml, {}), (std::vector<std::string>{"names", "settings"}));
    EXPECT_EQ(keys_at(yaml, {"names"}), (std::vector<std::string>{"level0", "level1", "level2", "level3"}));
    EXPECT_EQ(keys_at(yaml, {"names", "level0"}), numbers(0, 38));
    EXPECT_EQ(keys_at(yaml, {"names", "level1"}), numbers(0, 6));
    EXPECT_EQ(keys_at(yaml, {"names", "level2", "1"}), numbers(0, 2));
    auto level3 = numbers(0, 15);
    for (const auto &unit: numbers(30, 33))
        level3.push_back(unit);
    EXPECT_EQ(keys_at(yaml, {"names", "level3"}), level3);
    EXPECT_EQ(keys_at(yaml, {"settings"}), (std::vector<std::string>{"level0", "level3"}));
    EXPECT_EQ(keys_at(yaml, {"settings", "level0"}), numbers(0, 3));
    EXPECT_EQ(keys_at(yaml, {"settings", "level3"}), numbers(8, 15));
    EXPECT_EQ(keys_at(yaml, {"settings", "level3", "12"}), (std::vector<std::string>{"soft_activate"}));
}

TEST(MetaYaml, CurrentNamesAndFlags)
{
    TriggerIO io;
    io.l0.unitNames[20] = "scint: top #1";
    io.l1.luts[6].outputNames[2] = "veto";
    io.l3.unitNames[31] = "to_scope";
    io.l3.unitNames[20] = "ignored";
    io.l0.timers[2].softActivate = true;
    io.l3.counters[0].softActivate = true;

    const auto yaml = generate_meta_info_yaml(io);
    const auto root = YAML::Load(yaml);
    EXPECT_EQ(root["names"]["level0"][20].as<std::string>(), "scint: top #1") << "quoted where YAML needs it";
    EXPECT_EQ(root["names"]["level1"][6][2].as<std::string>(), "veto");
    EXPECT_EQ(root["names"]["level3"][31].as<std::string>(), "to_scope");
    EXPECT_TRUE(root["settings"]["level0"][2]["soft_activate"].as<bool>());
    EXPECT_FALSE(root["settings"]["level0"][1]["soft_activate"].as<bool>());
    EXPECT_TRUE(root["settings"]["level3"][8]["soft_activate"].as<bool>());
    EXPECT_NE(yaml.find("  level3:\n    8:\n      soft_activate: true"), std::string::npos);
}

TEST(MetaYaml, Level3NimNamesAreNotWritten)
{
    TriggerIO io;
    io.l3.unitNames[20] = "renamed";
    EXPECT_EQ(generate_meta_info_yaml(io), generate_meta_info_yaml(TriggerIO()));
}

TEST(MetaYaml, NamesWithLineBreaksStayOnTheirLineAndReadBack)
{
    TriggerIO io;
    io.l0.unitNames[0] = "ends in\r";
    io.l0.unitNames[1] = "a\nmeta_block_end";
    io.l1.luts[0].outputNames[0] = "\r\n";
    const auto yaml = generate_meta_info_yaml(io);
    const auto defaultYaml = generate_meta_info_yaml(TriggerIO());
    EXPECT_EQ(yaml.find('\r'), std::string::npos);
    EXPECT_EQ(std::count(yaml.begin(), yaml.end(), '\n'), std::count(defaultYaml.begin(), defaultYaml.end(), '\n'));
    const auto root = YAML::Load(yaml);
    EXPECT_EQ(root["names"]["level0"][0].as<std::string>(), "ends in\r");
    EXPECT_EQ(root["names"]["level0"][1].as<std::string>(), "a\nmeta_block_end");
    EXPECT_EQ(root["names"]["level1"][0][0].as<std::string>(), "\r\n");
}

TEST(MetaYaml, NameWithACarriageReturnThatIsNotUtf8IsRefused)
{
    TriggerIO io;
    io.l3.unitNames[31] = "bad\r\xff";
    EXPECT_THROW(generate_meta_info_yaml(io), std::runtime_error);
}

TEST(MetaYaml, ShortNameListsThrow)
{
    TriggerIO l0;
    l0.l0.unitNames.resize(38);
    EXPECT_THROW(generate_meta_info_yaml(l0), std::out_of_range);
    TriggerIO l3;
    l3.l3.unitNames.resize(33);
    EXPECT_THROW(generate_meta_info_yaml(l3), std::out_of_range);
}

} // namespace
