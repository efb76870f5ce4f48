// vexl-emulator: runs the emulated controller behind its UDP front end on a loopback address.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <argh.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "udp_frontend.h"

using namespace tarvolk::vexl::test;

namespace
{

// Turns the command line into one set of options, builds the model and its modules from it, puts
// the UDP front end before the model and sleeps until it is told to stop. All options are parsed
// before the model exists or a port is bound, so a bad argument ends the program without side
// effects on the network. The main thread only sets up, waits and shuts down. A signal reaches it
// through a pipe that it polls together with standard input.
const char *const Usage = R"(usage: vexl-emulator [options]

Emulates a VEXL controller on 127.0.0.N, UDP ports 32768 (command), 32769 (data) and 32770 (delay).
Prints "listening on 127.0.0.N" once the ports are bound, then runs until SIGINT or SIGTERM, or until
standard input is closed when it is a pipe, socket or terminal.

  --address 127.0.0.N    first address to try (default 127.0.0.2; the next ones are tried when taken)
  --firmware REV         firmware revision register 0x600E (default 0x48)
  --hardware-id ID       hardware id register 0x6008 (default 0x5008)
  --ctrl-id N            controller id in frame headers (default 0)
  --modules LIST         VME modules, comma separated, each BASE[:HWID[:FW]] (e.g. 0x01000000:0x5002:0x101)
  --flash                give every module a flash interface
  --events LIST          modules that make event data for readout stacks, comma separated, each
                         BASE:WORDS[:LENGTH[:IRQ[:RATE]]]: WORDS per event, LENGTH fixed (default), random
                         (0 to WORDS) or zero, IRQ line 1-16 asserted RATE times per second while the module
                         runs; the event FIFO is at offset 0, the event counter at 0x6092, and the modules
                         run between a non-zero and a zero write to 0x603A at their base or the multicast
                         base (no data source is started)
  --mcst BASE            multicast base of the event modules (default 0xbb000000)
  --run-at-once          event modules run without a start write
  --sst-fillers          event modules end 2eSST transfers with two 0xFFFFFFFF words
  --timers LIST          rates (per second) of the trigger I/O timers 0-3, comma separated (e.g. 1000,0,5)
  --burst                triggered stacks run as fast as the host takes the data
  --max-frame-words N    most words after a stack frame header (default 8191)
  --data-words N         data words per frame of the data source (default 256)
  --data-rate F          data frames per second, 0 for a flood (default 0)
  --data-frames N        stop the data source after N frames (default 0: no limit)
  --data-always          send data whenever a destination is set (default: only while DAQ mode is on)
  --no-data              no data source
  --log-level LEVEL      trace, debug, info, warn, error or off (default info)
  -h, --help             this text
)";

// The signal handler writes to element 1 and wait_for_end polls element 0; both are -1 until
// install_signal_handlers has run.
int wakePipe[2] = {-1, -1};

// A handler may only make async-signal-safe calls, so it does no more than write one byte that
// wakes the poll.
extern "C" void on_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wakePipe[1], &byte, 1);
}

// Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. Trailing characters, as
// in "12x", and values above 32 bits are refused, and the exceptions of stoul end in the same
// message.
uint32_t parse_number(const std::string &text, const char *what)
{
    try
    {
        size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 0);
        if (used == text.size() && value <= 0xFFFFFFFFul)
            return static_cast<uint32_t>(value);
    }
    catch (const std::exception &)
    {
    }
    throw std::invalid_argument(fmt::format("invalid {}: '{}'", what, text));
}

// Empty parts in the middle are kept ("a,,b" gives three), but a separator at the end adds none
// and an empty text gives an empty list.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        parts.push_back(part);
    return parts;
}

uint8_t parse_loopback(const std::string &address)
{
    const auto parts = split(address, '.');
    if (parts.size() != 4 || parts[0] != "127" || parts[1] != "0" || parts[2] != "0")
        throw std::invalid_argument(fmt::format("address '{}' is not of the form 127.0.0.N", address));
    const uint32_t host = parse_number(parts[3], "address");
    if (host < 1 || host > 254)
        throw std::invalid_argument(fmt::format("address '{}' is not of the form 127.0.0.N", address));
    return static_cast<uint8_t>(host);
}

// Takes BASE[:HWID[:FW]]. Parts left out become 0 and are stored as such in the id registers.
VmeModule parse_module(const std::string &spec, bool flash)
{
    const auto parts = split(spec, ':');
    if (parts.empty() || parts.size() > 3)
        throw std::invalid_argument(fmt::format("invalid module '{}'", spec));
    VmeModule module(parse_number(parts[0], "module base"));
    const auto hardwareId = parts.size() > 1 ? parse_number(parts[1], "hardware id") : 0;
    const auto firmware = parts.size() > 2 ? parse_number(parts[2], "firmware revision") : 0;
    module.setIds(static_cast<uint16_t>(hardwareId), static_cast<uint16_t>(firmware));
    if (flash)
        module.enableFlashInterface();
    return module;
}

EventLength parse_length(const std::string &text)
{
    if (text == "fixed")
        return EventLength::Fixed;
    if (text == "random")
        return EventLength::Random;
    if (text == "zero")
        return EventLength::Zero;
    throw std::invalid_argument(fmt::format("invalid event length '{}'", text));
}

// Accepts 0 and fractions such as 0.5. The comparison with 0 refuses negative rates and also nan,
// for which it is false.
double parse_rate(const std::string &text, const char *what)
{
    try
    {
        size_t used = 0;
        const double rate = std::stod(text, &used);
        if (used == text.size() && rate >= 0)
            return rate;
    }
    catch (const std::exception &)
    {
    }
    throw std::invalid_argument(fmt::format("invalid {}: '{}'", what, text));
}

// Holds the event settings with their base until crate_modules joins them to a module.
struct EventModule
{
    uint32_t base = 0;
    ModuleEvents events;
};

EventModule parse_event_module(const std::string &spec, const argh::parser &cmd)
{
    const auto parts = split(spec, ':');
    if (parts.size() < 2 || parts.size() > 5)
        throw std::invalid_argument(fmt::format("invalid event module '{}'", spec));
    EventModule module;
    module.base = parse_number(parts[0], "module base");
    const uint32_t words = parse_number(parts[1], "event words");
    // Checked before the cast below, which would otherwise cut 0x10001 to 1 without a word.
    if (words > 0xFFFF)
        throw std::invalid_argument(fmt::format("invalid event words: '{}'", parts[1]));
    module.events.words = static_cast<uint16_t>(words);
    module.events.length = parts.size() > 2 ? parse_length(parts[2]) : EventLength::Fixed;
    // Without this field the line is 0, which the range check lets through.
    const uint32_t irq = parts.size() > 3 ? parse_number(parts[3], "IRQ") : 0;
    if (irq > 16)
        throw std::invalid_argument(fmt::format("invalid IRQ: '{}'", parts[3]));
    module.events.irq = static_cast<uint8_t>(irq);
    module.events.irqRate = parts.size() > 4 ? parse_rate(parts[4], "IRQ rate") : 0;
    module.events.mcstBase = parse_number(cmd("--mcst", "0xbb000000").str(), "multicast base");
    module.events.startAtOnce = cmd["--run-at-once"];
    module.events.sstFillers = cmd["--sst-fillers"];
    return module;
}

// The position in the list is the timer number: "1000,0,5" sets timers 0, 1 and 2 and leaves timer
// 3 alone. An empty entry is refused by parse_rate, so a timer is skipped by writing 0.
std::vector<double> parse_timers(const std::string &list)
{
    std::vector<double> rates;
    for (const auto &text: split(list, ','))
        rates.push_back(parse_rate(text, "timer rate"));
    if (rates.size() > 4)
        throw std::invalid_argument("at most 4 timer rates");
    return rates;
}

// Everything the command line decides. An empty data member means that no data source is started.
struct Options
{
    ModelConfig model;
    ModelKnobs knobs;
    UdpFrontendConfig frontend;
    std::vector<VmeModule> modules;
    std::vector<EventModule> eventModules;
    std::vector<double> timerRates;
    bool burst = false;
    std::optional<DataSourceConfig> data;
};

// The modules of the crate: those of --modules, with the event data of --events at the same base.
std::vector<VmeModule> crate_modules(const Options &options)
{
    // Works on a copy, as the options are const and main calls this twice, once to fill the model
    // and once to count the modules for the log.
    std::vector<VmeModule> modules = options.modules;
    for (const auto &em: options.eventModules)
    {
        // A module keeps only the upper 16 bits of its base, so the event base is masked the same
        // way: 0x01001234 finds the module at 0x01000000.
        auto it = std::find_if(modules.begin(), modules.end(),
            [&](const VmeModule &m) { return m.base() == (em.base & 0xFFFF0000); });
        // A base that --modules does not name gets a module of its own, with no id registers set.
        // Insert returns the iterator of the new element, which stays good even if the vector has
        // moved its storage.
        if (it == modules.end())
            it = modules.insert(modules.end(), VmeModule(em.base));
        it->setEvents(em.events);
    }
    return modules;
}

Options parse_options(const argh::parser &cmd)
{
    Options options;
    options.model.recordObservations = false;
    options.frontend.firstHost = parse_loopback(cmd("--address", "127.0.0.2").str());
    options.model.firmwareRevision = parse_number(cmd("--firmware", "0x48").str(), "firmware revision");
    options.model.hardwareId = parse_number(cmd("--hardware-id", "0x5008").str(), "hardware id");
    // Keeps the low three bits, so 9 becomes 1.
    options.model.ctrlId = static_cast<uint8_t>(parse_number(cmd("--ctrl-id", "0").str(), "controller id") & 7);
    if (cmd("--modules"))
    {
        for (const auto &spec: split(cmd("--modules").str(), ','))
            options.modules.push_back(parse_module(spec, cmd["--flash"]));
    }
    if (cmd("--events"))
    {
        for (const auto &spec: split(cmd("--events").str(), ','))
            options.eventModules.push_back(parse_event_module(spec, cmd));
    }
    if (cmd("--timers"))
        options.timerRates = parse_timers(cmd("--timers").str());
    options.burst = cmd["--burst"];
    const uint32_t maxFrameWords = parse_number(cmd("--max-frame-words", "8191").str(), "frame words");
    // The upper bound also makes sure of a clear error for a large number instead of a silently
    // shortened limit.
    if (maxFrameWords < 2 || maxFrameWords > MaxFrameLength)
        throw std::invalid_argument(fmt::format("invalid frame words: {}", maxFrameWords));
    options.knobs.maxStackFrameWords = static_cast<uint16_t>(maxFrameWords);
    if (!cmd["--no-data"] && options.eventModules.empty())
    {
        DataSourceConfig data;
        data.frameWords = {static_cast<uint16_t>(parse_number(cmd("--data-words", "256").str(), "data words"))};
        double rate = 0;
        if (!(cmd("--data-rate", "0") >> rate) || rate < 0)
            throw std::invalid_argument("invalid data rate");
        data.framesPerSecond = rate;
        data.frameLimit = parse_number(cmd("--data-frames", "0").str(), "data frames");
        // Copied from the model options, so the id must have been parsed above; source frames then
        // carry the same controller id as the model.
        data.ctrlId = options.model.ctrlId;
        options.data = data;
    }
    options.frontend.dataWhileDaqMode = !cmd["--data-always"];
    return options;
}

// Standard input ends the program only when something can close it (not /dev/null or a plain file).
bool watch_stdin()
{
    struct stat st{};
    // Reading /dev/null gives end of file at once, which would end the program right after its
    // start. A descriptor that is already closed makes fstat fail and is not watched either.
    if (::fstat(STDIN_FILENO, &st) != 0)
        return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDIN_FILENO);
}

// The pipe is made before the handlers are installed, as a signal may arrive at once and the
// handler needs a valid descriptor. SIGPIPE is ignored so that a write to an output whose reader
// has gone returns an error instead of ending the process.
void install_signal_handlers()
{
    if (::pipe(wakePipe) != 0)
        throw std::runtime_error("pipe() failed");
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Returns when a signal arrives or standard input is closed.
void wait_for_end()
{
    const bool stdinWatched = watch_stdin();
    for (;;)
    {
        // Set up anew in each round. When standard input is not watched, poll gets only the first
        // entry and the second keeps revents at 0.
        pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, stdinWatched ? 2 : 1, -1) < 0)
        {
            // The signal that broke off the poll has left its byte in the pipe, so the next round
            // sees it.
            if (errno == EINTR)
                continue;
            return;
        }
        // The byte is left unread, so the pipe stays readable and a later call would return at
        // once.
        if (fds[0].revents)
            return;
        if (fds[1].revents)
        {
            char buffer[256];
            // Input is read and thrown away, or poll would report the same bytes again without
            // end. A result of 0 means the other end has closed.
            if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0)
                return;
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    argh::parser cmd;
    cmd.add_params({"--address", "--firmware", "--hardware-id", "--ctrl-id", "--modules", "--data-words",
        "--data-rate", "--data-frames", "--log-level", "--events", "--mcst", "--timers", "--max-frame-words"});
    cmd.parse(argc, argv);
    // Handled before the other options are looked at, so help appears even next to an invalid one.
    if (cmd[{"-h", "--help"}])
    {
        std::fputs(Usage, stdout);
        return 0;
    }

    try
    {
        // Standard output carries only the address line; log lines go to standard error.
        spdlog::set_default_logger(spdlog::stderr_color_mt("vexl-emulator"));
        spdlog::set_level(spdlog::level::from_str(cmd("--log-level", "info").str()));
        const Options options = parse_options(cmd);
        install_signal_handlers();

        // Declared before the front end, which serves it by reference: on every way out of this
        // block the front end is destroyed first, and its thread is joined while the model still
        // exists.
        ControllerModel model(options.model);
        model.setKnobs(options.knobs);
        // Modules, timer rates and burst mode are all in place before the trigger clock starts and
        // before the first datagram can be served.
        for (const auto &module: crate_modules(options))
            model.addModule(module);
        for (size_t timer = 0; timer < options.timerRates.size(); ++timer)
            model.setTimerRate(static_cast<uint8_t>(timer), options.timerRates[timer]);
        model.setBurst(options.burst);
        model.startTriggerClock();
        UdpFrontend frontend(model, options.frontend);
        // Failing to bind gives exit status 1; exceptions, such as those for bad options, give 2.
        if (const auto ec = frontend.start())
        {
            spdlog::error("could not bind the controller ports: {}", ec.message());
            return 1;
        }
        if (options.data)
            frontend.startDataSource(*options.data);

        // Printed only after start has bound the ports, so a parent process can wait for this line
        // and then connect. The flush is needed because output to a pipe is buffered and the line
        // would otherwise stay in the process.
        std::printf("listening on %s\n", frontend.host().c_str());
        std::fflush(stdout);
        spdlog::info("emulated controller on {} (firmware {:#06x}, {} modules, {} with event data)",
            frontend.host(), options.model.firmwareRevision, crate_modules(options).size(),
            options.eventModules.size());

        wait_for_end();
        const auto stats = frontend.stats();
        spdlog::info("stopping: {} command datagrams in, {} out; {} data datagrams out", stats.commandDatagramsIn,
            stats.commandDatagramsOut, stats.dataDatagramsOut);
        // The front end stops first, then the clock, and the trigger counters are read last, so
        // they include what ran during the shutdown.
        frontend.stop();
        model.stopTriggerClock();
        const auto triggers = model.triggerCounters();
        spdlog::info("{} triggered stack runs, {} triggers lost", triggers.runs, triggers.lost);
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "vexl-emulator: %s\n%s", e.what(), Usage);
        return 2;
    }
    return 0;
}
