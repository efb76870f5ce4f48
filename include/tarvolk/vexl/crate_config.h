// Crate configuration: how to reach a crate's controller and what to run on it, with its YAML and JSON forms.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/stack_commands.h"

namespace tarvolk::vexl
{

// Everything needed to set up and read out one VME crate. Readout stack i produces the data of event i;
// group j of that stack holds the readout commands of module j of the event.
struct TARVOLK_VEXL_EXPORT CrateConfig
{
    uint32_t crateId = 0;
    ConnectionType connectionType = ConnectionType::USB;
    int32_t usbIndex = -1;
    std::string usbSerial;
    std::string ethHost;
    bool ethJumboEnable = false;
    std::vector<StackCommandBuilder> stacks;
    std::vector<uint32_t> triggers;
    std::vector<std::pair<uint16_t, uint32_t>> initRegisters;
    StackCommandBuilder initTriggerIO;
    StackCommandBuilder initCommands;
    StackCommandBuilder stopCommands;
    StackCommandBuilder mcstDaqStart;
    StackCommandBuilder mcstDaqStop;

    CrateConfig();
    CrateConfig(const CrateConfig &);
    CrateConfig(CrateConfig &&);
    CrateConfig &operator=(const CrateConfig &);
    CrateConfig &operator=(CrateConfig &&);
    ~CrateConfig();

    // Compares everything except ethJumboEnable.
    bool operator==(const CrateConfig &o) const;
    bool operator!=(const CrateConfig &o) const;

    // Event and module view of the readout stacks. An event index that is negative or not below
    // getNumberOfEvents() throws std::out_of_range, and so does a module index past the event's groups.
    size_t getNumberOfEvents() const;
    std::string getEventName(int eventIndex) const;
    StackCommandBuilder getEventReadoutStack(int eventIndex) const;
    size_t getNumberOfModules(int eventIndex) const;
    std::string getModuleName(int eventIndex, int moduleIndex) const;
    StackCommandBuilder::Group getModuleReadoutCommands(int eventIndex, int moduleIndex) const;
};

// YAML form. The readers throw on bad input (yaml-cpp's exceptions, std::runtime_error, and
// std::ios_base::failure for files that cannot be opened or read).
TARVOLK_VEXL_EXPORT std::string to_yaml(const CrateConfig &crateConfig);
TARVOLK_VEXL_EXPORT std::string to_yaml(const StackCommandBuilder &builder);

TARVOLK_VEXL_EXPORT CrateConfig crate_config_from_yaml(std::istream &input);
TARVOLK_VEXL_EXPORT CrateConfig crate_config_from_yaml(const std::string &text);
TARVOLK_VEXL_EXPORT CrateConfig crate_config_from_yaml_file(const std::string &filename);

TARVOLK_VEXL_EXPORT StackCommandBuilder stack_command_builder_from_yaml(std::istream &input);
TARVOLK_VEXL_EXPORT StackCommandBuilder stack_command_builder_from_yaml(const std::string &text);
TARVOLK_VEXL_EXPORT StackCommandBuilder stack_command_builder_from_yaml_file(const std::string &filename);

// JSON form: the YAML form converted node by node (every YAML scalar becomes a JSON string; JSON input
// may give numbers and booleans as JSON values or as strings). Member order follows the document.
TARVOLK_VEXL_EXPORT std::string to_json(const CrateConfig &crateConfig);
TARVOLK_VEXL_EXPORT std::string to_json(const StackCommandBuilder &builder);

TARVOLK_VEXL_EXPORT CrateConfig crate_config_from_json(const std::string &json);
TARVOLK_VEXL_EXPORT StackCommandBuilder stack_command_builder_from_json(const std::string &json);

// Reads data in the named format, "yaml" or "json" (letter case ignored).
TARVOLK_VEXL_EXPORT CrateConfig crate_config_from_data(const std::string &data, const std::string &format);

// Reads a file by its extension, exactly ".yaml" or ".json".
TARVOLK_VEXL_EXPORT CrateConfig crate_config_from_file(const std::string &filename);

namespace util
{

TARVOLK_VEXL_EXPORT std::string yaml_to_json(const std::string &yaml);
TARVOLK_VEXL_EXPORT std::string json_to_yaml(const std::string &json);

} // namespace util

} // namespace tarvolk::vexl
