// vexl-replay: replays a recorded listfile archive through the blocking replay and prints the events
// per event index and the system events by type.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <tarvolk/vexl.h>

#include "event_counts.h"
#include "program.h"

namespace
{

const char *const Usage = R"(usage: vexl-replay ARCHIVE [ENTRY]

Replays the listfile ENTRY of the ZIP archive ARCHIVE (default: its first listfile) and prints, per
event index, the number of events, their data words and a checksum of the words, then the system
events by type. A replay that a read error ends early prints what it replayed, then the error, and
exits with status 1, as does one whose summary cannot be written to standard output (log lines go to
standard error). A lone - is an argument (the entry name zip gives to data read from standard input),
and so is every word after --.
)";

// The entry a replay of the archive takes: the one named, else the archive's first listfile entry;
// empty when there is none or the archive cannot be read.
std::string entry_taken(const char *archive, const char *entry)
{
    if (entry && *entry)
        return entry;
    try
    {
        tarvolk::vexl::listfile::ZipReader reader;
        reader.openArchive(archive);
        return reader.firstListfileEntryName();
    }
    catch (const std::exception &)
    {
        return {};
    }
}

// The replay of the archive's entry (its first listfile entry when none is named); when it cannot be
// made, the error names the entry it took.
tarvolk::vexl::BlockingReplay make_replay(const char *archive, const char *entry)
{
    try
    {
        return entry ? tarvolk::vexl::make_vexl_replay_blocking(archive, entry)
                     : tarvolk::vexl::make_vexl_replay_blocking(archive);
    }
    catch (const std::exception &e)
    {
        const auto taken = entry_taken(archive, entry);
        if (taken.empty())
            throw;
        throw std::runtime_error("entry " + taken + ": " + e.what());
    }
}

} // namespace

int main(int, char *argv[])
{
    using namespace tarvolk::vexl;
    examples::prepare_output();
    // The program has no options: past the checks its arguments are ARCHIVE and, when given, ENTRY.
    argh::parser parser;
    std::vector<std::string> arguments;
    if (auto status = examples::parse_arguments(parser, argv, {"vexl-replay", Usage, {}, {}, 2}, &arguments))
        return *status;
    if (arguments.empty())
        return examples::usage_error("vexl-replay", "ARCHIVE is missing", Usage);
    const char *archive = arguments[0].c_str();
    try
    {
        auto replay = make_replay(archive, arguments.size() == 2 ? arguments[1].c_str() : nullptr);
        if (auto ec = replay.start())
        {
            std::fprintf(stderr, "vexl-replay: could not start the replay of %s: %s\n", archive,
                         ec.message().c_str());
            return 1;
        }
        examples::EventCounts counts;
        counts.takeAll(replay);
        std::printf("replayed %s\n", archive);
        counts.print(stdout);
        const bool written = examples::flush_output("vexl-replay");
        // what ended the replay before the end of the listfile, after the events read up to there
        if (auto error = replay.runError())
            std::rethrow_exception(error);
        return written ? 0 : 1;
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "vexl-replay: %s: %s\n", archive, e.what());
        return 1;
    }
}
