// EventBuilder2 flushing: builds output events around the oldest unconsumed stamp, or empties the
// module buffers in order when forced; and the text dump of the buffers.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "event_builder/event_builder2_private.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::event_builder2
{

namespace
{

// The view borrows the words of entry and owns nothing, so it holds only until entry.data is
// resized, swapped or destroyed. emitOutput and forceFlush take their views after the last change
// to an entry, and outputStorage keeps the words alive through the callback.
readout_parser::ModuleData view_of(const ModuleStorage &entry)
{
    readout_parser::ModuleData view;
    view.data.data = entry.data.data();
    view.data.size = static_cast<uint32_t>(entry.data.size());
    view.prefixSize = entry.prefixSize;
    view.dynamicSize = entry.dynamicSize;
    view.suffixSize = entry.suffixSize;
    view.hasDynamic = entry.hasDynamic;
    return view;
}

// Stops after count entries from the front, so dumping a long FIFO costs no more than dumping a
// short one.
template <typename Stamps>
std::string stamp_texts(const Stamps &stamps, size_t count)
{
    std::vector<std::string> texts;
    for (auto it = stamps.begin(); it != stamps.end() && texts.size() < count; ++it)
        texts.push_back(it->timestamp ? fmt::format("{}", *it->timestamp) : "no ts");
    return fmt::format("{}", fmt::join(texts, ", "));
}

std::string output_stamps(const std::vector<ModuleStorage> &outputs)
{
    std::vector<std::string> texts;
    for (const auto &out: outputs)
        texts.push_back(out.timestamp ? fmt::format("{}", *out.timestamp) : "n/a");
    return fmt::format("{}", fmt::join(texts, ", "));
}

} // namespace

// Without force the result counts successful tryFlush rounds. A round that used up a stamp but
// found no data counts too, so the result can exceed the number of eventData calls. Those
// callbacks run while the lock is held.
size_t EventBuilder2::flush(bool force)
{
    std::lock_guard<FairTicketLock> guard(d->lock);
    // Declared after the guard and so destroyed before it: the logger slot is cleared while the
    // lock is still held.
    DefaultLoggerHold holdLogger(d->logger);
    size_t total = 0;
    for (int ei = 0; ei < static_cast<int>(d->config.eventConfigs.size()); ++ei)
    {
        if (force)
            total += d->forceFlush(ei);
        else
        {
            // Each true result has removed at least one stamp from allTimestamps, and recording
            // cannot add any while the lock is held, so the loop ends.
            while (d->tryFlush(ei))
                ++total;
        }
    }
    d->refreshSnapshot();
    return total;
}

// The later steps of tryFlush dereference the stamps of buffered entries without testing them; the
// zero count of unstamped entries is what permits that. The index is tested for being negative
// before the cast to size_t, which would turn -1 into a huge value.
bool EventBuilder2::Private::checkModuleBuffers(int eventIndex) const
{
    const auto events = config.eventConfigs.size();
    return eventIndex >= 0 && static_cast<size_t>(eventIndex) < events && eventBuffers.size() == events &&
           counters.size() == events && eventBuffers[eventIndex].entriesWithoutStamp == 0;
}

// A module whose newest entry is not yet past the window could still receive a matching one, so
// the flush waits for it; a module with nothing buffered does not hold it up. With refTs=1000 and
// window=100, a newest stamp of 1050 is at distance 50, not above half the window, and waits; 1051
// is too_new and lets the flush go on.
bool EventBuilder2::Private::readyToFlush(int eventIndex, int64_t refTs) const
{
    const auto &modules = config.eventConfigs[eventIndex].moduleConfigs;
    const auto &fifos = eventBuffers[eventIndex].moduleBuffers;
    bool anyBuffered = false;
    for (size_t i = 0; i < fifos.size(); ++i)
    {
        if (fifos[i].empty())
            continue;
        anyBuffered = true;
        const int64_t modTs = *fifos[i].back().timestamp;
        const auto match = window_match(refTs, modTs, modules[i].window).match;
        if (match != WindowMatch::too_new)
        {
            TARVOLK_VEXL_LOG_TRACE(logger,
                "tryFlush: module{}, refTs={}, modTs={}, window={}, match={} -> newest stamp is not far enough in "
                "the future, cannot flush yet -> return false",
                i, refTs, modTs, modules[i].window, static_cast<uint32_t>(match));
            return false;
        }
    }
    // With all FIFOs empty no module objected, but there is nothing to build an event from either.
    return anyBuffered;
}

// Works from the front and stops at the first entry that is not too_old. With refTs=1000 and
// window=100, stamp 949 is discarded and 950 stays. After readyToFlush has agreed to the same
// refTs, the newest entry of each filled FIFO is too_new, so this loop cannot empty a FIFO.
void EventBuilder2::Private::discardTooOld(int eventIndex, int64_t refTs)
{
    const auto &modules = config.eventConfigs[eventIndex].moduleConfigs;
    auto &fifos = eventBuffers[eventIndex].moduleBuffers;
    auto &counts = counters[eventIndex];
    for (size_t i = 0; i < fifos.size(); ++i)
    {
        auto &fifo = fifos[i];
        while (!fifo.empty())
        {
            const int64_t modTs = *fifo.front().timestamp;
            if (window_match(refTs, modTs, modules[i].window).match != WindowMatch::too_old)
                break;
            TARVOLK_VEXL_LOG_TRACE(logger,
                "  tryFlush: mi={}, refTs={}, modTs={}, window={}, too_old -> discard event", i, refTs, modTs,
                modules[i].window);
            ++counts.discardsAge[i];
            --counts.currentEvents[i];
            counts.currentMem[i] -= byte_size(fifo.front());
            fifo.pop_front();
        }
    }
}

// Runs after discardTooOld, so a front entry is either in the window or too_new. At most one entry
// per module is taken; a second one inside the same window stays buffered for a later reference
// stamp.
void EventBuilder2::Private::selectInWindow(int eventIndex, int64_t refTs)
{
    const auto &modules = config.eventConfigs[eventIndex].moduleConfigs;
    auto &fifos = eventBuffers[eventIndex].moduleBuffers;
    auto &counts = counters[eventIndex];
    outputStorage.resize(modules.size());
    for (size_t i = 0; i < modules.size(); ++i)
    {
        auto &out = outputStorage[i];
        // clear() keeps the capacity. The emptied buffer is swapped into the consumed entry below
        // and can then serve a new recording through spareData. The other fields are reset so that
        // a module without a match shows no stamp and no words of the previous event.
        out.data.clear();
        out.prefixSize = out.dynamicSize = out.suffixSize = 0;
        out.hasDynamic = false;
        out.timestamp.reset();
        if (fifos[i].empty())
            continue;

        auto &oldest = fifos[i].front();
        const int64_t modTs = *oldest.timestamp;
        if (window_match(refTs, modTs, modules[i].window).match == WindowMatch::too_new)
        {
            TARVOLK_VEXL_LOG_TRACE(logger,
                "  tryFlush: mi={}, refTs={}, modTs={}, dt={}, window={}, too_new -> leave in buffer", i, refTs, modTs,
                refTs - modTs, modules[i].window);
            continue;
        }
        TARVOLK_VEXL_LOG_TRACE(logger,
            "  tryFlush: mi={}, refTs={}, modTs={}, dt={}, window={}, in_window -> add to out event", i, refTs, modTs,
            refTs - modTs, modules[i].window);
        ++counts.outputHits[i];
        --counts.currentEvents[i];
        // Must come before the swap, after which oldest.data is the emptied buffer and its byte
        // size would be 0.
        counts.currentMem[i] -= byte_size(oldest);
        std::swap(out.data, oldest.data);
        out.prefixSize = oldest.prefixSize;
        out.dynamicSize = oldest.dynamicSize;
        out.suffixSize = oldest.suffixSize;
        out.hasDynamic = oldest.hasDynamic;
        out.timestamp = oldest.timestamp;
        if (spareData.size() < modules.size())
            spareData.push_back(std::move(oldest.data));
        fifos[i].pop_front();
    }

    // These stamps already include the module offsets, and filler stamps take part as well,
    // whereas stampNewest fills the input histograms from raw stamps. Modules that gave no entry
    // have no stamp, and their pairs are skipped.
    pairStamps.clear();
    for (const auto &out: outputStorage)
        pairStamps.push_back(out.timestamp);
    fillDtHistos(eventIndex, true);
}

// A failed size check is logged, but the event is still delivered. The views are built after the
// zero fill, because assign may move the words to new memory.
void EventBuilder2::Private::emitOutput(int eventIndex)
{
    const auto &modules = config.eventConfigs[eventIndex].moduleConfigs;
    outputModuleData.resize(modules.size());
    for (size_t i = 0; i < modules.size(); ++i)
    {
        auto &out = outputStorage[i];
        if (!size_consistency_check(out))
            logger->error("  tryFlush: mi={}, size_consistency_check failed", i);
        if (out.data.empty())
        {
            // A module without data in this event: the zeros of its static prefix stand in for it.
            out.prefixSize = modules[i].prefixSize;
            out.dynamicSize = out.suffixSize = 0;
            out.hasDynamic = modules[i].hasDynamic;
            out.data.assign(out.prefixSize, 0);
        }
        outputModuleData[i] = view_of(out);
    }
    callbacks.eventData(userContext, config.outputCrateIndex, eventIndex, outputModuleData.data(),
        static_cast<unsigned>(modules.size()));
}

// True means that a reference stamp was used up, not that an event was delivered. False means that
// nothing was changed and the caller should stop for now.
bool EventBuilder2::Private::tryFlush(int eventIndex)
{
    TARVOLK_VEXL_LOG_TRACE(logger, "entering tryFlush: eventIndex={}", eventIndex);
    if (!checkModuleBuffers(eventIndex))
    {
        TARVOLK_VEXL_LOG_TRACE(
            logger, "tryFlush: eventIndex={} -> checkModuleBuffers failed -> return false", eventIndex);
        return false;
    }

    const auto &event = config.eventConfigs[eventIndex];
    auto &buffers = eventBuffers[eventIndex];
    if (!event.enabled || buffers.allTimestamps.empty() || event.moduleConfigs.empty())
        return false;

    // A copy, since the loop below pops the element it came from.
    const int64_t refTs = buffers.allTimestamps.front();
    if (!readyToFlush(eventIndex, refTs))
        return false;
    TARVOLK_VEXL_LOG_TRACE(
        logger, "tryFlush: refTs={}, all modules have a ts in the future -> flushing at least one event", refTs);

    // Modules of one event often share a stamp, so equal stamps at the front are used up together.
    // With 1000, 1000, 1003 both copies of 1000 go, and 1003 is the next reference; if its data
    // already went out with 1000, that round may find nothing to deliver.
    while (!buffers.allTimestamps.empty() && buffers.allTimestamps.front() == refTs)
    {
        buffers.allTimestamps.pop_front();
        ++buffers.stampsConsumedSinceCopy;
    }

    discardTooOld(eventIndex, refTs);
    selectInWindow(eventIndex, refTs);
    TARVOLK_VEXL_LOG_TRACE(logger, "tryFlush: eventIndex={}, refTs={}, outputStamps={}", eventIndex, refTs,
        output_stamps(outputStorage));

    // Has to be decided before emitOutput, which fills empty modules with zeros and so makes them
    // look as if they had data.
    const bool anyData = std::any_of(
        outputStorage.begin(), outputStorage.end(), [](const ModuleStorage &out) { return !out.data.empty(); });
    if (!anyData)
    {
        TARVOLK_VEXL_LOG_TRACE(logger,
            "tryFlush: eventIndex={} -> no output data in any module after flushing -> not calling callback",
            eventIndex);
        return true;
    }
    emitOutput(eventIndex);
    return true;
}

// Pairs entries by position, not by stamp: each round takes the oldest entry of every module that
// has one, without looking at windows. FIFOs holding 3 and 1 entries give 3 events, and in the
// last two the second module has a default ModuleData instead of the zero prefix that emitOutput
// supplies.
size_t EventBuilder2::Private::forceFlush(int eventIndex)
{
    TARVOLK_VEXL_LOG_TRACE(logger, "entering forceFlush: eventIndex={}", eventIndex);
    auto &buffers = eventBuffers[eventIndex];
    auto &counts = counters[eventIndex];
    const size_t modules = buffers.moduleBuffers.size();
    outputModuleData.resize(modules);
    outputStorage.resize(modules);

    size_t flushed = 0;
    for (bool any = modules > 0; any; )
    {
        any = false;
        for (size_t i = 0; i < modules; ++i)
        {
            auto &fifo = buffers.moduleBuffers[i];
            if (fifo.empty())
            {
                outputModuleData[i] = readout_parser::ModuleData{};
                continue;
            }
            any = true;
            // Keeps the count that checkModuleBuffers relies on in step with the entries leaving
            // the FIFOs.
            if (!fifo.front().timestamp)
                --buffers.entriesWithoutStamp;
            ++counts.outputHits[i];
            --counts.currentEvents[i];
            counts.currentMem[i] -= byte_size(fifo.front());
            // The entry is moved out before the pop, so the view made below points into
            // outputStorage and not into a destroyed FIFO element.
            outputStorage[i] = std::move(fifo.front());
            fifo.pop_front();
            outputModuleData[i] = view_of(outputStorage[i]);
        }
        // The round that finds every FIFO empty only ends the loop and delivers nothing.
        if (any)
        {
            callbacks.eventData(userContext, config.outputCrateIndex, eventIndex, outputModuleData.data(),
                static_cast<unsigned>(modules));
            ++flushed;
        }
    }
    TARVOLK_VEXL_LOG_TRACE(logger, "leaving forceFlush: eventIndex={} -> flushed {} events", eventIndex, flushed);
    return flushed;
}

// Reads the live buffers rather than the snapshot, hence the lock.
std::string EventBuilder2::debugDump(const std::string &header) const
{
    std::lock_guard<FairTicketLock> guard(d->lock);
    std::string out;
    if (!header.empty())
        out += fmt::format("EB2 debug dump: {}\n", header);
    for (size_t ei = 0; ei < d->eventBuffers.size(); ++ei)
    {
        const auto &buffers = d->eventBuffers[ei];
        const auto &stamps = buffers.allTimestamps;
        // With fewer than 20 stamps the two lists overlap: of 12 stamps, the first 10 and the last
        // 10 have 8 in common.
        const size_t n = std::min<size_t>(10, stamps.size());
        out += fmt::format("Event {}:\n", ei);
        out += fmt::format("  First {} timestamps of {}: {}\n", n, stamps.size(), join_first(stamps, n));
        out += fmt::format("  Last {} timestamps of {}: {}\n", n, stamps.size(), join_last(stamps, n));
        for (size_t mi = 0; mi < buffers.moduleBuffers.size(); ++mi)
        {
            const auto &fifo = buffers.moduleBuffers[mi];
            const size_t m = std::min<size_t>(10, fifo.size());
            out += fmt::format("  Module {}, bufferedEvents={}, window={}, first {} timestamps of {}: {}\n", mi,
                fifo.size(), d->config.eventConfigs[ei].moduleConfigs[mi].window, m, m, stamp_texts(fifo, m));
        }
    }
    return out;
}

} // namespace tarvolk::vexl::event_builder2
