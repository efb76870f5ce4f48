// What the example programs that talk to a controller share: their command line with the library's
// standard parameters, and connecting the controller they were given.
#pragma once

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

// 0 when connected, else the program's exit status after the message on standard error: 2 for no
// controller (with the usage text), 1 for a failed connect.
inline int connect_controller(tarvolk::vexl::VEXL &vexl, const char *program, const char *usage)
{
    if (!vexl)
    {
        std::fprintf(stderr, "%s: no controller given\n%s", program, usage);
        return 2;
    }
    if (auto ec = vexl.connect())
    {
        std::fprintf(stderr, "%s: could not connect (%s): %s\n", program, vexl.connectionInfo().c_str(),
                     ec.message().c_str());
        return 1;
    }
    return 0;
}

} // namespace examples
