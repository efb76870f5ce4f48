// Trigger I/O script readers: the writes and meta data of each script form, handed to the deserialiser.
#include "tarvolk/vexl/trigger_io_readers.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/trigger_io_scripts.h"
#include "trigger_io/script_readers.h"

namespace tarvolk::vexl::trigger_io
{

namespace
{

// Reads a trigger I/O setup back from a command builder, stack command text or VME script. Each
// collect function reduces its form to the same pair, a flat list of 16-bit register writes and
// the meta text, and the parse functions pass that pair to deserialize_trigger_io. The two text
// forms share a LineReader between the main loop and the meta helpers, so a helper goes on exactly
// where the loop stopped. The keywords that mark the meta data are those the script writers put
// out.
constexpr unsigned MaxBinaryDigits = 16;

bool starts_with(const std::string &line, const std::string &prefix) { return line.rfind(prefix, 0) == 0; }

bool is_comment_or_empty(const std::string &line) { return line.empty() || line[0] == '#'; }

WriteCommand vme_write_of(const StackCommand &cmd)
{
    // Keeps the lower 16 address bits, which removes the VME base that the writers combine with
    // the register address.
    return {cmd.address & 0xffffu, cmd.value};
}

// The digits after "0b": the last is bit 0, apostrophes separate digits.
uint64_t parse_binary_literal(const std::string &digits)
{
    uint64_t value = 0;
    unsigned bit = 0;
    // Runs from the last digit so that bit counts up from 0: "1'0110" sets bits 1, 2 and 4 and
    // gives 22.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    {
        if (*it == '\'')
            continue;
        if (*it != '0' && *it != '1')
            throw std::invalid_argument("invalid character in binary literal");
        // Tested before the digit is used, so a 17th digit throws even if it is a leading zero.
        // Apostrophes were skipped above and do not count.
        if (bit == MaxBinaryDigits)
            throw std::out_of_range("binary numeric input value too large");
        value |= static_cast<uint64_t>(*it - '0') << bit++;
    }
    return value;
}

uint16_t parse_number_on_line(const std::string &token, const char *what, unsigned lineNumber)
{
    try
    {
        // The binary literal errors both derive from std::logic_error, so the one handler below
        // adds the line number to either and rethrows it as std::runtime_error.
        return parse_vme_script_number(token);
    }
    catch (const std::logic_error &e)
    {
        throw std::runtime_error(fmt::format("Error parsing {} on line {}: {}", what, lineNumber, e.what()));
    }
}

// Reads the lines of a text in order, counting them from 1.
class LineReader
{
public:
    explicit LineReader(const std::string &text)
        : in_(text)
    {
    }

    bool next(std::string &line)
    {
        if (!std::getline(in_, line))
            return false;
        // Counted only after a successful read, so number() names the line last handed out.
        ++number_;
        return true;
    }

    unsigned number() const { return number_; }

private:
    std::istringstream in_;
    unsigned number_ = 0;
};

// The lines after the meta marker: '#' lines of at least two characters, without the '#' and one blank.
std::string vexlscript_meta(LineReader &lines)
{
    std::string meta;
    for (std::string line; lines.next(line);)
    {
        if (line.size() < 2 || line[0] != '#')
            continue;
        // Only one blank is removed, since further ones are YAML indentation: "#   0: a" becomes "
        // 0: a".
        meta += line.substr(line[1] == ' ' ? 2 : 1);
        meta += '\n';
    }
    return meta;
}

// The lines up to the first one that begins with the end keyword (or to the end of the text).
std::string vme_script_meta_block(LineReader &lines)
{
    std::string meta;
    // The end line is consumed but not added, so the caller resumes with the line after it.
    for (std::string line; lines.next(line) && !starts_with(line, VMEScriptMetaBlockEnd);)
    {
        meta += line;
        meta += '\n';
    }
    return meta;
}

} // namespace

uint16_t parse_vme_script_number(const std::string &token)
{
    if (token.size() >= 2 && token[0] == '0' && (token[1] == 'b' || token[1] == 'B'))
        return static_cast<uint16_t>(parse_binary_literal(token.substr(2)));
    // Base 0 takes the base from the prefix: "0x10" is 16, "010" is octal 8 and "10" is ten. The
    // cast keeps the low 16 bits, so 0x12345 becomes 0x2345.
    return static_cast<uint16_t>(std::strtoull(token.c_str(), nullptr, 0));
}

CollectedScript collect_command_builder(const StackCommandBuilder &builder)
{
    CollectedScript result;
    for (const auto &cmd: builder.getCommands())
    {
        if (cmd.type == StackCommand::CommandType::VMEWrite)
            result.writes.push_back(vme_write_of(cmd));
    }
    result.meta = builder.getYamlMeta(CommandBuilderMetaKey);
    return result;
}

CollectedScript collect_vexlscript(const std::string &text)
{
    CollectedScript result;
    LineReader lines(text);
    for (std::string line; lines.next(line);)
    {
        // The marker itself begins with '#', so this test must come before the comment test, which
        // would skip it. The helper reads to the end of the text, hence the break.
        if (starts_with(line, VexlScriptMetaMarker))
        {
            result.meta = vexlscript_meta(lines);
            break;
        }
        if (is_comment_or_empty(line))
            continue;
        const auto cmd = stack_command_from_string(line);
        if (cmd.type == StackCommand::CommandType::VMEWrite)
            result.writes.push_back(vme_write_of(cmd));
    }
    return result;
}

CollectedScript collect_vme_script(const std::string &text)
{
    // Being a local static, this is joined on the first call. At namespace scope it could run
    // before the strings it uses, which another source file defines, are constructed.
    static const std::string metaBlockStart = VMEScriptMetaBlockBegin + ' ' + VMEScriptMetaBlockTag;
    CollectedScript result;
    LineReader lines(text);
    for (std::string line; lines.next(line);)
    {
        if (is_comment_or_empty(line))
            continue;
        if (starts_with(line, metaBlockStart))
        {
            result.meta += vme_script_meta_block(lines);
            continue;
        }
        std::istringstream tokens(line);
        std::string address, value;
        // Lines with fewer than two tokens, such as vexl_stack_begin, give no write. Tokens after
        // the second, such as a trailing comment, are not looked at.
        if (!(tokens >> address >> value))
            continue;
        result.writes.push_back({parse_number_on_line(address, "address", lines.number()),
                                 parse_number_on_line(value, "value", lines.number())});
    }
    return result;
}

TriggerIO parse_trigger_io_command_builder(const StackCommandBuilder &builder)
{
    const auto script = collect_command_builder(builder);
    return deserialize_trigger_io(script.writes, script.meta);
}

TriggerIO parse_trigger_io_command_builder(const std::string &yamlText)
{
    return parse_trigger_io_command_builder(stack_command_builder_from_yaml(yamlText));
}

TriggerIO parse_trigger_io_vexlscript(const std::string &text)
{
    const auto script = collect_vexlscript(text);
    return deserialize_trigger_io(script.writes, script.meta);
}

TriggerIO parse_trigger_io_vmescript(const std::string &text)
{
    const auto script = collect_vme_script(text);
    return deserialize_trigger_io(script.writes, script.meta);
}

} // namespace tarvolk::vexl::trigger_io
