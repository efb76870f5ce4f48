// VEXLReadout: a live readout of one crate with its controller, listfile output, snoop queues,
// parser thread and readout worker; make_vexl_readout puts one together.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "tarvolk/vexl/command_execution.h"
#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/readout_init.h"
#include "tarvolk/vexl/readout_parser.h"
#include "tarvolk/vexl/readout_worker.h"

namespace tarvolk::vexl
{

// Where a readout records its data: one listfile entry in a new ZIP archive.
struct TARVOLK_VEXL_EXPORT ListfileParams
{
    enum class Compression: int32_t
    {
        LZ4 = 0, // entry "<entryName>.vexllst.lz4" holding an LZ4 frame
        ZIP = 1, // deflated entry "<entryName>.vexllst"
    };

    bool writeListfile = true; // false: no archive, nothing recorded
    std::string archivePath = "./run_001.zip";
    std::string entryName = "listfile";
    // Replace what the path names instead of failing: a regular file (the one its symbolic links
    // name) once a run has started, a character device by writing into it; a folder, FIFO, socket or
    // block device, and a file another readout writes, are refused (listfile::check_archive_path).
    bool overwrite = false;
    Compression compression = Compression::LZ4;
    int compressionLevel = 0;
};

namespace detail
{
struct VEXLReadoutAccess;
}

// Made by make_vexl_readout; movable, not copyable. The parser thread waits for buffers from the
// moment the object exists. start() initialises the crate, writes the listfile preamble and starts a
// run; stop() ends it with an EndOfFile section. The end of the run closes the archive's listfile
// entry: a failure to write or close it is the run's error (workerCounters().eptr). The archive is
// completed when the object is destroyed; one it created into which nothing was written (no start
// got as far as the preamble) is removed then. Destroying it during a run stops the run first;
// nothing of the parser's queue is parsed after that.
class TARVOLK_VEXL_EXPORT VEXLReadout
{
  public:
    ~VEXLReadout();
    VEXLReadout(VEXLReadout &&other) noexcept;
    VEXLReadout &operator=(VEXLReadout &&other) noexcept;   // releases the readout replaced first
    VEXLReadout(const VEXLReadout &) = delete;
    VEXLReadout &operator=(const VEXLReadout &) = delete;

    // timeToRun 0: no limit. Returns the initialisation's error (details in getInitResults()), or the
    // start sequence's result; ReadoutNotIdle without touching the crate while a run is going.
    // Exceptions of the write handle while writing the preamble pass to the caller. A run after the
    // first records nothing: the worker gave up its share of the write handle when the first ended,
    // and the archive's listfile entry was closed then. An archive that is to replace a file takes its
    // place once the run is going; should that fail (std::errc::file_exists: another file has taken
    // the place since the factory), the run is stopped again and the error returned.
    std::error_code start(const std::chrono::seconds &timeToRun, CommandExecOptions initOptions = {});
    // ReadoutNotRunning when no run is going (also after one that ended by itself), writing nothing.
    // Otherwise waits until the worker is Idle (the run's end has then appended the EndOfFile
    // section) and disables DAQ mode and the triggers, returning that result.
    std::error_code stop();
    std::error_code pause();
    std::error_code resume();
    // The worker is Idle and the parser is done with the last buffer (or has ended).
    bool finished();

    ReadoutWorker::State workerState() const;
    WaitableProtected<ReadoutWorker::State> &waitableState();
    ReadoutWorker::Counters workerCounters();
    // A copy taken under the counters' lock, which the parser holds while it parses one buffer; must
    // not be called from inside a parser callback.
    readout_parser::ReadoutParserCounters parserCounters();

    const CrateConfig &crateConfig() const;
    // Used by later starts for the initialisation and the preamble only; call while Idle.
    void setCrateConfig(CrateConfig crateConfig);
    // Called by the initialisation of later starts; call while Idle.
    void setInitCallback(const InitCallback &initCallback, void *userContext);
    ReadoutInitResults getInitResults() const;

    ReadoutWorker &readoutWorker();
    std::thread &parserThread();
    std::atomic<bool> &parserQuit();
    // The exception that ended the parser thread (a parser callback that threw or was left empty, a
    // buffer it could not walk), null while it runs or when it ended as asked. Once it is set,
    // finished() holds and the parser takes no more buffers; a run still going goes on recording
    // until it ends or is stopped.
    std::exception_ptr parserException() const;

  private:
    friend struct detail::VEXLReadoutAccess;
    struct Private;
    VEXLReadout();
    std::unique_ptr<Private> d;
};

// A new controller handle from the configuration (not connected: connect it through
// readoutWorker().vexl() before start) and a new archive from listfileParams.
TARVOLK_VEXL_EXPORT VEXLReadout make_vexl_readout(const CrateConfig &crateConfig, const ListfileParams &listfileParams,
                                                  readout_parser::ReadoutParserCallbacks parserCallbacks,
                                                  void *userContext);
// Shares the given controller handle.
TARVOLK_VEXL_EXPORT VEXLReadout make_vexl_readout(VEXL &vexl, const CrateConfig &crateConfig,
                                                  const ListfileParams &listfileParams,
                                                  readout_parser::ReadoutParserCallbacks parserCallbacks,
                                                  void *userContext);
// Records through the given handle; a null handle records nothing.
TARVOLK_VEXL_EXPORT VEXLReadout make_vexl_readout(const CrateConfig &crateConfig,
                                                  const std::shared_ptr<listfile::WriteHandle> &listfileHandle,
                                                  readout_parser::ReadoutParserCallbacks parserCallbacks,
                                                  void *userContext);
TARVOLK_VEXL_EXPORT VEXLReadout make_vexl_readout(VEXL &vexl, const CrateConfig &crateConfig,
                                                  const std::shared_ptr<listfile::WriteHandle> &listfileHandle,
                                                  readout_parser::ReadoutParserCallbacks parserCallbacks,
                                                  void *userContext);

} // namespace tarvolk::vexl
