// Node-level steps of the crate configuration YAML readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "tarvolk/vexl/crate_config.h"

namespace tarvolk::vexl
{

// A parsed crate configuration document to a CrateConfig; throws like crate_config_from_yaml.
CrateConfig crate_config_from_yaml_node(const YAML::Node &root);

// A command builder map node to a StackCommandBuilder.
StackCommandBuilder stack_command_builder_from_yaml_node(const YAML::Node &node);

// Register address and value text of an "init_registers" entry: blanks around the number are allowed,
// the base is automatic ("0x" hexadecimal, leading 0 octal). Empty when the text is not one number in range.
std::optional<uint16_t> parse_register_address(const std::string &text);
std::optional<uint32_t> parse_register_value(const std::string &text);

// Whole content of a configuration file. Throws std::ios_base::failure naming the file when it cannot be
// opened or read.
std::string read_text_file(const std::string &filename);

} // namespace tarvolk::vexl
