// Trigger I/O deserialisation: register writes grouped by unit, the levels rebuilt from them, the meta data applied.
#include "tarvolk/vexl/trigger_io_deserialize.h"

#include <map>
#include <optional>

#include <yaml-cpp/yaml.h>

namespace tarvolk::vexl::trigger_io
{

namespace
{

// Turns recorded register writes back into a trigger I/O setup. Flat writes are sorted into maps
// by level, unit and register offset, the level readers fill the setup from these maps, and the
// YAML meta data then adds names and soft-activate flags. Registers read through UnitReader are
// mandatory: the first missing one stops the rebuild for its own level and the later ones, while
// fields already read stay set. IO settings and LUT contents go through parse_io and parse_lut
// instead, which accept missing registers. The meta data has to come last, because the rebuild
// replaces whole LUTs, output names included.
constexpr size_t LevelCount = std::tuple_size_v<LevelWrites>;
// The register maps are keyed by offset from UnitRegisterBase, so the connection registers need
// the same origin.
constexpr uint16_t ConnectionOffset = UnitConnectionBase - UnitRegisterBase;
constexpr unsigned NIMNameFirst = Level3::NIM_IO_Unit_Offset;
constexpr unsigned NIMNameLast = NIMNameFirst + Level3::NIM_IO_Count - 1;

// Ends the rebuild when a unit or register read directly is missing; never leaves this file.
struct MissingRegister
{
};

// An empty result means the register was never written, which callers must keep apart from a
// written 0.
std::optional<uint16_t> find_register(const UnitRegisterValues &regs, uint16_t offset)
{
    if (auto it = regs.find(offset); it != regs.end())
        return it->second;
    return std::nullopt;
}

// A missing register leaves the field as it was, so the caller's initial value acts as the
// default. The cast also lets narrower integers and enums be filled from a 16-bit register.
template <typename Field>
void read_optional(const UnitRegisterValues &regs, uint16_t offset, Field &field)
{
    if (auto value = find_register(regs, offset))
        field = static_cast<Field>(*value);
}

// Overload resolution prefers this non-template function for bool fields; any nonzero value counts
// as true.
void read_optional(const UnitRegisterValues &regs, uint16_t offset, bool &field)
{
    if (auto value = find_register(regs, offset))
        field = *value != 0;
}

// The registers of one unit; missing ones end the rebuild.
class UnitReader
{
public:
    // Keeps a pointer into writes, so the LevelWrites must outlive the reader. A unit without any
    // recorded write has no map entry and ends the rebuild here, even if all its registers would
    // be optional.
    UnitReader(const LevelWrites &writes, unsigned level, unsigned unit)
    {
        const auto &units = writes[level];
        auto it = units.find(static_cast<uint16_t>(unit));
        if (it == units.end())
            throw MissingRegister{};
        regs_ = &it->second;
    }

    const UnitRegisterValues &registers() const { return *regs_; }

    uint16_t operator()(uint16_t offset) const
    {
        if (auto value = find_register(*regs_, offset))
            return *value;
        throw MissingRegister{};
    }

    uint8_t low_byte(uint16_t offset) const { return static_cast<uint8_t>((*this)(offset) & 0xff); }
    bool flag(uint16_t offset) const { return (*this)(offset) != 0; }
    // Connection registers are two bytes apart: input 0 is at ConnectionOffset, input 3 at
    // ConnectionOffset + 6.
    unsigned connection(unsigned input) const { return (*this)(static_cast<uint16_t>(ConnectionOffset + 2 * input)); }

    // The connection values of the first count inputs, read in input order.
    std::vector<unsigned> connections(unsigned count) const
    {
        std::vector<unsigned> result;
        for (unsigned input = 0; input < count; ++input)
            result.push_back(connection(input));
        return result;
    }

private:
    const UnitRegisterValues *regs_ = nullptr;
};

// Goes through the level's units group by group, each group starting at its own unit offset. The
// order matters when data is incomplete, since a missing unit leaves all later groups and levels
// unread.
void read_level0(const LevelWrites &writes, Level0 &l0)
{
    for (unsigned i = 0; i < l0.timers.size(); ++i)
    {
        const UnitReader unit(writes, 0, i);
        auto &timer = l0.timers[i];
        timer.range = static_cast<Timer::Range>(unit(0x02));
        timer.delay = unit(0x04);
        timer.period = unit(0x06);
    }
    for (unsigned i = 0; i < l0.triggerResources.size(); ++i)
    {
        const UnitReader unit(writes, 0, Level0::TriggerResourceOffset + i);
        auto &resource = l0.triggerResources[i];
        resource.type = static_cast<TriggerResource::Type>(unit.low_byte(ConnectionOffset));
        resource.irqUtil.irqIndex = unit.low_byte(0x00);
        // The IO block of this unit starts at 0x06, so parse_io finds the delay at 0x06, the width
        // at 0x08 and the activate flag at 0x06 + 0x10 = 0x16.
        resource.syncTrigger.io = parse_io(unit.registers(), 0x06);
        resource.syncTrigger.number = unit.low_byte(ConnectionOffset + 2);
    }
    for (unsigned i = 0; i < l0.stackBusy.size(); ++i)
        l0.stackBusy[i].stackIndex = UnitReader(writes, 0, Level0::StackBusyOffset + i)(0x00);
    // The reader is built only to insist that the unit exists; parse_io itself leaves missing
    // registers at zero.
    for (unsigned i = 0; i < l0.ioNIM.size(); ++i)
        l0.ioNIM[i] = parse_io(UnitReader(writes, 0, Level0::NIM_IO_Offset + i).registers(), 0);
    for (unsigned i = 0; i < l0.ioIRQ.size(); ++i)
        l0.ioIRQ[i] = parse_io(UnitReader(writes, 0, Level0::IRQ_Inputs_Offset + i).registers(), 0);
}

void read_level1(const LevelWrites &writes, Level1 &l1)
{
    for (unsigned i = 0; i < l1.luts.size(); ++i)
    {
        const UnitReader unit(writes, 1, i);
        l1.luts[i] = parse_lut(unit.registers());
        if (i != 2)
            continue; // the only level-1 LUT with selectable inputs
        for (unsigned input = 0; input < l1.lut2Connections.size(); ++input)
            l1.lut2Connections[input] = unit.connection(input);
    }
}

// Every level-2 LUT has selectable inputs and a selectable strobe. The stored values are indexes
// into choice lists and are taken over unchecked.
void read_level2(const LevelWrites &writes, Level2 &l2)
{
    for (unsigned i = 0; i < l2.luts.size(); ++i)
    {
        const UnitReader unit(writes, 2, i);
        l2.luts[i] = parse_lut(unit.registers());
        for (unsigned input = 0; input < l2.lutConnections[i].size(); ++input)
            l2.lutConnections[i][input] = unit.connection(input);
        l2.strobeConnections[i] = unit(ConnectionOffset + StrobeConnectionOffset);
    }
}

// The connections array is indexed by unit number across all groups, whereas each group's own
// array starts at 0, hence the separate number in the later loops. Each assignment replaces the
// unit's whole connection list.
void read_level3(const LevelWrites &writes, Level3 &l3)
{
    for (unsigned i = 0; i < l3.stackStart.size(); ++i)
    {
        const UnitReader unit(writes, 3, i);
        auto &start = l3.stackStart[i];
        start.activate = unit.flag(0x00);
        start.stackIndex = unit.low_byte(0x02);
        start.delay = unit(0x04);
        l3.connections[i] = unit.connections(1);
    }
    for (unsigned i = 0; i < l3.masterTriggers.size(); ++i)
    {
        const unsigned number = Level3::MasterTriggersOffset + i;
        const UnitReader unit(writes, 3, number);
        l3.masterTriggers[i].activate = unit.flag(0x00);
        l3.connections[number] = unit.connections(1);
    }
    for (unsigned i = 0; i < l3.counters.size(); ++i)
    {
        const unsigned number = Level3::CountersOffset + i;
        const UnitReader unit(writes, 3, number);
        l3.counters[i].clearOnLatch = unit.flag(0x0E);
        l3.connections[number] = unit.connections(Counter::InputCount);
    }
    // Only the connection is read here; the IO settings of these units were copied from level 0
    // before this function ran.
    for (unsigned i = 0; i < l3.ioNIM.size(); ++i)
    {
        const unsigned number = Level3::NIM_IO_Unit_Offset + i;
        l3.connections[number] = UnitReader(writes, 3, number).connections(1);
    }
    for (unsigned i = 0; i < l3.ioECL.size(); ++i)
    {
        const unsigned number = Level3::ECL_Unit_Offset + i;
        const UnitReader unit(writes, 3, number);
        l3.ioECL[i] = parse_io(unit.registers(), 0);
        l3.connections[number] = unit.connections(1);
    }
}

void rebuild_levels(const LevelWrites &writes, TriggerIO &io)
{
    try
    {
        read_level0(writes, io.l0);
        read_level1(writes, io.l1);
        read_level2(writes, io.l2);
        // This has to follow read_level0, which fills the source, and precede read_level3, so that
        // an incomplete level 3 does not cost the copied settings.
        io.l3.ioNIM = io.l0.ioNIM; // the same connectors; their settings are written on level 0
        read_level3(writes, io.l3);
    }
    catch (const MissingRegister &)
    {
        // The rebuild ends here; the remaining fields keep their defaults.
    }
}

// The entries of a names node by unit number, as node[number] finds them: in a map the first entry whose
// key reads as the number. The map is scanned once instead of once per lookup.
class NumberedEntries
{
public:
    // Keys that do not read as an unsigned number are skipped. emplace does not overwrite, so the
    // first of two entries with the same number wins.
    explicit NumberedEntries(const YAML::Node &node)
        : node_(node)
    {
        if (!node.IsMap())
            return;
        for (const auto &entry: node)
        {
            unsigned number = 0;
            if (YAML::convert<unsigned>::decode(entry.first, number))
                byNumber_.emplace(number, entry.second);
        }
    }

    std::optional<YAML::Node> operator[](unsigned number) const
    {
        if (!node_.IsMap())
        {
            // node_ is const in this method, so the lookup does not insert a missing entry; it
            // gives an invalid node that tests false.
            const YAML::Node entry = node_[number]; // a scalar node throws here
            return entry ? std::optional(entry) : std::nullopt;
        }
        auto it = byNumber_.find(number);
        return it != byNumber_.end() ? std::optional(it->second) : std::nullopt;
    }

private:
    YAML::Node node_;
    std::map<unsigned, YAML::Node> byNumber_;
};

bool is_nim_unit(unsigned unit) { return unit >= NIMNameFirst && unit <= NIMNameLast; }

enum class NIMNames
{
    Apply,
    Skip,
};

// The loop runs over the existing names, so entries with larger unit numbers are ignored and units
// without an entry keep their present name.
void apply_unit_names(const NumberedEntries &entries, std::vector<std::string> &names, NIMNames nimNames)
{
    for (unsigned unit = 0; unit < names.size(); ++unit)
    {
        if (nimNames == NIMNames::Skip && is_nim_unit(unit))
            continue;
        if (const auto entry = entries[unit])
            names[unit] = entry->as<std::string>();
    }
}

// LUT names are nested by LUT and then by output: entry 1 below entry 0 names output 1 of LUT 0.
template <size_t N>
void apply_lut_names(const NumberedEntries &entries, std::array<LUT, N> &luts)
{
    for (unsigned lut = 0; lut < N; ++lut)
    {
        const auto outputs = entries[lut];
        if (!outputs)
            continue;
        const NumberedEntries outputEntries(*outputs);
        for (unsigned output = 0; output < LUT::OutputBits; ++output)
        {
            if (const auto entry = outputEntries[output])
                luts[lut].outputNames[output] = entry->as<std::string>();
        }
    }
}

// The NIM connectors carry one name on both levels.
void copy_nim_names(TriggerIO &io)
{
    for (unsigned unit = NIMNameFirst; unit <= NIMNameLast; ++unit)
    {
        // The name lists are vectors, so their length is checked on both levels before the shared
        // unit number is used as an index.
        if (unit < io.l0.unitNames.size() && unit < io.l3.unitNames.size())
            io.l3.unitNames[unit] = io.l0.unitNames[unit];
    }
}

// The NIM names come from the level0 section alone. Entries for these units under level3 are
// skipped, so they cannot overwrite the copies made here.
void apply_names(const YAML::Node &names, TriggerIO &io)
{
    if (const YAML::Node level0 = names["level0"])
    {
        apply_unit_names(NumberedEntries(level0), io.l0.unitNames, NIMNames::Apply);
        copy_nim_names(io);
    }
    if (const YAML::Node level1 = names["level1"])
        apply_lut_names(NumberedEntries(level1), io.l1.luts);
    if (const YAML::Node level2 = names["level2"])
        apply_lut_names(NumberedEntries(level2), io.l2.luts);
    if (const YAML::Node level3 = names["level3"])
        apply_unit_names(NumberedEntries(level3), io.l3.unitNames, NIMNames::Skip);
}

// Lookups of missing keys give invalid nodes, whose type must not be asked for.
bool is_map(const YAML::Node &node) { return node.IsDefined() && node.IsMap(); }

// The soft-activate flag of a unit under a settings level; none when any part is missing or not a boolean.
std::optional<bool> soft_activate(const YAML::Node &settings, const char *level, unsigned unit)
{
    if (!is_map(settings))
        return std::nullopt;
    const YAML::Node units = settings[level];
    if (!is_map(units))
        return std::nullopt;
    const YAML::Node entry = units[unit];
    if (!is_map(entry))
        return std::nullopt;
    const YAML::Node flag = entry["soft_activate"];
    bool value = false;
    // decode reports failure through its result, so a malformed flag is passed over instead of
    // throwing as the as<std::string>() calls for names can.
    if (!flag.IsDefined() || !flag.IsScalar() || !YAML::convert<bool>::decode(flag, value))
        return std::nullopt;
    return value;
}

// Element i belongs to unit firstUnit + i in the YAML. Units without a usable flag keep their
// current softActivate value.
template <typename Unit, size_t N>
void apply_soft_activate(const YAML::Node &settings, const char *level, unsigned firstUnit, std::array<Unit, N> &units)
{
    for (unsigned i = 0; i < N; ++i)
    {
        if (auto value = soft_activate(settings, level, firstUnit + i))
            units[i].softActivate = *value;
    }
}

} // namespace

// Replays the writes in order, remembering the unit selected last. Until a select is seen, level 0
// unit 0 is assumed; a repeated write to the same register replaces the earlier value.
LevelWrites level_writes_from_flat_writes(const std::vector<WriteCommand> &writes)
{
    LevelWrites result;
    unsigned level = 0;
    uint16_t unit = 0;
    for (const auto &write: writes)
    {
        const auto value = static_cast<uint16_t>(write.value);
        if (write.address == UnitSelectRegister)
        {
            // The high byte holds the level and the low byte the unit: 0x0203 selects level 2,
            // unit 3.
            level = value >> 8;
            unit = value & 0xff;
        }
        else if (write.address >= UnitRegisterBase && level < LevelCount)
        {
            // Writes below UnitRegisterBase or under a level outside the array never get here.
            // Indexing creates the unit's map on its first register write, so a select alone
            // leaves no entry.
            result[level][unit][static_cast<uint16_t>(write.address - UnitRegisterBase)] = value;
        }
    }
    return result;
}

TriggerIO deserialize_trigger_io(const std::vector<WriteCommand> &writes, const std::string &metaYaml)
{
    return deserialize_trigger_io(level_writes_from_flat_writes(writes), metaYaml);
}

TriggerIO deserialize_trigger_io(const LevelWrites &levelWrites, const std::string &metaYaml)
{
    TriggerIO io;
    rebuild_levels(levelWrites, io);
    apply_meta_info_yaml(io, metaYaml);
    return io;
}

// Never throws for missing registers. The offset moves the whole block, because the same layout
// occurs at different places within a unit.
IO parse_io(const UnitRegisterValues &unitRegisters, uint16_t offset)
{
    auto at = [offset](uint16_t r) { return static_cast<uint16_t>(offset + r); };
    IO io; // all zero
    read_optional(unitRegisters, at(0x00), io.delay);
    read_optional(unitRegisters, at(0x02), io.width);
    read_optional(unitRegisters, at(0x04), io.holdoff);
    read_optional(unitRegisters, at(0x06), io.invert);
    read_optional(unitRegisters, at(0x0A), io.direction);
    read_optional(unitRegisters, at(0x10), io.activate);
    return io;
}

// Each RAM word sits two bytes after the previous one; words that were not written stay zero.
LUTRam parse_lut_ram(const UnitRegisterValues &unitRegisters)
{
    LUTRam ram = {};
    for (unsigned i = 0; i < ram.size(); ++i)
        read_optional(unitRegisters, static_cast<uint16_t>(2 * i), ram[i]);
    return ram;
}

LUT parse_lut(const UnitRegisterValues &unitRegisters)
{
    const auto ram = parse_lut_ram(unitRegisters);
    LUT lut;
    for (unsigned combination = 0; combination < LUT::InputCombinations; ++combination)
    {
        // Each 16-bit word packs four combinations of four bits. Combination 13 is in word 13 / 4
        // = 3 at shift 4 * (13 % 4) = 4; with ram[3] = 0x0050 the cell is 5, which sets outputs 0
        // and 2 for that combination.
        const unsigned cell = (ram[combination / 4] >> (4 * (combination % 4))) & 0xf;
        for (unsigned output = 0; output < LUT::OutputBits; ++output)
            lut.lutContents[output][combination] = (cell >> output) & 1;
    }
    // Only the three low bits are kept. Without the register the LUT's initial mask stays.
    if (auto mask = find_register(unitRegisters, StrobedOutputsOffset))
        lut.strobedOutputs = *mask & 7;
    lut.strobeGG = parse_io(unitRegisters, LUT::StrobeGGIOOffset);
    // parse_io gives width 0 both for a missing register and for a written 0; either way the
    // default width is used.
    if (lut.strobeGG.width == 0)
        lut.strobeGG.width = LUT::StrobeGGDefaultWidth;
    return lut;
}

void apply_meta_info_yaml(TriggerIO &setup, const std::string &metaYaml)
{
    // Text that is not valid YAML throws from here to the caller, after the levels have been
    // rebuilt. An empty text gives a null node and changes nothing.
    const YAML::Node root = YAML::Load(metaYaml);
    if (!root.IsDefined())
        return;
    const YAML::Node names = root["names"];
    if (!names)
        return;
    apply_names(names, setup);
    if (const YAML::Node settings = root["settings"])
    {
        // Timers are numbered from unit 0 on level 0, while the counters on level 3 start at
        // CountersOffset.
        apply_soft_activate(settings, "level0", 0, setup.l0.timers);
        apply_soft_activate(settings, "level3", Level3::CountersOffset, setup.l3.counters);
    }
}

} // namespace tarvolk::vexl::trigger_io
