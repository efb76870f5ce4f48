// Node-level steps of the crate configuration YAML readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "tarvolk/vexl/crate_config.h"

namespace tarvolk::vexl
{

// Limits on documents read from outside, far above what a crate configuration needs: the nesting depth
// of collections and the number of nodes, aliases followed.
constexpr size_t MaxDocumentDepth = 128;
constexpr size_t MaxDocumentNodes = size_t(1) << 18;

// Throws std::runtime_error when the document, its aliases followed, nests collections deeper than
// MaxDocumentDepth or holds more than MaxDocumentNodes nodes. An alias repeats the node it names, so a
// few lines can stand for billions of nodes, and an alias inside its own anchor makes a cycle.
void check_document_size(const YAML::Node &root);

// Writes a text so that every YAML reader reads back the same string. yaml-cpp writes a text that holds
// a carriage return bare, where the carriage return is a line break (for yaml-cpp when a line feed
// follows it, so "\r" alone reads back as null): such a text is double-quoted, its control characters
// escaped. Throws std::runtime_error when even that cannot hold the text (bytes that are not UTF-8).
void emit_text(YAML::Emitter &out, const std::string &text);

// Writes a node tree as the emitter does, each scalar that holds a carriage return as emit_text does
// (in such a tree, tags are not written).
void emit_node(YAML::Emitter &out, const YAML::Node &node);

// A parsed crate configuration document to a CrateConfig; throws like crate_config_from_yaml. A key
// that is missing throws yaml-cpp's InvalidNode, a value of the wrong kind (a scalar where a sequence
// or a map belongs, too) its BadConversion; their texts name the key's path, their marks give the
// line and column of the map that lacks the key or of the value.
CrateConfig crate_config_from_yaml_node(const YAML::Node &root);

// A command builder map node to a StackCommandBuilder; path names the node in messages (empty: the
// document itself).
StackCommandBuilder stack_command_builder_from_yaml_node(const YAML::Node &node, const std::string &path = {});

// Register address and value text of an "init_registers" entry: blanks around the number are allowed,
// the base is automatic ("0x" hexadecimal, leading 0 octal). Empty when the text is not one number in range.
std::optional<uint16_t> parse_register_address(const std::string &text);
std::optional<uint32_t> parse_register_value(const std::string &text);

// Whole content of a configuration file. Throws std::ios_base::failure naming the file when it cannot be
// opened or read.
std::string read_text_file(const std::string &filename);

} // namespace tarvolk::vexl
