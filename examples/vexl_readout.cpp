// vexl-readout: reads out a crate described by a YAML or JSON crate configuration through the blocking
// readout, records the run into a ZIP archive and prints the events per event index and the system
// events by type.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include <tarvolk/vexl.h>

#include "program.h"
#include "crate_file.h"
#include "event_counts.h"
#include "run_stopper.h"

namespace
{

const char *const Usage = R"(usage: vexl-readout --config CRATE.yaml [--seconds N] [--archive PATH] [--overwrite]
                    [--vexl URL | --vexl-usb | --vexl-usb-index N | --vexl-usb-serial SERIAL | --vexl-eth HOST]
                    [--take-over]

Initialises the crate of CRATE.yaml, reads it out for N seconds (default 5), records the run into the
ZIP archive PATH (default ./run_001.zip; an existing file is kept unless --overwrite is given, and then
replaced only once the run has started) and prints, per event index, the number of events, their data
words and a checksum of the words, then the system events by type. A run that an error ended early (the
recording could not be written, the link was lost) or whose end failed on the controller (one that
stopped answering is noticed only then, after the time-outs, and may be left in DAQ mode) prints what
ended it and exits with status 1. A run over Ethernet that lost packets on the data pipe (the host did
not keep up, or was stopped; the recording lacks their data) prints their number and exits with status 3.

CRATE.yaml is read as YAML, or as JSON when its name ends in .json. A readout stack whose trigger in
stack_triggers is missing or of type 0 (bits 5-7) is disabled: it records nothing, and a warning names
it. Refused before connecting, with status 2, as is a bad command line (an unknown option or argument,
an option without its value, a controller URL of an unknown scheme): a crate file that cannot be read
(the reader's message says why), one without readout stacks, with more than 15 or with all of them
disabled, a stack trigger that is no trigger (above 0xffff, or of a type above 3), and one that arms a
readout stack without readout commands or beyond the readout stacks. More readout stacks than the
controller runs (7 below firmware 0x37) are refused with status 2 once connected, before the crate is
initialised.

SIGINT (Ctrl-C), SIGTERM or SIGHUP (a closed terminal or ssh session) ends the run as the end of its
time does: what was read is recorded, the archive is completed and DAQ mode is switched off, and the
summary says which signal stopped the run after how long. A later SIGINT or SIGTERM ends the program
at once; a later SIGHUP does not. A signal that is ignored when the program starts (under nohup) stays
ignored. A signal before the run has started (while connecting) ends the program without a run,
with status 4; one during the crate's initialisation stops the run right after it has started, so
that with --overwrite the old archive is then replaced by that short run. A signal after the run
changes nothing.
Log lines go to standard error, the summary to standard output; a summary that cannot be written
(a closed pipe, a full disk) does not end the run early: the program exits with status 1 after it.
Exit status: 0 after a complete run, 1 when it failed, 2 on a bad command line or crate
configuration, 3 when it lost packets, 4 when a signal stopped it (1 and 3 go before 4).

PATH is checked before the controller is touched; a path it cannot record into ends the program with
status 1. With --overwrite a symbolic link stays and the file it names is replaced, a character device
(/dev/null) is written into, and a folder, FIFO or socket is refused; so is a file another run of
vexl-readout is writing. The replacement is written beside the old file first: a folder in which no
file can be made keeps its old archive and refuses the run.

The controller is taken from the standard parameters, else from the environment variable
VEXL_ADDRESS, else from the vexl_connection section of the crate configuration (only when neither
is given: a standard parameter or VEXL_ADDRESS that names no controller is refused).
URLs: usb://  usb://@INDEX  usb://SERIAL  eth://HOST  udp://HOST  HOST

--take-over connects to a controller that is still in DAQ mode (refused as "VEXL is in use"
otherwise), e.g. after a killed readout, and switches DAQ mode off before the run. A run of another
program that is still going is not told: it gets no more data, ends at its time with status 0, and its
end then switches DAQ mode off under the run that took over, which gets no more data either and
then fails with status 1, as a run whose controller left DAQ mode.
)";

// Exit status of a run that lost packets: it ran to its end, but the recording has gaps.
constexpr int LostPacketsStatus = 3;
// Exit status of a run that a signal stopped: the recording is complete up to the stop.
constexpr int StoppedStatus = 4;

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

int run(const argh::parser &parser, examples::RunStopper &stopper)
{
    using namespace tarvolk::vexl;
    unsigned seconds = 5;
    if (!examples::read_number(parser, "--seconds", seconds) || seconds == 0)
        return examples::usage_error("vexl-readout", "--seconds needs a whole number of seconds above 0", Usage);
    const std::string crateFile = parser("--config").str();
    CrateConfig config;
    if (int status = examples::read_workable_crate(crateFile, "vexl-readout", config))
        return status;
    const auto params = listfile_params(parser);
    if (int status = check_archive(params))
        return status;
    if (stopper.endedBeforeRun())
        return StoppedStatus;
    auto vexl = controller_for(parser, config);
    if (int status = examples::connect_controller(vexl, "vexl-readout", Usage, parser[examples::TakeOverFlag]))
        return status;
    if (stopper.endedBeforeRun())
        return StoppedStatus;
    if (int status = examples::refuse_stacks_beyond_controller(config, vexl, "vexl-readout", crateFile))
        return status;
    // The recording's format follows the link the data arrive on, whatever the file says.
    config.connectionType = vexl.connectionType();

    auto readout = make_vexl_readout_blocking(vexl, config, params);
    const auto runStart = examples::RunStopper::Clock::now();
    if (auto ec = readout.start(std::chrono::seconds(seconds)))
    {
        std::fprintf(stderr, "vexl-readout: could not start the readout: %s\n", ec.message().c_str());
        return 1;
    }
    const examples::RunStopper::Watch watch(stopper, readout, runStart);
    examples::EventCounts counts;
    counts.takeAll(readout);
    std::printf("read out %s for %u s into %s\n", vexl.connectionInfo().c_str(), seconds,
                params.archivePath.c_str());
    stopper.printStop(stdout);
    counts.print(stdout);
    if (const uint64_t skipped = readout.missedBuffers())
        std::printf("the live view skipped %llu buffers (it was slower than the data): the counts above lack "
                    "their events, the recording holds them\n",
                    static_cast<unsigned long long>(skipped));
    const uint64_t lost = data_pipe_loss(vexl);
    if (lost)
        std::printf("lost %llu packets on the data pipe: the recording lacks their data\n",
                    static_cast<unsigned long long>(lost));
    // Written out before the controller goes: a signal from then on cannot lose the summary.
    const bool written = examples::flush_output("vexl-readout");
    if (auto error = readout.runError())
    {
        std::fprintf(stderr, "vexl-readout: the run failed: %s\n", message_of(error).c_str());
        return 1;
    }
    if (!written)
        return 1;
    if (lost)
        return LostPacketsStatus;
    return stopper.stopped() ? StoppedStatus : 0;
}

} // namespace

int main(int, char *argv[])
{
    using namespace tarvolk::vexl;
    examples::prepare_output();
    try
    {
        // Made first and gone last, after the summary was written: a signal stops the program in order
        // however early or late it comes.
        examples::RunStopper stopper("vexl-readout");
        argh::parser parser;
        if (auto status = examples::parse_command_line(parser, argv,
                                                       {"vexl-readout", Usage, {"--config", "--seconds", "--archive"},
                                                        {"--overwrite"}}))
            return *status;
        if (!parser("--config"))
            return examples::usage_error("vexl-readout", "--config is missing", Usage);
        return run(parser, stopper);
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "vexl-readout: %s\n", e.what());
        return 1;
    }
}
