// Name and connection queries on trigger I/O setups, and the walk over all units.
#include "tarvolk/vexl/trigger_io_queries.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

namespace tarvolk::vexl::trigger_io
{

namespace
{

// Answers queries about unit names and input connections, addressed by level, unit and subunit. A
// selectable input is stored as an index into a list of possible source addresses:
// get_connection_value returns the index, get_connection_possibilities the list, and
// get_connection_unit_address the list entry the index points to. Addresses out of range mostly
// yield an empty string, 0, an empty list or NoAddress, but resolving a level-3 address throws
// std::out_of_range. NoAddress has the same value as the address of level 0, unit 0. The visitor
// walk hands out addresses of the same form.
const UnitAddress NoAddress = {0, 0, 0};

// Bounds-checked element access that fails with the text callers of the level-3 lookup rely on.
template <typename Container>
const typename Container::value_type &checked_at(const Container &container, size_t index)
{
    if (index >= container.size())
        throw std::out_of_range("invalid vector subscript");
    return container[index];
}

// The auto return type drops references, so the result is a copy and stays valid after a temporary
// fallback is gone.
template <typename Container, typename Fallback>
auto value_or(const Container &container, size_t index, const Fallback &fallback)
{
    return index < container.size() ? container[index] : fallback;
}

template <size_t N>
std::string lut_output_name(const std::array<LUT, N> &luts, const UnitAddress &address, bool defaults)
{
    const auto [level, unit, output] = address;
    (void)level;
    // Both indexes are checked before either name array is touched; a bad address gives an empty
    // name.
    if (unit >= N || output >= LUT::OutputBits)
        return {};
    return defaults ? luts[unit].defaultOutputNames[output] : luts[unit].outputNames[output];
}

std::string current_name(const TriggerIO &io, const UnitAddress &address)
{
    switch (address[0])
    {
    case 0:
        return value_or(io.l0.unitNames, address[1], std::string());
    case 1:
        return lut_output_name(io.l1.luts, address, false);
    case 2:
        return lut_output_name(io.l2.luts, address, false);
    case 3:
        return value_or(io.l3.unitNames, address[1], std::string());
    default:
        return {};
    }
}

// Also guards the indexing of lut2Connections and its choice lists, which the callers do without
// further checks.
bool is_lut2_input(const UnitAddress &address)
{
    return address[0] <= 1 && address[1] == 2 && address[2] < 3;
}

// On a level-2 LUT the first three inputs are selectable; the remaining ones are wired as listed
// in StaticConnections.
bool is_dynamic_l2_input(unsigned subunit) { return subunit < 3; }

unsigned l3_connection_value(const TriggerIO &io, const UnitAddress &address)
{
    if (address[1] >= Level3::UnitCount)
        return 0;
    // A connection that is not present reads as 0, which is also the index of the first choice.
    return value_or(io.l3.connections[address[1]], address[2], 0u);
}

UnitAddress l2_connection_unit_address(const TriggerIO &io, const UnitAddress &address)
{
    const auto [level, lut, input] = address;
    (void)level;
    if (lut >= Level2::LUTCount)
        return NoAddress;
    const auto &choices = Level2::DynamicInputChoices[lut];
    // A stored index beyond the choice list resolves to NoAddress instead of throwing.
    if (is_dynamic_l2_input(input))
        return value_or(choices.lutChoices[input], io.l2.lutConnections[lut][input], NoAddress);
    if (input < LUT::InputBits)
        return Level2::StaticConnections[lut][input].address;
    if (input == LUT::StrobeGGInput)
        return value_or(choices.strobeChoices, io.l2.strobeConnections[lut], NoAddress);
    return NoAddress;
}

// Fixed inputs give an empty list, as there is nothing to choose. A LUT number out of range
// throws, which get_connection_possibilities turns into an empty list.
std::vector<UnitAddress> l2_connection_possibilities(const UnitAddress &address)
{
    const auto &choices = checked_at(Level2::DynamicInputChoices, address[1]);
    if (address[2] == LUT::StrobeGGInput)
        return choices.strobeChoices;
    if (is_dynamic_l2_input(address[2]))
        return choices.lutChoices[address[2]];
    return {};
}

std::vector<UnitAddress> connection_possibilities(const UnitAddress &address)
{
    switch (address[0])
    {
    case 1:
        if (address[1] == 2)
            return checked_at(Level1::LUT2DynamicInputChoices, address[2]);
        return {};
    case 2:
        return l2_connection_possibilities(address);
    case 3:
        // The inner call checks the unit and the outer one the input, so either being too large
        // throws std::out_of_range.
        return checked_at(checked_at(Level3::DynamicInputChoiceLists, address[1]), address[2]);
    default:
        return {};
    }
}

template <typename Unit, size_t N>
void visit_units(const std::array<Unit, N> &units, unsigned level, unsigned firstUnit, UnitAddress &address,
                 IUnitVisitor &visitor)
{
    for (size_t i = 0; i < N; ++i)
    {
        // The unit number is the array index plus the group's first unit: the second counter gets
        // {3, CountersOffset + 1, 0}. The subunit is 0, since whole units are visited.
        address = {level, static_cast<unsigned>(firstUnit + i), 0};
        visitor.visit(units[i], address);
    }
}

} // namespace

std::string lookup_name(const TriggerIO &io, const UnitAddress &address)
{
    try
    {
        return current_name(io, address);
    }
    catch (const std::exception &)
    {
        return {};
    }
}

// The setup matters only for levels 1 and 2, whose LUT objects carry their own default names;
// levels 0 and 3 use fixed tables.
std::string lookup_default_name(const TriggerIO &io, const UnitAddress &address)
{
    switch (address[0])
    {
    case 0:
        return value_or(Level0::DefaultUnitNames, address[1], std::string());
    case 1:
        return lut_output_name(io.l1.luts, address, true);
    case 2:
        return lut_output_name(io.l2.luts, address, true);
    case 3:
        return value_or(Level3::DefaultUnitNames, address[1], std::string());
    default:
        return {};
    }
}

void reset_names(TriggerIO &io)
{
    // assign also sets the length, so a name list that was shorter or longer ends up exactly as
    // long as the defaults table.
    io.l0.unitNames.assign(Level0::DefaultUnitNames.begin(), Level0::DefaultUnitNames.end());
    for (auto &lut: io.l1.luts)
        lut.outputNames = lut.defaultOutputNames;
    for (auto &lut: io.l2.luts)
        lut.outputNames = lut.defaultOutputNames;
    io.l3.unitNames.assign(Level3::DefaultUnitNames.begin(), Level3::DefaultUnitNames.end());
}

unsigned get_connection_value(const TriggerIO &io, const UnitAddress &address)
{
    const auto [level, unit, subunit] = address;
    switch (level)
    {
    case 0:
    case 1:
        return is_lut2_input(address) ? io.l1.lut2Connections[subunit] : 0;
    case 2:
        if (unit >= Level2::LUTCount)
            return 0;
        // The strobe connection is stored apart from the input connections, so it is handled
        // before the index test for the selectable inputs.
        if (subunit == LUT::StrobeGGInput)
            return io.l2.strobeConnections[unit];
        return is_dynamic_l2_input(subunit) ? io.l2.lutConnections[unit][subunit] : 0;
    case 3:
        return l3_connection_value(io, address);
    default:
        return 0;
    }
}

UnitAddress get_connection_unit_address(const TriggerIO &io, const UnitAddress &address)
{
    switch (address[0])
    {
    case 0:
    case 1:
        if (!is_lut2_input(address))
            return NoAddress;
        return value_or(Level1::LUT2DynamicInputChoices[address[2]], io.l1.lut2Connections[address[2]],
                        NoAddress);
    case 2:
        return l2_connection_unit_address(io, address);
    case 3:
    {
        const auto &unitChoices = checked_at(Level3::DynamicInputChoiceLists, address[1]);
        // With a stored value of 2 this returns the third choice of that input. A value beyond the
        // list throws instead of giving NoAddress, so callers must be ready for std::out_of_range.
        return checked_at(checked_at(unitChoices, address[2]), l3_connection_value(io, address));
    }
    default:
        return NoAddress;
    }
}

std::vector<UnitAddress> get_connection_possibilities(const UnitAddress &address)
{
    try
    {
        return connection_possibilities(address);
    }
    catch (const std::out_of_range &)
    {
        return {};
    }
}

// Ignores case, so "MS" gives ms. Text that is not recognised, an empty one included, gives ns.
Timer::Range timer_range_from_string(const std::string &text)
{
    std::string lower = text;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7F can be as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "s")
        return Timer::Range::s;
    // The two escaped bytes are the micro sign in UTF-8.
    if (lower == "us" || lower == "\xC2\xB5s")
        return Timer::Range::us;
    if (lower == "ms")
        return Timer::Range::ms;
    return Timer::Range::ns;
}

// Visits the groups level by level in a fixed order. The NIM connectors come up twice, once with
// their level-0 settings and once with the level-3 ones, each time under the address of that
// level.
void visit(const TriggerIO &io, IUnitVisitor &visitor)
{
    UnitAddress address = NoAddress;
    visit_units(io.l0.timers, 0, 0, address, visitor);
    visit_units(io.l0.triggerResources, 0, Level0::TriggerResourceOffset, address, visitor);
    visit_units(io.l0.stackBusy, 0, Level0::StackBusyOffset, address, visitor);
    visit_units(io.l0.ioNIM, 0, Level0::NIM_IO_Offset, address, visitor);
    visit_units(io.l0.ioIRQ, 0, Level0::IRQ_Inputs_Offset, address, visitor);
    visit_units(io.l1.luts, 1, 0, address, visitor);
    visit_units(io.l2.luts, 2, 0, address, visitor);
    visit_units(io.l3.stackStart, 3, 0, address, visitor);
    visit_units(io.l3.masterTriggers, 3, Level3::MasterTriggersOffset, address, visitor);
    visit_units(io.l3.counters, 3, Level3::CountersOffset, address, visitor);
    visit_units(io.l3.ioNIM, 3, Level3::NIM_IO_Unit_Offset, address, visitor);
    visit_units(io.l3.ioECL, 3, Level3::ECL_Unit_Offset, address, visitor);
}

} // namespace tarvolk::vexl::trigger_io
