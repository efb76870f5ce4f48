// Trigger I/O script writers: command builder, stack command text and VME script from the generated unit blocks.
#include "tarvolk/vexl/trigger_io_scripts.h"

#include <sstream>

#include <fmt/format.h>

#include "tarvolk/vexl/trigger_io_setup.h"
#include "tarvolk/vexl/version.h"

namespace tarvolk::vexl::trigger_io
{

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

template <typename... F>
struct Overloaded: F...
{
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Calls onWrite or onComment for each part of the block, in order.
template <typename OnWrite, typename OnComment>
void walk_block(const UnitBlock &block, OnWrite &&onWrite, OnComment &&onComment)
{
    for (const auto &part: block.parts)
        std::visit(Overloaded{onWrite, onComment}, part);
}

void write_lines(std::ostream &out, std::initializer_list<const char *> lines)
{
    for (const auto *line: lines)
        out << line << '\n';
}

class StackCommandBuilderGenerator: public IScriptPartVisitor
{
public:
    StackCommandBuilderGenerator()
        : builder_(CommandBuilderName)
    {
    }

    void visit(const UnitBlock &block) override
    {
        builder_.beginGroup(block.name, {});
        walk_block(
            block, [this](const RegisterWrite &write) { visit(write); }, [](const std::string &) {});
    }

    void visit(const std::string &) override {}

    void visit(const RegisterWrite &write) override
    {
        builder_.addVMEWrite(InternalVMEBase | write.address, write.value, InternalVMEAmod, VMEDataWidth::D16);
        if (auto last = builder_.getLastCommand())
            last->get().comment = write.comment;
    }

    StackCommandBuilder &builder() { return builder_; }

private:
    StackCommandBuilder builder_;
};

class VexlScriptGenerator: public IScriptPartVisitor
{
public:
    void visit(const UnitBlock &block) override
    {
        out_ << "# " << block.name << '\n';
        walk_block(
            block, [this](const RegisterWrite &write) { visit(write); }, [](const std::string &) {});
        out_ << '\n';
    }

    void visit(const std::string &comment) override { out_ << "# " << comment << '\n'; }

    void visit(const RegisterWrite &write) override
    {
        const auto comment = write.comment.empty() ? std::string() : "# " + write.comment;
        out_ << fmt::format("vme_write 0x{:02x} d16 {:#010x} {:#010x} {}", InternalVMEAmod,
                            InternalVMEBase | write.address, write.value, comment)
             << '\n';
    }

    std::ostringstream &out() { return out_; }

private:
    std::ostringstream out_;
};

std::string vme_script_value(const RegisterWrite &write)
{
    if (write.options & RegisterWrite::Opt_HexValue)
        return fmt::format("0x{:04x}", write.value);
    if (write.options & RegisterWrite::Opt_BinValue)
        return fmt::format("0b{:04b}", write.value);
    return fmt::format("  {:4}", write.value);
}

class VMEScriptGenerator: public IScriptPartVisitor
{
public:
    void visit(const UnitBlock &block) override
    {
        out_ << "\n# " << block.name << '\n' << VMEScriptStackBegin << '\n';
        walk_block(
            block, [this](const RegisterWrite &write) { visit(write); },
            [this](const std::string &comment) { out_ << "  # " << comment << '\n'; });
        out_ << VMEScriptStackEnd << '\n';
    }

    void visit(const std::string &comment) override
    {
        if (!comment.empty())
            out_ << "\n# " << comment << '\n';
    }

    void visit(const RegisterWrite &write) override
    {
        out_ << fmt::format("  0x{:04x} ", write.address) << vme_script_value(write);
        if (!write.comment.empty())
            out_ << "    # " << write.comment;
        out_ << '\n';
    }

    std::ostringstream &out() { return out_; }

private:
    std::ostringstream out_;
};

} // namespace

StackCommandBuilder generate_trigger_io_command_builder(const TriggerIO &io)
{
    StackCommandBuilderGenerator generator;
    visit_parts(generate_trigger_io_parts(io), generator);
    generator.builder().setYamlMeta(CommandBuilderMetaKey, generate_meta_info_yaml(io));
    return generator.builder();
}

std::string generate_trigger_io_vexlscript(const TriggerIO &io)
{
    VexlScriptGenerator generator;
    auto &out = generator.out();
    out << BannerRule << '\n';
    out << "# VEXL Trigger I/O init using vexlscript commands.           #\n";
    out << BannerRule << "\n\n";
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

    out << VexlScriptMetaMarker << '\n';
    std::istringstream meta(generate_meta_info_yaml(io));
    for (std::string line; std::getline(meta, line);)
        out << "# " << line << '\n';
    return out.str();
}

std::string generate_trigger_io_vmescript(const TriggerIO &io)
{
    VMEScriptGenerator generator;
    auto &out = generator.out();
    out << BannerRule << '\n';
    out << "# VEXL Trigger I/O  setup via internal VME interface         #\n";
    out << BannerRule << "\n\n";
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
    out << fmt::format("setbase 0x{:08x}", InternalVMEBase) << '\n';

    visit_parts(generate_trigger_io_parts(io), generator);

    out << '\n' << BannerRule << '\n';
    out << "# VEXL Trigger I/O specific meta information                 #\n";
    out << BannerRule << '\n';
    out << VMEScriptMetaBlockBegin << ' ' << VMEScriptMetaBlockTag << '\n';
    out << generate_meta_info_yaml(io) << '\n';
    out << VMEScriptMetaBlockEnd << '\n';
    return out.str();
}

} // namespace tarvolk::vexl::trigger_io
