// EventBuilder: timestamp extractors and matching, the queues of recorded data, event assembly and counters.
#include "tarvolk/vexl/event_builder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/ticket_lock.h"

namespace tarvolk::vexl
{

namespace
{

// Builds events out of module data that arrives separately, by comparing each module's timestamps
// with those of a main module. Recording copies the parser's words into one queue per module,
// under a linear index that runs through all crates of an event. buildEvents() then hands out
// queued system events, the data of events that are not enabled, and last the events it assembles
// from the fronts of the module queues. A lock guards the queues and counters, while an atomic
// entry count lets a consumer wait for data without taking that lock. Views given to the callbacks
// point into the queues, so entries are removed only after the callback has returned.
constexpr int64_t StampPeriod = 0x40000000;
// Stamps wrap at 2^30. Two stamps at least half a period apart are taken to lie on different sides
// of a wrap.
constexpr uint32_t StampHalfPeriod = 0x20000000;

// A word that the filter rejects gives NoTimestamp, so a missing stamp can be told from a stamp of
// 0.
uint32_t filtered_stamp(const util::DataFilter &filter, const util::CacheEntry &cache, uint32_t word)
{
    return util::matches(filter, word) ? util::extract(cache, word) : EventBuilder::NoTimestamp;
}

} // namespace

uint32_t InvalidTimestampExtractor::operator()(const uint32_t *, size_t) const
{
    return EventBuilder::NoTimestamp;
}

TimestampFilterExtractor::TimestampFilterExtractor(const util::DataFilter &filter_, char letter)
    : filter(filter_)
    , cache(util::make_cache_entry(filter_, letter))
{
}

uint32_t TimestampFilterExtractor::operator()(const uint32_t *data, size_t size) const
{
    // The first matching word decides, and later matches are not looked at. With size 0 the search
    // ends where it starts and the result is NoTimestamp.
    const auto match = std::find_if(data, data + size, [this](uint32_t word) { return util::matches(filter, word); });
    return match == data + size ? EventBuilder::NoTimestamp : util::extract(cache, *match);
}

IndexedTimestampFilterExtractor::IndexedTimestampFilterExtractor(const util::DataFilter &filter_, int wordIndex_,
    char letter)
    : filter(filter_)
    , cache(util::make_cache_entry(filter_, letter))
    , wordIndex(wordIndex_)
{
}

uint32_t IndexedTimestampFilterExtractor::operator()(const uint32_t *data, size_t size) const
{
    // A negative index counts from the end: with 5 words, -1 becomes 4, the last word. -6 becomes
    // -1, which the range test below turns into NoTimestamp.
    const int64_t index = wordIndex >= 0 ? wordIndex : static_cast<int64_t>(size) + wordIndex;
    if (index < 0 || index >= static_cast<int64_t>(size))
        return EventBuilder::NoTimestamp;
    return filtered_stamp(filter, cache, data[index]);
}

// Tells where a module's stamp lies relative to the main stamp. The difference dt is positive when
// the module is older; window.first, normally negative, limits how much older it may be, and
// window.second how much newer. Example: main 5 and module 0x3FFFFFFB are more than half a period
// apart, so adding the period turns dt into 10. The window (-16, 16) accepts that, while (-8, 8)
// calls it too old.
WindowMatchResult timestamp_match(uint32_t tsMain, uint32_t tsModule, const std::pair<int, int> &window)
{
    // Widened to 64 bits before subtracting, as the unsigned difference would wrap instead of
    // going negative.
    int64_t dt = static_cast<int64_t>(tsMain) - static_cast<int64_t>(tsModule);
    const uint32_t distance = tsMain > tsModule ? tsMain - tsModule : tsModule - tsMain;
    if (distance >= StampHalfPeriod)
        dt += dt < 0 ? StampPeriod : -StampPeriod;

    WindowMatchResult result;
    if (dt >= 0)
        result.match = dt <= -static_cast<int64_t>(window.first) ? WindowMatch::in_window : WindowMatch::too_old;
    else
        result.match = -dt <= window.second ? WindowMatch::in_window : WindowMatch::too_new;
    // The absolute distance after the wrap correction, so 0 is a perfect match and larger values
    // are worse.
    result.invscore = static_cast<uint32_t>(dt < 0 ? -dt : dt);
    return result;
}

namespace
{

using ModuleWords = std::vector<std::vector<uint32_t>>;

// A copy of every module's words (an empty one for a module without words).
ModuleWords copy_modules(const readout_parser::ModuleData *moduleDataList, unsigned moduleCount)
{
    ModuleWords result(moduleCount);
    for (unsigned i = 0; i < moduleCount; ++i)
    {
        const auto &data = moduleDataList[i].data;
        result[i].assign(data.data, data.data + data.size);
    }
    return result;
}

struct QueuedSystemEvent
{
    int32_t crateIndex;
    std::vector<uint32_t> words; // from the header word on
};

// Data of an event index that is not enabled, kept whole so that it can be delivered without
// matching.
struct PassThroughEvent
{
    int32_t crateIndex;
    int32_t eventIndex;
    ModuleWords moduleWords; // per module, in the parser's order
};

struct TimestampedModuleData
{
    uint32_t timestamp;
    std::vector<uint32_t> words;
};

// The whole word copy as the dynamic part of a module.
readout_parser::ModuleData module_view(const std::vector<uint32_t> &words)
{
    // The view borrows the vector's storage: the vector has to stay alive and unchanged until the
    // callback that gets the view has returned.
    const auto size = static_cast<uint32_t>(words.size());
    return readout_parser::ModuleData{{words.data(), size}, 0, size, 0, true};
}

// Sizing and zeroing the counters both go through this list. A per-module counter left out of it
// would stay empty and be indexed out of range.
template <typename F>
void for_each_counter(EventBuilder::EventCounters &c, F &&f)
{
    for (auto *v: {&c.discardedEvents, &c.emptyEvents, &c.invScoreSums, &c.inputHits, &c.outputHits, &c.tooNew,
             &c.tooOld})
        f(*v);
}

// A window that no stamp can meet, or a main module's window that its own stamp does not meet
// (which would drop every main entry as too old), would let events be built without that module.
void check_match_window(const std::pair<int, int> &window, size_t eventIndex, size_t crateIndex,
    size_t moduleIndex, bool mainModule)
{
    // Stays null for a usable window, so that the throw below serves both errors.
    const char *error = nullptr;
    if (window.first > window.second)
        error = "has its first value above its second";
    else if (mainModule && (window.first > 0 || window.second < 0))
        error = "of the main module does not hold 0";
    if (error)
        throw std::out_of_range(fmt::format("EventBuilder: eventIndex={}, crateIndex={}, moduleIndex={}: match "
                                            "window ({}, {}) {}",
            eventIndex, crateIndex, moduleIndex, window.first, window.second, error));
}

// A deadline maxWait from now, with anything at or below zero meaning now and anything beyond the
// clock's range its last time point.
std::chrono::steady_clock::time_point wait_deadline(std::chrono::milliseconds maxWait)
{
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (maxWait <= std::chrono::milliseconds::zero())
        return now;
    // Compared before adding, because now + maxWait would overflow the clock's count for a very
    // long wait.
    if (maxWait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + maxWait;
}

} // namespace

struct EventBuilder::Private
{
    void *userContext;
    EventBuilderConfig config;
    std::shared_ptr<spdlog::logger> logger;
    FairTicketLock lock;

    // Fixed at construction; per event index. The linear indexes of crate c's modules start at
    // firstLinearIndex[e][c] and end before firstLinearIndex[e][c + 1].
    std::vector<std::vector<size_t>> firstLinearIndex;
    // Linear indexes; the entry of a disabled event stays 0 and is not used.
    std::vector<size_t> mainModuleIndexes;
    std::vector<std::vector<TimestampExtractor>> moduleTimestampExtractors;
    std::vector<std::vector<std::pair<int, int>>> moduleMatchWindows;

    // Guarded by lock.
    std::deque<QueuedSystemEvent> systemEvents;
    // Counted neither in queuedEntries nor in moduleMemoryUsage, and left alone by discardAll().
    std::deque<PassThroughEvent> passThroughEvents;
    std::vector<std::vector<std::deque<TimestampedModuleData>>> moduleQueues; // per event, per linear module
    std::vector<std::vector<uint64_t>> moduleMemoryUsage;                     // bytes, per event and module
    uint64_t maxMemoryUsage = 0;
    std::vector<EventCounters> counters; // per event
    // Scratch space shared by deliverPassThrough() and assemble(), each of which resizes it first.
    // Its views are valid only as long as the queue entries behind them.
    std::vector<readout_parser::ModuleData> outputModuleData;
    std::vector<char> joined; // per linear module of the event being assembled
    // Queued system events and module entries: changed under the lock, read by waitForData without it,
    // so that a waiting consumer and the producers never take turns on the lock just to look at it.
    std::atomic<size_t> queuedEntries{0};
    std::mutex waitMutex;
    std::condition_variable dataAvailable;

    Private(const EventBuilderConfig &config_, void *userContext_);

    size_t linearModuleIndex(int crateIndex, int eventIndex, unsigned moduleIndex) const;
    bool isEnabledFor(int eventIndex) const;

    void recordBuilt(int crateIndex, int eventIndex, const readout_parser::ModuleData *moduleDataList,
        ModuleWords &copies);
    uint64_t memoryUsage() const;
    bool hasData() const { return queuedEntries.load() > 0; }
    void discardAll();
    void clearQueues(size_t eventIndex);
    void wakeWaiter();

    void deliverSystemEvents(const readout_parser::ReadoutParserCallbacks &callbacks);
    void deliverPassThrough(const readout_parser::ReadoutParserCallbacks &callbacks);
    size_t assemble(size_t eventIndex, const readout_parser::ReadoutParserCallbacks &callbacks, bool flush);
    bool joins(size_t eventIndex, size_t module, uint32_t tsMain);
    void dropOldest(size_t eventIndex, size_t module);
};

// Flattens the crates of each enabled event into per-module vectors that share one linear index.
// Throws std::out_of_range for missing or unusable match windows and for a main module that does
// not exist.
EventBuilder::Private::Private(const EventBuilderConfig &config_, void *userContext_)
    : userContext(userContext_)
    , config(config_)
    , logger(get_logger("event_builder"))
{
    const size_t eventCount = config.setups.size();
    firstLinearIndex.resize(eventCount);
    mainModuleIndexes.resize(eventCount, 0);
    moduleTimestampExtractors.resize(eventCount);
    moduleMatchWindows.resize(eventCount);
    moduleQueues.resize(eventCount);
    moduleMemoryUsage.resize(eventCount);
    counters.resize(eventCount);

    for (size_t e = 0; e < eventCount; ++e)
    {
        const auto &setup = config.setups[e];
        // The index table of a disabled event stays empty, which makes linearModuleIndex() reject
        // every crate of it.
        if (!setup.enabled)
            continue;

        // Runs on across the crates. Crates with 2 and 3 modules give the table 0, 2, 5, so module
        // 2 of crate 1 has linear index 4. The closing 5 marks the end of the last crate.
        size_t linear = 0;
        firstLinearIndex[e].push_back(linear);
        for (size_t c = 0; c < setup.crateSetups.size(); ++c)
        {
            const auto &crate = setup.crateSetups[c];
            const size_t modules = crate.moduleTimestampExtractors.size();
            if (crate.moduleMatchWindows.size() < modules)
                throw std::out_of_range(fmt::format("EventBuilder: eventIndex={}, crateIndex={}: {} match windows "
                                                    "for {} modules",
                    e, c, crate.moduleMatchWindows.size(), modules));

            for (size_t m = 0; m < modules; ++m)
                check_match_window(crate.moduleMatchWindows[m], e, c, m, false);

            moduleTimestampExtractors[e].insert(moduleTimestampExtractors[e].end(),
                crate.moduleTimestampExtractors.begin(), crate.moduleTimestampExtractors.end());
            // Surplus windows are accepted but not copied; otherwise those of the next crate would
            // shift against their modules.
            moduleMatchWindows[e].insert(moduleMatchWindows[e].end(), crate.moduleMatchWindows.begin(),
                crate.moduleMatchWindows.begin() + static_cast<std::ptrdiff_t>(modules));
            linear += modules;
            firstLinearIndex[e].push_back(linear);
            moduleQueues[e].resize(linear);
            moduleMemoryUsage[e].resize(linear, 0);
            for_each_counter(counters[e], [linear](std::vector<uint64_t> &v) { v.resize(linear, 0); });
        }

        // Has to follow the crate loop, as the lookup needs the finished index table. A negative
        // module number turns into a huge unsigned one and is rejected there.
        mainModuleIndexes[e] = linearModuleIndex(setup.mainModule.first, static_cast<int>(e),
            static_cast<unsigned>(setup.mainModule.second));
        // The stricter test for the main module can run only now that its linear index is known.
        check_match_window(moduleMatchWindows[e][mainModuleIndexes[e]], e,
            static_cast<size_t>(setup.mainModule.first), static_cast<size_t>(setup.mainModule.second), true);
    }
}

size_t EventBuilder::Private::linearModuleIndex(int crateIndex, int eventIndex, unsigned moduleIndex) const
{
    if (eventIndex < 0 || static_cast<size_t>(eventIndex) >= firstLinearIndex.size())
        throw std::out_of_range(fmt::format("getLinearModuleIndex(): eventIndex={} out of range", eventIndex));

    const auto &first = firstLinearIndex[eventIndex];
    const auto crate = static_cast<size_t>(crateIndex);
    // The sign is tested first, as a negative crateIndex has already wrapped in crate. The crate +
    // 1 test keeps first[crate + 1] inside the table, whose last element is only an end mark.
    if (crateIndex >= 0 && crate + 1 < first.size() && moduleIndex < first[crate + 1] - first[crate])
        return first[crate] + moduleIndex;

    const auto message = fmt::format("getLinearModuleIndex(): no linear module index found for crateIndex={}, "
                                     "moduleIndex={}",
        crateIndex, moduleIndex);
    spdlog::default_logger()->warn(message);
    throw std::out_of_range(message);
}

// Negative and unknown indexes count as not enabled, so recordEventData() passes their data
// through instead of failing.
bool EventBuilder::Private::isEnabledFor(int eventIndex) const
{
    return eventIndex >= 0 && static_cast<size_t>(eventIndex) < config.setups.size()
        && config.setups[eventIndex].enabled;
}

uint64_t EventBuilder::Private::memoryUsage() const
{
    uint64_t sum = 0;
    for (const auto &event: moduleMemoryUsage)
        sum = std::accumulate(event.begin(), event.end(), sum);
    return sum;
}

// Queues the copies of the parser's modules; the stamps are taken from the parser's words.
void EventBuilder::Private::recordBuilt(int crateIndex, int eventIndex,
    const readout_parser::ModuleData *moduleDataList, ModuleWords &copies)
{
    // Tested before queueing, so usage can exceed the limit by what one call adds. Reaching the
    // limit empties the module queues of all events, not only of this one.
    if (memoryUsage() >= config.memoryLimit)
    {
        logger->warn("recordEventData(): memory limit exceeded, discarding all data");
        discardAll();
    }

    auto &c = counters[eventIndex];
    for (unsigned i = 0; i < copies.size(); ++i)
    {
        const size_t g = linearModuleIndex(crateIndex, eventIndex, i);
        const auto &module = moduleDataList[i];
        // Counts modules without words too; these are counted as empty below and get no queue
        // entry.
        ++c.inputHits[g];
        if (module.data.size == 0)
        {
            ++c.emptyEvents[g];
            continue;
        }
        // Reads the parser's words and not the copy, which is moved into the queue next.
        const uint32_t stamp = moduleTimestampExtractors[eventIndex][g](module.data.data, module.data.size);
        moduleQueues[eventIndex][g].push_back({stamp, std::move(copies[i])});
        ++queuedEntries;
        // Four bytes per word. dropOldest() subtracts the same amount, so both have to change
        // together.
        moduleMemoryUsage[eventIndex][g] += 4u * static_cast<uint64_t>(module.data.size);
    }

    const uint64_t usage = memoryUsage();
    maxMemoryUsage = std::max(maxMemoryUsage, usage);
    TARVOLK_VEXL_LOG_TRACE(logger, "recordEventData(): memory usage is {}", usage);
}

// Counts each module entry as discarded before clearing. Queued system events and passed-through
// data are kept.
void EventBuilder::Private::discardAll()
{
    for (size_t e = 0; e < moduleQueues.size(); ++e)
    {
        for (size_t m = 0; m < moduleQueues[e].size(); ++m)
            counters[e].discardedEvents[m] += moduleQueues[e][m].size();
        clearQueues(e);
    }
}

// Leaves the discard counters alone; a caller that wants the entries counted has to do so
// beforehand.
void EventBuilder::Private::clearQueues(size_t eventIndex)
{
    for (auto &queue: moduleQueues[eventIndex])
    {
        // Subtracts only what this queue holds, as queuedEntries also counts system events and
        // other queues.
        queuedEntries -= queue.size();
        queue.clear();
    }
    std::fill(moduleMemoryUsage[eventIndex].begin(), moduleMemoryUsage[eventIndex].end(), 0);
}

// Called after queuedEntries grew. Passing through waitMutex orders the change before a waiter's test
// of it or before its wait, so the wake-up cannot be lost.
void EventBuilder::Private::wakeWaiter()
{
    {
        std::lock_guard<std::mutex> guard(waitMutex);
    }
    dataAvailable.notify_one();
}

void EventBuilder::Private::deliverSystemEvents(const readout_parser::ReadoutParserCallbacks &callbacks)
{
    while (!systemEvents.empty())
    {
        const auto &event = systemEvents.front();
        callbacks.systemEvent(userContext, event.crateIndex, event.words.data(),
            static_cast<uint32_t>(event.words.size()));
        // Removed after the callback, which works on the words of this entry. If the callback
        // throws, the event stays queued.
        systemEvents.pop_front();
        --queuedEntries;
    }
}

void EventBuilder::Private::deliverPassThrough(const readout_parser::ReadoutParserCallbacks &callbacks)
{
    while (!passThroughEvents.empty())
    {
        const auto &event = passThroughEvents.front();
        const size_t count = event.moduleWords.size();
        outputModuleData.resize(count);
        for (size_t k = 0; k < count; ++k)
            outputModuleData[k] = module_view(event.moduleWords[k]);
        callbacks.eventData(userContext, event.crateIndex, event.eventIndex, outputModuleData.data(),
            static_cast<unsigned>(count));
        passThroughEvents.pop_front();
    }
}

// The queue must not be empty. Size and entry count are adjusted here so that the bookkeeping
// follows each removal.
void EventBuilder::Private::dropOldest(size_t eventIndex, size_t module)
{
    auto &queue = moduleQueues[eventIndex][module];
    moduleMemoryUsage[eventIndex][module] -= 4u * static_cast<uint64_t>(queue.front().words.size());
    queue.pop_front();
    --queuedEntries;
}

// Matches the module's oldest entries against tsMain, dropping those that are too old. An entry that
// joins is described in outputModuleData and stays queued until its event was delivered. A main entry
// without a stamp gives nothing to compare with: entries with stamps then wait for the next main entry
// instead of all looking too old.
bool EventBuilder::Private::joins(size_t eventIndex, size_t module, uint32_t tsMain)
{
    auto &queue = moduleQueues[eventIndex][module];
    auto &c = counters[eventIndex];
    while (!queue.empty())
    {
        const auto &entry = queue.front();
        // Stands for an entry without a stamp, which cannot be compared and joins whichever main
        // entry is current.
        WindowMatchResult result{WindowMatch::in_window, NoTimestamp};
        if (entry.timestamp != NoTimestamp)
        {
            if (tsMain == NoTimestamp)
                return false;
            result = timestamp_match(tsMain, entry.timestamp, moduleMatchWindows[eventIndex][module]);
        }

        switch (result.match)
        {
        case WindowMatch::too_old:
            // The loop goes on with the next entry, so a run of outdated ones is dropped in a
            // single call. The reference entry is dead from here on.
            dropOldest(eventIndex, module);
            ++c.discardedEvents[module];
            ++c.tooOld[module];
            break;
        case WindowMatch::too_new:
            // The entry stays at the front for a later main entry; the current event goes without
            // this module.
            ++c.tooNew[module];
            return false;
        case WindowMatch::in_window:
            c.invScoreSums[module] += result.invscore;
            outputModuleData[module] = module_view(entry.words);
            return true;
        }
    }
    return false;
}

// Builds one event per main entry as long as the queues allow. Example with the window (-10, 10):
// main stamps 100 and 200, module stamps 98, 150 and 205. 98 joins 100; for 200, the entry 150 is
// 50 too old and is dropped, then 205 joins with a distance of 5. With flush, events are built
// even when modules are missing.
size_t EventBuilder::Private::assemble(size_t eventIndex, const readout_parser::ReadoutParserCallbacks &callbacks,
    bool flush)
{
    if (flush)
        logger->debug("Private::buildEvents(): flush requested!");

    auto &queues = moduleQueues[eventIndex];
    const size_t n = queues.size();
    auto &mainQueue = queues[mainModuleIndexes[eventIndex]];
    const auto isEmpty = [](const auto &queue) { return queue.empty(); };
    outputModuleData.resize(n);
    joined.resize(n);
    size_t built = 0;

    while (!mainQueue.empty())
    {
        // An empty queue may still receive the matching entry, so the main entry waits. A flush
        // does not wait.
        if (!flush && std::any_of(queues.begin(), queues.end(), isEmpty))
            break;

        // A module that does not join is then shown to the callback as an empty ModuleData, not as
        // the view of an earlier event.
        std::fill(outputModuleData.begin(), outputModuleData.end(), readout_parser::ModuleData{});
        const uint32_t tsMain = mainQueue.front().timestamp;
        bool lostModule = false;
        for (size_t m = 0; m < n; ++m)
        {
            // joins() also drops outdated entries, so it is called for each module even when
            // lostModule is already set.
            joined[m] = joins(eventIndex, m, tsMain);
            // A module whose next entry is too new does not count as lost: its queue is not empty,
            // and the event can be built without it.
            lostModule = lostModule || (!joined[m] && queues[m].empty());
        }
        // Without flush, a module whose entries were all too old may still get a fitting one later.
        if (!flush && lostModule)
            break;

        // The modules of all crates come in linear order in a single list, hence the fixed crate
        // index 0.
        callbacks.eventData(userContext, 0, static_cast<int>(eventIndex), outputModuleData.data(),
            static_cast<unsigned>(n));
        ++built;
        for (size_t m = 0; m < n; ++m)
        {
            if (!joined[m])
                continue;
            // Only now may the entries go, as the callback has used views into them. The main
            // entry is among them: its distance to itself is 0, which the constructor made sure
            // its window holds, and without a stamp it joins anyway. So each pass shortens
            // mainQueue and the loop ends.
            dropOldest(eventIndex, m);
            ++counters[eventIndex].outputHits[m];
        }
    }

    // No main entry is left to match what remains in the other queues. These entries are not added
    // to the discard counters.
    if (flush)
        clearQueues(eventIndex);
    TARVOLK_VEXL_LOG_TRACE(logger, "buildEvents(): built {} events", built);
    return built;
}

EventBuilder::EventBuilder(const EventBuilderConfig &config, void *userContext)
    : d(std::make_unique<Private>(config, userContext))
{
}

EventBuilder::~EventBuilder() = default;
EventBuilder::EventBuilder(EventBuilder &&other) noexcept = default;
EventBuilder &EventBuilder::operator=(EventBuilder &&other) noexcept = default;

bool EventBuilder::isEnabledFor(int eventIndex) const
{
    return d->isEnabledFor(eventIndex);
}

// Needs no lock, as config does not change after construction.
bool EventBuilder::isEnabledForAnyEvent() const
{
    const auto &setups = d->config.setups;
    return std::any_of(setups.begin(), setups.end(), [](const EventSetup &setup) { return setup.enabled; });
}

size_t EventBuilder::getLinearModuleIndex(int crateIndex, int eventIndex, unsigned moduleIndex) const
{
    return d->linearModuleIndex(crateIndex, eventIndex, moduleIndex);
}

void EventBuilder::recordEventData(int crateIndex, int eventIndex, const readout_parser::ModuleData *moduleDataList,
    unsigned moduleCount)
{
    // The words are copied before the lock is taken, so that the consumer waits only for the queueing.
    if (!d->isEnabledFor(eventIndex))
    {
        // Also taken for an unknown event index. No linear index is looked up here, so the number
        // of modules need not fit a setup.
        PassThroughEvent event{crateIndex, eventIndex, copy_modules(moduleDataList, moduleCount)};
        std::lock_guard<FairTicketLock> guard(d->lock);
        d->passThroughEvents.push_back(std::move(event));
        return;
    }

    try
    {
        auto copies = copy_modules(moduleDataList, moduleCount);
        std::lock_guard<FairTicketLock> guard(d->lock);
        // Needs the parser's list besides the copies, to read sizes and stamps, so the list has to
        // stay valid until this returns.
        d->recordBuilt(crateIndex, eventIndex, moduleDataList, copies);
    }
    catch (const std::exception &e)
    {
        d->logger->error("recordEventData(): {}", e.what());
        throw;
    }
    // Called after the guard's scope has ended, so that the woken consumer need not wait for this
    // thread to release the lock.
    d->wakeWaiter();
}

void EventBuilder::recordSystemEvent(int crateIndex, const uint32_t *header, uint32_t size)
{
    QueuedSystemEvent event{crateIndex, std::vector<uint32_t>(header, header + size)};
    {
        std::lock_guard<FairTicketLock> guard(d->lock);
        d->systemEvents.push_back(std::move(event));
        ++d->queuedEntries;
    }
    d->wakeWaiter();
}

// True means that something is queued, not that an event is complete: entries may still be waiting
// for other modules. False means the time ran out; a maxWait of zero only tests.
bool EventBuilder::waitForData(const std::chrono::milliseconds &maxWait)
{
    if (d->hasData())
        return true;
    std::unique_lock<std::mutex> guard(d->waitMutex);
    // The condition is tested again at each wake-up, so a spurious one does not end the wait
    // early.
    return d->dataAvailable.wait_until(guard, wait_deadline(maxWait), [this] { return d->hasData(); });
}

// System events go first, then passed-through data, then assembled events by rising event index;
// the recording order between these kinds is not kept. The result counts only the assembled
// events.
size_t EventBuilder::buildEvents(readout_parser::ReadoutParserCallbacks callbacks, bool flush)
{
    // Held while the callbacks run, so slow callbacks make recording threads wait.
    std::lock_guard<FairTicketLock> guard(d->lock);
    d->deliverSystemEvents(callbacks);
    d->deliverPassThrough(callbacks);

    size_t built = 0;
    for (size_t e = 0; e < d->config.setups.size(); ++e)
        if (d->config.setups[e].enabled)
            built += d->assemble(e, callbacks, flush);
    return built;
}

void EventBuilder::discardAllEventData()
{
    std::lock_guard<FairTicketLock> guard(d->lock);
    d->discardAll();
}

void EventBuilder::reset()
{
    std::lock_guard<FairTicketLock> guard(d->lock);
    // Comes before the zeroing, because it adds to the discard counters.
    d->discardAll();
    d->maxMemoryUsage = 0;
    for (auto &event: d->counters)
        for_each_counter(event, [](std::vector<uint64_t> &v) { std::fill(v.begin(), v.end(), 0); });
}

size_t EventBuilder::getMemoryUsage() const
{
    std::lock_guard<FairTicketLock> guard(d->lock);
    return d->memoryUsage();
}

size_t EventBuilder::getMaxMemoryUsage() const
{
    std::lock_guard<FairTicketLock> guard(d->lock);
    return d->maxMemoryUsage;
}

EventBuilder::EventCounters EventBuilder::getCounters(int eventIndex) const
{
    // Held until the return value has been copied, so no recording thread can change the counters
    // halfway.
    std::lock_guard<FairTicketLock> guard(d->lock);
    if (eventIndex < 0 || static_cast<size_t>(eventIndex) >= d->counters.size())
        throw std::out_of_range(fmt::format("EventBuilder::getCounters(): eventIndex={} out of range", eventIndex));
    return d->counters[eventIndex];
}

EventBuilder::EventBuilderCounters EventBuilder::getCounters() const
{
    std::lock_guard<FairTicketLock> guard(d->lock);
    // Counters and memory figures are read under one lock and therefore belong to the same moment.
    return {d->counters, d->maxMemoryUsage, d->memoryUsage()};
}

// Writes one line per event and module, followed by the memory figures. Disabled events have no
// modules and give no lines. at() throws if a counter vector is shorter than discardedEvents,
// which sets the number of modules.
std::string to_string(const EventBuilder::EventBuilderCounters &counters)
{
    constexpr double BytesPerMB = 1024.0 * 1024.0;
    std::string result;
    auto out = std::back_inserter(result);
    for (size_t e = 0; e < counters.eventCounters.size(); ++e)
    {
        const auto &c = counters.eventCounters[e];
        for (size_t m = 0; m < c.discardedEvents.size(); ++m)
            fmt::format_to(out,
                "event{}, module{}, discarded events: {}, empty events: {}, invscore sum: {}, too_old={}, "
                "too_new={}, total hits: input={}, output={}\n",
                e, m, c.discardedEvents[m], c.emptyEvents.at(m), c.invScoreSums.at(m), c.tooOld.at(m),
                c.tooNew.at(m), c.inputHits.at(m), c.outputHits.at(m));
    }
    // BytesPerMB is a double, so fractions survive the division: 1572864 bytes are printed as 1.50
    // MB.
    fmt::format_to(out, "current memory usage: {:.2f} MB\n", counters.currentMemoryUsage / BytesPerMB);
    fmt::format_to(out, "max memory usage: {:.2f} MB\n", counters.maxMemoryUsage / BytesPerMB);
    return result;
}

} // namespace tarvolk::vexl
