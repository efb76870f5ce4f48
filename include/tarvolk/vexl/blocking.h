// The blocking interface: BlockingReadout and BlockingReplay hand out one event or system event per
// next_event call, from a live readout or from a recorded listfile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/readout.h"
#include "tarvolk/vexl/readout_parser.h"

namespace tarvolk::vexl
{

// One item handed out by next_event. The pointers point into the parser's state and the buffer it
// parses; they stay valid until the next call of next_event on the same object.
struct EventContainer
{
    enum class Type : uint32_t
    {
        None = 0,   // the run has ended and everything was parsed
        Readout = 1,
        System = 2,
    };

    struct Readout
    {
        int eventIndex = 0;
        const readout_parser::ModuleData *moduleData = nullptr;
        unsigned moduleCount = 0;
    };

    struct System
    {
        const uint32_t *header = nullptr;   // the header word, followed by the payload
        uint32_t size = 0;                  // in words, the header included
    };

    Type type = Type::None;
    Readout readout;
    System system;

    explicit operator bool() const { return type != Type::None; }
};

// The one-item slot between the parser thread, which waits in its callbacks until the consumer asks
// for an item, and the consumer. The flags are set and cleared without the mutex; a side that has
// waited for a while sleeps on cv under the mutex, counted in sleepers, and is woken through them.
struct EventHandover
{
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<unsigned> sleepers{0};
    // Set by the producer once event holds an item the consumer has not yet taken.
    std::atomic<bool> eventReady{false};
    // Set by the consumer when it asks for the next item: it is done with the one it holds.
    std::atomic<bool> eventRequested{false};
    // Written by the producer only while eventRequested is set and eventReady is not.
    EventContainer event;
    // Set once the end marker was taken: later requests get None at once. The consumer's own.
    bool endTaken = false;
    // Set when the owner goes away early: the callbacks then return without handing out anything,
    // and a consumer waiting for an item gets None.
    std::atomic<bool> abandoned{false};
    // Set while the consumer is inside next_event; clearing it is the consumer's last access.
    std::atomic<bool> consumerInside{false};
};

namespace detail
{
struct BlockingAccess;
}

// Created by make_vexl_readout_blocking; movable, not copyable. Carries one run. A moved-from object
// carries none: start and stop return std::errc::invalid_argument, runError null, missedBuffers 0,
// next_event None.
class TARVOLK_VEXL_EXPORT BlockingReadout
{
  public:
    ~BlockingReadout();
    BlockingReadout(BlockingReadout &&other) noexcept;
    BlockingReadout &operator=(BlockingReadout &&other) noexcept;   // releases the replaced one first
    BlockingReadout(const BlockingReadout &) = delete;
    BlockingReadout &operator=(const BlockingReadout &) = delete;

    // Initialises the crate and starts a run of timeToRun (0: until an error ends it). Returns the
    // readout's start error and then hands out nothing; after a successful start, a second start is
    // refused with "Readout not idle". The controller must be connected before.
    std::error_code start(const std::chrono::seconds &timeToRun);

    // Asks the run to end as the end of its time would, but as a stop: the readout stops (EndOfFile
    // into the listfile, DAQ mode and the stack triggers off, as VEXLReadout::stop does), every
    // buffer already queued is parsed and handed out, the listfile is closed, and then next_event
    // gives None; the archive is completed when the object goes away. Returns at once. Any thread
    // may call it, also while another waits in next_event, but not once the destructor has begun.
    // Refused with "Readout not running" before a successful start, once the run has ended, and
    // after the first stop. A stop asked for is not an error of the run.
    std::error_code stop();

    // Once next_event has returned None: what made the run fail, null if it ended well (by its time,
    // or by a stop). Of these the first: an exception that ended the run early (a failed listfile
    // write, ...); a failure on the controller's side (ReadoutWorker::Counters::controllerFailure: a
    // link lost during the run, a controller found out of DAQ mode at the run's end because it was
    // reset or another program ended its run, an end of the run that failed on the controller, which
    // may then have stayed in DAQ mode, also after a stop); the exception that ended the parser (the
    // run was stopped then, as nothing took its data). The message says where the error came from.
    // Null before the end item.
    std::exception_ptr runError() const;

    // Once next_event has returned None: how many buffers of the run next_event skipped, because the
    // consumer was slower than the data (the worker's missed snoop buffers). The recording holds them;
    // they are a count of buffers, not of events. 0 before the end item.
    uint64_t missedBuffers() const;

    // Destroying the object before next_event returned None stops the run. A consumer that waits in
    // next_event on another thread meanwhile is woken and gets None; the destructor returns once it
    // has left next_event. It does not wait for later calls (see next_event).

  private:
    friend struct detail::BlockingAccess;
    friend TARVOLK_VEXL_EXPORT EventContainer next_event(BlockingReadout &readout);
    struct Private;
    BlockingReadout();
    std::unique_ptr<Private> d;
};

// Created by make_vexl_replay_blocking; movable, not copyable. Carries one replay. A moved-from
// object carries none: start returns std::errc::invalid_argument, crateConfig an empty configuration,
// runError null, next_event None.
class TARVOLK_VEXL_EXPORT BlockingReplay
{
  public:
    ~BlockingReplay();
    BlockingReplay(BlockingReplay &&other) noexcept;
    BlockingReplay &operator=(BlockingReplay &&other) noexcept;   // releases the replaced one first
    BlockingReplay(const BlockingReplay &) = delete;
    BlockingReplay &operator=(const BlockingReplay &) = delete;

    // Starts the replay; returns its start error ("Unknown listfile format", ...) and then hands out
    // nothing. After a successful start, a second start is refused with "Replay not idle".
    std::error_code start();
    // The crate configuration recorded in the listfile.
    const CrateConfig &crateConfig() const;

    // Once next_event has returned None: what ended the replay early (a damaged or cut recording, a
    // read error), else the exception that ended the parser; null if it ended normally. Null before
    // the end item.
    std::exception_ptr runError() const;

    // Destroying the object before next_event returned None stops the replay. A consumer that waits
    // in next_event on another thread meanwhile is woken and gets None; the destructor returns once it
    // has left next_event. It does not wait for later calls (see next_event).

  private:
    friend struct detail::BlockingAccess;
    friend TARVOLK_VEXL_EXPORT EventContainer next_event(BlockingReplay &replay);
    struct Private;
    BlockingReplay();
    std::unique_ptr<Private> d;
};

// The next item, waiting for it: every event and system event once, in the parser's order, then one
// item of type None. Called before a successful start, or again after None, it returns None at once.
// One consumer thread per object. Once the object's destructor has begun, calling next_event again
// (after the None that wakes a waiting consumer) or on the destroyed object is the caller's error:
// the owner ends the consumer's loop before it destroys the object, or destroys it while the
// consumer waits in next_event.
TARVOLK_VEXL_EXPORT EventContainer next_event(BlockingReadout &readout);
TARVOLK_VEXL_EXPORT EventContainer next_event(BlockingReplay &replay);

// The factories create the underlying readout or replay with the hand-over's callbacks; their
// exceptions pass to the caller. The readout factories take the arguments of make_vexl_readout.
TARVOLK_VEXL_EXPORT BlockingReadout make_vexl_readout_blocking(const CrateConfig &crateConfig,
                                                               const ListfileParams &listfileParams);
TARVOLK_VEXL_EXPORT BlockingReadout make_vexl_readout_blocking(VEXL &vexl, const CrateConfig &crateConfig,
                                                               const ListfileParams &listfileParams);
TARVOLK_VEXL_EXPORT BlockingReadout make_vexl_readout_blocking(
    const CrateConfig &crateConfig, const std::shared_ptr<listfile::WriteHandle> &listfileHandle);
TARVOLK_VEXL_EXPORT BlockingReadout make_vexl_readout_blocking(
    VEXL &vexl, const CrateConfig &crateConfig, const std::shared_ptr<listfile::WriteHandle> &listfileHandle);
TARVOLK_VEXL_EXPORT BlockingReplay make_vexl_replay_blocking(const std::string &listfileArchive);
TARVOLK_VEXL_EXPORT BlockingReplay make_vexl_replay_blocking(const std::string &listfileArchive,
                                                             const std::string &listfileEntryName);
// The handle must outlive the replay.
TARVOLK_VEXL_EXPORT BlockingReplay make_vexl_replay_blocking(listfile::ReadHandle *lfh);

} // namespace tarvolk::vexl
