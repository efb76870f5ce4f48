// vexl-readout: reads out a crate described by a YAML crate configuration through the blocking
// readout, records the run into a ZIP archive and prints the events per event index and the system
// events by type.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include <tarvolk/vexl.h>

#include "program.h"
#include "event_counts.h"

namespace
{

const char *const Usage = R"(usage: vexl-readout --config CRATE.yaml [--seconds N] [--archive PATH] [--overwrite]
                    [--vexl URL | --vexl-usb | --vexl-usb-index N | --vexl-usb-serial SERIAL | --vexl-eth HOST]
                    [--take-over]

Initialises the crate of CRATE.yaml, reads it out for N seconds (default 5), records the run into the
ZIP archive PATH (default ./run_001.zip; an existing file is kept unless --overwrite is given, and then
replaced only once the run has started) and prints, per event index, the number of events, their data
words and a checksum of the words, then the system events by type. A run that an error ended early (the
recording could not be written, the link was lost) prints what ended it and exits with status 1. A run
over Ethernet that lost packets on the data pipe (the host did not keep up, or was stopped; the
recording lacks their data) prints their number and exits with status 3.

PATH is checked before the controller is touched; a path it cannot record into ends the program with
status 1. With --overwrite a symbolic link stays and the file it names is replaced, a character device
(/dev/null) is written into, and a folder, FIFO or socket is refused; so is a file another run of
vexl-readout is writing. The replacement is written beside the old file first: a folder in which no
file can be made keeps its old archive and refuses the run.

The controller is taken from the standard parameters, else from the environment variable
VEXL_ADDRESS, else from the vexl_connection section of the crate configuration.
URLs: usb://  usb://@INDEX  usb://SERIAL  eth://HOST  udp://HOST  HOST

--take-over connects to a controller that is still in DAQ mode (refused as "VEXL is in use"
otherwise), e.g. after a killed readout, and switches DAQ mode off before the run.
)";

// Exit status of a run that lost packets: it ran to its end, but the recording has gaps.
constexpr int LostPacketsStatus = 3;

// The text of what ended a run early.
std::string message_of(const std::exception_ptr &error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const std::exception &e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown error";
    }
}

// The packets the last run lost on the Ethernet data pipe; 0 over USB.
uint64_t data_pipe_loss(tarvolk::vexl::VEXL &vexl)
{
    using namespace tarvolk::vexl;
    auto *eth = dynamic_cast<eth::VEXL_ETH_Interface *>(vexl.getImpl());
    return eth ? eth->getPipeStats()[static_cast<size_t>(Pipe::Data)].lostPackets : 0;
}

// Where the run is recorded, from the command line.
tarvolk::vexl::ListfileParams listfile_params(const argh::parser &parser)
{
    tarvolk::vexl::ListfileParams params;
    params.archivePath = parser("--archive", params.archivePath).str();
    params.overwrite = parser["--overwrite"];
    return params;
}

// The archive path is checked before the controller is touched, so that a run that could not record
// there neither connects nor (with --take-over) switches another run's DAQ mode off: 0, or the exit
// status after saying why.
int check_archive(const tarvolk::vexl::ListfileParams &params)
{
    std::string why;
    const auto ec = tarvolk::vexl::listfile::check_archive_path(params.archivePath, params.overwrite, why);
    if (!ec)
        return 0;
    std::fprintf(stderr, "vexl-readout: %s\n", why.c_str());
    if (ec == std::errc::file_exists)
        std::fprintf(stderr, "vexl-readout: --overwrite replaces it once the run has started\n");
    return 1;
}

tarvolk::vexl::VEXL controller_for(const argh::parser &parser, const tarvolk::vexl::CrateConfig &config)
{
    auto vexl = tarvolk::vexl::make_vexl_from_standard_params(parser);
    return vexl ? vexl : tarvolk::vexl::make_vexl(config);
}

int run(const argh::parser &parser)
{
    using namespace tarvolk::vexl;
    auto config = crate_config_from_yaml_file(parser("--config").str());
    const auto params = listfile_params(parser);
    if (int status = check_archive(params))
        return status;
    auto vexl = controller_for(parser, config);
    if (int status = examples::connect_controller(vexl, "vexl-readout", Usage, parser[examples::TakeOverFlag]))
        return status;
    // The recording's format follows the link the data arrive on, whatever the file says.
    config.connectionType = vexl.connectionType();

    unsigned seconds = 5;
    if (!(parser("--seconds", seconds) >> seconds) || seconds == 0)
    {
        std::fprintf(stderr, "vexl-readout: --seconds needs a whole number of seconds above 0\n");
        return 2;
    }

    auto readout = make_vexl_readout_blocking(vexl, config, params);
    if (auto ec = readout.start(std::chrono::seconds(seconds)))
    {
        std::fprintf(stderr, "vexl-readout: could not start the readout: %s\n", ec.message().c_str());
        return 1;
    }
    examples::EventCounts counts;
    counts.takeAll(readout);
    std::printf("read out %s for %u s into %s\n", vexl.connectionInfo().c_str(), seconds,
                params.archivePath.c_str());
    counts.print(stdout);
    const uint64_t lost = data_pipe_loss(vexl);
    if (lost)
        std::printf("lost %llu packets on the data pipe: the recording lacks their data\n",
                    static_cast<unsigned long long>(lost));
    if (auto error = readout.runError())
    {
        std::fflush(stdout);
        std::fprintf(stderr, "vexl-readout: the run failed: %s\n", message_of(error).c_str());
        return 1;
    }
    return lost ? LostPacketsStatus : 0;
}

} // namespace

int main(int, char *argv[])
{
    using namespace tarvolk::vexl;
    argh::parser parser;
    if (examples::parse_command_line(parser, argv, {"--config", "--seconds", "--archive"}, Usage))
        return 0;
    if (!parser("--config"))
    {
        std::fprintf(stderr, "vexl-readout: --config is missing\n%s", Usage);
        return 2;
    }
    try
    {
        return run(parser);
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "vexl-readout: %s\n", e.what());
        return 1;
    }
}
