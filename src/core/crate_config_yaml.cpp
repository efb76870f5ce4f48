// YAML form of crate configurations and command builders: writers and readers.
#include "core/crate_config_yaml.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarvolk::vexl
{

namespace
{

// Writes crate configurations and command builders as YAML and reads them back. The to_yaml
// functions pass one emitter down through the emit functions, so the order of calls is the order
// of the document. Reading from a file, a text or a stream ends in load_document, which checks the
// size and depth of the parsed tree before the node readers convert it. The readers hand a path
// down with each node, so that a failed conversion or missing key can name its place. Register
// numbers are parsed separately, with a limit for addresses and one for values.
const char *connection_type_text(ConnectionType type)
{
    switch (type)
    {
        case ConnectionType::USB:
            return "VEXL_USB";
        case ConnectionType::ETH:
            return "VEXL_ETH";
    }
    // Reached only for a value outside the two cases. connection_type_from_text refuses the empty
    // text.
    return "";
}

// The match is exact and case-sensitive: "vexl_usb" throws.
ConnectionType connection_type_from_text(const std::string &text)
{
    if (text == "VEXL_USB")
        return ConnectionType::USB;
    if (text == "VEXL_ETH")
        return ConnectionType::ETH;
    throw std::runtime_error("invalid connection type: " + text);
}

// Where a node lies in the document, for messages: keys joined by dots, sequence indices in
// brackets ("crate.readout_stacks[0].groups[1]"); empty for the document itself.
std::string key_path(const std::string &path, const std::string &key)
{
    return path.empty() ? key : path + "." + key;
}

std::string element_path(const std::string &path, size_t index)
{
    return fmt::format("{}[{}]", path, index);
}

std::string quoted_path(const std::string &path)
{
    return path.empty() ? "the document" : "\"" + path + "\"";
}

// One of yaml-cpp's exceptions, still caught as such, whose mark is that of the node at fault and
// whose text, in yaml-cpp's form, goes on to say which key is at fault.
template <typename Base>
class KeyedError: public Base
{
  public:
    // The base is copied first and then changed, so a handler for Base that reads mark or msg sees
    // the new place and text.
    KeyedError(const Base &base, const YAML::Mark &at, const std::string &detail)
        : Base(base)
    {
        this->mark = at;
        this->msg = base.msg + detail;
        text_ = at.is_null() ? this->msg
                             : fmt::format("yaml-cpp: error at line {}, column {}: {}", at.line + 1, at.column + 1,
                                           this->msg);
    }

    // Overridden because the text held by the base was fixed when the base was constructed and
    // lacks the added detail.
    const char *what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// Base is deduced from the static type of the argument, and that is the type handlers can catch.
template <typename Base>
[[noreturn]] void throw_keyed(const Base &base, const YAML::Mark &at, const std::string &detail)
{
    throw KeyedError<Base>(base, at, detail);
}

// A present node as T, a failed conversion naming the node's path.
template <typename T>
T convert(const YAML::Node &node, const std::string &path)
{
    try
    {
        return node.as<T>();
    }
    catch (const YAML::BadConversion &e)
    {
        // yaml-cpp throws a subclass specific to T; what leaves here is a KeyedError over plain
        // BadConversion, so handlers should catch BadConversion.
        throw_keyed(e, e.mark, " of " + quoted_path(path));
    }
}

// The value of a key the map at path must hold; a missing key throws yaml-cpp's InvalidNode naming
// the key and the map, with the map's mark.
YAML::Node required_key(const YAML::Node &map, const char *key, const std::string &path)
{
    // The map is const, so the lookup does not insert the key. A key that is present with a null
    // value counts as present. The node must not be a scalar, since subscripting one throws;
    // callers run expect_collection first.
    const auto value = map[key];
    if (!value)
        throw_keyed(YAML::InvalidNode(key), map.Mark(), " (missing from " + quoted_path(path) + ")");
    return value;
}

// The two paths differ on purpose: a missing key is reported against the map, a failed conversion
// against the key itself.
template <typename T>
T required_value(const YAML::Node &map, const char *key, const std::string &path)
{
    return convert<T>(required_key(map, key, path), key_path(path, key));
}

const char *kind_name(YAML::NodeType::value kind)
{
    switch (kind)
    {
        case YAML::NodeType::Scalar:
            return "a scalar";
        case YAML::NodeType::Sequence:
            return "a sequence";
        case YAML::NodeType::Map:
            return "a map";
        default:
            return "nothing";
    }
}

// A present node where a collection of the given kind belongs. Null and empty collections stand for
// an empty one, as they always have; a scalar, or a collection of the other kind that holds
// elements, throws yaml-cpp's BadConversion at the node, naming its path.
void expect_collection(const YAML::Node &node, YAML::NodeType::value kind, const std::string &path)
{
    // Emptiness overrides the kind: an empty map passes where a sequence belongs and then iterates
    // zero times. A scalar such as 5 in that place throws with "a scalar where a sequence
    // belongs".
    const bool empty = node.IsNull() || ((node.IsSequence() || node.IsMap()) && node.size() == 0);
    if (node.Type() != kind && !empty)
    {
        throw_keyed(YAML::BadConversion(node.Mark()), node.Mark(),
                    fmt::format(" of {}: {} where {} belongs", quoted_path(path), kind_name(node.Type()),
                                kind_name(kind)));
    }
}

// Calls each(element, its path) for every element of the sequence under key, if the map has the key.
template <typename Each>
void for_each_element(const YAML::Node &map, const char *key, const std::string &path, Each each)
{
    const auto sequence = map[key];
    // A missing key is the same as an empty sequence; it is not an error.
    if (!sequence)
        return;
    const auto sequencePath = key_path(path, key);
    expect_collection(sequence, YAML::NodeType::Sequence, sequencePath);
    // Counted by hand because the iterator gives no index. The third element of
    // "crate.readout_stacks" gets the path "crate.readout_stacks[2]".
    size_t index = 0;
    for (const auto &element: sequence)
        each(element, element_path(sequencePath, index++));
}

// Whether a scalar anywhere in the tree holds a carriage return.
bool holds_carriage_return(const YAML::Node &node)
{
    if (node.IsScalar())
        return node.Scalar().find('\r') != std::string::npos;
    // A map's entries are pairs, so keys and values are both searched; a sequence's entries are
    // nodes themselves. A null node has no children and gives false.
    for (const auto &child: node)
    {
        if (node.IsMap() ? holds_carriage_return(child.first) || holds_carriage_return(child.second)
                         : holds_carriage_return(child))
            return true;
    }
    return false;
}

// Both parts go through emit_text, so a carriage return in a key is handled as well as one in a
// value.
void emit_key_value(YAML::Emitter &out, const std::string &key, const std::string &value)
{
    out << YAML::Key;
    emit_text(out, key);
    out << YAML::Value;
    emit_text(out, value);
}

void emit_group(YAML::Emitter &out, const StackCommandBuilder::Group &group)
{
    out << YAML::BeginMap;
    emit_key_value(out, "name", group.name);
    out << YAML::Key << "contents" << YAML::Value << YAML::BeginSeq;
    for (const auto &command: group.commands)
    {
        // The comment is written as a YAML comment, which a YAML parser skips, so it is there for
        // human readers only.
        emit_text(out, to_string(command));
        if (!command.comment.empty())
            out << YAML::Comment(command.comment);
    }
    out << YAML::EndSeq;
    // The key is left out when there is no meta data; the reader takes a missing key as empty.
    if (!group.meta.empty())
    {
        out << YAML::Key << "meta" << YAML::Value << YAML::BeginMap;
        for (const auto &[key, value]: group.meta)
            emit_key_value(out, key, value);
        out << YAML::EndMap;
    }
    out << YAML::EndMap;
}

void emit_builder(YAML::Emitter &out, const StackCommandBuilder &builder)
{
    out << YAML::BeginMap;
    emit_key_value(out, "name", builder.getName());
    out << YAML::Key << "groups" << YAML::Value << YAML::BeginSeq;
    for (const auto &group: builder.getGroups())
        emit_group(out, group);
    out << YAML::EndSeq;
    // These values are YAML texts themselves. They are parsed and emitted as nodes, so "[1, 2]" is
    // written as a sequence and not as a quoted string. A malformed text makes YAML::Load throw.
    for (const auto &[key, text]: builder.getYamlMeta())
    {
        out << YAML::Key;
        emit_text(out, key);
        out << YAML::Value;
        emit_node(out, YAML::Load(text));
    }
    out << YAML::EndMap;
}

void emit_connection(YAML::Emitter &out, const CrateConfig &config)
{
    out << YAML::BeginMap;
    out << YAML::Key << "type" << YAML::Value << connection_type_text(config.connectionType);
    // Converted to text first because to_yaml sets the emitter to hex: index 16 is written as 16,
    // not 0x10.
    out << YAML::Key << "usbIndex" << YAML::Value << std::to_string(config.usbIndex);
    emit_key_value(out, "usbSerial", config.usbSerial);
    emit_key_value(out, "ethHost", config.ethHost);
    out << YAML::Key << "ethJumboEnable" << YAML::Value << config.ethJumboEnable;
    out << YAML::EndMap;
}

// Entries go out in stored order with fixed widths: address 0x200 with value 5 becomes "0x0200:
// 0x00000005". The 0x prefix lets parse_register_number recognise the base.
void emit_init_registers(YAML::Emitter &out, const CrateConfig &config)
{
    out << YAML::BeginMap;
    for (const auto &[address, value]: config.initRegisters)
        out << YAML::Key << fmt::format("0x{:04x}", address) << YAML::Value << fmt::format("0x{:08x}", value);
    out << YAML::EndMap;
}

// Reads the connection block; when present, all of its keys are required.
void read_connection(const YAML::Node &node, const std::string &path, CrateConfig &config)
{
    // An empty block passes this check but then fails at the first required key. A throw part way
    // leaves config partly filled; crate_config_from_yaml_node passes a local object that is then
    // discarded.
    expect_collection(node, YAML::NodeType::Map, path);
    config.connectionType = connection_type_from_text(required_value<std::string>(node, "type", path));
    config.usbIndex = required_value<int>(node, "usbIndex", path);
    config.usbSerial = required_value<std::string>(node, "usbSerial", path);
    config.ethHost = required_value<std::string>(node, "ethHost", path);
    config.ethJumboEnable = required_value<bool>(node, "ethJumboEnable", path);
}

// Entries that do not give both an address and a value are skipped.
void read_init_registers(const YAML::Node &node, const std::string &path, CrateConfig &config)
{
    expect_collection(node, YAML::NodeType::Map, path);
    for (const auto &entry: node)
    {
        const auto addressText = convert<std::string>(entry.first, path);
        auto address = parse_register_address(addressText);
        auto value = parse_register_value(convert<std::string>(entry.second, key_path(path, addressText)));
        // Tests whether the optionals hold a number, not whether it is non-zero, so address 0 and
        // value 0 are kept.
        if (address && value)
            config.initRegisters.emplace_back(*address, *value);
    }
}

StackCommandBuilder::Group group_from_yaml_node(const YAML::Node &node, const std::string &path)
{
    expect_collection(node, YAML::NodeType::Map, path);
    StackCommandBuilder::Group group;
    group.name = required_value<std::string>(node, "name", path);
    // Commands are appended in document order. A line that is not a scalar fails in convert with
    // its path, such as "groups[0].contents[2]".
    for_each_element(node, "contents", path, [&](const YAML::Node &line, const std::string &linePath) {
        group.commands.emplace_back(stack_command_from_string(convert<std::string>(line, linePath)));
    });
    if (const auto meta = node["meta"])
    {
        // All or nothing: if one value is a sequence, the conversion throws before the assignment
        // and group.meta stays empty.
        try
        {
            group.meta = meta.as<std::map<std::string, std::string>>();
        }
        catch (const std::exception &)
        {
            // Meta data that is not a map of texts is dropped.
        }
    }
    return group;
}

// The limit is exclusive. Blanks around the number are allowed; other text before or after it
// gives nullopt.
std::optional<uint64_t> parse_register_number(const std::string &text, uint64_t limit)
{
    const char *blanks = " \n\r\t";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::nullopt;
    // For "  0x10 " first is 2 and the last non-blank is at 5, so 5 - 2 + 1 = 4 characters remain:
    // "0x10".
    auto trimmed = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    try
    {
        size_t used = 0;
        // Base 0 takes the base from the prefix: "0x10" is 16, "10" is ten and "010" is octal 8.
        auto number = std::stoull(trimmed, &used, 0);
        // stoull stops at the first character it cannot use, so "0x10z" gives used = 4 of 5 and is
        // refused. "-1" wraps to the largest 64-bit number and fails the limit.
        if (used != trimmed.size() || number >= limit)
            return std::nullopt;
        return number;
    }
    catch (const std::logic_error &)
    {
        return std::nullopt;
    }
}

YAML::Node load_document(std::istream &input, const char *emptyMessage)
{
    auto root = YAML::Load(input);
    if (!root.IsDefined())
        throw std::runtime_error(emptyMessage);
    // Done before the tree reaches any reader, so conversion starts only on a document within both
    // limits.
    check_document_size(root);
    return root;
}

} // namespace

void emit_text(YAML::Emitter &out, const std::string &text)
{
    if (text.find('\r') == std::string::npos)
    {
        out << text;
        return;
    }
    // yaml-cpp escapes control characters in double quotes but writes bytes that are not UTF-8 as the
    // replacement character there
    YAML::Emitter quoted;
    // Tried on a separate emitter, so that out has received nothing of this text if the round trip
    // fails and the function throws.
    quoted << YAML::DoubleQuoted << text;
    if (YAML::Load(quoted.c_str()).as<std::string>() != text)
        throw std::runtime_error("a text that holds a carriage return and bytes that are not UTF-8 cannot be written "
                                 "as YAML");
    out << YAML::DoubleQuoted << text;
}

// A tree without carriage returns is left to yaml-cpp in one piece. Otherwise the collection is
// rebuilt level by level, and subtrees without one again take the short way. Recursion is as deep
// as the tree, so callers need a bounded document.
void emit_node(YAML::Emitter &out, const YAML::Node &node)
{
    if (!holds_carriage_return(node))
    {
        out << node;
        return;
    }
    if (node.IsScalar())
    {
        emit_text(out, node.Scalar());
        return;
    }
    if (node.IsSequence())
    {
        out << YAML::BeginSeq;
        for (const auto &element: node)
            emit_node(out, element);
        out << YAML::EndSeq;
        return;
    }
    // Only a map can be left here: holds_carriage_return is true only for scalars, sequences and
    // maps.
    out << YAML::BeginMap;
    for (const auto &entry: node)
    {
        out << YAML::Key;
        emit_node(out, entry.first);
        out << YAML::Value;
        emit_node(out, entry.second);
    }
    out << YAML::EndMap;
}

// The root has depth 0, and a collection at depth MaxDocumentDepth is refused even if empty, while
// a scalar there passes. With a limit of 2, [[1]] is accepted and [[[1]]] throws. Visited nodes
// are not remembered, so a node reached through several aliases counts each time.
void check_document_size(const YAML::Node &root)
{
    // Depth first with a stack of its own: the walk itself must not recurse as deep as the document.
    std::vector<std::pair<YAML::Node, size_t>> pending{{root, 0}};
    // Starts at 1 for the root, which is not passed through add.
    size_t nodes = 1;
    auto add = [&](const YAML::Node &node, size_t depth) {
        // Counts before storing, so pending cannot outgrow the limit. A document with exactly
        // MaxDocumentNodes nodes is accepted; a map entry counts as two.
        if (++nodes > MaxDocumentNodes)
            throw std::runtime_error(fmt::format("YAML document holds more than {} nodes", MaxDocumentNodes));
        pending.emplace_back(node, depth);
    };
    while (!pending.empty())
    {
        const auto [node, depth] = pending.back(); // a copy: the node only shares the document
        // The copy above must be made first: this pop, and a reallocation in add, would invalidate
        // a reference into pending.
        pending.pop_back();
        if (!node.IsDefined() || !(node.IsSequence() || node.IsMap()))
            continue;
        if (depth >= MaxDocumentDepth)
            throw std::runtime_error(fmt::format("YAML document nested deeper than {} levels", MaxDocumentDepth));
        for (const auto &child: node)
        {
            if (node.IsMap())
            {
                add(child.first, depth + 1);
                add(child.second, depth + 1);
            }
            else
                add(child, depth + 1);
        }
    }
}

std::optional<uint16_t> parse_register_address(const std::string &text)
{
    // The limit makes the cast lossless: 0xFFFF is accepted, 0x10000 gives nullopt.
    if (auto number = parse_register_number(text, 0x10000))
        return static_cast<uint16_t>(*number);
    return std::nullopt;
}

std::optional<uint32_t> parse_register_value(const std::string &text)
{
    if (auto number = parse_register_number(text, 0x100000000))
        return static_cast<uint32_t>(*number);
    return std::nullopt;
}

std::string read_text_file(const std::string &filename)
{
    std::ifstream in(filename, std::ios::binary);
    if (!in)
    {
        // errno is saved before the message is formatted, since later calls may change it.
        std::error_code ec(errno, std::generic_category());
        throw std::ios_base::failure(fmt::format("cannot open '{}'", filename), ec);
    }
    // peek() turns a read error on the first block (a directory, for example) into badbit; later read
    // errors fail the copy into the string stream.
    std::ostringstream text;
    // Inserting a stream buffer that yields no characters sets failbit on text, so without this
    // test an empty file would be reported as unreadable. It returns an empty string instead.
    if (in.peek() != std::ifstream::traits_type::eof())
        text << in.rdbuf();
    if (in.bad() || !text)
        throw std::ios_base::failure(fmt::format("cannot read '{}'", filename));
    return text.str();
}

std::string to_yaml(const StackCommandBuilder &builder)
{
    YAML::Emitter out;
    // Applies to integers streamed into this emitter, not to numbers already formatted as text.
    out << YAML::Hex;
    emit_builder(out, builder);
    return out.c_str();
}

std::string to_yaml(const CrateConfig &config)
{
    YAML::Emitter out;
    out << YAML::Hex;
    out << YAML::BeginMap << YAML::Key << "crate" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "crateId" << YAML::Value << config.crateId;
    out << YAML::Key << "vexl_connection" << YAML::Value;
    emit_connection(out, config);
    out << YAML::Key << "readout_stacks" << YAML::Value << YAML::BeginSeq;
    for (const auto &stack: config.stacks)
        emit_builder(out, stack);
    out << YAML::EndSeq;
    // Written as a sequence of hex integers because of the setting above: trigger 10 appears as
    // 0xa.
    out << YAML::Key << "stack_triggers" << YAML::Value << config.triggers;
    out << YAML::Key << "init_registers" << YAML::Value;
    emit_init_registers(out, config);
    // Pointers to the members, so no builder is copied. The keys must match those
    // crate_config_from_yaml_node looks up.
    const std::pair<const char *, const StackCommandBuilder *> builders[] = {
        {"init_trigger_io", &config.initTriggerIO}, {"init_commands", &config.initCommands},
        {"stop_commands", &config.stopCommands},    {"mcst_daq_start", &config.mcstDaqStart},
        {"mcst_daq_stop", &config.mcstDaqStop},
    };
    for (const auto &[key, builder]: builders)
    {
        out << YAML::Key << key << YAML::Value;
        emit_builder(out, *builder);
    }
    out << YAML::EndMap << YAML::EndMap;
    return out.c_str();
}

// The name is required; without groups the result is a builder that has only its name.
StackCommandBuilder stack_command_builder_from_yaml_node(const YAML::Node &node, const std::string &path)
{
    expect_collection(node, YAML::NodeType::Map, path);
    StackCommandBuilder builder(required_value<std::string>(node, "name", path));
    for_each_element(node, "groups", path, [&](const YAML::Node &group, const std::string &groupPath) {
        builder.addGroup(group_from_yaml_node(group, groupPath));
    });
    return builder;
}

// Required are the crate node, the three builders read through required_builder and, if a
// connection block is given, its keys. Other missing keys leave the defaults of config in place.
// Works on an already parsed tree and does not check its size itself.
CrateConfig crate_config_from_yaml_node(const YAML::Node &root)
{
    CrateConfig config{};
    const auto crate = root["crate"];
    if (!crate)
        throw std::runtime_error("No 'crate' node found in YAML input");
    const std::string path = "crate";
    expect_collection(crate, YAML::NodeType::Map, path);
    if (const auto crateId = crate["crateId"])
        config.crateId = convert<unsigned>(crateId, key_path(path, "crateId"));
    if (const auto connection = crate["vexl_connection"])
        read_connection(connection, key_path(path, "vexl_connection"), config);
    for_each_element(crate, "readout_stacks", path, [&](const YAML::Node &stack, const std::string &stackPath) {
        config.stacks.emplace_back(stack_command_builder_from_yaml_node(stack, stackPath));
    });
    for_each_element(crate, "stack_triggers", path, [&](const YAML::Node &trigger, const std::string &triggerPath) {
        config.triggers.push_back(convert<unsigned>(trigger, triggerPath));
    });
    if (const auto registers = crate["init_registers"])
        read_init_registers(registers, key_path(path, "init_registers"), config);
    const auto required_builder = [&](const char *key) {
        return stack_command_builder_from_yaml_node(required_key(crate, key, path), key_path(path, key));
    };
    config.initTriggerIO = required_builder("init_trigger_io");
    config.initCommands = required_builder("init_commands");
    config.stopCommands = required_builder("stop_commands");
    if (const auto start = crate["mcst_daq_start"])
        config.mcstDaqStart = stack_command_builder_from_yaml_node(start, key_path(path, "mcst_daq_start"));
    if (const auto stop = crate["mcst_daq_stop"])
        config.mcstDaqStop = stack_command_builder_from_yaml_node(stop, key_path(path, "mcst_daq_stop"));
    return config;
}

CrateConfig crate_config_from_yaml(std::istream &input)
{
    return crate_config_from_yaml_node(load_document(input, "CrateConfig YAML data is empty"));
}

CrateConfig crate_config_from_yaml(const std::string &text)
{
    std::istringstream input(text);
    return crate_config_from_yaml(input);
}

CrateConfig crate_config_from_yaml_file(const std::string &filename)
{
    // The file is read completely before parsing, so a failure to open or read it surfaces as
    // ios_base::failure and not as a YAML error.
    return crate_config_from_yaml(read_text_file(filename));
}

StackCommandBuilder stack_command_builder_from_yaml(std::istream &input)
{
    return stack_command_builder_from_yaml_node(load_document(input, "StackCommandBuilder YAML data is empty"));
}

StackCommandBuilder stack_command_builder_from_yaml(const std::string &text)
{
    std::istringstream input(text);
    return stack_command_builder_from_yaml(input);
}

StackCommandBuilder stack_command_builder_from_yaml_file(const std::string &filename)
{
    return stack_command_builder_from_yaml(read_text_file(filename));
}

} // namespace tarvolk::vexl
