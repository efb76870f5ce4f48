// Trigger I/O setup generation: the unit blocks of a whole setup and its meta data YAML.
#include "tarvolk/vexl/trigger_io_setup.h"

#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "core/crate_config_yaml.h"
#include "tarvolk/vexl/trigger_io_queries.h"

namespace tarvolk::vexl::trigger_io
{

namespace
{

// Builds the ordered script parts of a whole trigger I/O setup, and the YAML text with the names
// and settings that accompany them. One function per level adds a heading and then its unit blocks
// through add_blocks, which puts the select write in front of the writes of each unit. Inputs with
// a choice of source store an index into a choice list; the index is what gets written, and the
// source's current name only serves the comment. The flags defined first decide which optional IO
// registers are written for a kind of input or output.
constexpr unsigned char NIMFlags = IOFlagDirection | IOFlagActivate;
constexpr unsigned char LVDSFlags = IOFlagActivate;
constexpr unsigned char PlainIOFlags = 0;

std::string level_heading(int level)
{
    return fmt::format("Level{} {}", level, std::string(53, '#'));
}

std::string block_name(unsigned level, unsigned unit)
{
    // These are default names, so renaming a unit does not change its block heading. For levels 0
    // and 3, at() throws std::out_of_range for a unit without a default name; LUT names are made
    // up from the numbers, as in L2.LUT1.
    switch (level)
    {
    case 0:
        return Level0::DefaultUnitNames.at(unit);
    case 3:
        return Level3::DefaultUnitNames.at(unit);
    default:
        return fmt::format("L{}.LUT{}", level, unit);
    }
}

std::vector<BlockPart> concat(std::vector<BlockPart> front, const std::vector<BlockPart> &back)
{
    // The front list was taken by value, so appending here leaves the caller's list as it was.
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// Current name of the source at position value of the choice list; none for a value beyond it.
std::string source_name(const TriggerIO &io, const std::vector<UnitAddress> &choices, unsigned value)
{
    // A value beyond the list is still written to the register; it just gets the neutral comment
    // from write_connection instead of a source name.
    return value < choices.size() ? lookup_name(io, choices[value]) : std::string();
}

BlockPart connection(const TriggerIO &io, unsigned input, unsigned value, const std::vector<UnitAddress> &choices)
{
    // Input k has its register at offset 2 * k, which write_connection divides by 2 again for its
    // comment.
    return write_connection(static_cast<uint16_t>(2 * input), static_cast<uint16_t>(value),
                            source_name(io, choices, value));
}

// One block per unit: the select write, then what writes(unit, unit number) gives.
template <typename Unit, size_t N, typename Writes>
void add_blocks(std::vector<ScriptPart> &parts, unsigned level, unsigned first, const std::array<Unit, N> &units,
                Writes &&writes)
{
    for (unsigned i = 0; i < N; ++i)
    {
        // The array index and the unit number differ when a kind does not start at 0: with first =
        // 16, element 2 is selected and named as unit 18.
        const unsigned unit = first + i;
        UnitBlock block;
        block.name = block_name(level, unit);
        // The select write must be the first of the block, because the writes after it use the
        // same registers for every unit and take effect on the one selected.
        block += select_unit(static_cast<int>(level), static_cast<int>(unit));
        block += writes(units[i], unit);
        parts.emplace_back(std::move(block));
    }
}

// Fits the generate overloads that need nothing but the unit to the (unit, unit number) call made
// by add_blocks. Those overloads ignore the 0.
template <typename Unit>
std::vector<BlockPart> unit_writes(const Unit &unit, unsigned)
{
    return generate(unit, 0);
}

void add_level0(const TriggerIO &io, std::vector<ScriptPart> &parts)
{
    const auto &l0 = io.l0;
    parts.emplace_back(level_heading(0));
    add_blocks(parts, 0, 0, l0.timers, unit_writes<Timer>);
    add_blocks(parts, 0, Level0::TriggerResourceOffset, l0.triggerResources, unit_writes<TriggerResource>);
    add_blocks(parts, 0, Level0::StackBusyOffset, l0.stackBusy, unit_writes<StackBusy>);
    // NIM units get the direction and activate writes on top of the four timing writes; the IRQ
    // inputs below get the timing writes alone.
    add_blocks(parts, 0, Level0::NIM_IO_Offset, l0.ioNIM, [](const IO &u, unsigned) { return generate(u, NIMFlags, 0); });
    add_blocks(parts, 0, Level0::IRQ_Inputs_Offset, l0.ioIRQ,
               [](const IO &u, unsigned) { return generate(u, PlainIOFlags, 0); });
}

void add_level1(const TriggerIO &io, std::vector<ScriptPart> &parts)
{
    parts.emplace_back(level_heading(1));
    add_blocks(parts, 1, 0, io.l1.luts,
               [&](const LUT &lut, unsigned index)
               {
                   auto writes = write_lut(lut);
                   if (index != 2)
                       return writes; // all other level-1 inputs are fixed
                   // Position k ties three things together: the stored value, its choice list and
                   // the input register, so both arrays must keep the same input order.
                   for (unsigned k = 0; k < io.l1.lut2Connections.size(); ++k)
                       writes.push_back(connection(io, k, io.l1.lut2Connections[k], Level1::LUT2DynamicInputChoices[k]));
                   return writes;
               });
}

void add_level2(const TriggerIO &io, std::vector<ScriptPart> &parts)
{
    parts.emplace_back(level_heading(2));
    add_blocks(parts, 2, 0, io.l2.luts,
               [&](const LUT &lut, unsigned index)
               {
                   const auto &choices = Level2::DynamicInputChoices[index];
                   auto writes = write_lut(lut);
                   // Bit k of the mask stands for output k: outputs 0 and 2 give 5, shown as
                   // 0b0101.
                   writes.push_back(write_unit_reg(StrobedOutputsOffset, static_cast<uint16_t>(lut.strobedOutputs.to_ulong()),
                                                   "strobed_outputs (3 bit mask)", RegisterWrite::Opt_BinValue));
                   // The choice lists set the number of inputs, so the stored connections of this
                   // LUT need at least as many values.
                   for (unsigned k = 0; k < choices.lutChoices.size(); ++k)
                       writes.push_back(connection(io, k, io.l2.lutConnections[index][k], choices.lutChoices[k]));
                   // This part is a string, not a write. It shows up as a comment within the VME
                   // script block, while the other two forms drop it.
                   writes.push_back(fmt::format("L2.LUT{} strobe gate generator", index));
                   // The strobe gate generator has the timing registers of an IO, moved by the
                   // offset to keep them clear of the LUT words. No flags means no direction or
                   // activate write.
                   writes = concat(writes, generate(lut.strobeGG, PlainIOFlags, LUT::StrobeGGIOOffset));
                   // The strobe has its own choice list and connection register, so it is not part
                   // of the input loop above.
                   const unsigned strobe = io.l2.strobeConnections[index];
                   writes.push_back(write_strobe_connection(StrobeConnectionOffset, static_cast<uint16_t>(strobe),
                                                            source_name(io, choices.strobeChoices, strobe)));
                   return writes;
               });
}

// The connection writes of every input of a level-3 unit.
std::vector<BlockPart> l3_connections(const TriggerIO &io, unsigned unit)
{
    const auto &choices = Level3::DynamicInputChoiceLists[unit];
    const auto &values = io.l3.connections[unit];
    // Checked up front because the loop below indexes without a range check. Two values for three
    // inputs throw; surplus values are ignored.
    if (values.size() < choices.size())
    {
        throw std::out_of_range(fmt::format("level 3 unit {} has {} connection values for its {} inputs", unit,
                                            values.size(), choices.size()));
    }
    std::vector<BlockPart> result;
    for (unsigned k = 0; k < choices.size(); ++k)
        result.push_back(connection(io, k, values[k], choices[k]));
    return result;
}

void add_level3(const TriggerIO &io, std::vector<ScriptPart> &parts)
{
    const auto &l3 = io.l3;
    // Puts a unit's own settings before its connections. It captures by reference, which is fine
    // as add_blocks calls it before returning.
    auto withConnections = [&](const auto &u, unsigned unit) { return concat(generate(u, 0), l3_connections(io, unit)); };
    parts.emplace_back(level_heading(3));
    add_blocks(parts, 3, 0, l3.stackStart, withConnections);
    add_blocks(parts, 3, Level3::MasterTriggersOffset, l3.masterTriggers, withConnections);
    add_blocks(parts, 3, Level3::CountersOffset, l3.counters, withConnections);
    parts.emplace_back(std::string("NIM unit connections (Note: NIM setup is done in the Level0 section)"));
    // The NIM settings are those of level 0; here only the output's source is chosen.
    add_blocks(parts, 3, Level3::NIM_IO_Unit_Offset, l3.ioNIM,
               [&](const IO &, unsigned unit) { return l3_connections(io, unit); });
    // These outputs take the activate write but have no direction to set, hence LVDSFlags.
    add_blocks(parts, 3, Level3::ECL_Unit_Offset, l3.ioECL,
               [&](const IO &u, unsigned unit) { return concat(generate(u, LVDSFlags, 0), l3_connections(io, unit)); });
}

// Numbered names, each written so that YAML reads it back unchanged (a carriage return, too).
void emit_names(YAML::Emitter &out, const std::map<unsigned, std::string> &names)
{
    // The map is sorted by number, so the same setup always gives the same order in the YAML.
    out << YAML::BeginMap;
    for (const auto &[number, name]: names)
    {
        out << YAML::Key << number << YAML::Value;
        emit_text(out, name);
    }
    out << YAML::EndMap;
}

// Names of the listed units whose default name is not "N/A", under the key when there is any.
template <size_t N>
void emit_unit_names(YAML::Emitter &out, const char *key, const std::vector<std::string> &names,
                     const std::array<std::string, N> &defaults, const std::vector<unsigned> &units)
{
    std::map<unsigned, std::string> entries;
    for (const auto unit: units)
    {
        // Looked up before the default name is tested, so the name list must reach up to the
        // highest listed unit, even if that one is left out. A shorter list throws
        // std::out_of_range.
        const auto &name = names.at(unit);
        if (defaults.at(unit) != UnitNameNotAvailable)
            entries[unit] = name;
    }
    // Without entries the key is left out altogether instead of being given an empty map.
    if (!entries.empty())
    {
        out << YAML::Key << key << YAML::Value;
        emit_names(out, entries);
    }
}

template <size_t N>
void emit_lut_names(YAML::Emitter &out, const char *key, const std::array<LUT, N> &luts)
{
    out << YAML::Key << key << YAML::Value << YAML::BeginMap;
    for (unsigned lut = 0; lut < N; ++lut)
    {
        std::map<unsigned, std::string> entries;
        // LUT outputs have no "not available" case, so every output is written, keyed from 0 to
        // OutputBits - 1.
        for (unsigned output = 0; output < LUT::OutputBits; ++output)
            entries[output] = luts[lut].outputNames[output];
        out << YAML::Key << lut << YAML::Value;
        emit_names(out, entries);
    }
    out << YAML::EndMap;
}

template <typename Unit, size_t N>
void emit_soft_activate(YAML::Emitter &out, const char *key, const std::array<Unit, N> &units, unsigned firstUnit)
{
    out << YAML::Key << key << YAML::Value << YAML::BeginMap;
    for (unsigned i = 0; i < N; ++i)
    {
        // The key is the unit number within the level, not the array index, so counters are
        // numbered from CountersOffset on.
        out << YAML::Key << firstUnit + i << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "soft_activate" << YAML::Value << units[i].softActivate;
        out << YAML::EndMap;
    }
    out << YAML::EndMap;
}

// The last unit is included, so callers that have a count pass count - 1: unit_range(0, 3) gives
// 0, 1, 2, 3. If first is greater than last, the result is empty.
std::vector<unsigned> unit_range(unsigned first, unsigned last)
{
    std::vector<unsigned> result;
    for (unsigned unit = first; unit <= last; ++unit)
        result.push_back(unit);
    return result;
}

} // namespace

std::vector<ScriptPart> generate_trigger_io_parts(const TriggerIO &io)
{
    std::vector<ScriptPart> parts;
    // The writers keep this order, so the script runs through the levels from 0 to 3.
    add_level0(io, parts);
    add_level1(io, parts);
    add_level2(io, parts);
    add_level3(io, parts);
    return parts;
}

std::string generate_meta_info_yaml(const TriggerIO &io)
{
    // Level-3 NIM units (16-29) share the names of the level-0 NIM units and are not written.
    auto level3Units = unit_range(0, Level3::UtilityUnitCount - 1);
    const auto lvdsAndNotConnected = unit_range(Level3::ECL_Unit_Offset, Level3::NotConnectedNameIndex);
    // Joining the two ranges leaves a gap where the NIM units are, which emit_unit_names therefore
    // never sees.
    level3Units.insert(level3Units.end(), lvdsAndNotConnected.begin(), lvdsAndNotConnected.end());

    YAML::Emitter out;
    // Each BeginMap needs its EndMap: the outer map holds "names" and "settings", and the helpers
    // close the maps they open themselves.
    out << YAML::BeginMap;
    out << YAML::Key << "names" << YAML::Value << YAML::BeginMap;
    emit_unit_names(out, "level0", io.l0.unitNames, Level0::DefaultUnitNames, unit_range(0, Level0::OutputCount - 1));
    emit_lut_names(out, "level1", io.l1.luts);
    emit_lut_names(out, "level2", io.l2.luts);
    emit_unit_names(out, "level3", io.l3.unitNames, Level3::DefaultUnitNames, level3Units);
    out << YAML::EndMap;
    out << YAML::Key << "settings" << YAML::Value << YAML::BeginMap;
    emit_soft_activate(out, "level0", io.l0.timers, 0);
    emit_soft_activate(out, "level3", io.l3.counters, Level3::CountersOffset);
    out << YAML::EndMap;
    out << YAML::EndMap;
    // The pointer belongs to the emitter; its text is copied into the returned string before the
    // emitter is destroyed.
    return out.c_str();
}

} // namespace tarvolk::vexl::trigger_io
