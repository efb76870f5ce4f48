// Factories of controller handles: by transport, from a crate configuration, from a controller URL,
// and from a program's standard command-line parameters with the environment as fallback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <argh.h>
#include <spdlog/spdlog.h>

#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl
{

// Every factory returns the handle unconnected; connect it (and check VEXL::isValid) before use.

TARVOLK_VEXL_EXPORT VEXL make_vexl_usb();
TARVOLK_VEXL_EXPORT VEXL make_vexl_usb(unsigned index);
TARVOLK_VEXL_EXPORT VEXL make_vexl_usb(const std::string &serial);
TARVOLK_VEXL_EXPORT VEXL make_vexl_eth(const std::string &host);

// By the configuration's connection type: ETH uses ethHost; USB uses usbIndex when it is 0 or more,
// else usbSerial when it is not empty, else the first device. Throws std::runtime_error("unknown
// CrateConfig::connectionType") for any other type. Jumbo frames are not set here.
TARVOLK_VEXL_EXPORT VEXL make_vexl(const CrateConfig &crateConfig);

// A controller URL split at its first "://".
struct TARVOLK_VEXL_EXPORT VexlUrl
{
    std::string url;    // the whole input
    std::string scheme; // the text before "://", empty when there is none
    std::string host;   // the text after "://", or the whole input when there is no "://"
};

// A null url is taken as the empty text.
TARVOLK_VEXL_EXPORT VexlUrl vexl_parse_url(const char *url);

// From a controller URL (schemes compared case-sensitively):
//   "usb://"                    the first USB device
//   "usb://@N"                  the USB device with index N (decimal, 0x hexadecimal or 0 octal)
//   "usb://SERIAL"              the USB device with that serial number
//   "eth://HOST", "udp://HOST"  the Ethernet controller at HOST (a host name or IPv4 address)
//   "HOST"                      the same
// An empty text or host, an unknown scheme or a null url give the empty handle.
TARVOLK_VEXL_EXPORT VEXL make_vexl(const char *url);

// "--vexl", "--vexl-usb-index", "--vexl-usb-serial", "--vexl-eth". The flag "--vexl-usb" takes no
// value and is not among them.
TARVOLK_VEXL_EXPORT const std::vector<std::string> &get_vexl_standard_params();

// Registers the standard parameters as taking a value ("--vexl eth://host" or "--vexl=eth://host").
TARVOLK_VEXL_EXPORT void add_vexl_standard_params(argh::parser &parser);

// The controller the parsed parameters select; the first that applies wins:
//   1. "--vexl URL"
//   2. the flag "--vexl-usb": the first USB device
//   3. "--vexl-usb-index N"
//   4. "--vexl-usb-serial SERIAL"
//   5. "--vexl-eth HOST"
//   6. the URL in the environment variable "VEXL_ADDRESS"
//   7. otherwise the empty handle.
// A parameter whose value does not read (e.g. a non-numeric index) counts as absent.
TARVOLK_VEXL_EXPORT VEXL make_vexl_from_standard_params(const argh::parser &parser);

// argv: the program's null-terminated argument array, argv[0] the program name (a null argv counts
// as no arguments). Parsed with the standard parameters registered; other options are flags.
TARVOLK_VEXL_EXPORT VEXL make_vexl_from_standard_params(const char **argv);

// Logs each parameter, then the flags and the positional arguments (when there are any).
TARVOLK_VEXL_EXPORT void log_parser_info(const argh::parser &parser, const std::string &name,
    const std::shared_ptr<spdlog::logger> &logger, const spdlog::level::level_enum &level);

// log_parser_info on spdlog's default logger at trace level.
TARVOLK_VEXL_EXPORT void trace_log_parser_info(const argh::parser &parser, std::string name);

} // namespace tarvolk::vexl
