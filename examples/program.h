// What the example programs share: their output (log lines on standard error, standard output for
// what they print, checked at the end), their command line, checked against the options each knows
// (with the library's standard parameters for those that talk to a controller), and connecting the
// controller they were given.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tarvolk/vexl.h>

namespace examples
{

// The exit status of a bad command line or crate configuration.
constexpr int UsageStatus = 2;

// The flag with which a program takes over a controller that is still taking data: for another
// program, or for a run that ended without switching DAQ mode off (a killed readout).
constexpr const char *TakeOverFlag = "--take-over";

// The standard flag for the first USB device, which the library looks up beside its parameters.
constexpr const char *UsbFlag = "--vexl-usb";

// What a controller URL may be.
constexpr const char *UrlForms = "usb://  usb://@INDEX  usb://SERIAL  eth://HOST  udp://HOST  HOST";

// A program's name and usage text, and what its command line may hold beside -h and --help: the
// options that take a value and the flags (both with their dashes), and up to `arguments` arguments.
struct CommandLine
{
    const char *program;
    const char *usage;
    std::vector<std::string> params;
    std::vector<std::string> flags;
    size_t arguments = 0;
};

// Every log line goes to standard error, spdlog's default logger's too (it writes to standard output
// unless told otherwise), so that standard output holds only what the program prints. SIGPIPE is
// ignored for the whole process: a reader of standard output or error that went away (`| head`)
// makes the writes fail instead of ending the program, whichever thread writes, in the middle of a
// run. Called first, before any other thread exists.
inline void prepare_output()
{
    ::signal(SIGPIPE, SIG_IGN);
    spdlog::default_logger()->sinks() = tarvolk::vexl::get_default_sinks();
}

// Flushes standard output, where the program's summary goes: true when all of it was written, else
// false after saying so on standard error.
inline bool flush_output(const char *program)
{
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (flushed && !std::ferror(stdout))
        return true;
    std::fprintf(stderr, "%s: the summary could not be written to standard output%s%s\n", program,
                 error ? ": " : "", error ? std::strerror(error) : "");
    return false;
}

// The message on standard error with the usage text after it; returns UsageStatus.
inline int usage_error(const char *program, const std::string &message, const char *usage)
{
    std::fprintf(stderr, "%s: %s\n%s", program, message.c_str(), usage);
    return UsageStatus;
}

// Reads the option's value into `value` when it is given; false when its value is not a whole number
// (decimal digits only) that fits.
inline bool read_number(const argh::parser &parser, const char *name, unsigned &value)
{
    if (!parser(name))
        return true;
    const std::string text = parser(name).str();
    const char *end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && at == end;
}

namespace detail
{

// An option name as the parser keeps it (without its dashes), written as on a command line.
inline std::string option_text(const std::string &name)
{
    if (!name.empty() && name[0] == '-')   // an argument of dashes only
        return name;
    return (name.size() == 1 ? "-" : "--") + name;
}

inline bool is_one_of(const std::vector<std::string> &options, const std::string &name)
{
    return std::any_of(options.begin(), options.end(), [&](const std::string &option) {
        return option.substr(option.find_first_not_of('-')) == name;
    });
}

// An option as the parser takes one: a word that begins with '-' and is no number ("-1" is a value).
// A lone "-" is an argument (the name that stands for standard input, and of an archive entry made
// from it).
inline bool is_option(const std::string &word)
{
    if (word.size() < 2 || word[0] != '-')
        return false;
    double number = 0;
    return !(std::istringstream(word) >> number);
}

// The command line as the parser cannot split it: the program's name and its options, each value
// joined to its option ("--archive=-") so that a lone "-" can be one; and the arguments in order,
// every word after "--" among them.
struct SplitLine
{
    std::vector<std::string> options;
    std::vector<std::string> arguments;
};

inline SplitLine split_line(char *argv[], const std::vector<std::string> &params)
{
    SplitLine split{{argv[0]}, {}};
    for (int i = 1; argv[i]; ++i)
    {
        const std::string word = argv[i];
        if (word == "--")
        {
            for (++i; argv[i]; ++i)
                split.arguments.push_back(argv[i]);
            break;
        }
        if (!is_option(word))
        {
            split.arguments.push_back(word);
            continue;
        }
        split.options.push_back(word);
        // An option that takes a value takes the next word unless that is an option, or "--".
        const char *next = argv[i + 1];
        const auto name = word.find_first_not_of('-');   // none in a word of dashes only
        if (name != std::string::npos && word.find('=') == std::string::npos && is_one_of(params, word.substr(name)) &&
            next && !is_option(next) && std::string(next) != "--")
            split.options.back() += "=" + std::string(argv[++i]);
    }
    return split;
}

// The parser cannot take an empty argument: which one is empty, or nothing.
inline std::string empty_argument(char *argv[])
{
    for (int i = 1; argv[i]; ++i)
        if (!*argv[i])
            return "argument " + std::to_string(i) + " is empty" +
                   (i > 1 ? " (after " + std::string(argv[i - 1]) + ")" : std::string());
    return {};
}

// The first thing on the parsed command line that the program does not take, or nothing: an unknown
// option, a value option without its value, a flag given a value, an argument too many.
inline std::string command_line_fault(const argh::parser &parser, const std::vector<std::string> &arguments,
                                      const CommandLine &line)
{
    for (const auto &flag: parser.flags())
    {
        if (is_one_of(line.params, flag))
            return option_text(flag) + " needs a value";
        if (!is_one_of(line.flags, flag))
            return "unknown option " + option_text(flag);
    }
    for (const auto &[name, value]: parser.params())
    {
        if (is_one_of(line.flags, name))
            return option_text(name) + " takes no value";
        if (!is_one_of(line.params, name))
            return "unknown option " + option_text(name);
        std::string token;
        if (!(std::istringstream(value) >> token))
            return option_text(name) + " needs a value";
    }
    if (arguments.size() > line.arguments)
        return "unexpected argument '" + arguments[line.arguments] + "'";
    return {};
}

// Why a controller URL names no controller, or nothing when it names one.
inline std::string url_fault(const std::string &given, const std::string &url)
{
    const auto parsed = tarvolk::vexl::vexl_parse_url(url.c_str());
    std::string fault;
    if (parsed.scheme != "usb" && parsed.scheme != "eth" && parsed.scheme != "udp" && !parsed.scheme.empty())
        fault = "the scheme '" + parsed.scheme + "' is unknown";
    else if (parsed.scheme != "usb" && parsed.host.empty())
        fault = "no host given";
    return fault.empty() ? fault : given + ": " + fault + "; a controller URL is one of: " + UrlForms;
}

// Why the standard parameters, or without them the environment variable VEXL_ADDRESS, name no
// controller although given, or nothing. The library would pass over such a parameter.
inline std::string controller_fault(const argh::parser &parser)
{
    std::string url;
    if (parser("--vexl") >> url)
    {
        auto fault = url_fault("--vexl " + url, url);
        if (!fault.empty())
            return fault;
    }
    unsigned index = 0;
    if (!read_number(parser, "--vexl-usb-index", index))
        return "--vexl-usb-index " + parser("--vexl-usb-index").str() +
               ": a USB device index is a whole number from 0";
    const auto &standard = tarvolk::vexl::get_vexl_standard_params();
    const bool given = parser[UsbFlag] || std::any_of(standard.begin(), standard.end(), [&](const std::string &name) {
                           return static_cast<bool>(parser(name));
                       });
    const char *address = std::getenv("VEXL_ADDRESS");
    if (!given && address && *address)
        return url_fault(std::string("VEXL_ADDRESS=") + address, address);
    return {};
}

} // namespace detail

// Parses the command line and checks it against what the program takes; its arguments go to
// `arguments` when given. A lone "-" is an argument, and so is every word after "--". Returns the
// program's exit status when it ends here: 0 after the usage text on standard output when help was
// asked for (1 when it could not be written), else UsageStatus after a line naming what the program
// does not take and the usage text on standard error.
inline std::optional<int> parse_arguments(argh::parser &parser, char *argv[], CommandLine line,
                                          std::vector<std::string> *arguments = nullptr)
{
    line.flags.insert(line.flags.end(), {"-h", "--help"});
    for (const auto &param: line.params)
        parser.add_param(param);
    std::string fault = detail::empty_argument(argv);
    if (fault.empty())
    {
        const auto split = detail::split_line(argv, line.params);
        std::vector<const char *> options;
        for (const auto &option: split.options)
            options.push_back(option.c_str());
        parser.parse(static_cast<int>(options.size()), options.data());
        if (parser[{"-h", "--help"}])
        {
            std::fputs(line.usage, stdout);
            return flush_output(line.program) ? 0 : 1;
        }
        fault = detail::command_line_fault(parser, split.arguments, line);
        if (arguments)
            *arguments = split.arguments;
    }
    if (fault.empty())
        return std::nullopt;
    return usage_error(line.program, fault, line.usage);
}

// parse_arguments for a program that talks to a controller: it also takes the standard parameters,
// the flag "--vexl-usb" and TakeOverFlag, and a controller that they (or VEXL_ADDRESS) name in no
// usable form, such as a URL of an unknown scheme, ends it with UsageStatus.
inline std::optional<int> parse_command_line(argh::parser &parser, char *argv[], CommandLine line)
{
    const auto &standard = tarvolk::vexl::get_vexl_standard_params();
    line.params.insert(line.params.end(), standard.begin(), standard.end());
    line.flags.insert(line.flags.end(), {UsbFlag, TakeOverFlag});
    if (auto status = parse_arguments(parser, argv, line))
        return status;
    if (auto fault = detail::controller_fault(parser); !fault.empty())
        return usage_error(line.program, fault, line.usage);
    return std::nullopt;
}

// 0 when connected, else the program's exit status after the message on standard error: 2 for no
// controller (with the usage text), 1 for a failed connect. With takeOver the connect accepts a
// controller in DAQ mode and then switches DAQ mode off, so that the next connect without it works too.
inline int connect_controller(tarvolk::vexl::VEXL &vexl, const char *program, const char *usage, bool takeOver)
{
    using namespace tarvolk::vexl;
    constexpr uint16_t DaqModeRegister = 0x1300;
    if (!vexl)
        return usage_error(program, "no controller given", usage);
    if (takeOver)
        vexl.setDisableTriggersOnConnect(true);
    if (auto ec = vexl.connect())
    {
        std::fprintf(stderr, "%s: could not connect (%s): %s\n", program, vexl.connectionInfo().c_str(),
                     ec.message().c_str());
        if (ec == VEXLErrorCode::InUse)
            std::fprintf(stderr, "%s: the controller is in DAQ mode: another program reads it out, or a run ended "
                                 "without switching DAQ mode off; %s switches it off and connects\n",
                         program, TakeOverFlag);
        return 1;
    }
    if (!takeOver)
        return 0;
    if (auto ec = vexl.writeRegister(DaqModeRegister, 0))
    {
        std::fprintf(stderr, "%s: could not switch DAQ mode off: %s\n", program, ec.message().c_str());
        return 1;
    }
    std::fprintf(stderr, "%s: took the controller over: DAQ mode is off\n", program);
    return 0;
}

} // namespace examples
