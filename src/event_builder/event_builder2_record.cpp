// EventBuilder2 recording: queues each module's data with its stamp, passes on disabled events and
// system events.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "event_builder/event_builder2_private.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::event_builder2
{

namespace
{

// Each word is printed as 0x and eight digits, so 255 becomes 0x000000ff; no words give an empty
// string.
std::string hex_words(const uint32_t *words, size_t size)
{
    return fmt::format("{:#010x}", fmt::join(words, words + size, ", "));
}

} // namespace

// False only reports an event index out of range. True does not mean that the data was buffered:
// recordEvent may still reject or drop it, which shows in the log or in the counters.
bool EventBuilder2::recordModuleData(
    int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount)
{
    std::lock_guard<FairTicketLock> guard(d->lock);
    if (eventIndex < 0 || static_cast<size_t>(eventIndex) >= d->config.eventConfigs.size())
        return false;
    DefaultLoggerHold holdLogger(d->logger);
    d->recordEvent(eventIndex, moduleDataList, moduleCount);
    return true;
}

// Goes straight to the callback and so overtakes events that are still buffered. The lock keeps it
// from running at the same time as the event callbacks of a flush.
void EventBuilder2::handleSystemEvent(const uint32_t *header, uint32_t size)
{
    std::lock_guard<FairTicketLock> guard(d->lock);
    d->callbacks.systemEvent(d->userContext, d->config.outputCrateIndex, header, size);
}

// Checks each module by itself before anything is queued, so buffered entries have consistent
// sizes. A prefix of 2, a dynamic part of 5 and a suffix of 1 need exactly 8 words and hasDynamic
// set. Whether moduleCount fits the configuration is left to queueModuleData.
bool EventBuilder2::Private::modulesConsistent(
    int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount) const
{
    const auto events = config.eventConfigs.size();
    if (eventIndex < 0 || static_cast<size_t>(eventIndex) >= events || eventBuffers.size() != events ||
        counters.size() != events)
        return false;
    for (unsigned i = 0; i < moduleCount; ++i)
    {
        const auto &module = moduleDataList[i];
        if (!size_consistency_check(
                module.data.size, module.prefixSize, module.dynamicSize, module.suffixSize, module.hasDynamic))
            return false;
    }
    return true;
}

// The callback gets the caller's own views, with no copy and no buffering. Input and output hits
// rise together because nothing can be discarded in between.
void EventBuilder2::Private::passThrough(
    int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount)
{
    callbacks.eventData(userContext, config.outputCrateIndex, eventIndex, moduleDataList, moduleCount);
    // The parser may deliver more modules than configured: those have no counters.
    auto &counts = counters[eventIndex];
    const size_t counted = std::min<size_t>(moduleCount, counts.inputHits.size());
    for (size_t i = 0; i < counted; ++i)
    {
        ++counts.inputHits[i];
        ++counts.outputHits[i];
    }
}

// A wrong module count returns false before anything is touched, and recordEvent counts it as
// recordingFailed. On success every FIFO of the event has gained exactly one entry, which the
// steps that follow rely on when they call back() without a test.
bool EventBuilder2::Private::queueModuleData(
    int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount)
{
    const auto &modules = config.eventConfigs[eventIndex].moduleConfigs;
    if (moduleCount != modules.size() || eventBuffers[eventIndex].moduleBuffers.size() != moduleCount)
        return false;

    // Every extractor runs before anything is queued or counted, so that one that throws leaves
    // nothing of the call behind.
    extractedStamps.clear();
    for (size_t i = 0; i < moduleCount; ++i)
    {
        const auto &data = moduleDataList[i].data;
        extractedStamps.push_back(modules[i].timestampExtractor(data.data, data.size));
    }
    queueCopies(eventIndex, moduleDataList, moduleCount);
    // Counting starts only when all copies are queued, because queueCopies can throw and then
    // takes its entries back.
    for (size_t i = 0; i < moduleCount; ++i)
        countRecorded(eventIndex, i, moduleDataList[i]);
    return true;
}

void EventBuilder2::Private::queueCopies(
    int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount)
{
    auto &buffers = eventBuffers[eventIndex];
    // Declared outside the try block so that the handler knows how many FIFOs have grown. If the
    // copy for module 2 throws, queued is 2 and the handler pops from modules 1 and 0.
    size_t queued = 0;
    try
    {
        for (; queued < moduleCount; ++queued)
        {
            const auto &module = moduleDataList[queued];
            ModuleStorage entry;
            if (!spareData.empty())
            {
                entry.data = std::move(spareData.back());
                spareData.pop_back();
            }
            // Replaces whatever the spare buffer held and allocates only when its capacity is too
            // small for this module.
            entry.data.assign(module.data.data, module.data.data + module.data.size);
            entry.prefixSize = module.prefixSize;
            entry.dynamicSize = module.dynamicSize;
            entry.suffixSize = module.suffixSize;
            entry.hasDynamic = module.hasDynamic;
            entry.timestamp = extractedStamps[queued];
            buffers.moduleBuffers[queued].push_back(std::move(entry));
        }
    }
    catch (...)
    {
        // Out of memory: the entries of this call go again.
        while (queued)
            buffers.moduleBuffers[--queued].pop_back();
        throw;
    }
}

// Also raises entriesWithoutStamp for modules that are not expected to have a stamp. The rise is
// temporary: stampNewest or dropNewest brings it down again within the same recording.
void EventBuilder2::Private::countRecorded(int eventIndex, size_t i, const readout_parser::ModuleData &module)
{
    const size_t size = module.data.size;
    auto &buffers = eventBuffers[eventIndex];
    auto &counts = counters[eventIndex];
    ++counts.inputHits[i];
    if (size == 0)
        ++counts.emptyInputs[i];
    if (extractedStamps[i] || config.eventConfigs[eventIndex].moduleConfigs[i].noTimestampExpected)
    {
        // An optional without a value does not equal 0u, so this singles out a stamp that was
        // extracted and is zero.
        if (extractedStamps[i] == 0u)
            TARVOLK_VEXL_LOG_TRACE(logger,
                "record_module_data: extracted timestamp is zero, module{}, data.size={}, data={}", i, size,
                hex_words(module.data.data, size));
    }
    else if (size != 0)
    {
        ++counts.stampFailed[i];
        TARVOLK_VEXL_LOG_TRACE(logger,
            "record_module_data: failed timestamp extraction, module{}, data.size={}, data={}", i, size,
            hex_words(module.data.data, size));
    }
    if (!extractedStamps[i])
        ++buffers.entriesWithoutStamp;

    ++counts.currentEvents[i];
    counts.currentMem[i] += size * sizeof(uint32_t);
    // The peaks are taken as soon as the entry is queued. If dropNewest removes it again, the
    // current values fall but the peaks stay.
    counts.maxEvents[i] = std::max(counts.maxEvents[i], counts.currentEvents[i]);
    counts.maxMem[i] = std::max(counts.maxMem[i], counts.currentMem[i]);
}

// Needs an entry in every FIFO, as queueModuleData leaves them. One stamp is enough, since
// stampNewest lends it to the other modules; an event with no modules gives false.
bool EventBuilder2::Private::newestHaveAnyStamp(int eventIndex) const
{
    for (const auto &fifo: eventBuffers[eventIndex].moduleBuffers)
    {
        if (fifo.back().timestamp)
            return true;
    }
    return false;
}

// Takes back what countRecorded added to the current totals and to entriesWithoutStamp. The input,
// empty and failure counts stay, because the data did arrive.
void EventBuilder2::Private::dropNewest(int eventIndex)
{
    auto &buffers = eventBuffers[eventIndex];
    auto &counts = counters[eventIndex];
    for (size_t i = 0; i < buffers.moduleBuffers.size(); ++i)
    {
        auto &fifo = buffers.moduleBuffers[i];
        if (!fifo.back().timestamp)
            --buffers.entriesWithoutStamp;
        --counts.currentEvents[i];
        counts.currentMem[i] -= byte_size(fifo.back());
        fifo.pop_back();
    }
}

// Requires that at least one newest entry has a stamp, which newestHaveAnyStamp has established;
// otherwise there would be no filler to assign. With zero offsets and the stamps none, 500, 510,
// allTimestamps gains 500 and 510, and the first module is given 500.
void EventBuilder2::Private::stampNewest(int eventIndex)
{
    const auto &modules = config.eventConfigs[eventIndex].moduleConfigs;
    auto &buffers = eventBuffers[eventIndex];
    auto &fifos = buffers.moduleBuffers;

    // Taken before the offsets are applied and the gaps filled, so the input histograms see only
    // raw stamps that the modules really delivered.
    pairStamps.clear();
    for (const auto &fifo: fifos)
        pairStamps.push_back(fifo.back().timestamp);
    fillDtHistos(eventIndex, false);

    std::optional<int64_t> fillerTs;
    for (size_t i = 0; i < fifos.size(); ++i)
    {
        auto &stamp = fifos[i].back().timestamp;
        if (!stamp)
            continue;
        // At this point the value is still the raw 32-bit stamp from the extractor, so the cast
        // loses nothing. The variable is a reference, so the result goes back into the buffered
        // entry.
        stamp = add_offset_to_timestamp(static_cast<uint32_t>(*stamp), modules[i].offset);
        // Only a module's own stamps become reference stamps. Fillers are left out, as they would
        // only repeat one that is already listed.
        buffers.allTimestamps.push_back(*stamp);
        if (!fillerTs)
        {
            fillerTs = stamp;
            TARVOLK_VEXL_LOG_TRACE(logger, "recordModuleData: eventIndex={}, moduleIndex={} -> provides fillerTs={}",
                eventIndex, i, *fillerTs);
        }
    }

    for (size_t i = 0; i < fifos.size(); ++i)
    {
        auto &entry = fifos[i].back();
        if (entry.timestamp)
        {
            TARVOLK_VEXL_LOG_TRACE(logger,
                "recordModuleData: eventIndex={}, moduleIndex={} -> module has valid ts, ts={}, data.size={}",
                eventIndex, i, *entry.timestamp, entry.data.size());
            continue;
        }
        // The filler already carries the offset of the module it came from, and this module's own
        // offset is not added. With a stamp in place the entry no longer counts as unstamped, and
        // normal flushing stays possible.
        entry.timestamp = fillerTs;
        --buffers.entriesWithoutStamp;
        TARVOLK_VEXL_LOG_TRACE(logger,
            "recordModuleData: eventIndex={}, moduleIndex={} -> assign fillerTs={}, data.size={}", eventIndex, i,
            *fillerTs, entry.data.size());
    }
}

// The consistency check comes first because both paths after it use the event's counters and
// buffers by index. An enabled event then ends in one of three ways: not queued, queued and
// dropped for lack of any stamp, or queued and stamped.
void EventBuilder2::Private::recordEvent(
    int eventIndex, const readout_parser::ModuleData *moduleDataList, unsigned moduleCount)
{
    TARVOLK_VEXL_LOG_TRACE(logger, "entering recordModuleData: eventIndex={}, moduleCount={}", eventIndex, moduleCount);

    if (!modulesConsistent(eventIndex, moduleDataList, moduleCount))
    {
        logger->warn("recordModuleData: eventIndex={}, moduleCount={} -> module data consistency check failed",
            eventIndex, moduleCount);
        return;
    }

    if (!config.eventConfigs[eventIndex].enabled)
    {
        passThrough(eventIndex, moduleDataList, moduleCount);
        return;
    }

    auto &counts = counters[eventIndex];
    const bool queued = queueModuleData(eventIndex, moduleDataList, moduleCount);
    bool stamped = false;
    if (!queued)
        ++counts.recordingFailed;
    else if (!newestHaveAnyStamp(eventIndex))
    {
        dropNewest(eventIndex);
        ++counts.discardsNoStamp;
    }
    else
    {
        stampNewest(eventIndex);
        stamped = true;
    }

    if (!stamped)
        TARVOLK_VEXL_LOG_TRACE(logger, "recordModuleData: eventIndex={} -> no fillerTs available", eventIndex);
    TARVOLK_VEXL_LOG_TRACE(logger, "leaving recordModuleData: eventIndex={}, moduleCount={} -> return {}", eventIndex,
        moduleCount, queued);

    // Reached by all three outcomes for an enabled event, so failures and drops show up in the
    // snapshot too. The stamp list is marked first so that this refresh already takes it into
    // account.
    copyStampsToCounters(eventIndex);
    refreshSnapshot();
}

} // namespace tarvolk::vexl::event_builder2
