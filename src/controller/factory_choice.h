// Which controller a URL, a crate configuration or the standard parameters select, apart from
// building the handle.
#pragma once

#include <string>

#include <argh.h>

#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/crate_config.h"

namespace tarvolk::vexl::detail
{

struct ControllerChoice
{
    enum class Kind
    {
        None, // the empty handle
        UsbFirst,
        UsbIndex,
        UsbSerial,
        Eth,
    };

    Kind kind = Kind::None;
    unsigned index = 0; // UsbIndex
    std::string text;   // serial of UsbSerial, host of Eth

    bool operator==(const ControllerChoice &o) const
    {
        return kind == o.kind && index == o.index && text == o.text;
    }
};

// argv parsed as make_vexl_from_standard_params(const char **) parses it.
argh::parser parse_standard_params(const char **argv);

ControllerChoice choose_from_url(const char *url);
ControllerChoice choose_from_crate_config(const CrateConfig &crateConfig);
ControllerChoice choose_from_standard_params(const argh::parser &parser);
VEXL make_vexl(const ControllerChoice &choice);

} // namespace tarvolk::vexl::detail
