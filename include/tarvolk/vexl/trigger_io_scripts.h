// Trigger I/O setups written as a command builder, as stack command text ("vexlscript") and as a VME script.
#pragma once

#include <cstdint>
#include <string>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/trigger_io.h"

namespace tarvolk::vexl::trigger_io
{

// The controller's internal VME interface: register r is VME address InternalVMEBase | r, written
// with this address modifier and D16.
constexpr uint32_t InternalVMEBase = 0xffff0000u;
constexpr uint8_t InternalVMEAmod = 0x0d;

// Name of the command builder, and its meta key that holds the meta data YAML.
TARVOLK_VEXL_EXPORT extern const std::string CommandBuilderName;      // "init_trigger_io"
TARVOLK_VEXL_EXPORT extern const std::string CommandBuilderMetaKey;   // "trigger_io_meta"
// The stack command text's line before the commented-out meta data.
TARVOLK_VEXL_EXPORT extern const std::string VexlScriptMetaMarker;    // "# TriggerIO Meta Info:"
// Keywords of the VME script.
TARVOLK_VEXL_EXPORT extern const std::string VMEScriptStackBegin;     // "vexl_stack_begin"
TARVOLK_VEXL_EXPORT extern const std::string VMEScriptStackEnd;       // "vexl_stack_end"
TARVOLK_VEXL_EXPORT extern const std::string VMEScriptMetaBlockBegin; // "meta_block_begin"
TARVOLK_VEXL_EXPORT extern const std::string VMEScriptMetaBlockEnd;   // "meta_block_end"
TARVOLK_VEXL_EXPORT extern const std::string VMEScriptMetaBlockTag;   // "vexl_trigger_io"
TARVOLK_VEXL_EXPORT extern const std::string VMEScriptRequiredVersion; // "1.9.1"

// In all three forms, the names and other texts in comments have their line breaks and other control
// characters escaped ("\n", "\x1b", ...), so that no name can end a comment's line or add a command;
// only the meta data YAML holds the names exactly.

// One group per unit block with one VME write per register write (free text: the write's
// comment); the meta data YAML under CommandBuilderMetaKey in the builder's meta map.
TARVOLK_VEXL_EXPORT StackCommandBuilder generate_trigger_io_command_builder(const TriggerIO &io);

// One "vme_write" line per register write, blocks headed by their name, then the meta data YAML
// as comment lines after VexlScriptMetaMarker.
TARVOLK_VEXL_EXPORT std::string generate_trigger_io_vexlscript(const TriggerIO &io);

// Register writes relative to the internal VME base, one vexl_stack_begin/end block per unit,
// then the meta data YAML in a meta block.
TARVOLK_VEXL_EXPORT std::string generate_trigger_io_vmescript(const TriggerIO &io);

} // namespace tarvolk::vexl::trigger_io
