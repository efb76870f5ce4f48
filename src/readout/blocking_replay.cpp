// BlockingReplay: a listfile replay whose items are handed out one per next_event call.
#include <mutex>

#include "readout/blocking_handover.h"
#include "tarvolk/vexl/replay.h"

namespace tarvolk::vexl
{

struct BlockingReplay::Private
{
    // Declared first, destroyed last: the parser thread of the replay uses it until it is joined.
    std::unique_ptr<EventHandover> handover = std::make_unique<EventHandover>();
    std::unique_ptr<VEXLReplay> source;
    std::thread monitorThread;
    bool started = false;

    ~Private()
    {
        detail::abandon(*handover);
        if (started)
            source->stop();
        if (monitorThread.joinable())
            monitorThread.join();
        // The replay's destructor ends its parser thread before the hand-over goes.
        source.reset();
    }

    detail::MonitoredRun monitoredRun()
    {
        auto *replay = source.get();
        detail::MonitoredRun run;
        run.waitProducerIdle = [replay](std::chrono::milliseconds slice) {
            replay->waitableState().wait_for(slice, [](const auto &s) { return s == ReplayWorker::State::Idle; });
            return replay->workerState() == ReplayWorker::State::Idle;
        };
        run.parserCaughtUp = [replay] { return replay->finished(); };
        // The parser thread ends by itself only on an exception; quitting it is the monitor's job.
        run.parserEnded = [replay] { return replay->parserException() != nullptr; };
        run.stopProducer = [replay] { replay->stop(); };
        run.parserThread = &replay->parserThread();
        run.parserQuit = &replay->parserQuit();
        return run;
    }
};

namespace detail
{

struct BlockingAccess
{
    template <typename... Args>
    static BlockingReplay replay(Args &&...args)
    {
        BlockingReplay result;
        auto &d = *result.d;
        d.source = std::make_unique<VEXLReplay>(
            make_vexl_replay(std::forward<Args>(args)..., handover_callbacks(), d.handover.get()));
        return result;
    }
};

} // namespace detail

BlockingReplay::BlockingReplay()
    : d(std::make_unique<Private>())
{
}

BlockingReplay::~BlockingReplay() = default;
BlockingReplay::BlockingReplay(BlockingReplay &&other) noexcept = default;
BlockingReplay &BlockingReplay::operator=(BlockingReplay &&other) noexcept = default;

std::error_code BlockingReplay::start()
{
    if (d->started)
        return make_error_code(ReplayWorkerError::ReplayNotIdle);
    if (auto ec = d->source->start())
        return ec;
    d->started = true;
    d->monitorThread = std::thread(detail::monitor, d->monitoredRun(), std::ref(*d->handover));
    return {};
}

const CrateConfig &BlockingReplay::crateConfig() const
{
    return d->source->crateConfig();
}

EventContainer next_event(BlockingReplay &replay)
{
    return replay.d && replay.d->started ? detail::take_next_item(*replay.d->handover) : EventContainer{};
}

BlockingReplay make_vexl_replay_blocking(const std::string &listfileArchive)
{
    return detail::BlockingAccess::replay(listfileArchive);
}

BlockingReplay make_vexl_replay_blocking(const std::string &listfileArchive, const std::string &listfileEntryName)
{
    return detail::BlockingAccess::replay(listfileArchive, listfileEntryName);
}

BlockingReplay make_vexl_replay_blocking(listfile::ReadHandle *lfh)
{
    return detail::BlockingAccess::replay(lfh);
}

} // namespace tarvolk::vexl
