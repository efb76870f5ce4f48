// stream-client: receives a readout data stream over TCP or a local socket and parses it.
#include <unistd.h>

#include <iostream>

#include <spdlog/spdlog.h>

#include "stream_client_loop.h"

using namespace tarvolk::vexl::stream_client;

// Parses the options, answers a help request or a bad option at once, and otherwise runs passes of
// one client until an exception ends the program with status 1.
int main(int argc, char *argv[])
{
    const ClientOptions options = parse_client_options(argc, argv);
    if (options.help)
    {
        std::cout << help_text(argv[0]);
        return 0;
    }
    if (!options.error.empty())
    {
        std::cerr << argv[0] << ": " << options.error << "\n";
        return 1;
    }
    spdlog::set_level(spdlog::level::trace);
    if (options.logLevel)
        spdlog::set_level(*options.logLevel);
    try
    {
        // The owner and peer checks are on only for a local connection to the default path.
        StreamClient client(options, LocalSocketTrust{getuid(), options.local && options.defaultPath});
        for (;;)
            client.runPass();
    }
    catch (const std::exception &e)
    {
        spdlog::error("Exception: {}", e.what());
        return 1;
    }
}
