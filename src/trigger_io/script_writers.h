// The visitors behind the trigger I/O script writers, each turning script parts into one script form.
#pragma once

#include <sstream>
#include <string>

#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/trigger_io_registers.h"

namespace tarvolk::vexl::trigger_io
{

// One group per unit block, one VME write per register write; comments are dropped.
class StackCommandBuilderGenerator: public IScriptPartVisitor
{
public:
    StackCommandBuilderGenerator();

    void visit(const UnitBlock &block) override;
    void visit(const std::string &comment) override;
    void visit(const RegisterWrite &write) override;

    StackCommandBuilder &builder() { return builder_; }

private:
    StackCommandBuilder builder_;
};

// Base of the two text forms: the visits write into one stream.
class TextScriptGenerator: public IScriptPartVisitor
{
public:
    std::ostringstream &out() { return out_; }

protected:
    std::ostringstream out_;
};

// Stack command text: "# name", one line per write, an empty line; in-block comments are dropped.
class VexlScriptGenerator: public TextScriptGenerator
{
public:
    void visit(const UnitBlock &block) override;
    void visit(const std::string &comment) override;
    void visit(const RegisterWrite &write) override;
};

// VME script: each block between vexl_stack_begin and vexl_stack_end, comments kept.
class VMEScriptGenerator: public TextScriptGenerator
{
public:
    void visit(const UnitBlock &block) override;
    void visit(const std::string &comment) override;
    void visit(const RegisterWrite &write) override;
};

// A text as the writers put it into a comment, so that it cannot end the comment's line: line breaks and
// other control characters are escaped ("\n", "\r", "\t", "\xHH"; "\uHHHH" for the C1 controls and the
// Unicode line and paragraph separators); everything else, UTF-8 or not, is kept as it is.
std::string comment_text(const std::string &text);

// The line of one register write, without its line feed.
std::string vexlscript_line(const RegisterWrite &write);
std::string vme_script_line(const RegisterWrite &write);

} // namespace tarvolk::vexl::trigger_io
