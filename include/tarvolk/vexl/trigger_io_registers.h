// Trigger I/O register writes: writes and unit blocks, the helpers for recurring writes and each unit kind's writes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/trigger_io.h"

namespace tarvolk::vexl::trigger_io
{

// Register map. 0x0200 selects the unit ((level << 8) | unit); every other write goes to the unit
// selected last: its own registers from 0x0300, its input connections (choice values) from 0x0380.
constexpr uint16_t UnitSelectRegister = 0x0200;
constexpr uint16_t UnitRegisterBase = 0x0300;
constexpr uint16_t UnitConnectionBase = 0x0380;
// Offset of the strobe input's connection register of a level-2 LUT.
constexpr uint16_t StrobeConnectionOffset = 6;
// Offset of a level-2 LUT's strobed-outputs mask.
constexpr uint16_t StrobedOutputsOffset = 0x20;

// One register write with its comment and a hint for text writers on how to print the value.
struct TARVOLK_VEXL_EXPORT RegisterWrite
{
    static constexpr uint32_t Opt_HexValue = 1;
    static constexpr uint32_t Opt_BinValue = 2; // used when Opt_HexValue is not set

    uint16_t address = 0;
    uint16_t value = 0;
    std::string comment;
    uint32_t options = 0; // 0: decimal

    RegisterWrite() = default;
    RegisterWrite(uint16_t address, uint16_t value, const std::string &comment, uint32_t options);
    RegisterWrite(uint16_t address, uint16_t value, uint32_t options);
};

// One entry of a unit block: a register write or a comment line.
using BlockPart = std::variant<RegisterWrite, std::string>;

// The writes of one unit, kept together so that they run as one block.
struct TARVOLK_VEXL_EXPORT UnitBlock
{
    std::string name;
    std::vector<BlockPart> parts;

    UnitBlock &operator+=(const BlockPart &part);
    UnitBlock &operator+=(const std::vector<BlockPart> &more);
};

// One top-level element of a generated setup: a write outside any block, a comment or a unit block.
using ScriptPart = std::variant<RegisterWrite, std::string, UnitBlock>;

// Consumer of generated setups; walked front to back with visit_parts().
class TARVOLK_VEXL_EXPORT IScriptPartVisitor
{
public:
    IScriptPartVisitor() = default;
    IScriptPartVisitor(const IScriptPartVisitor &) = default;

    virtual void visit(const UnitBlock &block) = 0;
    virtual void visit(const std::string &comment) = 0;
    virtual void visit(const RegisterWrite &write) = 0;
    virtual ~IScriptPartVisitor() {}
};

// Calls the visitor for every part in order. Throws std::bad_variant_access for a valueless part.
TARVOLK_VEXL_EXPORT void visit_parts(const std::vector<ScriptPart> &parts, IScriptPartVisitor &visitor);

// Recurring writes. Nothing is checked: values are cut to 16 bits, so a unit above 255 runs into
// the level byte of the select value.

// Selects the unit; the comment "select L{level}.Unit{unit}" is followed directly by the name.
TARVOLK_VEXL_EXPORT BlockPart select_unit(int level, int unit, const std::string &name = {});
TARVOLK_VEXL_EXPORT BlockPart write_unit_reg(uint16_t reg, uint16_t value, const std::string &comment,
                                             unsigned options = 0);
// Connection register of input offset / 2; the source name goes into the comment.
TARVOLK_VEXL_EXPORT BlockPart write_connection(uint16_t offset, uint16_t value, const std::string &sourceName = {});
TARVOLK_VEXL_EXPORT BlockPart write_strobe_connection(uint16_t offset, uint16_t value,
                                                      const std::string &sourceName = {});

// The register writes of one unit (no select, no connections). The int argument is not used.
TARVOLK_VEXL_EXPORT std::vector<BlockPart> generate(const Timer &unit, int);
// Flag bit 0 adds the direction write, bit 1 the output-activate write; registers are moved up by
// offset.
TARVOLK_VEXL_EXPORT std::vector<BlockPart> generate(const IO &unit, const unsigned char &flags,
                                                    unsigned short offset);
TARVOLK_VEXL_EXPORT std::vector<BlockPart> generate(const TriggerResource &unit, int);
TARVOLK_VEXL_EXPORT std::vector<BlockPart> generate(const StackBusy &unit, int);
TARVOLK_VEXL_EXPORT std::vector<BlockPart> generate(const StackStart &unit, int);
TARVOLK_VEXL_EXPORT std::vector<BlockPart> generate(const MasterTrigger &unit, int);
TARVOLK_VEXL_EXPORT std::vector<BlockPart> generate(const Counter &unit, int);

// I/O flag bytes of generate(const IO &, ...).
constexpr unsigned char IOFlagDirection = 1;
constexpr unsigned char IOFlagActivate = 2;

// LUT RAM image: word i holds the 4-bit cells of input combinations 4i to 4i+3, cell c at bits
// 4 * (c % 4); bit k of a cell is output k.
using LUTRam = std::array<uint16_t, 16>;

TARVOLK_VEXL_EXPORT LUTRam make_lut_ram(const LUT &lut);
TARVOLK_VEXL_EXPORT std::vector<BlockPart> write_lut_ram(const LUTRam &ram);
TARVOLK_VEXL_EXPORT std::vector<BlockPart> write_lut(const LUT &lut);

} // namespace tarvolk::vexl::trigger_io
