// Shared check of the trigger I/O fuzz targets: a setup read from any input is written and read back unchanged.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/crate_config_yaml.h"
#include "fuzz_support.h"
#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/trigger_io_queries.h"
#include "tarvolk/vexl/trigger_io_readers.h"
#include "tarvolk/vexl/trigger_io_scripts.h"
#include "tarvolk/vexl/trigger_io_setup.h"
#include "trigger_io/script_readers.h"

namespace fuzz
{

namespace tio = tarvolk::vexl::trigger_io;

// A setup in the three script forms.
struct Scripts
{
    explicit Scripts(const tio::TriggerIO &io)
        : vmeScript(tio::generate_trigger_io_vmescript(io))
        , vexlScript(tio::generate_trigger_io_vexlscript(io))
        , builder(tio::generate_trigger_io_command_builder(io))
    {
    }

    // The register writes of each form.
    std::vector<std::vector<tio::WriteCommand>> writes() const
    {
        return {tio::collect_vme_script(vmeScript).writes, tio::collect_vexlscript(vexlScript).writes,
                tio::collect_command_builder(builder).writes};
    }

    std::string vmeScript;
    std::string vexlScript;
    tarvolk::vexl::StackCommandBuilder builder;
};

// Every name the meta data carries, level-3 NIM units (named by level 0) left out.
inline std::vector<std::string> names_of(const tio::TriggerIO &io)
{
    std::vector<std::string> names = io.l0.unitNames;
    for (int unit = 0; unit < static_cast<int>(io.l3.unitNames.size()); ++unit)
    {
        if (unit < tio::Level3::NIM_IO_Unit_Offset || unit >= tio::Level3::ECL_Unit_Offset)
            names.push_back(io.l3.unitNames[static_cast<size_t>(unit)]);
    }
    for (const auto &lut: io.l1.luts)
        names.insert(names.end(), lut.outputNames.begin(), lut.outputNames.end());
    for (const auto &lut: io.l2.luts)
        names.insert(names.end(), lut.outputNames.begin(), lut.outputNames.end());
    return names;
}

// The names as YAML gives them back when written on their own: unchanged, except that bytes that are not
// UTF-8 may become U+FFFD.
inline std::vector<std::string> through_yaml(const std::vector<std::string> &names)
{
    YAML::Emitter out;
    out << YAML::BeginSeq;
    for (const auto &name: names)
        tarvolk::vexl::emit_text(out, name);
    out << YAML::EndSeq;
    return YAML::Load(out.c_str()).as<std::vector<std::string>>();
}

// Reads the input with read; bad input may fail with a std::exception. A setup that was read must give the
// same register writes in every script form whatever its names, and keep every name that YAML can hold
// through the VME script. All three forms must read back to the same setup, which is written the same
// again.
template <typename Read>
void check_trigger_io_round_trip(Read &&read)
{
    tio::TriggerIO io;
    try
    {
        io = read();
        static_cast<void>(tio::generate_meta_info_yaml(io)); // refuses a name with a CR that is not UTF-8
    }
    catch (const std::exception &)
    {
        return;
    }
    const Scripts scripts(io);
    auto renamed = io;
    tio::reset_names(renamed);
    check(scripts.writes() == Scripts(renamed).writes());

    const auto readBack = tio::parse_trigger_io_vmescript(scripts.vmeScript);
    check(names_of(readBack) == through_yaml(names_of(io)));
    const auto written = tio::generate_trigger_io_vmescript(readBack);
    check(tio::generate_trigger_io_vmescript(tio::parse_trigger_io_vexlscript(scripts.vexlScript)) == written);
    check(tio::generate_trigger_io_vmescript(tio::parse_trigger_io_command_builder(scripts.builder)) == written);
    check(tio::generate_trigger_io_vmescript(tio::parse_trigger_io_vmescript(written)) == written);
}

} // namespace fuzz
