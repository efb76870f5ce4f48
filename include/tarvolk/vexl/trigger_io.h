// Trigger I/O model: the units of the controller's four-level trigger logic and its fixed wiring tables.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl::trigger_io
{

// (level, unit, subunit). The subunit is a LUT output when the address names a source, an input
// index when it names a unit input (LUT::StrobeGGInput for a level-2 strobe input), else 0.
using UnitAddress = std::array<unsigned, 3>;

// Name text that no default unit name equals; the meta data leaves out units carrying it.
TARVOLK_VEXL_EXPORT extern const std::string UnitNameNotAvailable;

// Gate generator of an I/O: a NIM or LVDS connector, an IRQ input or a LUT's strobe.
struct TARVOLK_VEXL_EXPORT IO
{
    enum class Direction : uint32_t
    {
        in = 0,
        out = 1,
    };

    uint16_t delay = 0;   // ns
    uint16_t width = 0;   // ns
    uint16_t holdoff = 0; // ns
    bool invert = false;  // start on the trailing edge of the input
    Direction direction = Direction::in;
    bool activate = false; // output activate
};

struct TARVOLK_VEXL_EXPORT Timer
{
    enum class Range : uint16_t
    {
        ns = 0,
        us = 1,
        ms = 2,
        s = 3,
    };

    static constexpr uint16_t MinPeriod = 8;
    static constexpr uint16_t MaxPeriod = 65535;

    Range range = Range::ns;
    uint16_t delay = 0;  // ns
    uint16_t period = 0; // in units of range
    bool softActivate = false;
};

struct TARVOLK_VEXL_EXPORT IRQ_Util
{
    uint8_t irqIndex = 0; // zero-based: 0 is IRQ1
};

struct TARVOLK_VEXL_EXPORT SyncInTrigger
{
    IO io;              // delay, width, holdoff and invert are used
    uint8_t number = 0; // sync trigger 0 to 3
};

struct TARVOLK_VEXL_EXPORT TriggerResource
{
    enum class Type : uint8_t
    {
        IRQ = 0,
        SoftTrigger = 1,
        SyncTrigger = 2,
    };

    Type type = Type::IRQ;
    IRQ_Util irqUtil;
    SyncInTrigger syncTrigger;
};

struct TARVOLK_VEXL_EXPORT StackBusy
{
    uint16_t stackIndex = 0;
};

struct TARVOLK_VEXL_EXPORT StackStart
{
    bool activate = false;
    uint8_t stackIndex = 0;
    uint16_t delay = 0; // ns
};

struct TARVOLK_VEXL_EXPORT MasterTrigger
{
    bool activate = false;
};

struct TARVOLK_VEXL_EXPORT Counter
{
    static constexpr uint16_t InputCount = 2; // counter input, latch input

    bool clearOnLatch = false;
    bool softActivate = false;
};

// Lookup table with six inputs and three outputs, plus a strobe gate generator (used on level 2).
struct TARVOLK_VEXL_EXPORT LUT
{
    static constexpr uint16_t InputBits = 6;
    static constexpr uint16_t OutputBits = 3;
    static constexpr uint16_t InputCombinations = 64;
    static constexpr uint16_t InvalidInputCombination = 64;
    static constexpr uint16_t StrobeGGDefaultWidth = 8;
    static constexpr uint16_t StrobeGGInput = 6;     // subunit of the strobe input in input addresses
    static constexpr uint16_t StrobeGGOutput = 3;    // the strobe gate generator's output number
    static constexpr uint16_t StrobeGGIOOffset = 50; // register offset of the strobe gate generator

    using Contents = std::bitset<InputCombinations>;

    // Truth table of each output: bit i is the value for input combination i (bit j of i is input j).
    std::array<Contents, OutputBits> lutContents;
    std::bitset<OutputBits> strobedOutputs; // bit k: output k is controlled by the strobe
    IO strobeGG;
    std::array<std::string, OutputBits> defaultOutputNames;
    std::array<std::string, OutputBits> outputNames;

    LUT();
};

// Source of one LUT input: fixed wiring, or chosen by a connection value ("dynamic").
struct TARVOLK_VEXL_EXPORT UnitConnection
{
    bool isDynamic = false;
    bool available = false;
    UnitAddress address = {};

    UnitConnection(unsigned level, unsigned unit, unsigned subunit);
    static UnitConnection makeDynamic();

    unsigned level() const { return address[0]; }
    unsigned unit() const { return address[1]; }
    unsigned subunit() const { return address[2]; }

    // i must be below 3.
    unsigned operator[](size_t i) const { return address[i]; }
    unsigned &operator[](size_t i) { return address[i]; }

private:
    UnitConnection() = default;
};

// Signal sources: timers, trigger resources, stack busy, system clock, DAQ start, NIM and IRQ inputs.
struct TARVOLK_VEXL_EXPORT Level0
{
    static constexpr int TriggerResourceCount = 8;
    static constexpr int TriggerResourceOffset = 4;
    static constexpr int StackBusyCount = 2;
    static constexpr int StackBusyOffset = 12;
    static constexpr int SysClockOffset = 14;
    static constexpr int DAQStartOffset = 15;
    static constexpr size_t UtilityUnitCount = 16;
    static constexpr int NIM_IO_Offset = 16;
    static constexpr int NIM_to_IRQ_Gap = 3;
    static constexpr int IRQ_Inputs_Count = 6;
    static constexpr int IRQ_Inputs_Offset = 33;
    static constexpr int OutputCount = 39;

    static constexpr size_t TimerCount = 4;
    static constexpr size_t NIM_IO_Count = 14;

    static const std::array<std::string, OutputCount> DefaultUnitNames;

    std::array<Timer, TimerCount> timers;                           // units 0-3
    std::array<TriggerResource, TriggerResourceCount> triggerResources; // units 4-11
    std::array<StackBusy, StackBusyCount> stackBusy;                // units 12-13
    std::array<IO, NIM_IO_Count> ioNIM;                             // units 16-29
    std::array<IO, IRQ_Inputs_Count> ioIRQ;                         // units 33-38
    std::vector<std::string> unitNames;                             // current name of every unit index

    Level0();
};

struct TARVOLK_VEXL_EXPORT Level1
{
    static constexpr size_t LUTCount = 7;

    // [lut][input]; inputs 0-2 of LUT 2 are the only dynamic ones.
    static const std::array<std::array<UnitConnection, LUT::InputBits>, LUTCount> StaticConnections;
    // [input][connection value] for inputs 0-2 of LUT 2.
    static const std::vector<std::vector<UnitAddress>> LUT2DynamicInputChoices;

    std::array<LUT, LUTCount> luts;
    std::array<unsigned, 3> lut2Connections = {};

    Level1();
};

struct TARVOLK_VEXL_EXPORT Level2
{
    static constexpr size_t LUTCount = 3;

    // The selectable sources of one level-2 LUT.
    struct TARVOLK_VEXL_EXPORT LUTDynamicInputChoices
    {
        std::vector<std::vector<UnitAddress>> lutChoices; // [dynamic input 0-2][connection value]
        std::vector<UnitAddress> strobeChoices;           // [connection value]
    };

    // [lut][input]; inputs 0-2 are dynamic, 3-5 fixed level-1 outputs.
    static const std::array<std::array<UnitConnection, LUT::InputBits>, LUTCount> StaticConnections;
    static const std::array<LUTDynamicInputChoices, LUTCount> DynamicInputChoices;

    std::array<LUT, LUTCount> luts;
    std::array<std::array<unsigned, 3>, LUTCount> lutConnections = {}; // [lut][input]
    std::array<unsigned, LUTCount> strobeConnections = {};

    Level2();
};

// Sinks: stack starts, master triggers, counters, NIM outputs and LVDS outputs.
struct TARVOLK_VEXL_EXPORT Level3
{
    static constexpr size_t StackStartCount = 4;
    static constexpr size_t MasterTriggersCount = 4;
    static constexpr size_t MasterTriggersOffset = 4;
    static constexpr size_t CountersCount = 8;
    static constexpr size_t CountersOffset = 8;
    static constexpr size_t UtilityUnitCount = 16;
    static constexpr size_t UnitCount = 33;
    static constexpr int NIM_IO_Unit_Offset = 16;
    static constexpr int ECL_Unit_Offset = 30;
    static constexpr uint32_t CounterInputNotConnected = 21;
    static constexpr uint32_t ExcludedSysclock = 20;

    static constexpr size_t NIM_IO_Count = 14;
    static constexpr size_t ECL_IO_Count = 3;
    // Index of the name of the "not connected" pseudo source.
    static constexpr size_t NotConnectedNameIndex = UnitCount;

    static const std::array<std::string, UnitCount + 1> DefaultUnitNames;
    // [unit][input][connection value].
    static const std::vector<std::vector<std::vector<UnitAddress>>> DynamicInputChoiceLists;

    std::array<StackStart, StackStartCount> stackStart;   // units 0-3
    std::array<MasterTrigger, MasterTriggersCount> masterTriggers; // units 4-7
    std::array<Counter, CountersCount> counters;          // units 8-15
    std::array<IO, NIM_IO_Count> ioNIM;                   // units 16-29, settings kept on level 0
    std::array<IO, ECL_IO_Count> ioECL;                   // units 30-32 (LVDS0-2)
    std::vector<std::string> unitNames;                   // units 0-32 and the not-connected name
    std::array<std::vector<unsigned>, UnitCount> connections; // [unit][input] connection values

    Level3();
};

// One complete setup of the trigger logic.
struct TARVOLK_VEXL_EXPORT TriggerIO
{
    Level0 l0;
    Level1 l1;
    Level2 l2;
    Level3 l3;
};

// Visitor over all units of a setup (see visit()). The first operation is never called by the walk.
class TARVOLK_VEXL_EXPORT IUnitVisitor
{
public:
    IUnitVisitor() = default;
    IUnitVisitor(const IUnitVisitor &) = default;

    virtual void visit(const SyncInTrigger &unit, const UnitAddress &address) = 0;
    virtual void visit(const TriggerResource &unit, const UnitAddress &address) = 0;
    virtual void visit(const Counter &unit, const UnitAddress &address) = 0;
    virtual void visit(const MasterTrigger &unit, const UnitAddress &address) = 0;
    virtual void visit(const StackStart &unit, const UnitAddress &address) = 0;
    virtual void visit(const LUT &unit, const UnitAddress &address) = 0;
    virtual void visit(const StackBusy &unit, const UnitAddress &address) = 0;
    virtual void visit(const IO &unit, const UnitAddress &address) = 0;
    virtual void visit(const Timer &unit, const UnitAddress &address) = 0;
    virtual ~IUnitVisitor() {}
};

} // namespace tarvolk::vexl::trigger_io
