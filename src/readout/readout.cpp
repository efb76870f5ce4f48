// VEXLReadout: the controller, the listfile output, the parser thread and the readout worker of one
// crate, and the start and stop of a run around them.
#include "tarvolk/vexl/readout.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "listfile/archive_target.h"
#include "listfile/zip_creator_access.h"
#include "readout/parser/parser_pipeline.h"
#include "readout/readout_access.h"
#include "readout/worker/readout_init_internal.h"
#include "readout/worker/readout_worker_private.h"
#include "readout/worker/stop_worker.h"
#include "tarvolk/vexl/factory.h"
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

// With a stream the archive goes there instead of to a file opened by its path. An archive that may
// overwrite a regular file is written beside it, and replaces it once a run has started; the file
// is locked against other readouts meanwhile (ZipCreatorAccess::createReadoutArchive).
std::unique_ptr<listfile::WriteHandle> open_listfile_output(listfile::ZipCreator &zipCreator,
                                                            const ListfileParams &params, std::FILE *stream)
{
    using listfile::detail::ZipCreatorAccess;
    if (!params.writeListfile)
        return {};
    if (stream)
        ZipCreatorAccess::createArchive(zipCreator, stream, params.archivePath);
    else
        ZipCreatorAccess::createReadoutArchive(zipCreator, params.archivePath,
                                               params.overwrite ? listfile::OverwriteMode::Overwrite
                                                                : listfile::OverwriteMode::DontOverwrite);
    const std::string name = params.entryName + ".vexllst";
    switch (params.compression)
    {
    case ListfileParams::Compression::ZIP: return zipCreator.createZIPEntry(name, params.compressionLevel);
    case ListfileParams::Compression::LZ4: return zipCreator.createLZ4Entry(name, params.compressionLevel);
    }
    return {};
}

void report_init_command_errors(const ReadoutInitResults &results)
{
    for (const auto &result: results.initResults)
    {
        if (result.ec)
            std::fputs(fmt::format("  Error during DAQ init sequence: cmd={}, ec={}\n", to_string(result.cmd),
                                   result.ec.message())
                           .c_str(),
                       stderr);
    }
}

} // namespace

struct VEXLReadout::Private
{
    VEXL vexl;
    CrateConfig crateConfig;
    std::shared_ptr<listfile::WriteHandle> listfileHandle;
    listfile::ZipCreator zipCreator;
    detail::ParserPipeline pipeline;
    std::unique_ptr<ReadoutWorker> readoutWorker;
    ReadoutInitResults initResults;
    InitCallback initCallback;
    void *initUserContext = nullptr;
    // Set once a run has started: the worker has then given up its share of the write handle.
    bool handleReleased = false;
    // Set once a preamble was written: from then on the archive holds a recording.
    bool recorded = false;
    // Set while the archive is written beside the one it is to replace, until a run has started.
    bool replacing = false;

    // The parser thread ends first; the worker's destructor, which runs after this, stops a run that
    // still goes on and joins the readout thread. An archive into which nothing was ever written is
    // removed again, so that it does not stand in the way of the next run; so is one that was to
    // replace another, unless a run started.
    ~Private()
    {
        pipeline.end();
        if ((!recorded || replacing) && zipCreator.isOpen())
            listfile::detail::ZipCreatorAccess::removeArchive(zipCreator);
    }

    // Once a run has begun its archive takes the place of the one it replaces. Should that fail
    // (another file has taken that place), the run is not to go on: its recording would be found
    // under no name it was given. The error is returned, and the recording is removed with the object.
    std::error_code putArchiveInPlace()
    {
        if (!replacing)
            return {};
        try
        {
            listfile::detail::ZipCreatorAccess::putInPlace(zipCreator);
            replacing = false;
            return {};
        }
        catch (const listfile::detail::ArchivePathError &e)
        {
            get_logger("readout_worker")->error("The run is stopped: {}", e.what());
            return e.code();
        }
    }

    uint8_t crateId() const { return static_cast<uint8_t>(crateConfig.crateId); }

    void setup(void *userContext)
    {
        pipeline.start(crateConfig.stacks, userContext);
        readoutWorker = std::make_unique<ReadoutWorker>(vexl, crateConfig.triggers, pipeline.snoopQueues,
                                                        listfileHandle, crateId());
        readoutWorker->setMcstDaqStartCommands(crateConfig.mcstDaqStart);
        readoutWorker->setMcstDaqStopCommands(crateConfig.mcstDaqStop);
        ReadoutWorker::Private::of(*readoutWorker).endOfRun = [this](bool stopRequested) {
            endRecording(stopRequested);
        };
    }

    void writePreamble()
    {
        recorded = true;
        listfile::listfile_write_magic(*listfileHandle, crateConfig.connectionType);
        listfile::listfile_write_endian_marker(*listfileHandle, crateId());
        listfile::listfile_write_crate_config(*listfileHandle, crateConfig);
    }

    // On the readout thread at the end of every run, once the listfile writer has ended: the
    // EndOfFile section when stop() ended the run, then the close of the archive's listfile entry,
    // so that a failure to get the data into the file is the run's error. The archive stays open
    // for further entries and is completed when the object goes away.
    void endRecording(bool stopRequested)
    {
        if (stopRequested && listfileHandle)
            listfile::listfile_write_system_event(*listfileHandle, crateId(), system_event::subtype::EndOfFile);
        if (zipCreator.hasOpenEntry())
        {
            // Later starts find no entry to write to.
            listfileHandle.reset();
            zipCreator.closeCurrentEntry();
        }
    }
};

namespace detail
{

VEXLReadout VEXLReadoutAccess::make(VEXL vexl, const CrateConfig &crateConfig, const ListfileParams *listfileParams,
                                    const std::shared_ptr<listfile::WriteHandle> &listfileHandle,
                                    ReadoutParserCallbacks parserCallbacks, void *userContext,
                                    std::FILE *archiveStream)
{
    VEXLReadout readout;
    auto &d = *readout.d;
    d.vexl = std::move(vexl);
    d.crateConfig = crateConfig;
    d.listfileHandle = listfileParams ? open_listfile_output(d.zipCreator, *listfileParams, archiveStream)
                                      : listfileHandle;
    d.replacing = listfileParams && listfileParams->writeListfile && listfileParams->overwrite && !archiveStream;
    d.pipeline.callbacks = std::move(parserCallbacks);
    d.setup(userContext);
    return readout;
}

listfile::ZipCreator &VEXLReadoutAccess::zipCreator(VEXLReadout &readout) { return readout.d->zipCreator; }

ParserPipeline &VEXLReadoutAccess::pipeline(VEXLReadout &readout) { return readout.d->pipeline; }

ParserPipeline &parser_pipeline(VEXLReadout &readout) { return VEXLReadoutAccess::pipeline(readout); }

} // namespace detail

VEXLReadout make_vexl_readout(const CrateConfig &crateConfig, const ListfileParams &listfileParams,
                              ReadoutParserCallbacks parserCallbacks, void *userContext)
{
    return detail::VEXLReadoutAccess::make(make_vexl(crateConfig), crateConfig, &listfileParams, {},
                                           std::move(parserCallbacks), userContext, nullptr);
}

VEXLReadout make_vexl_readout(VEXL &vexl, const CrateConfig &crateConfig, const ListfileParams &listfileParams,
                              ReadoutParserCallbacks parserCallbacks, void *userContext)
{
    return detail::VEXLReadoutAccess::make(vexl, crateConfig, &listfileParams, {}, std::move(parserCallbacks),
                                           userContext, nullptr);
}

VEXLReadout make_vexl_readout(const CrateConfig &crateConfig,
                              const std::shared_ptr<listfile::WriteHandle> &listfileHandle,
                              ReadoutParserCallbacks parserCallbacks, void *userContext)
{
    return detail::VEXLReadoutAccess::make(make_vexl(crateConfig), crateConfig, nullptr, listfileHandle,
                                           std::move(parserCallbacks), userContext, nullptr);
}

VEXLReadout make_vexl_readout(VEXL &vexl, const CrateConfig &crateConfig,
                              const std::shared_ptr<listfile::WriteHandle> &listfileHandle,
                              ReadoutParserCallbacks parserCallbacks, void *userContext)
{
    return detail::VEXLReadoutAccess::make(vexl, crateConfig, nullptr, listfileHandle, std::move(parserCallbacks),
                                           userContext, nullptr);
}

VEXLReadout::VEXLReadout()
    : d(std::make_unique<Private>())
{
}

VEXLReadout::~VEXLReadout() = default;
VEXLReadout::VEXLReadout(VEXLReadout &&other) noexcept = default;
VEXLReadout &VEXLReadout::operator=(VEXLReadout &&other) noexcept = default;

std::error_code VEXLReadout::start(const std::chrono::seconds &timeToRun, CommandExecOptions initOptions)
{
    // Initialising the crate under a running readout would switch its data taking off, and a second
    // preamble would land in the middle of the run's data.
    if (d->readoutWorker->state() != ReadoutWorker::State::Idle)
        return make_error_code(ReadoutWorkerError::ReadoutNotIdle);

    auto callback = d->initCallback;
    d->initResults = init_readout(d->vexl, d->crateConfig, initOptions, callback, d->initUserContext);
    if (d->initResults.ec)
        return d->initResults.ec;
    report_init_command_errors(d->initResults);
    if (d->handleReleased && d->recorded)
        get_logger("readout_worker")
            ->warn("The listfile handle was released by the previous run: nothing of this run is recorded");
    if (d->listfileHandle)
        d->writePreamble();

    auto started = d->readoutWorker->start(timeToRun);
    d->handleReleased = true;
    if (const auto ec = started.get())
        return ec;
    const auto placed = d->putArchiveInPlace();
    if (placed)
        stop();
    return placed;
}

std::error_code VEXLReadout::stop()
{
    if (auto ec = detail::stop_worker(*d->readoutWorker))
        return ec;
    // The run's end has written the EndOfFile section by now (Private::endRecording).
    return disable_daq_mode_and_triggers(d->vexl);
}

std::error_code VEXLReadout::pause() { return d->readoutWorker->pause(); }

std::error_code VEXLReadout::resume() { return d->readoutWorker->resume(); }

bool VEXLReadout::finished()
{
    return d->pipeline.finished([this] { return d->readoutWorker->state() == ReadoutWorker::State::Idle; });
}

ReadoutWorker::State VEXLReadout::workerState() const { return d->readoutWorker->state(); }

WaitableProtected<ReadoutWorker::State> &VEXLReadout::waitableState() { return d->readoutWorker->waitableState(); }

ReadoutWorker::Counters VEXLReadout::workerCounters() { return d->readoutWorker->counters(); }

ReadoutParserCounters VEXLReadout::parserCounters() { return d->pipeline.counters.copy(); }

const CrateConfig &VEXLReadout::crateConfig() const { return d->crateConfig; }

void VEXLReadout::setCrateConfig(CrateConfig crateConfig)
{
    d->crateConfig = std::move(crateConfig);
}

void VEXLReadout::setInitCallback(const InitCallback &initCallback, void *userContext)
{
    d->initCallback = initCallback;
    d->initUserContext = userContext;
}

ReadoutInitResults VEXLReadout::getInitResults() const { return d->initResults; }

ReadoutWorker &VEXLReadout::readoutWorker() { return *d->readoutWorker; }

std::thread &VEXLReadout::parserThread() { return d->pipeline.thread; }

std::atomic<bool> &VEXLReadout::parserQuit() { return d->pipeline.quit; }

std::exception_ptr VEXLReadout::parserException() const { return d->pipeline.exception(); }

} // namespace tarvolk::vexl
