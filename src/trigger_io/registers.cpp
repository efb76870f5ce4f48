// Trigger I/O register writes: the recurring writes, unit blocks and the writes of each unit kind.
#include "tarvolk/vexl/trigger_io_registers.h"

#include <fmt/format.h>

namespace tarvolk::vexl::trigger_io
{

// Turns trigger I/O unit settings into ordered lists of block parts, which are register writes or
// plain comment strings. The generate overloads map a unit kind to registers relative to the unit
// register base, while input choices go to the connection base. These lists do not say which unit
// they are for, so the write from select_unit must come before them. LUT contents are first packed
// into 16-bit words and then written word by word. visit_parts hands finished script parts to a
// visitor in their stored order.
RegisterWrite::RegisterWrite(uint16_t address_, uint16_t value_, const std::string &comment_, uint32_t options_)
    : address(address_)
    , value(value_)
    , comment(comment_)
    , options(options_)
{
}

RegisterWrite::RegisterWrite(uint16_t address_, uint16_t value_, uint32_t options_)
    : RegisterWrite(address_, value_, {}, options_)
{
}

UnitBlock &UnitBlock::operator+=(const BlockPart &part)
{
    parts.push_back(part);
    return *this;
}

UnitBlock &UnitBlock::operator+=(const std::vector<BlockPart> &more)
{
    parts.insert(parts.end(), more.begin(), more.end());
    return *this;
}

void visit_parts(const std::vector<ScriptPart> &parts, IScriptPartVisitor &visitor)
{
    for (const auto &part: parts)
        std::visit([&](const auto &alternative) { visitor.visit(alternative); }, part);
}

// Level and unit share one register value: level 3, unit 16 gives (3 << 8) | 16 = 0x0310. The name
// is appended directly after the unit number, so a separator has to come with it.
BlockPart select_unit(int level, int unit, const std::string &name)
{
    return RegisterWrite(UnitSelectRegister, static_cast<uint16_t>((level << 8) | unit),
                         fmt::format("select L{}.Unit{}{}", level, unit, name), RegisterWrite::Opt_HexValue);
}

BlockPart write_unit_reg(uint16_t reg, uint16_t value, const std::string &comment, unsigned options)
{
    return RegisterWrite(static_cast<uint16_t>(UnitRegisterBase + reg), value, comment, options);
}

BlockPart write_connection(uint16_t offset, uint16_t value, const std::string &sourceName)
{
    // Connection registers lie two bytes apart, so offset 4 belongs to input 2.
    const unsigned input = offset / 2u;
    auto comment = sourceName.empty() ? fmt::format("input{} connection choice", input)
                                      : fmt::format("connect input{} to '{}'", input, sourceName);
    return RegisterWrite(static_cast<uint16_t>(UnitConnectionBase + offset), value, comment, 0);
}

BlockPart write_strobe_connection(uint16_t offset, uint16_t value, const std::string &sourceName)
{
    // Unlike write_connection, an unnamed source gives no comment at all here.
    auto comment = sourceName.empty() ? std::string() : fmt::format("connect strobe_input to '{}'", sourceName);
    return RegisterWrite(static_cast<uint16_t>(UnitConnectionBase + offset), value, comment, 0);
}

std::vector<BlockPart> generate(const Timer &unit, int)
{
    return {
        write_unit_reg(0x02, static_cast<uint16_t>(unit.range), "range (0:ns, 1:us, 2:ms, 3:s)"),
        write_unit_reg(0x04, unit.delay, "delay [ns]"),
        write_unit_reg(0x06, unit.period, "period [in range units]"),
    };
}

std::vector<BlockPart> generate(const IO &unit, const unsigned char &flags, unsigned short offset)
{
    // The offset moves the whole IO layout so that it can sit inside another unit's registers:
    // with offset 6 the delay goes to 0x06 and invert to 0x0C.
    auto reg = [offset](uint16_t r) { return static_cast<uint16_t>(offset + r); };
    std::vector<BlockPart> result = {
        write_unit_reg(reg(0x00), unit.delay, "delay [ns]"),
        write_unit_reg(reg(0x02), unit.width, "width [ns]"),
        write_unit_reg(reg(0x04), unit.holdoff, "holdoff [ns]"),
        write_unit_reg(reg(0x06), unit.invert, "invert (start on trailing edge of input)"),
    };
    if (flags & IOFlagDirection)
        result.push_back(write_unit_reg(reg(0x0A), static_cast<uint16_t>(unit.direction), "direction (0:in, 1:out)"));
    if (flags & IOFlagActivate)
        result.push_back(write_unit_reg(reg(0x10), unit.activate, "output activate"));
    return result;
}

std::vector<BlockPart> generate(const TriggerResource &unit, int)
{
    // The settings of all three types are written whatever type is selected, so those of the
    // unselected types also reach the script.
    std::vector<BlockPart> result = {
        RegisterWrite(UnitConnectionBase, static_cast<uint16_t>(unit.type), "type: 0=IRQ, 1=SoftTrigger, 2=SyncTrigger",
                      0),
        write_unit_reg(0x00, unit.irqUtil.irqIndex, "IRQ: zero-based index: 0=IRQ1, .., 6=IRQ7"),
    };
    // Each part is a copy, so the prefix can be added before it is stored. std::get would throw on
    // a comment string; the IO overload returns register writes only.
    for (auto part: generate(unit.syncTrigger.io, 0, 6))
    {
        auto &write = std::get<RegisterWrite>(part);
        write.comment = "SyncTrigger: " + write.comment;
        result.push_back(part);
    }
    result.push_back(RegisterWrite(UnitConnectionBase + 2, unit.syncTrigger.number, "SyncTrigger number (0..3)", 0));
    return result;
}

std::vector<BlockPart> generate(const StackBusy &unit, int)
{
    return {write_unit_reg(0x00, unit.stackIndex, "stack_index")};
}

std::vector<BlockPart> generate(const StackStart &unit, int)
{
    return {
        write_unit_reg(0x00, unit.activate, "activate"),
        write_unit_reg(0x02, unit.stackIndex, "stack index"),
        write_unit_reg(0x04, unit.delay, "delay [ns]"),
    };
}

std::vector<BlockPart> generate(const MasterTrigger &unit, int)
{
    return {write_unit_reg(0x00, unit.activate, "activate")};
}

std::vector<BlockPart> generate(const Counter &unit, int)
{
    return {write_unit_reg(0x0E, unit.clearOnLatch, "clear on latch")};
}

LUTRam make_lut_ram(const LUT &lut)
{
    LUTRam ram = {};
    for (size_t c = 0; c < LUT::InputCombinations; ++c)
    {
        // Collects the output bits of one input combination: bit k of the cell is output k. For c
        // = 5 with outputs 0 and 2 set, the cell is 0b101; it goes into word 5 / 4 = 1 at shift 4
        // * (5 % 4) = 4, adding 0x0050.
        unsigned cell = 0;
        for (size_t k = 0; k < LUT::OutputBits; ++k)
            cell |= unsigned(lut.lutContents[k].test(c)) << k;
        const unsigned shift = 4 * (c % 4);
        auto &word = ram[c / 4];
        word = static_cast<uint16_t>((word & ~(0xFu << shift)) | (cell << shift));
    }
    return ram;
}

std::vector<BlockPart> write_lut_ram(const LUTRam &ram)
{
    std::vector<BlockPart> result;
    for (unsigned i = 0; i < ram.size(); ++i)
    {
        // Word i sits at register 2 * i and holds four cells: word 3 is register 6 with cells
        // 12-15.
        result.push_back(write_unit_reg(static_cast<uint16_t>(2 * i), ram[i], fmt::format("cells {}-{}", 4 * i, 4 * i + 3),
                                        RegisterWrite::Opt_HexValue));
    }
    return result;
}

std::vector<BlockPart> write_lut(const LUT &lut)
{
    return write_lut_ram(make_lut_ram(lut));
}

} // namespace tarvolk::vexl::trigger_io
