// The one-line text form of stack commands and the texts of data widths and accumulator comparators.
#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "tarvolk/vexl/stack_commands.h"

namespace tarvolk::vexl
{

using CommandType = StackCommand::CommandType;

// A width decoded from a stack word has two bits and can hold values other than the two named
// ones. Such a width throws here, and so does the text form of a single read or write that
// contains it.
std::string to_string(const VMEDataWidth &width)
{
    switch (width)
    {
    case VMEDataWidth::D16:
        return "d16";
    case VMEDataWidth::D32:
        return "d32";
    }
    throw std::runtime_error(fmt::format("invalid VMEDataWidth '{}'", static_cast<uint32_t>(width)));
}

// Case is ignored and the letter may be left out: "D16", "d16" and "16" give the same width. Other
// texts give an empty result, which leaves the choice of error to the caller.
std::optional<VMEDataWidth> parse_vme_datawidth(const std::string &str)
{
    std::string lower(str);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    if (lower == "16" || lower == "d16")
        return VMEDataWidth::D16;
    if (lower == "32" || lower == "d32")
        return VMEDataWidth::D32;
    return {};
}

VMEDataWidth vme_data_width_from_string(const std::string &str)
{
    if (auto width = parse_vme_datawidth(str))
        return *width;
    throw std::runtime_error("invalid VMEDataWidth");
}

std::string accu_comparator_to_string(AccuComparator comparator)
{
    // The comparator may come from a cast of a decoded word and hold a value without a name; it
    // then matches no case and reaches the throw below.
    switch (static_cast<uint8_t>(comparator))
    {
    case static_cast<uint8_t>(AccuComparator::EQ):
        return "eq";
    case static_cast<uint8_t>(AccuComparator::LT):
        return "lt";
    case static_cast<uint8_t>(AccuComparator::GT):
        return "gt";
    }
    throw std::runtime_error("invalid AccuComparator");
}

// Matching is exact, so "EQ" is rejected, unlike an upper-case data width.
AccuComparator accu_comparator_from_string(const std::string &str)
{
    if (str == "eq")
        return AccuComparator::EQ;
    if (str == "lt")
        return AccuComparator::LT;
    if (str == "gt")
        return AccuComparator::GT;
    throw std::runtime_error("invalid AccuComparator");
}

namespace
{

// ---- writing ----------------------------------------------------------------------------------------

const char *block_read_keyword(CommandType type)
{
    switch (type)
    {
    case CommandType::VMEReadSwapped:
        return "vme_block_read_swapped";
    case CommandType::VMEReadMem:
        return "vme_block_read_mem";
    case CommandType::VMEReadMemSwapped:
        return "vme_block_read_mem_swapped";
    // VMERead takes this branch, which gives the plain block read keyword.
    default:
        return "vme_block_read";
    }
}

// The field widths include the "0x" prefix, giving two digits for the modifier and eight for the
// address, as in "vme_read 0x09 d16 0x00000100 late". The order must match the SingleRead
// arguments of the parser.
std::string single_read_text(const char *keyword, const StackCommand &cmd)
{
    return fmt::format("{} {:#04x} {} {:#010x}{}", keyword, cmd.amod, to_string(cmd.dataWidth), cmd.address,
                       cmd.lateRead ? " late" : "");
}

std::string read_text(const StackCommand &cmd)
{
    // The modifier alone separates single from block reads, because both share the same command
    // types. The transfer count is not consulted.
    if (!vme_amods::is_block_mode(cmd.amod))
        return single_read_text(cmd.type == CommandType::VMEReadMem ? "vme_read_mem" : "vme_read", cmd);

    auto text = fmt::format("{} {:#04x} {} {:#010x}", block_read_keyword(cmd.type), cmd.amod, cmd.transfers,
                            cmd.address);
    // The rate is written for 2eSST modifiers only, the same condition under which the parser
    // looks for it. An example is "vme_block_read 0x20 100 0x00001000 2".
    if (vme_amods::is_esst64_mode(cmd.amod))
        text += fmt::format(" {}", static_cast<unsigned>(cmd.rate));
    return text;
}

// The text is a YAML map whose first token is "custom_cmd:", the mark by which
// stack_command_from_string hands it to the YAML parser.
std::string custom_text(const StackCommand &cmd)
{
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "custom_cmd" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "output_words" << YAML::Value << cmd.transfers;
    out << YAML::Key << "custom_contents" << YAML::Value << YAML::BeginSeq;
    for (uint32_t word: cmd.customValues)
        out << fmt::format("{:#010x}", word);
    out << YAML::EndSeq << YAML::EndMap << YAML::EndMap;
    // The emitter owns the characters; they are copied into the returned string before it is
    // destroyed.
    return out.c_str();
}

// ---- reading ----------------------------------------------------------------------------------------

// Hands out the arguments of one line, each token read afresh: a missing argument is an error, never a
// repetition of the one before.
class ArgumentReader
{
public:
    // The line is kept by reference for the error messages and must outlive the reader, while the
    // stream works on its own copy.
    explicit ArgumentReader(const std::string &line): line_(line), in_(line) {}

    std::optional<std::string> next()
    {
        std::string token;
        if (in_ >> token)
            return token;
        return {};
    }

    // The name serves the error message, so that a short line reports which argument it lacks.
    std::string required(const char *name)
    {
        if (auto token = next())
            return *token;
        throw std::invalid_argument(fmt::format("missing argument {} in line '{}'", name, line_));
    }

    // The next argument as an unsigned number with automatic base ("0x" hexadecimal, leading 0 octal)
    // that fits 32 bits.
    uint32_t number(const char *name) { return to_number(required(name), name); }

    uint32_t to_number(const std::string &token, const char *name) const
    {
        // std::stoull accepts a minus sign and wraps the result around: "-18446744073709551615"
        // would become 1 and pass the range check below. Tokens read from the stream are not
        // empty, so looking at the first character is valid.
        if (token[0] == '-')
            throw out_of_range(name, token);

        unsigned long long value = 0;
        try
        {
            value = std::stoull(token, nullptr, 0);
        }
        catch (const std::invalid_argument &)
        {
            // The exceptions of std::stoull are replaced by ones of the same type that name the
            // argument and the line.
            throw std::invalid_argument(fmt::format("invalid number '{}' for {} in line '{}'", token, name, line_));
        }
        catch (const std::out_of_range &)
        {
            throw out_of_range(name, token);
        }

        // unsigned long long has at least 64 bits, so 0x100000000 is still represented exactly and
        // is rejected here instead of being cut to 0.
        if (value > 0xFFFFFFFFu)
            throw out_of_range(name, token);
        return static_cast<uint32_t>(value);
    }

    VMEDataWidth width() { return vme_data_width_from_string(required("WIDTH")); }

private:
    std::out_of_range out_of_range(const char *name, const std::string &token) const
    {
        return std::out_of_range(fmt::format("number '{}' for {} out of range in line '{}'", token, name, line_));
    }

    const std::string &line_;
    std::istringstream in_;
};

// Argument lists of the keywords.
enum class Args
{
    None,
    Value,
    SingleRead,      // AMOD WIDTH ADDRESS [FLAG]
    BlockRead,       // AMOD TRANSFERS ADDRESS, then RATE for 2eSST
    BlockReadOptRate, // as BlockRead, a missing RATE is 0
    Write,           // AMOD WIDTH ADDRESS VALUE
    MaskShift,       // MASK SHIFT
    CompareLoop,     // COMPARATOR VALUE
};

// One row of the command language: the keyword, the type it produces and the shape of its
// arguments. A keyword with a known argument shape needs no more than a new row.
struct Keyword
{
    const char *text;
    CommandType type;
    Args args;
};

// Several keywords may lead to one type: vme_read and vme_block_read both give VMERead and differ
// in their arguments. For VMEReadSwapped, writing uses vme_block_read_swapped, while
// vme_mblt_swapped is understood on reading. Custom has no row because it is recognised before the
// table is searched.
const Keyword Keywords[] = {
    {"vme_read", CommandType::VMERead, Args::SingleRead},
    {"vme_read_mem", CommandType::VMEReadMem, Args::SingleRead},
    {"read_to_accu", CommandType::VMEReadToAccu, Args::SingleRead},
    {"vme_block_read", CommandType::VMERead, Args::BlockReadOptRate},
    {"vme_block_read_mem", CommandType::VMEReadMem, Args::BlockRead},
    {"vme_block_read_swapped", CommandType::VMEReadSwapped, Args::BlockRead},
    {"vme_mblt_swapped", CommandType::VMEReadSwapped, Args::BlockRead},
    {"vme_block_read_mem_swapped", CommandType::VMEReadMemSwapped, Args::BlockRead},
    {"vme_write", CommandType::VMEWrite, Args::Write},
    {"write_marker", CommandType::WriteMarker, Args::Value},
    {"write_special", CommandType::WriteSpecial, Args::Value},
    {"wait", CommandType::Wait, Args::Value},
    {"signal_accu", CommandType::SignalAccu, Args::None},
    {"mask_shift_accu", CommandType::MaskShiftAccu, Args::MaskShift},
    {"set_accu", CommandType::SetAccu, Args::Value},
    {"compare_loop_accu", CommandType::CompareLoopAccu, Args::CompareLoop},
    {"software_delay", CommandType::SoftwareDelay, Args::Value},
    {"stack_start", CommandType::StackStart, Args::None},
    {"stack_end", CommandType::StackEnd, Args::None},
};

void read_block_read(ArgumentReader &args, StackCommand &cmd, bool rateOptional)
{
    // The modifier has to be read first, since it decides whether a rate follows. Its low 8 bits
    // are kept, and the low 16 of the transfer count.
    cmd.amod = args.number("AMOD") & 0xFFu;
    cmd.transfers = args.number("TRANSFERS") & 0xFFFFu;
    cmd.address = args.number("ADDRESS");

    if (!vme_amods::is_esst64_mode(cmd.amod))
        return;

    // With an optional rate a line that ends here leaves the default in place; otherwise
    // required() throws and names RATE.
    auto token = rateOptional ? args.next() : args.required("RATE");
    if (token)
        cmd.rate = static_cast<Blk2eSSTRate>(args.to_number(*token, "RATE") & 0xFFu);
}

// The reader moves forward through the line, so the order of the calls in each case is the order
// of the arguments in the text. Reordering them changes the accepted syntax.
void read_arguments(ArgumentReader &args, Args kind, StackCommand &cmd)
{
    switch (kind)
    {
    case Args::None:
        break;
    case Args::Value:
        cmd.value = args.number("VALUE");
        break;
    case Args::SingleRead:
    {
        cmd.amod = args.number("AMOD") & 0xFFu;
        cmd.dataWidth = args.width();
        cmd.address = args.number("ADDRESS");
        const auto flag = args.next();
        // "slow" is a second spelling of "late", which is the one used for writing. Another word,
        // or none, leaves the flag false.
        cmd.lateRead = flag && (*flag == "late" || *flag == "slow");
        break;
    }
    case Args::BlockRead:
    case Args::BlockReadOptRate:
        read_block_read(args, cmd, kind == Args::BlockReadOptRate);
        break;
    case Args::Write:
        cmd.amod = args.number("AMOD") & 0xFFu;
        cmd.dataWidth = args.width();
        cmd.address = args.number("ADDRESS");
        cmd.value = args.number("VALUE");
        break;
    case Args::MaskShift:
        // Mask and shift go into address and value as in addMaskShiftAccu: "mask_shift_accu 0xff00
        // 8" gives address 0xff00 and value 8.
        cmd.address = args.number("MASK");
        cmd.value = args.number("SHIFT");
        break;
    case Args::CompareLoop:
        // The comparator name becomes its number in value, and the number to compare with goes
        // into address, matching addCompareLoopAccu.
        cmd.value = static_cast<uint32_t>(accu_comparator_from_string(args.required("COMPARATOR")));
        cmd.address = args.number("VALUE");
        break;
    }
}

// Malformed YAML throws an exception of yaml-cpp itself; valid YAML of the wrong shape throws
// std::runtime_error.
StackCommand custom_command_from_yaml(const std::string &line)
{
    const YAML::Node root = YAML::Load(line);
    if (!root.IsMap() || !root["custom_cmd"])
        throw std::runtime_error("Could not parse inline YAML for 'custom_cmd'");

    StackCommand cmd;
    cmd.type = CommandType::Custom;

    const YAML::Node node = root["custom_cmd"];
    // A bare "custom_cmd:" is accepted and gives a custom command without words.
    if (node.IsNull())
        return cmd;
    if (!node.IsMap())
        throw std::runtime_error("Could not parse inline YAML for 'custom_cmd'");

    if (const auto outputWords = node["output_words"])
        cmd.transfers = outputWords.as<unsigned>() & 0xFFFFu;

    // a scalar would give no words at all: only a sequence (or nothing) is a list of words
    const YAML::Node contents = node["custom_contents"];
    // The existence test comes first because asking a missing node for its type throws in
    // yaml-cpp. A missing or null list passes and the loop below then runs zero times.
    if (contents && !contents.IsSequence() && !contents.IsNull())
        throw std::runtime_error("Could not parse inline YAML for 'custom_cmd': 'custom_contents' is not a sequence");
    for (const auto &word: contents)
        cmd.customValues.push_back(word.as<uint32_t>());

    return cmd;
}

} // namespace

// The texts are meant to be read back by stack_command_from_string, so keywords and argument order
// have to agree with the Keywords table. The exception is "invalid", which has no row there and is
// rejected on reading.
std::string to_string(const StackCommand &cmd)
{
    switch (cmd.type)
    {
    case CommandType::Invalid:
        return "invalid";
    case CommandType::VMERead:
    case CommandType::VMEReadSwapped:
    case CommandType::VMEReadMem:
    case CommandType::VMEReadMemSwapped:
        return read_text(cmd);
    case CommandType::VMEReadToAccu:
        return single_read_text("read_to_accu", cmd);
    case CommandType::VMEWrite:
        return fmt::format("vme_write {:#04x} {} {:#010x} {:#010x}", cmd.amod, to_string(cmd.dataWidth), cmd.address,
                           cmd.value);
    case CommandType::WriteMarker:
        return fmt::format("write_marker {:#010x}", cmd.value);
    case CommandType::WriteSpecial:
        return fmt::format("write_special {}", cmd.value);
    case CommandType::Wait:
        return fmt::format("wait {}", cmd.value);
    case CommandType::SignalAccu:
        return "signal_accu";
    case CommandType::MaskShiftAccu:
        return fmt::format("mask_shift_accu {:#010x} {}", cmd.address, cmd.value);
    case CommandType::SetAccu:
        return fmt::format("set_accu {}", cmd.value);
    case CommandType::CompareLoopAccu:
        // Only the low byte is taken as the comparator; a value without a name makes the call
        // throw.
        return fmt::format("compare_loop_accu {} {}",
                           accu_comparator_to_string(static_cast<AccuComparator>(cmd.value & 0xFFu)), cmd.address);
    case CommandType::SoftwareDelay:
        return fmt::format("software_delay {}", cmd.value);
    case CommandType::Custom:
        return custom_text(cmd);
    case CommandType::StackStart:
        return "stack_start";
    case CommandType::StackEnd:
        return "stack_end";
    }
    // Reached for a type value outside the enumeration, as a cast can produce. The parser rejects
    // the resulting empty text.
    return {};
}

StackCommand stack_command_from_string(const std::string &line)
{
    if (line.empty())
        throw std::runtime_error("empty line");

    ArgumentReader args(line);
    // A line of blanks passes the check above but has no token. The empty keyword then fails the
    // table search and is reported as unhandled.
    const auto keyword = args.next().value_or(std::string());

    // Tokens end at white space, so the colon belongs to the keyword. The YAML parser gets the
    // whole line, as it needs the key as well.
    if (keyword == "custom_cmd:")
        return custom_command_from_yaml(line);

    const auto *end = std::end(Keywords);
    const auto *kw = std::find_if(std::begin(Keywords), end, [&](const Keyword &k) { return keyword == k.text; });
    if (kw == end)
        throw std::runtime_error(fmt::format("unhandled command '{}' in line '{}'", keyword, line));

    StackCommand cmd;
    cmd.type = kw->type;
    read_arguments(args, kw->args, cmd);
    return cmd;
}

} // namespace tarvolk::vexl
