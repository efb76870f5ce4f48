// connect_controller: the example programs' way to connect the controller they were given, saying
// why when there is none or it does not answer.
#pragma once

#include <cstdio>

#include <tarvolk/vexl.h>

namespace examples
{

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
