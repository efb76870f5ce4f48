// What the example programs that talk to a controller share: their command line with the library's
// standard parameters, and connecting the controller they were given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include <tarvolk/vexl.h>

namespace examples
{

// Parses the command line with the standard parameters and the program's own value parameters; true
// when help was asked for, after printing the usage text.
inline bool parse_command_line(argh::parser &parser, char *argv[], std::initializer_list<const char *> params,
                               const char *usage)
{
    tarvolk::vexl::add_vexl_standard_params(parser);
    for (const char *param: params)
        parser.add_param(param);
    parser.parse(argv);
    if (!parser[{"-h", "--help"}])
        return false;
    std::fputs(usage, stdout);
    return true;
}

// The flag with which a program takes over a controller that is still taking data: for another
// program, or for a run that ended without switching DAQ mode off (a killed readout).
constexpr const char *TakeOverFlag = "--take-over";

// 0 when connected, else the program's exit status after the message on standard error: 2 for no
// controller (with the usage text), 1 for a failed connect. With takeOver the connect accepts a
// controller in DAQ mode and then switches DAQ mode off, so that the next connect without it works too.
inline int connect_controller(tarvolk::vexl::VEXL &vexl, const char *program, const char *usage, bool takeOver)
{
    using namespace tarvolk::vexl;
    constexpr uint16_t DaqModeRegister = 0x1300;
    if (!vexl)
    {
        std::fprintf(stderr, "%s: no controller given\n%s", program, usage);
        return 2;
    }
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
