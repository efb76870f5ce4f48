// Test helpers for whole trigger I/O setups: their fields as comparable text, random setups, and what a rebuild gives back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include <fmt/format.h>

#include "tarvolk/vexl/trigger_io.h"
#include "tarvolk/vexl/trigger_io_deserialize.h"
#include "tarvolk/vexl/trigger_io_queries.h"
#include "tarvolk/vexl/trigger_io_setup.h"

namespace trigger_io_test
{

namespace tio = tarvolk::vexl::trigger_io;

// Field name ("L0.16 settings", "L3.8 connections", "L1.2 names", ...) to its value as text.
using Fields = std::map<std::string, std::string>;

// The direction is cast to a number because random setups put values outside the enumerators
// there. The deserialisation tests compare against this exact text, so wording and order of the
// parts must stay as they are.
inline std::string io_text(const tio::IO &io)
{
    return fmt::format("delay={} width={} holdoff={} invert={} direction={} activate={}", io.delay, io.width,
                       io.holdoff, io.invert, static_cast<uint32_t>(io.direction), io.activate);
}

// Records the settings of every unit the walk visits.
class SettingsRecorder: public tio::IUnitVisitor
{
public:
    // Filled by put() during the walk; a second visit to the same level and unit would replace the
    // earlier text.
    Fields fields;

    // Records nothing, because the gate and number of a resource's sync trigger are part of the
    // text that the TriggerResource overload writes.
    void visit(const tio::SyncInTrigger &, const tio::UnitAddress &) override {}
    void visit(const tio::TriggerResource &u, const tio::UnitAddress &a) override
    {
        // The IRQ index and the sync part are recorded whatever the type is, so a difference in
        // the part not selected by the type still shows up.
        put(a, fmt::format("type={} irq={} sync=({}) number={}", static_cast<unsigned>(u.type), u.irqUtil.irqIndex,
                           io_text(u.syncTrigger.io), u.syncTrigger.number));
    }
    void visit(const tio::Counter &u, const tio::UnitAddress &a) override
    {
        put(a, fmt::format("clearOnLatch={} softActivate={}", u.clearOnLatch, u.softActivate));
    }
    void visit(const tio::MasterTrigger &u, const tio::UnitAddress &a) override
    {
        put(a, fmt::format("activate={}", u.activate));
    }
    void visit(const tio::StackStart &u, const tio::UnitAddress &a) override
    {
        put(a, fmt::format("activate={} stackIndex={} delay={}", u.activate, u.stackIndex, u.delay));
    }
    void visit(const tio::LUT &u, const tio::UnitAddress &a) override
    {
        // Bitsets print their highest bit first, so the leftmost digit of an output is input
        // combination 63. The strobe part is written for LUTs of both levels, which is why
        // register_view() has to reset it for level 1.
        put(a, fmt::format("out0={} out1={} out2={} strobed={} strobeGG=({})", u.lutContents[0].to_string(),
                           u.lutContents[1].to_string(), u.lutContents[2].to_string(), u.strobedOutputs.to_string(),
                           io_text(u.strobeGG)));
    }
    void visit(const tio::StackBusy &u, const tio::UnitAddress &a) override
    {
        put(a, fmt::format("stackIndex={}", u.stackIndex));
    }
    void visit(const tio::IO &u, const tio::UnitAddress &a) override { put(a, io_text(u)); }
    void visit(const tio::Timer &u, const tio::UnitAddress &a) override
    {
        put(a, fmt::format("range={} delay={} period={} softActivate={}", static_cast<unsigned>(u.range), u.delay,
                           u.period, u.softActivate));
    }

private:
    // The key takes level and unit but not the subunit: unit 16 of level 0 becomes "L0.16
    // settings".
    void put(const tio::UnitAddress &a, std::string text) { fields[fmt::format("L{}.{} settings", a[0], a[1])] = text; }
};

// Walks the setup with a fresh recorder, so the result holds entries of this setup alone.
inline Fields unit_settings(const tio::TriggerIO &io)
{
    SettingsRecorder recorder;
    tio::visit(io, recorder);
    return recorder.fields;
}

// Writes the raw connection values, not the units they lead to, so values beyond a choice list
// still compare. A list {3, 4} becomes "3 4".
inline Fields connections(const tio::TriggerIO &io)
{
    Fields fields;
    fields["L1.2 connections"] = fmt::format("{}", fmt::join(io.l1.lut2Connections, " "));
    for (size_t lut = 0; lut < io.l2.luts.size(); ++lut)
    {
        // Inputs and strobe share one entry, and both arrays are indexed by the LUT number.
        fields[fmt::format("L2.{} connections", lut)] =
            fmt::format("{} strobe {}", fmt::join(io.l2.lutConnections[lut], " "), io.l2.strobeConnections[lut]);
    }
    for (size_t unit = 0; unit < io.l3.connections.size(); ++unit)
        fields[fmt::format("L3.{} connections", unit)] = fmt::format("{}", fmt::join(io.l3.connections[unit], " "));
    return fields;
}

// Joins names with a bar, which keeps empty names visible: "a", "" and "c" give "a||c". None of
// the names made by RandomSetups contains a bar, so the joined text stays unambiguous for them.
inline Fields names(const tio::TriggerIO &io)
{
    Fields fields;
    fields["L0 names"] = fmt::format("{}", fmt::join(io.l0.unitNames, "|"));
    fields["L3 names"] = fmt::format("{}", fmt::join(io.l3.unitNames, "|"));
    // Generic so that it takes the LUT arrays of both levels; the level is passed in just to build
    // the key.
    auto lutNames = [&](const auto &luts, unsigned level)
    {
        for (size_t lut = 0; lut < luts.size(); ++lut)
        {
            fields[fmt::format("L{}.{} names", level, lut)] =
                fmt::format("{} defaults {}", fmt::join(luts[lut].outputNames, "|"),
                            fmt::join(luts[lut].defaultOutputNames, "|"));
        }
    };
    lutNames(io.l1.luts, 1);
    lutNames(io.l2.luts, 2);
    return fields;
}

inline Fields all_fields(const tio::TriggerIO &io)
{
    auto fields = unit_settings(io);
    // merge() leaves out entries whose key already exists. Nothing is lost here because the three
    // kinds of key end differently: "settings", "connections" and "names".
    fields.merge(connections(io));
    fields.merge(names(io));
    return fields;
}

// Reports each field that differs, by name.
inline void expect_same_fields(const Fields &actual, const Fields &expected)
{
    // The loop below walks the expected fields and can't see extra ones in the actual map; the
    // size check catches those.
    EXPECT_EQ(actual.size(), expected.size());
    for (const auto &[key, value]: expected)
    {
        // Looked up with find() so that a missing field is reported by name and the remaining
        // fields are still compared.
        auto it = actual.find(key);
        if (it == actual.end())
            ADD_FAILURE() << "missing field " << key;
        else
            EXPECT_EQ(it->second, value) << key;
    }
}

// Random setups: every register field takes any value of its width, connection values reach past their
// choice lists, and names include texts that YAML must quote.
class RandomSetups
{
public:
    // The seed fixes the whole sequence of setups, so a failing iteration can be repeated.
    explicit RandomSetups(uint64_t seed)
        : rng_(seed)
    {
    }

    tio::TriggerIO next()
    {
        // Starts from the defaults because the fills below replace values but never resize a list.
        // The order of the draws is part of the result: an added or moved draw changes the values
        // after it, in this setup and in later ones.
        tio::TriggerIO io;
        for (auto &t: io.l0.timers)
            t = {static_cast<tio::Timer::Range>(u16()), u16(), u16(), flag()};
        for (auto &r: io.l0.triggerResources)
        {
            r.type = static_cast<tio::TriggerResource::Type>(u8());
            r.irqUtil.irqIndex = u8();
            r.syncTrigger = {gate(), u8()};
        }
        for (auto &b: io.l0.stackBusy)
            b.stackIndex = u16();
        fill(io.l0.ioNIM);
        fill(io.l0.ioIRQ);
        for (auto &lut: io.l1.luts)
            fill(lut);
        for (auto &lut: io.l2.luts)
            fill(lut);
        connection_values(io.l1.lut2Connections);
        for (auto &lut: io.l2.lutConnections)
            connection_values(lut);
        connection_values(io.l2.strobeConnections);
        for (auto &s: io.l3.stackStart)
            s = {flag(), u8(), u16()};
        for (auto &m: io.l3.masterTriggers)
            m.activate = flag();
        for (auto &c: io.l3.counters)
            c = {flag(), flag()};
        // Drawn independently of the level-0 NIM gates, so a comparison can tell which level a
        // rebuilt gate came from.
        fill(io.l3.ioNIM);
        fill(io.l3.ioECL);
        for (auto &list: io.l3.connections)
            connection_values(list);
        names(io.l0.unitNames);
        names(io.l3.unitNames);
        return io;
    }

private:
    // Keeps the low bits of a full 64-bit draw; each of these three helpers uses up one draw
    // whatever its width.
    uint16_t u16() { return static_cast<uint16_t>(rng_()); }
    uint8_t u8() { return static_cast<uint8_t>(rng_()); }
    bool flag() { return rng_() & 1; }

    std::string name()
    {
        // Texts that YAML would otherwise read as a null, a boolean, a number, a comment, a list,
        // a map, an anchor or an alias, or whose outer blanks it would drop. The last one is a
        // micro sign in UTF-8 followed by "s".
        static const char *const tricky[] = {"", "a: b", "- x", "#c", " lead", "trail ", "'q'", "\"d\"", "~",
                                             "null", "true", "0x10", "[x]", "{y}", "&a", "*b", "\xc2\xb5s"};
        // The range is twice the table size, so about half of the names are tricky: with 17
        // entries, picks 0 to 16 take the table and 17 to 33 make a plain name.
        const auto pick = rng_() % (2 * std::size(tricky));
        return pick < std::size(tricky) ? tricky[pick] : fmt::format("name{}", rng_() % 1000);
    }

    template <typename Values>
    void connection_values(Values &values)
    {
        for (auto &v: values)
            v = u16();
    }

    template <typename Names>
    void names(Names &texts)
    {
        for (auto &text: texts)
            text = name();
    }

    tio::IO gate()
    {
        // Follows the member order of IO: delay, width, holdoff, invert, direction, activate.
        return {u16(), u16(), u16(), flag(), static_cast<tio::IO::Direction>(u16()), flag()};
    }

    template <size_t N>
    void fill(std::array<tio::IO, N> &ios)
    {
        for (auto &io: ios)
            io = gate();
    }

    void fill(tio::LUT &lut)
    {
        // One 64-bit draw covers the 64 input combinations of an output.
        for (auto &contents: lut.lutContents)
            contents = tio::LUT::Contents(rng_());
        // Three bits, one for each output of the LUT.
        lut.strobedOutputs = rng_() & 7;
        lut.strobeGG = gate();
        names(lut.outputNames);
        names(lut.defaultOutputNames);
    }

    std::mt19937_64 rng_;
};

// The register writes of all unit blocks in order, as a script reader passes them on.
inline std::vector<tio::WriteCommand> flat_writes(const tio::TriggerIO &io)
{
    // Keeps the order of the blocks, which matters because a register write belongs to the unit
    // selected last before it.
    std::vector<tio::WriteCommand> writes;
    for (const auto &part: tio::generate_trigger_io_parts(io))
    {
        // get_if() gives null for the other kinds of part, so what isn't a register write within a
        // unit block is dropped.
        if (const auto *block = std::get_if<tio::UnitBlock>(&part))
            for (const auto &p: block->parts)
                if (const auto *w = std::get_if<tio::RegisterWrite>(&p))
                    writes.push_back({w->address, w->value});
    }
    return writes;
}

// What a rebuild from the generated writes gives: the fields that have a register, cut to the widths
// read back; with the setup's meta data also its names and soft-activate flags.
inline tio::TriggerIO register_view(tio::TriggerIO io, bool withMeta)
{
    const tio::TriggerIO defaults;
    // For gates whose direction isn't read back: it returns as input, and the activate flag
    // survives only where the caller says it has a register.
    auto clearOutputs = [](tio::IO &gate, bool keepActivate)
    {
        gate.direction = tio::IO::Direction::in;
        gate.activate = keepActivate && gate.activate;
    };
    for (auto &r: io.l0.triggerResources)
        clearOutputs(r.syncTrigger.io, false);
    for (auto &irq: io.l0.ioIRQ)
        clearOutputs(irq, false);
    for (auto &lvds: io.l3.ioECL)
        clearOutputs(lvds, true);
    // The rebuild fills the level-3 NIM gates from level 0, so the setup's own level-3 values are
    // lost.
    io.l3.ioNIM = io.l0.ioNIM;
    for (auto &lut: io.l1.luts)
    {
        // Level-1 LUTs have no strobe registers, so these parts come back as a new LUT has them.
        lut.strobedOutputs.reset();
        lut.strobeGG = tio::LUT().strobeGG;
    }
    for (auto &lut: io.l2.luts)
    {
        clearOutputs(lut.strobeGG, false);
        // A strobe width of 0 is read back as the default width, while any other width is kept.
        if (lut.strobeGG.width == 0)
            lut.strobeGG.width = tio::LUT::StrobeGGDefaultWidth;
    }
    // The rebuild gives one value per choice list of the unit: longer lists are cut, shorter ones
    // are filled up with 0.
    for (size_t unit = 0; unit < tio::Level3::UnitCount; ++unit)
        io.l3.connections[unit].resize(tio::Level3::DynamicInputChoiceLists[unit].size());

    // Both LUT name arrays start empty; only the current names come back, from the meta data.
    auto clearNames = [withMeta](auto &luts)
    {
        for (auto &lut: luts)
        {
            lut.defaultOutputNames = {};
            if (!withMeta)
                lut.outputNames = {};
        }
    };
    clearNames(io.l1.luts);
    clearNames(io.l2.luts);
    if (withMeta)
    {
        // The meta data gives NIM names under level 0 and copies them to level 3, so different
        // level-3 names don't come back.
        for (unsigned unit = tio::Level3::NIM_IO_Unit_Offset; unit < tio::Level3::ECL_Unit_Offset; ++unit)
            io.l3.unitNames[unit] = io.l0.unitNames[unit];
    }
    else
    {
        // Unlike the LUT names, unit names fall back to the built-in ones when no meta data is
        // given.
        io.l0.unitNames = defaults.l0.unitNames;
        io.l3.unitNames = defaults.l3.unitNames;
        // Soft-activate flags are carried by the meta data, not by a register.
        for (auto &t: io.l0.timers)
            t.softActivate = false;
        for (auto &c: io.l3.counters)
            c.softActivate = false;
    }
    return io;
}

} // namespace trigger_io_test
