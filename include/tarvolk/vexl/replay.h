// VEXLReplay: plays a recorded listfile through the readout parser, with the parser on a thread of its
// own fed by a replay worker; make_vexl_replay opens the listfile and builds the parser from the crate
// configuration recorded in its preamble.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/readout_parser.h"
#include "tarvolk/vexl/replay_worker.h"

namespace tarvolk::vexl
{

namespace detail
{
struct VEXLReplayAccess;
}

// Created by make_vexl_replay; movable, not copyable. From its creation on, the parser thread waits for
// buffers; start() begins reading the listfile after its magic, so the callbacks also see the
// preamble's system events. Destroying a replay that still runs stops it first.
class TARVOLK_VEXL_EXPORT VEXLReplay
{
  public:
    VEXLReplay();   // empty; only a factory makes a usable replay
    ~VEXLReplay();
    VEXLReplay(VEXLReplay &&other) noexcept;
    VEXLReplay &operator=(VEXLReplay &&other) noexcept;   // releases the replay replaced first
    VEXLReplay(const VEXLReplay &) = delete;
    VEXLReplay &operator=(const VEXLReplay &) = delete;

    // Success once the replay runs; ReplayNotIdle or UnknownListfileFormat otherwise.
    std::error_code start();
    // ReplayNotRunning when nothing runs; otherwise waits until the worker is Idle.
    std::error_code stop();
    std::error_code pause();
    std::error_code resume();

    // True once the worker is Idle and the parser has parsed and given back every buffer, its
    // callbacks included, or once the parser thread has ended (after an exception it parses nothing
    // more).
    bool finished();

    ReplayWorker::State workerState();
    WaitableProtected<ReplayWorker::State> &waitableState();
    ReplayWorker::Counters workerCounters();
    // A copy taken under the counters' lock, which the parser holds for the whole of each buffer:
    // waits for the buffer being parsed. Must not be called from inside a callback.
    readout_parser::ReadoutParserCounters parserCounters();
    const CrateConfig &crateConfig() const;
    ReplayWorker &replayWorker();
    std::thread &parserThread();
    std::atomic<bool> &parserQuit();
    // The exception that ended the parser thread (a parser callback that threw or was left empty, on
    // a USB or an Ethernet recording alike, a buffer it could not walk), null while it runs or when it
    // ended as asked. Once it is set, finished() holds and the replay worker is asked to stop.
    std::exception_ptr parserException() const;

    // Only while no buffer is being parsed: before start, or while finished() holds.
    void setParserCallbacks(const readout_parser::ReadoutParserCallbacks &callbacks);
    void setParserCallbacks(const readout_parser::ReadoutParserCallbacks &callbacks, void *userContext);

  private:
    friend struct detail::VEXLReplayAccess;
    struct Private;
    explicit VEXLReplay(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

// From the first entry of the archive, in directory order, in which the regular expression
// ".+\.vexllst(\.lz4)?" finds a match: a search, so any name holding ".vexllst" after at least one
// character other than a line break qualifies, a note "notes.vexllst.txt" or a folder "old.vexllst/" as
// well as "run.vexllst.lz4"; throws std::runtime_error("No listfile found in archive") when there is
// none. An entry taken that does not begin as a listfile does fails with "Invalid listfile file format",
// and the "replay" logger names the entry in an error line.
TARVOLK_VEXL_EXPORT VEXLReplay make_vexl_replay(const std::string &listfileArchive,
                                                readout_parser::ReadoutParserCallbacks parserCallbacks,
                                                void *userContext);
// From the named entry, or the first listfile entry as above when the name is empty.
TARVOLK_VEXL_EXPORT VEXLReplay make_vexl_replay(const std::string &listfileArchive,
                                                const std::string &listfileEntryName,
                                                readout_parser::ReadoutParserCallbacks parserCallbacks,
                                                void *userContext);
// From a handle the caller keeps alive as long as the replay, e.g. one that spans a split recording.
TARVOLK_VEXL_EXPORT VEXLReplay make_vexl_replay(listfile::ReadHandle *lfh,
                                                readout_parser::ReadoutParserCallbacks parserCallbacks,
                                                void *userContext);

// The same with empty callbacks: set them with setParserCallbacks before start.
TARVOLK_VEXL_EXPORT VEXLReplay make_vexl_replay(const std::string &listfileArchive, void *userContext = nullptr);
TARVOLK_VEXL_EXPORT VEXLReplay make_vexl_replay(const std::string &listfileArchive,
                                                const std::string &listfileEntryName, void *userContext = nullptr);
TARVOLK_VEXL_EXPORT VEXLReplay make_vexl_replay(listfile::ReadHandle *lfh, void *userContext = nullptr);

} // namespace tarvolk::vexl
