// Shared check of the trigger I/O fuzz targets: a setup read from any input is written and read back unchanged.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/crate_config_yaml.h"
#include "fuzz_support.h"
#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/trigger_io_queries.h"
#include "tarvolk/vexl/trigger_io_readers.h"
#include "tarvolk/vexl/trigger_io_scripts.h"
#include "trigger_io/script_readers.h"

namespace fuzz
{

namespace tio = tarvolk::vexl::trigger_io;

// The register writes of the setup in each script form, the builder also through its YAML text.
inline std::vector<std::vector<tio::WriteCommand>> writes_of_each_form(const tio::TriggerIO &io)
{
    const auto builder = tio::generate_trigger_io_command_builder(io);
    return {
        tio::collect_vme_script(tio::generate_trigger_io_vmescript(io)).writes,
        tio::collect_vexlscript(tio::generate_trigger_io_vexlscript(io)).writes,
        tio::collect_command_builder(builder).writes,
        tio::collect_command_builder(tarvolk::vexl::stack_command_builder_from_yaml(tarvolk::vexl::to_yaml(builder)))
            .writes,
    };
}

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
// through the VME script. The setup read back is then written the same in all three forms, each read back.
template <typename Read>
void check_trigger_io_round_trip(Read &&read)
{
    tio::TriggerIO io;
    try
    {
        io = read();
        tio::generate_meta_info_yaml(io); // a name with a carriage return that is not UTF-8 is refused
    }
    catch (const std::exception &)
    {
        return;
    }
    auto renamed = io;
    tio::reset_names(renamed);
    check(writes_of_each_form(io) == writes_of_each_form(renamed));

    const auto readBack = tio::parse_trigger_io_vmescript(tio::generate_trigger_io_vmescript(io));
    check(names_of(readBack) == through_yaml(names_of(io)));

    const auto written = tio::generate_trigger_io_vmescript(readBack);
    check(tio::generate_trigger_io_vmescript(tio::parse_trigger_io_vmescript(written)) == written);
    check(tio::generate_trigger_io_vmescript(tio::parse_trigger_io_vexlscript(
              tio::generate_trigger_io_vexlscript(readBack))) == written);
    check(tio::generate_trigger_io_vmescript(tio::parse_trigger_io_command_builder(
              tio::generate_trigger_io_command_builder(readBack))) == written);
}

} // namespace fuzz
