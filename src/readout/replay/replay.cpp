// VEXLReplay: the listfile source, the preamble checks, the parser thread and the replay worker.
#include "tarvolk/vexl/replay.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "readout/parser/parser_pipeline.h"
#include "readout/replay/preamble_cache.h"
#include "readout/worker/stop_worker.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/listfile.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/zip_listfile.h"

namespace tarvolk::vexl
{

using readout_parser::ReadoutParserCallbacks;
using readout_parser::ReadoutParserCounters;

namespace
{

// The first matching event wins. The result refers into the preamble and is valid only as long as
// that lives.
const listfile::SystemEvent &find_crate_config(const listfile::Preamble &preamble)
{
    const auto &events = preamble.systemEvents;
    auto it = std::find_if(events.begin(), events.end(), [](const listfile::SystemEvent &event) {
        return event.type == system_event::subtype::VEXLCrateConfig;
    });
    if (it == events.end())
        throw std::runtime_error("No VEXL CrateConfig found in listfile");
    return *it;
}

} // namespace

// The state behind a VEXLReplay, held on the heap so that its address survives moves of the
// VEXLReplay; the callback given to the parser pipeline keeps that address. Members are destroyed
// in reverse order, so the worker goes before the pipeline queues and the handle it was built on.
struct VEXLReplay::Private
{
    // Not owned here: it comes from zipReader or from the caller of the factory, and must stay
    // usable as long as the worker may read.
    listfile::ReadHandle *readHandle = nullptr;
    // What the factory and the worker read through: readHandle with its preamble kept in memory.
    std::unique_ptr<detail::PreambleCache> listfileHandle;
    CrateConfig crateConfig;
    listfile::ZipReader zipReader;
    // Of a replay of an archive: the entry it took, and how, for the log; empty otherwise.
    std::string entryTaken;
    detail::ParserPipeline pipeline;
    std::unique_ptr<ReplayWorker> replayWorker;

    // The worker's destructor, which runs after this, stops a replay that still runs and joins it.
    ~Private() { pipeline.end(); }

    void setup(void *userContext);
};

// Needs readHandle and the pipeline's callbacks to be set already, since it ends by starting the
// parser. Everything that can reject the listfile comes before the worker and the parser thread
// are made, so a bad file fails with neither of them running.
void VEXLReplay::Private::setup(void *userContext)
{
    listfileHandle = std::make_unique<detail::PreambleCache>(readHandle);
    const auto preamble = listfile::read_preamble(*listfileHandle, detail::ReplayPreambleMaxSize);
    // From here on the replayed data passes through without being kept, so memory use does not
    // grow with the listfile.
    listfileHandle->freezeCache();
    if (preamble.magic != "VEXL_ETH" && preamble.magic != "VEXL_USB")
    {
        // The seek returns the position reached, so 0 means that there is not even one byte; a
        // stream holding data gives 1. This only decides on the warning, the exception below
        // follows either way.
        if (listfileHandle->seek(1) == 0)
            get_logger("replay")->warn("The listfile is empty: the recording wrote no data into it");
        if (!entryTaken.empty())
            get_logger("replay")->error("The replay took {}, which does not begin as a listfile does", entryTaken);
        throw std::runtime_error("Invalid listfile file format");
    }
    const auto &configEvent = find_crate_config(preamble);
    // The event's contents are the bytes of the YAML text. The stacks read from it tell the parser
    // below what to expect, so this has to come first.
    crateConfig = crate_config_from_yaml(std::string(configEvent.contents.begin(), configEvent.contents.end()));
    // The worker exists before the parser thread, which may ask it to stop as soon as it runs.
    replayWorker = std::make_unique<ReplayWorker>(pipeline.snoopQueues, listfileHandle.get());
    // Once the parser has ended no buffer comes back to the worker, which would wait for ever.
    pipeline.start(crateConfig.stacks, userContext, [this] { replayWorker->stop(); });
}

namespace detail
{

struct VEXLReplayAccess
{
    // The setup runs before the VEXLReplay exists: if it throws, d is destroyed here and the
    // caller gets the exception, never a half-built replay.
    static VEXLReplay from_handle(std::unique_ptr<VEXLReplay::Private> d, void *userContext)
    {
        d->setup(userContext);
        return VEXLReplay(std::move(d));
    }

    static VEXLReplay from_archive(const std::string &archive, const std::string &entryName,
                                   ReadoutParserCallbacks callbacks, void *userContext)
    {
        auto d = std::make_unique<VEXLReplay::Private>();
        // Set before the setup, which starts the parser thread that uses them.
        d->pipeline.callbacks = std::move(callbacks);
        d->zipReader.openArchive(archive);
        // An empty entry name asks for the first listfile in the archive; if there is none either,
        // the name stays empty and is refused below.
        const std::string name = entryName.empty() ? d->zipReader.firstListfileEntryName() : entryName;
        if (name.empty())
            throw std::runtime_error("No listfile found in archive");
        d->readHandle = d->zipReader.openEntry(name);
        // Kept for the error message of the setup, where it shows whether the entry was named by
        // the caller or picked here.
        d->entryTaken = entryName.empty()
                            ? fmt::format("entry {} of {}, the first whose name holds \".vexllst\" after some text",
                                          name, archive)
                            : fmt::format("entry {} of {}", name, archive);
        return from_handle(std::move(d), userContext);
    }

    // The handle is not taken over and has to outlive the replay. entryTaken stays empty, so a bad
    // listfile is reported without naming an entry.
    static VEXLReplay from_handle(listfile::ReadHandle *handle, ReadoutParserCallbacks callbacks,
                                  void *userContext)
    {
        auto d = std::make_unique<VEXLReplay::Private>();
        d->readHandle = handle;
        d->pipeline.callbacks = std::move(callbacks);
        return from_handle(std::move(d), userContext);
    }

    static ParserPipeline &pipeline(VEXLReplay &replay) { return replay.d->pipeline; }
};

ParserPipeline &parser_pipeline(VEXLReplay &replay)
{
    return VEXLReplayAccess::pipeline(replay);
}

} // namespace detail

// Leaves d null, as moving from a replay does. Such an object can be destroyed or assigned to, but
// the other methods need a d.
VEXLReplay::VEXLReplay() = default;
VEXLReplay::VEXLReplay(std::unique_ptr<Private> d)
    : d(std::move(d))
{
}
// Defaulted here, where Private is complete, because destroying or replacing d needs its
// destructor.
VEXLReplay::~VEXLReplay() = default;
VEXLReplay::VEXLReplay(VEXLReplay &&other) noexcept = default;
VEXLReplay &VEXLReplay::operator=(VEXLReplay &&other) noexcept = default;

// Blocks until the worker has reported how its start went and returns that result, also when the
// replay is stopped again at once below.
std::error_code VEXLReplay::start()
{
    auto future = d->replayWorker->start();
    const auto ec = future.get();
    // The parser may have ended before this replay began; nothing would take its buffers.
    if (!ec && d->pipeline.ended)
        d->replayWorker->stop();
    return ec;
}

std::error_code VEXLReplay::stop()
{
    return detail::stop_worker(*d->replayWorker);
}

std::error_code VEXLReplay::pause() { return d->replayWorker->pause(); }

std::error_code VEXLReplay::resume() { return d->replayWorker->resume(); }

// The pipeline gets a test instead of a state, so the worker is asked at the moment the pipeline
// needs the answer.
bool VEXLReplay::finished()
{
    return d->pipeline.finished([this] { return d->replayWorker->state() == ReplayWorker::State::Idle; });
}

ReplayWorker::State VEXLReplay::workerState() { return d->replayWorker->state(); }

// Refers into the worker, so it must not be used after this replay is destroyed or assigned to.
WaitableProtected<ReplayWorker::State> &VEXLReplay::waitableState() { return d->replayWorker->waitableState(); }

ReplayWorker::Counters VEXLReplay::workerCounters() { return d->replayWorker->counters(); }

// A copy, so the result does not change while the parser goes on counting.
ReadoutParserCounters VEXLReplay::parserCounters() { return d->pipeline.counters.copy(); }

const CrateConfig &VEXLReplay::crateConfig() const { return d->crateConfig; }

ReplayWorker &VEXLReplay::replayWorker() { return *d->replayWorker; }

std::thread &VEXLReplay::parserThread() { return d->pipeline.thread; }

std::atomic<bool> &VEXLReplay::parserQuit() { return d->pipeline.quit; }

std::exception_ptr VEXLReplay::parserException() const { return d->pipeline.exception(); }

// Keeps the user context that was set before; the overload below replaces both.
void VEXLReplay::setParserCallbacks(const ReadoutParserCallbacks &callbacks)
{
    d->pipeline.callbacks = callbacks;
}

void VEXLReplay::setParserCallbacks(const ReadoutParserCallbacks &callbacks, void *userContext)
{
    d->pipeline.callbacks = callbacks;
    d->pipeline.state.userContext = userContext;
}

// The empty entry name makes the factory take the first listfile in the archive.
VEXLReplay make_vexl_replay(const std::string &listfileArchive, ReadoutParserCallbacks parserCallbacks,
                            void *userContext)
{
    return detail::VEXLReplayAccess::from_archive(listfileArchive, {}, std::move(parserCallbacks), userContext);
}

VEXLReplay make_vexl_replay(const std::string &listfileArchive, const std::string &listfileEntryName,
                            ReadoutParserCallbacks parserCallbacks, void *userContext)
{
    return detail::VEXLReplayAccess::from_archive(listfileArchive, listfileEntryName, std::move(parserCallbacks),
                                                  userContext);
}

VEXLReplay make_vexl_replay(listfile::ReadHandle *lfh, ReadoutParserCallbacks parserCallbacks, void *userContext)
{
    return detail::VEXLReplayAccess::from_handle(lfh, std::move(parserCallbacks), userContext);
}

// Without callbacks; they can be given later through setParserCallbacks(). The explicit
// ReadoutParserCallbacks{} selects the overload that does the work.
VEXLReplay make_vexl_replay(const std::string &listfileArchive, void *userContext)
{
    return make_vexl_replay(listfileArchive, ReadoutParserCallbacks{}, userContext);
}

VEXLReplay make_vexl_replay(const std::string &listfileArchive, const std::string &listfileEntryName,
                            void *userContext)
{
    return make_vexl_replay(listfileArchive, listfileEntryName, ReadoutParserCallbacks{}, userContext);
}

VEXLReplay make_vexl_replay(listfile::ReadHandle *lfh, void *userContext)
{
    return make_vexl_replay(lfh, ReadoutParserCallbacks{}, userContext);
}

} // namespace tarvolk::vexl
