// Factories of controller handles, controller URLs, and the standard command-line parameters.
#include "tarvolk/vexl/factory.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "controller/factory_choice.h"
#include "tarvolk/vexl/eth_transport.h"
#include "tarvolk/vexl/usb_transport.h"
#include "tarvolk/vexl/util_env.h"

namespace tarvolk::vexl
{

namespace
{

// Builds controller handles in two steps: a URL, crate configuration or set of command-line
// parameters is first reduced to a plain choice, and one function then turns that choice into a
// USB or Ethernet handle. Because of this split, the selection rules can be used and compared
// without creating a transport. Input that selects nothing ends in an empty handle, not an error;
// only an unhandled connection type in a crate configuration throws. Command-line parameters have
// to be registered with the parser before it parses.
constexpr const char *SchemeSeparator = "://";
constexpr const char *EnvAddress = "VEXL_ADDRESS";

namespace params
{
constexpr const char *Url = "--vexl";
constexpr const char *UsbFirst = "--vexl-usb";
constexpr const char *UsbIndex = "--vexl-usb-index";
constexpr const char *UsbSerial = "--vexl-usb-serial";
constexpr const char *EthHost = "--vexl-eth";
} // namespace params

using Choice = detail::ControllerChoice;

Choice usb_first() { return {Choice::Kind::UsbFirst, 0, {}}; }
Choice usb_index(unsigned index) { return {Choice::Kind::UsbIndex, index, {}}; }
Choice usb_serial(const std::string &serial) { return {Choice::Kind::UsbSerial, 0, serial}; }
Choice eth_host(const std::string &host) { return {Choice::Kind::Eth, 0, host}; }

// The host part after "usb://": empty for the first device, "@N" for an index, else a serial.
Choice choose_usb(const std::string &host)
{
    if (host.empty())
        return usb_first();
    // Base 0 accepts decimal, hexadecimal and octal: "@2" gives 2 and "@0x10" gives 16. Without
    // digits after the "@" the index is 0.
    if (host[0] == '@')
        return usb_index(static_cast<unsigned>(std::strtoul(host.c_str() + 1, nullptr, 0)));
    return usb_serial(host);
}

// The parameter's value when it reads as a T (stream extraction).
template <typename T> bool read_param(const argh::parser &parser, const char *name, T &value)
{
    // A missing parameter yields a stream that has already failed, so it reads as false just like
    // a value that does not convert. Text is taken up to the first whitespace.
    return static_cast<bool>(parser(name) >> value);
}

} // namespace

namespace detail
{

argh::parser parse_standard_params(const char **argv)
{
    argh::parser parser;
    // Registering first makes "--vexl-eth name" take the next word as its value; options not
    // registered become flags under the parse mode below.
    add_vexl_standard_params(parser);
    int argc = 0;
    // Relies on the null pointer that ends argv; a null argv counts as no arguments.
    while (argv && argv[argc])
        ++argc;
    parser.parse(argc, argv, argh::parser::PREFER_FLAG_FOR_UNREG_OPTION);
    return parser;
}

ControllerChoice choose_from_url(const char *url)
{
    const auto parsed = vexl_parse_url(url);
    // A URL without a scheme means Ethernet, so a bare host name works. An empty or null one
    // selects nothing.
    if (parsed.scheme.empty() || parsed.scheme == "eth" || parsed.scheme == "udp")
        return parsed.host.empty() ? ControllerChoice{} : eth_host(parsed.host);
    // Unlike Ethernet, an empty host is valid here and means the first device.
    if (parsed.scheme == "usb")
        return choose_usb(parsed.host);
    return {};
}

ControllerChoice choose_from_crate_config(const CrateConfig &crateConfig)
{
    switch (crateConfig.connectionType)
    {
    case ConnectionType::ETH:
        return eth_host(crateConfig.ethHost);
    case ConnectionType::USB:
        // A negative index means none is set; an index of 0 or more wins over the serial.
        if (crateConfig.usbIndex >= 0)
            return usb_index(static_cast<unsigned>(crateConfig.usbIndex));
        if (!crateConfig.usbSerial.empty())
            return usb_serial(crateConfig.usbSerial);
        return usb_first();
    }
    // Reached when the connection type holds a value that no case handles.
    throw std::runtime_error("unknown CrateConfig::connectionType");
}

ControllerChoice choose_from_standard_params(const argh::parser &parser)
{
    std::string text;
    unsigned index = 0;
    // The first match wins: URL, first USB device, USB index, USB serial, Ethernet host, then the
    // environment. A URL with an unknown scheme still ends the search and gives the empty choice.
    if (read_param(parser, params::Url, text))
        return choose_from_url(text.c_str());
    if (parser[params::UsbFirst])
        return usb_first();
    if (read_param(parser, params::UsbIndex, index))
        return usb_index(index);
    if (read_param(parser, params::UsbSerial, text))
        return usb_serial(text);
    if (read_param(parser, params::EthHost, text))
        return eth_host(text);
    // The variable holds a URL and follows the same rules as the --vexl parameter.
    if (const auto address = util::get_env_variable(EnvAddress))
        return choose_from_url(address->c_str());
    return {};
}

VEXL make_vexl(const ControllerChoice &choice)
{
    // The type of the argument selects the USB overload: none for the first device, unsigned for
    // an index, string for a serial.
    switch (choice.kind)
    {
    case ControllerChoice::Kind::UsbFirst:
        return make_vexl_usb();
    case ControllerChoice::Kind::UsbIndex:
        return make_vexl_usb(choice.index);
    case ControllerChoice::Kind::UsbSerial:
        return make_vexl_usb(choice.text);
    case ControllerChoice::Kind::Eth:
        return make_vexl_eth(choice.text);
    case ControllerChoice::Kind::None:
        break;
    }
    return VEXL();
}

} // namespace detail

VEXL make_vexl_usb() { return VEXL(std::make_unique<usb::Impl>()); }
VEXL make_vexl_usb(unsigned index) { return VEXL(std::make_unique<usb::Impl>(index)); }
VEXL make_vexl_usb(const std::string &serial) { return VEXL(std::make_unique<usb::Impl>(serial)); }
VEXL make_vexl_eth(const std::string &host) { return VEXL(std::make_unique<eth::Impl>(host)); }

VEXL make_vexl(const CrateConfig &crateConfig)
{
    return detail::make_vexl(detail::choose_from_crate_config(crateConfig));
}

VexlUrl vexl_parse_url(const char *url)
{
    VexlUrl result;
    result.url = url ? url : "";
    const auto pos = result.url.size() >= 3 ? result.url.find(SchemeSeparator) : std::string::npos;
    if (pos == std::string::npos)
        result.host = result.url;
    else
    {
        result.scheme = result.url.substr(0, pos);
        result.host = result.url.substr(pos + std::char_traits<char>::length(SchemeSeparator));
    }
    return result;
}

VEXL make_vexl(const char *url) { return detail::make_vexl(detail::choose_from_url(url)); }

const std::vector<std::string> &get_vexl_standard_params()
{
    // The --vexl-usb option is left out because it takes no value; registered as a parameter it
    // would swallow the next word.
    static const std::vector<std::string> names = {params::Url, params::UsbIndex, params::UsbSerial,
                                                   params::EthHost};
    return names;
}

// Call this before the parser parses, or values separated by a space are not attached to their
// parameters.
void add_vexl_standard_params(argh::parser &parser)
{
    for (const auto &name: get_vexl_standard_params())
        parser.add_param(name);
}

VEXL make_vexl_from_standard_params(const argh::parser &parser)
{
    // Expects a parser that has already parsed its arguments.
    return detail::make_vexl(detail::choose_from_standard_params(parser));
}

VEXL make_vexl_from_standard_params(const char **argv)
{
    return make_vexl_from_standard_params(detail::parse_standard_params(argv));
}

void log_parser_info(const argh::parser &parser, const std::string &name,
                     const std::shared_ptr<spdlog::logger> &logger, const spdlog::level::level_enum &level)
{
    // Parameters get one line each, while flags and positional arguments are joined into one line
    // per kind and skipped when empty.
    for (const auto &[param, value]: parser.params())
        logger->log(level, "argh-parse {} parameter: {}={}", name, param, value);
    if (!parser.flags().empty())
        logger->log(level, "argh-parse {} flags: {}", name, fmt::join(parser.flags(), ", "));
    if (!parser.pos_args().empty())
        logger->log(level, "argh-parse {} pos args: {}", name, fmt::join(parser.pos_args(), ", "));
}

void trace_log_parser_info(const argh::parser &parser, std::string name)
{
    log_parser_info(parser, name, spdlog::default_logger(), spdlog::level::trace);
}

} // namespace tarvolk::vexl
