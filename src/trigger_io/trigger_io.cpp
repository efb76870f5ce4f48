// Default construction of the trigger I/O units and the constant tables of the fixed network.
#include "tarvolk/vexl/trigger_io.h"

#include <fmt/format.h>

namespace tarvolk::vexl::trigger_io
{

namespace
{

// Builds the constant wiring, choice and name tables of trigger levels 0 to 3 and gives new level
// objects their default names and connections. Helpers write a source as level, unit and subunit
// and combine sources into LUT inputs or choice lists. The position of an entry in a choice list
// is the value that selects it, so the order of entries matters. Tables are filled in the order of
// their definition, and Level0 and Level3 copy names from them, so such objects must be created
// afterwards.
template <size_t N>
std::vector<std::string> to_vector(const std::array<std::string, N> &names)
{
    return {names.begin(), names.end()};
}

// Names the three outputs of every LUT with the pattern, filled with LUT index and output.
template <size_t N>
void name_lut_outputs(std::array<LUT, N> &luts, const char *pattern)
{
    for (size_t i = 0; i < N; ++i)
    {
        for (size_t k = 0; k < LUT::OutputBits; ++k)
        {
            // The pattern is a function argument, so fmt::runtime is needed to skip the
            // compile-time check. With i = 2 and k = 1, "L1.LUT{}.OUT{}" becomes "L1.LUT2.OUT1".
            luts[i].defaultOutputNames[k] = fmt::format(fmt::runtime(pattern), i, k);
            luts[i].outputNames[k] = luts[i].defaultOutputNames[k];
        }
    }
}

UnitAddress l1_output(unsigned lut, unsigned output) { return {1, lut, output}; }
UnitAddress l2_output(unsigned lut, unsigned output) { return {2, lut, output}; }

// The three outputs of a level-1 LUT as fixed inputs.
std::array<UnitConnection, 3> l1_outputs(unsigned lut)
{
    return {UnitConnection(1, lut, 0), UnitConnection(1, lut, 1), UnitConnection(1, lut, 2)};
}

std::array<UnitConnection, LUT::InputBits> inputs(const std::array<UnitConnection, 3> &low,
                                                  const std::array<UnitConnection, 3> &high)
{
    // The position is the LUT input: low drives inputs 0 to 2, high inputs 3 to 5. Level-1 LUT 3,
    // for example, gets output 1 of LUT 1 at input 4.
    return {low[0], low[1], low[2], high[0], high[1], high[2]};
}

// Six consecutive level-0 units as fixed inputs.
std::array<UnitConnection, LUT::InputBits> l0_units(unsigned first)
{
    return {UnitConnection(0, first, 0),     UnitConnection(0, first + 1, 0), UnitConnection(0, first + 2, 0),
            UnitConnection(0, first + 3, 0), UnitConnection(0, first + 4, 0), UnitConnection(0, first + 5, 0)};
}

// Marks three inputs whose source comes from a choice list. Must stay above the connection tables,
// which copy it while they are initialised.
const std::array<UnitConnection, 3> DynamicInputs = {UnitConnection::makeDynamic(), UnitConnection::makeDynamic(),
                                                     UnitConnection::makeDynamic()};

// Level-0 units 0 to count - 1, in order.
std::vector<UnitAddress> l0_range(unsigned count)
{
    std::vector<UnitAddress> result;
    for (unsigned unit = 0; unit < count; ++unit)
        result.push_back({0, unit, 0});
    return result;
}

std::vector<UnitAddress> concat(std::vector<UnitAddress> front, const std::vector<UnitAddress> &back)
{
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// Input choices of dynamic input i of a level-2 LUT; value 14 is output i of the given level-1 LUT.
std::vector<UnitAddress> l2_input_choices(unsigned l1Lut, unsigned i)
{
    // Values 0 to 13 are the level-0 units of the same number, 16 to 18 the outputs of level-1 LUT
    // 6. Level-0 unit 14 is left out, its value being taken: with l1Lut = 4 and i = 1, value 14
    // means {1, 4, 1}.
    return concat(l0_range(14), {l1_output(l1Lut, i), {0, 15, 0}, l1_output(6, 0), l1_output(6, 1), l1_output(6, 2)});
}

Level2::LUTDynamicInputChoices l2_choices(unsigned l1Lut)
{
    // Built once, as it does not depend on l1Lut. Here value 14 is level-0 unit 14. Level-1 LUT 3
    // starts at 15, LUT 4 at 18, level-2 LUTs 0 and 1 at 21 and 24, level-1 LUT 6 at 27.
    static const std::vector<UnitAddress> strobeChoices =
        concat(l0_range(15), {l1_output(3, 0), l1_output(3, 1), l1_output(3, 2), l1_output(4, 0), l1_output(4, 1),
                              l1_output(4, 2), l2_output(0, 0), l2_output(0, 1), l2_output(0, 2), l2_output(1, 0),
                              l2_output(1, 1), l2_output(1, 2), l1_output(6, 0), l1_output(6, 1), l1_output(6, 2)});
    return {{l2_input_choices(l1Lut, 0), l2_input_choices(l1Lut, 1), l2_input_choices(l1Lut, 2)}, strobeChoices};
}

std::vector<std::vector<std::vector<UnitAddress>>> l3_choice_lists()
{
    const std::vector<UnitAddress> l2Outputs01 = {l2_output(0, 0), l2_output(0, 1), l2_output(0, 2),
                                                  l2_output(1, 0), l2_output(1, 1), l2_output(1, 2)};
    const std::vector<UnitAddress> l2Outputs2 = {l2_output(2, 0), l2_output(2, 1), l2_output(2, 2)};
    // Keeps position 20 of listA occupied, so that the outputs of level-2 LUT 2 stay at 21 to 23.
    const UnitAddress excludedSysclock = {3, 34, 0};
    const UnitAddress notConnected = {3, Level3::NotConnectedNameIndex, 0};

    // Stack starts and master triggers.
    const auto listA = concat(concat(l0_range(14), l2Outputs01), concat({excludedSysclock}, l2Outputs2));
    // Counter and latch inputs.
    const auto listB = concat(concat(l0_range(14), l2Outputs01), concat({{0, 14, 0}, notConnected}, l2Outputs2));
    // NIM and LVDS outputs.
    const auto listC = concat(l2Outputs01, l2Outputs2);

    std::vector<std::vector<std::vector<UnitAddress>>> result;
    for (size_t unit = 0; unit < Level3::UnitCount; ++unit)
    {
        // The result is indexed by unit, then input, then choice value. Units from CountersOffset
        // up to UtilityUnitCount have two inputs with equal choices, the others one.
        if (unit < Level3::CountersOffset)
            result.push_back({listA});
        else if (unit < Level3::UtilityUnitCount)
            result.push_back({listB, listB});
        else
            result.push_back({listC});
    }
    return result;
}

} // namespace

const std::string UnitNameNotAvailable = "N/A";

// The tables, in the order in which they are built.

const std::array<std::string, Level0::OutputCount> Level0::DefaultUnitNames = {
    "timer0",    "timer1",    "timer2",    "timer3",
    "trigger_resource0", "trigger_resource1", "trigger_resource2", "trigger_resource3",
    "trigger_resource4", "trigger_resource5", "trigger_resource6", "trigger_resource7",
    "stack_busy0", "stack_busy1", "sysclk", "daq_start",
    "NIM0",  "NIM1",  "NIM2",  "NIM3",  "NIM4",  "NIM5",  "NIM6",
    "NIM7",  "NIM8",  "NIM9",  "NIM10", "NIM11", "NIM12", "NIM13",
    "<unused>", "<unused>", "<unused>",
    "IRQ1", "IRQ2", "IRQ3", "IRQ4", "IRQ5", "IRQ6",
};

// LUTs 0 and 1 share level-0 units 20 and 21. LUTs 3, 4 and 6 read LUTs with lower numbers, so
// going through the LUTs in index order finds their inputs ready.
const std::array<std::array<UnitConnection, LUT::InputBits>, Level1::LUTCount> Level1::StaticConnections = {{
    l0_units(16),
    l0_units(20),
    inputs(DynamicInputs, {UnitConnection(0, 27, 0), UnitConnection(0, 28, 0), UnitConnection(0, 29, 0)}),
    inputs(l1_outputs(0), l1_outputs(1)),
    inputs(l1_outputs(1), l1_outputs(2)),
    l0_units(33),
    inputs(l1_outputs(2), l1_outputs(5)),
}};

const std::vector<std::vector<UnitAddress>> Level1::LUT2DynamicInputChoices = {
    {{0, 24, 0}, {0, 33, 0}},
    {{0, 25, 0}, {0, 34, 0}},
    {{0, 26, 0}, {0, 35, 0}},
};

const std::array<std::array<UnitConnection, LUT::InputBits>, Level2::LUTCount> Level2::StaticConnections = {{
    inputs(DynamicInputs, l1_outputs(3)),
    inputs(DynamicInputs, l1_outputs(4)),
    inputs(DynamicInputs, l1_outputs(6)),
}};

// The argument is the level-1 LUT behind value 14. Level-2 LUTs 0 and 1 have level-1 LUTs 3 and 4
// wired in, so here each is offered the other one.
const std::array<Level2::LUTDynamicInputChoices, Level2::LUTCount> Level2::DynamicInputChoices = {
    l2_choices(4),
    l2_choices(3),
    l2_choices(4),
};

const std::array<std::string, Level3::UnitCount + 1> Level3::DefaultUnitNames = {
    "StackStart0", "StackStart1", "StackStart2", "StackStart3",
    "MasterTrigger0", "MasterTrigger1", "MasterTrigger2", "MasterTrigger3",
    "Counter0+Timestamper", "Counter1", "Counter2", "Counter3",
    "Counter4", "Counter5", "Counter6", "Counter7",
    "NIM0",  "NIM1",  "NIM2",  "NIM3",  "NIM4",  "NIM5",  "NIM6",
    "NIM7",  "NIM8",  "NIM9",  "NIM10", "NIM11", "NIM12", "NIM13",
    "LVDS0", "LVDS1", "LVDS2",
    "<not connected>",
};

const std::vector<std::vector<std::vector<UnitAddress>>> Level3::DynamicInputChoiceLists = l3_choice_lists();

LUT::LUT()
{
    strobeGG.width = StrobeGGDefaultWidth;
}

UnitConnection::UnitConnection(unsigned level, unsigned unit, unsigned subunit)
    : isDynamic(false)
    , available(true)
    , address({level, unit, subunit})
{
}

UnitConnection UnitConnection::makeDynamic()
{
    UnitConnection result;
    result.isDynamic = true;
    result.available = true;
    return result;
}

Level0::Level0()
    : unitNames(to_vector(DefaultUnitNames))
{
}

Level1::Level1()
{
    name_lut_outputs(luts, "L1.LUT{}.OUT{}");
}

Level2::Level2()
{
    name_lut_outputs(luts, "L2.LUT{}.OUT{}");
}

Level3::Level3()
    : unitNames(to_vector(DefaultUnitNames))
{
    // Value 0 picks the first choice: level-0 unit 0 in listA and listB, output 0 of level-2 LUT 0
    // in listC. The counters are overwritten afterwards, or unit 0 would drive their second input
    // too. CounterInputNotConnected has to match the position of notConnected in listB, which is
    // 21.
    connections.fill({0, 0});
    for (size_t unit = CountersOffset; unit < CountersOffset + CountersCount; ++unit)
        connections[unit] = {0, CounterInputNotConnected};
}

} // namespace tarvolk::vexl::trigger_io
