// Trigger I/O script writers: command builder, stack command text and VME script from the generated unit blocks.
#include "tarvolk/vexl/trigger_io_scripts.h"

#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "tarvolk/vexl/trigger_io_setup.h"
#include "tarvolk/vexl/version.h"
#include "trigger_io/script_writers.h"

namespace tarvolk::vexl::trigger_io
{

// Writes a trigger I/O setup as a command builder, as stack command text or as a VME script. Each
// generate function gets the same parts from generate_trigger_io_parts and lets visit_parts drive
// the generator class of its form, then adds the YAML meta data in the way that form carries it.
// The text forms collect everything in the generator's single stream, so the order of calls is the
// order in the script. Names and comments pass through comment_text before output, which keeps
// each on one line. The strings defined first are also what the script readers search for, so a
// change to one alters what can be read back.
const std::string CommandBuilderName = "init_trigger_io";
const std::string CommandBuilderMetaKey = "trigger_io_meta";
const std::string VexlScriptMetaMarker = "# TriggerIO Meta Info:";
const std::string VMEScriptStackBegin = "vexl_stack_begin";
const std::string VMEScriptStackEnd = "vexl_stack_end";
const std::string VMEScriptMetaBlockBegin = "meta_block_begin";
const std::string VMEScriptMetaBlockEnd = "meta_block_end";
const std::string VMEScriptMetaBlockTag = "vexl_trigger_io";
const std::string VMEScriptRequiredVersion = "1.9.1";

namespace
{

const std::string BannerRule(62, '#');

// Merges several lambdas into one callable for std::visit. The using declaration puts their call
// operators into one overload set, so the type held by the variant picks the lambda.
template <typename... F>
struct Overloaded: F...
{
    using F::operator()...;
};
// Lets Overloaded{a, b} deduce its base types from the arguments, which C++17 does not do for an
// aggregate by itself.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Calls onWrite or onComment for each part of the block, in order.
template <typename OnWrite, typename OnComment>
void walk_block(const UnitBlock &block, OnWrite &&onWrite, OnComment &&onComment)
{
    // The callables are copied into a new Overloaded for each part, so state they hold by value
    // would not carry over to the next part. Lambdas that capture this or references are not
    // affected.
    for (const auto &part: block.parts)
        std::visit(Overloaded{onWrite, onComment}, part);
}

// The title between two rules of 62 '#', closed by a '#' in the last column.
void write_title_box(std::ostream &out, const std::string &title)
{
    out << BannerRule << '\n' << fmt::format("{:<61}#", "# " + title) << '\n' << BannerRule << '\n';
}

void write_lines(std::ostream &out, std::initializer_list<const char *> lines)
{
    for (const auto *line: lines)
        out << line << '\n';
}

// The escape of a control character or Unicode line break at position i of the text, with the number of
// bytes it stands for; an empty escape where the text is shown as it is.
std::pair<std::string, size_t> escape_at(const std::string &text, size_t i)
{
    // Reads past the end give 0, which matches none of the sequences below, so a multi-byte
    // character cut off at the end of the text is kept unchanged. The cast avoids negative values
    // where char is signed.
    auto byte = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned c = byte(0);
    switch (c)
    {
    case '\n':
        return {"\\n", 1};
    case '\r':
        return {"\\r", 1};
    case '\t':
        return {"\\t", 1};
    default:
        break;
    }
    if (c < 0x20 || c == 0x7f)
        return {fmt::format("\\x{:02x}", c), 1};
    if (c == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) // C1 controls, U+0080..U+009F
        return {fmt::format("\\u{:04x}", byte(1)), 2};
    if (c == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9)) // U+2028, U+2029
        return {fmt::format("\\u20{:02x}", byte(2) - 0x80), 3};
    // The length must not be 0, or the loop in comment_text would never advance. Other multi-byte
    // characters pass through one byte at a time.
    return {{}, 1};
}

// "# " and the text, which cannot end the line.
std::string comment_line(const std::string &text)
{
    return "# " + comment_text(text);
}

} // namespace

StackCommandBuilderGenerator::StackCommandBuilderGenerator()
    : builder_(CommandBuilderName)
{
}

void StackCommandBuilderGenerator::visit(const UnitBlock &block)
{
    // The group has to be open before the writes are visited, so that they are added to it.
    builder_.beginGroup(block.name, {});
    walk_block(
        block, [this](const RegisterWrite &write) { visit(write); }, [](const std::string &) {});
}

void StackCommandBuilderGenerator::visit(const std::string &) {}

void StackCommandBuilderGenerator::visit(const RegisterWrite &write)
{
    builder_.addVMEWrite(InternalVMEBase | write.address, write.value, InternalVMEAmod, VMEDataWidth::D16);
    // The comment is set on the command just added, so no other command may be added between these
    // two steps.
    if (auto last = builder_.getLastCommand())
        last->get().comment = comment_text(write.comment);
}

void VexlScriptGenerator::visit(const UnitBlock &block)
{
    out_ << comment_line(block.name) << '\n';
    walk_block(
        block, [this](const RegisterWrite &write) { visit(write); }, [](const std::string &) {});
    out_ << '\n';
}

void VexlScriptGenerator::visit(const std::string &comment)
{
    out_ << comment_line(comment) << '\n';
}

void VexlScriptGenerator::visit(const RegisterWrite &write)
{
    out_ << vexlscript_line(write) << '\n';
}

void VMEScriptGenerator::visit(const UnitBlock &block)
{
    out_ << '\n' << comment_line(block.name) << '\n' << VMEScriptStackBegin << '\n';
    walk_block(
        block, [this](const RegisterWrite &write) { visit(write); },
        [this](const std::string &comment) { out_ << "  " << comment_line(comment) << '\n'; });
    out_ << VMEScriptStackEnd << '\n';
}

void VMEScriptGenerator::visit(const std::string &comment)
{
    // An empty comment leaves no trace, not even the blank line that otherwise sets it apart.
    if (!comment.empty())
        out_ << '\n' << comment_line(comment) << '\n';
}

void VMEScriptGenerator::visit(const RegisterWrite &write)
{
    out_ << vme_script_line(write) << '\n';
}

std::string comment_text(const std::string &text)
{
    std::string shown;
    // There is no increment in the header because an escape can stand for one to three bytes; the
    // step comes from escape_at.
    for (size_t i = 0; i < text.size();)
    {
        const auto [escape, length] = escape_at(text, i);
        shown += escape.empty() ? text.substr(i, length) : escape;
        i += length;
    }
    return shown;
}

std::string vexlscript_line(const RegisterWrite &write)
{
    const auto comment = write.comment.empty() ? std::string() : comment_line(write.comment);
    // The width of 10 includes the "0x", so addresses and values have eight hex digits: 5 is
    // written as 0x00000005. The address is complete with its base, as this form has no setbase
    // line.
    return fmt::format("vme_write 0x{:02x} d16 {:#010x} {:#010x} {}", InternalVMEAmod, InternalVMEBase | write.address,
                       write.value, comment);
}

std::string vme_script_line(const RegisterWrite &write)
{
    std::string value;
    // Hex wins if both options are set. Binary has at least four digits, so 5 becomes 0b0101, and
    // a 16-bit value never exceeds the 16 digits the reader accepts. Decimal values are padded
    // with blanks, not zeros, because the reader takes a leading zero as octal.
    if (write.options & RegisterWrite::Opt_HexValue)
        value = fmt::format("0x{:04x}", write.value);
    else if (write.options & RegisterWrite::Opt_BinValue)
        value = fmt::format("0b{:04b}", write.value);
    else
        value = fmt::format("  {:4}", write.value);
    // Only the 16-bit register address is written; the setbase line at the top of the script
    // supplies the base.
    auto line = fmt::format("  0x{:04x} {}", write.address, value);
    if (!write.comment.empty())
        line += "    " + comment_line(write.comment);
    return line;
}

StackCommandBuilder generate_trigger_io_command_builder(const TriggerIO &io)
{
    StackCommandBuilderGenerator generator;
    visit_parts(generate_trigger_io_parts(io), generator);
    generator.builder().setYamlMeta(CommandBuilderMetaKey, generate_meta_info_yaml(io));
    // The generator is local, so the builder is returned as a copy and not as the reference that
    // builder() gives.
    return generator.builder();
}

std::string generate_trigger_io_vexlscript(const TriggerIO &io)
{
    VexlScriptGenerator generator;
    auto &out = generator.out();
    write_title_box(out, "VEXL Trigger I/O init using vexlscript commands.");
    out << '\n';
    out << "# Generated by tarvolk-vexl driver version " << GIT_VERSION << "\n\n";
    write_lines(out, {
                         "# Note: the write commands needed to select and initialize",
                         "# each unit are not atomic! If another process is touching",
                         "# the Trigger I/O system (e.g. a DSO readout) at the same",
                         "# time this script is run things will break!",
                         "",
                         "# The commented out Meta Info block after the init commands",
                         "# is YAML formatted. The same structure is used in zarn.",
                         "",
                     });

    visit_parts(generate_trigger_io_parts(io), generator);

    // The meta data must stay last: collect_vexlscript stops reading commands at this marker and
    // takes all following '#' lines as YAML.
    out << VexlScriptMetaMarker << '\n';
    std::istringstream meta(generate_meta_info_yaml(io));
    // The "# " makes each YAML line a comment in the command text; vexlscript_meta removes just
    // these two characters again.
    for (std::string line; std::getline(meta, line);)
        out << "# " << line << '\n';
    return out.str();
}

std::string generate_trigger_io_vmescript(const TriggerIO &io)
{
    VMEScriptGenerator generator;
    auto &out = generator.out();
    write_title_box(out, "VEXL Trigger I/O  setup via internal VME interface");
    out << '\n';
    write_lines(out, {
                         "# Note: This file was generated by zarn. Editing existing",
                         "# values is allowed and these changes will be used by zarn",
                         "# when next parsing the script. Changes to the basic",
                         "# structure, like adding new write or read commands, are not",
                         "# allowed. These changes will be lost the next time the file",
                         "# is modified by zarn.",
                         "",
                         "# The initialization commands for each Trigger I/O unit are",
                         "# wrapped in vexl_stack_begin/end blocks. This is to ensure",
                         "# the commands are executed atomically without being",
                         "# interleaved by other commands also touching the Trigger I/O",
                         "# system, e.g. the routine for readout of the builtin DSO.",
                         "",
                         "# Check for minimum required zarn version",
                     });
    out << "zarn_require_version " << VMEScriptRequiredVersion << "\n\n";
    out << "# Internal VEXL VME interface address\n";
    // Has to come before the unit blocks, whose writes hold addresses relative to this base.
    out << fmt::format("setbase 0x{:08x}", InternalVMEBase) << '\n';

    visit_parts(generate_trigger_io_parts(io), generator);

    out << '\n';
    write_title_box(out, "VEXL Trigger I/O specific meta information");
    out << VMEScriptMetaBlockBegin << ' ' << VMEScriptMetaBlockTag << '\n';
    // The YAML stands here without '#'. The line feed after it puts the end keyword at the start
    // of its own line, the only place where vme_script_meta_block recognises it.
    out << generate_meta_info_yaml(io) << '\n';
    out << VMEScriptMetaBlockEnd << '\n';
    return out.str();
}

} // namespace tarvolk::vexl::trigger_io
