// JSON form of crate configurations and command builders (the YAML form converted node by node), and the
// readers that pick the format by name or by file extension.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crate_config_yaml.h"

namespace tarvolk::vexl
{

namespace
{

// Ordered objects keep members in document order in both directions, so register writes keep their order.
using json = nlohmann::ordered_json;

// Every scalar becomes a string holding its text. Empty sequences and maps become null: the array or object
// only comes into being with its first element.
json yaml_node_to_json(const YAML::Node &node)
{
    switch (node.Type()) // throws InvalidNode for an invalid node
    {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return nullptr;
        case YAML::NodeType::Scalar:
            return node.as<std::string>();
        case YAML::NodeType::Sequence:
        {
            json result;
            for (const auto &element: node)
                result.push_back(yaml_node_to_json(element));
            return result;
        }
        case YAML::NodeType::Map:
        {
            json result;
            for (const auto &entry: node)
                result[entry.first.as<std::string>()] = yaml_node_to_json(entry.second);
            return result;
        }
    }
    return nullptr;
}

YAML::Node json_to_yaml_node(const json &value)
{
    switch (value.type())
    {
        case json::value_t::object:
        {
            YAML::Node result(YAML::NodeType::Map);
            for (const auto &[key, member]: value.items())
                result.force_insert(key, json_to_yaml_node(member));
            return result;
        }
        case json::value_t::array:
        {
            YAML::Node result(YAML::NodeType::Sequence);
            for (const auto &element: value)
                result.push_back(json_to_yaml_node(element));
            return result;
        }
        case json::value_t::string:
            return YAML::Node(value.get<std::string>());
        case json::value_t::boolean:
            return YAML::Node(value.get<bool>());
        case json::value_t::number_integer:
            return YAML::Node(value.get<int64_t>());
        case json::value_t::number_unsigned:
            return YAML::Node(value.get<uint64_t>());
        case json::value_t::number_float:
            return YAML::Node(value.get<double>());
        case json::value_t::null:
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    return YAML::Node(YAML::NodeType::Null);
}

// Parses JSON text, refusing documents nested deeper than MaxDocumentDepth: the conversion to YAML and
// the writing of JSON text recurse once per level.
json parse_json(const std::string &text)
{
    return json::parse(text, [](int depth, json::parse_event_t event, json &) {
        const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && static_cast<size_t>(depth) >= MaxDocumentDepth)
            throw std::runtime_error(fmt::format("JSON document nested deeper than {} levels", MaxDocumentDepth));
        return true;
    });
}

std::string dump_indented(const json &value)
{
    return value.dump(1, ' ', false);
}

std::string yaml_document_to_json(const YAML::Node &document)
{
    check_document_size(document);
    return dump_indented(yaml_node_to_json(document));
}

std::string yaml_text_to_json(const std::string &yaml)
{
    const auto node = YAML::Load(yaml);
    if (!node.IsDefined())
        return {};
    return yaml_document_to_json(node);
}

} // namespace

namespace util
{

std::string yaml_to_json(const std::string &yaml)
{
    return yaml_document_to_json(YAML::Load(yaml));
}

std::string json_to_yaml(const std::string &jsonText)
{
    YAML::Emitter out;
    emit_node(out, json_to_yaml_node(parse_json(jsonText)));
    return out.c_str();
}

} // namespace util

std::string to_json(const CrateConfig &config)
{
    return yaml_text_to_json(to_yaml(config));
}

std::string to_json(const StackCommandBuilder &builder)
{
    return yaml_text_to_json(to_yaml(builder));
}

CrateConfig crate_config_from_json(const std::string &jsonText)
{
    return crate_config_from_yaml(util::json_to_yaml(jsonText));
}

StackCommandBuilder stack_command_builder_from_json(const std::string &jsonText)
{
    return stack_command_builder_from_yaml(util::json_to_yaml(jsonText));
}

CrateConfig crate_config_from_data(const std::string &data, const std::string &format)
{
    auto lower = format;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "yaml")
        return crate_config_from_yaml(data);
    if (lower == "json")
        return crate_config_from_json(data);
    throw std::runtime_error(fmt::format("unexpected format '{}', want 'json' or 'yaml'.", lower));
}

CrateConfig crate_config_from_file(const std::string &filename)
{
    const auto extension = std::filesystem::path(filename).extension().string();
    if (extension == ".json")
        return crate_config_from_json(parse_json(read_text_file(filename)).dump());
    if (extension == ".yaml")
        return crate_config_from_yaml_file(filename);
    throw std::runtime_error(
        fmt::format("unexpected file extension '{}', want '.json' or '.yaml'.", extension));
}

} // namespace tarvolk::vexl
