// BlockingReadout: a live readout whose items are handed out one per next_event call.
#include "readout/blocking/blocking_handover.h"
#include "readout/readout_access.h"
#include "tarvolk/vexl/readout.h"

namespace tarvolk::vexl
{

// Turns the callback-driven VEXLReadout into one a consumer pulls from. A factory builds the
// source with the hand-over as the callbacks' user context, start launches the source and the
// monitor thread, and next_event then takes items until the end marker. Only after that marker do
// runError and missedBuffers report on the run. All state sits behind d, which is null in a
// moved-from object, so the member functions test it first.
struct BlockingReadout::Private: detail::BlockingRun<VEXLReadout>
{
};

namespace
{

template <typename... Args>
BlockingReadout blocking_readout_from(Args &&...args)
{
    return detail::BlockingAccess::make<BlockingReadout>(
        [&](readout_parser::ReadoutParserCallbacks callbacks, EventHandover *handover) {
            // The hand-over is a heap object of its own, so this pointer stays valid when the
            // blocking object is moved.
            return make_vexl_readout(std::forward<Args>(args)..., std::move(callbacks), handover);
        });
}

} // namespace

namespace detail
{

BlockingReadout make_blocking_readout(
    const std::function<VEXLReadout(readout_parser::ReadoutParserCallbacks, EventHandover *)> &makeReadout)
{
    return BlockingAccess::make<BlockingReadout>(makeReadout);
}

EventHandover &BlockingAccess::handover(BlockingReadout &blocking)
{
    return *blocking.d->handover;
}

} // namespace detail

BlockingReadout::BlockingReadout()
    : d(std::make_unique<Private>())
{
}

BlockingReadout::~BlockingReadout() = default;
BlockingReadout::BlockingReadout(BlockingReadout &&other) noexcept = default;
// Assigning over an object destroys its old Private, which stops a started run and joins its
// monitor thread first.
BlockingReadout &BlockingReadout::operator=(BlockingReadout &&other) noexcept = default;

std::error_code BlockingReadout::start(const std::chrono::seconds &timeToRun)
{
    if (!d)
        return detail::moved_from_error();
    // A failed source start leaves the object unstarted, so start may be tried again; after a
    // success it gives ReadoutNotIdle, even once the run is over.
    return d->start([&timeToRun](VEXLReadout &source) { return source.start(timeToRun, CommandExecOptions{}); },
                    make_error_code(ReadoutWorkerError::ReadoutNotIdle));
}

std::error_code BlockingReadout::stop()
{
    if (!d)
        return detail::moved_from_error();
    // Success means only that the request was noted: the consumer still has to take items up to
    // the end marker.
    return d->requestStop(make_error_code(ReadoutWorkerError::ReadoutNotRunning));
}

std::exception_ptr BlockingReadout::runError() const
{
    // Null before the end marker was taken says nothing yet about the run.
    return d ? d->runError() : nullptr;
}

uint64_t BlockingReadout::missedBuffers() const
{
    return d ? d->missedBuffers() : 0;
}

EventContainer next_event(BlockingReadout &readout)
{
    return readout.d ? readout.d->next() : EventContainer{};
}

BlockingReadout make_vexl_readout_blocking(const CrateConfig &crateConfig, const ListfileParams &listfileParams)
{
    return blocking_readout_from(crateConfig, listfileParams);
}

BlockingReadout make_vexl_readout_blocking(VEXL &vexl, const CrateConfig &crateConfig,
                                           const ListfileParams &listfileParams)
{
    return blocking_readout_from(vexl, crateConfig, listfileParams);
}

BlockingReadout make_vexl_readout_blocking(const CrateConfig &crateConfig,
                                           const std::shared_ptr<listfile::WriteHandle> &listfileHandle)
{
    return blocking_readout_from(crateConfig, listfileHandle);
}

BlockingReadout make_vexl_readout_blocking(VEXL &vexl, const CrateConfig &crateConfig,
                                           const std::shared_ptr<listfile::WriteHandle> &listfileHandle)
{
    return blocking_readout_from(vexl, crateConfig, listfileHandle);
}

} // namespace tarvolk::vexl
