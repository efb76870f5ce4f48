// BlockingReplay: a listfile replay whose items are handed out one per next_event call.
#include "readout/blocking/blocking_handover.h"
#include "tarvolk/vexl/replay.h"

namespace tarvolk::vexl
{

// Feeds a consumer from a VEXLReplay: the factories build the source around the hand-over, start
// launches it with the monitor thread, and next_event takes items until the end marker, after
// which runError tells whether the run failed. Destroying the object earlier stops the replay and
// joins the threads. A moved-from object has a null d, which the member functions and next_event
// answer with an error or an empty value.
struct BlockingReplay::Private: detail::BlockingRun<VEXLReplay>
{
};

namespace
{

template <typename... Args>
BlockingReplay blocking_replay_from(Args &&...args)
{
    return detail::BlockingAccess::make<BlockingReplay>(
        [&](readout_parser::ReadoutParserCallbacks callbacks, EventHandover *handover) {
            return make_vexl_replay(std::forward<Args>(args)..., std::move(callbacks), handover);
        });
}

} // namespace

EventHandover &detail::BlockingAccess::handover(BlockingReplay &blocking)
{
    return *blocking.d->handover;
}

BlockingReplay::BlockingReplay()
    : d(std::make_unique<Private>())
{
}

BlockingReplay::~BlockingReplay() = default;
BlockingReplay::BlockingReplay(BlockingReplay &&other) noexcept = default;
BlockingReplay &BlockingReplay::operator=(BlockingReplay &&other) noexcept = default;

std::error_code BlockingReplay::start()
{
    if (!d)
        return detail::moved_from_error();
    // One object replays once: after a successful start each further call gives ReplayNotIdle, so
    // replaying again takes a new object.
    return d->start([](VEXLReplay &source) { return source.start(); },
                    make_error_code(ReplayWorkerError::ReplayNotIdle));
}

const CrateConfig &BlockingReplay::crateConfig() const
{
    // Static because a reference to it is returned, which has to stay valid after the call.
    static const CrateConfig none;
    return d ? d->source->crateConfig() : none;
}

std::exception_ptr BlockingReplay::runError() const
{
    return d ? d->runError() : nullptr;
}

EventContainer next_event(BlockingReplay &replay)
{
    // Before a successful start this returns an empty container at once instead of waiting, so a
    // read loop ends right away if start failed.
    return replay.d ? replay.d->next() : EventContainer{};
}

BlockingReplay make_vexl_replay_blocking(const std::string &listfileArchive)
{
    return blocking_replay_from(listfileArchive);
}

BlockingReplay make_vexl_replay_blocking(const std::string &listfileArchive, const std::string &listfileEntryName)
{
    return blocking_replay_from(listfileArchive, listfileEntryName);
}

BlockingReplay make_vexl_replay_blocking(listfile::ReadHandle *lfh)
{
    return blocking_replay_from(lfh);
}

} // namespace tarvolk::vexl
