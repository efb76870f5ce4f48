// The readout loop plugins: run duration, time ticks and stack error sections.
#include "tarvolk/vexl/readout_loop_plugin.h"

#include <algorithm>
#include <vector>

#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/listfile.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/readout_worker.h"

namespace tarvolk::vexl
{

namespace
{

std::shared_ptr<spdlog::logger> plugin_logger()
{
    return get_logger("readout_worker");
}

// Whether any stack's counter map differs; the non-error frame counts take no part.
bool stack_errors_differ(const StackErrorCounters &a, const StackErrorCounters &b)
{
    return a.stackErrors != b.stackErrors;
}

std::vector<uint32_t> stack_errors_payload(const StackErrorCounters &counters)
{
    std::vector<uint32_t> words;
    for (uint32_t stack = 0; stack < counters.stackErrors.size(); ++stack)
    {
        for (const auto &[info, count]: counters.stackErrors[stack])
        {
            if (count == 0)
                continue;
            // Capped, since a larger count would spill into the line bits.
            const uint32_t saturated = static_cast<uint32_t>(std::min<size_t>(count, 0xFFFF));
            words.push_back((stack << 28) | ((info.flags & 0xFu) << 24) | ((info.line & 0xFFu) << 16) | saturated);
        }
    }
    return words;
}

// Logs the line and writes a timestamp section of the subtype; false, doing nothing, without a handle.
bool write_tick(ReadoutLoopPlugin::Arguments &args, uint8_t subtype, const char *logLine)
{
    if (!args.listfileWriteHandle)
        return false;
    plugin_logger()->debug(logLine);
    listfile::listfile_write_timestamp_section(*args.listfileWriteHandle, args.crateId, subtype);
    return true;
}

} // namespace

ReadoutLoopPlugin::~ReadoutLoopPlugin() = default;

void ReadoutDurationPlugin::readoutStart(Arguments &)
{
    tStart = clock();
}

void ReadoutDurationPlugin::readoutStop(Arguments &)
{
}

ReadoutLoopPlugin::Result ReadoutDurationPlugin::operator()(Arguments &)
{
    // A timeToRun of 0 means no limit. Otherwise the run stops at the first loop pass at or after
    // the limit, so it can last longer by up to one pass.
    if (timeToRun.count() == 0 || clock() - tStart < timeToRun)
        return Result::Continue;
    plugin_logger()->debug("ReadoutDurationPlugin: timeToRun reached, requesting readout to stop");
    return Result::Stop;
}

// The first periodic tick is due one interval after the BeginRun section, as tLastTick starts
// here.
void TimetickPlugin::readoutStart(Arguments &args)
{
    if (write_tick(args, system_event::subtype::BeginRun, "TimetickPlugin: writing initial BeginRun timetick"))
        tLastTick = clock();
}

// The stop sequence calls this after endReadout() and flushes afterwards, so the EndRun section
// leaves with the run's last buffer.
void TimetickPlugin::readoutStop(Arguments &args)
{
    write_tick(args, system_event::subtype::EndRun, "TimetickPlugin: writing final EndRun timetick");
}

ReadoutLoopPlugin::Result TimetickPlugin::operator()(Arguments &args)
{
    if (!args.listfileWriteHandle)
        return Result::Continue;
    const auto now = clock();
    if (now - tLastTick < interval)
        return Result::Continue;
    write_tick(args, system_event::subtype::UnixTimetick, "TimetickPlugin: writing periodic timetick");
    // Ticks missed during a stall are not caught up: the next one is due an interval from now.
    tLastTick = now;
    return Result::Continue;
}

// Counters without a nonzero count write no section at all.
void StackErrorsPlugin::writeStackErrorsEvent(listfile::WriteHandle &handle, uint8_t crateId,
                                              const StackErrorCounters &counters)
{
    const auto words = stack_errors_payload(counters);
    if (!words.empty())
        listfile::listfile_write_system_event(handle, crateId, system_event::subtype::VEXLStackErrors, words.data(),
                                              words.size());
}

// Takes the counters at the start as the baseline, so that only a change from them leads to a
// section. Without a worker nothing is recorded, and the periodic check does nothing either.
void StackErrorsPlugin::readoutStart(Arguments &args)
{
    if (!args.worker)
        return;
    plugin_logger()->debug("StackErrorsPlugin: recording initial error counters");
    prevCounters = args.worker->vexl().getStackErrorCounters();
    tLastCheck = clock();
}

void StackErrorsPlugin::readoutStop(Arguments &)
{
}

// Compares the controller's error counters with the last written state, at most once per interval.
// The comparison uses the full counts, so a counter already capped in the payload still triggers a
// new section when it rises.
ReadoutLoopPlugin::Result StackErrorsPlugin::operator()(Arguments &args)
{
    if (!args.worker || !args.listfileWriteHandle)
        return Result::Continue;
    const auto now = clock();
    if (now - tLastCheck < interval)
        return Result::Continue;

    auto current = args.worker->vexl().getStackErrorCounters();
    if (stack_errors_differ(current, prevCounters))
    {
        plugin_logger()->debug(
            "StackErrorsPlugin: error counters changed, writing system_event::StackErrors listfile section");
        // Writes the totals, not the difference from the previous section, so a reader must not
        // add sections up.
        writeStackErrorsEvent(*args.listfileWriteHandle, args.crateId, current);
        prevCounters = std::move(current);
    }
    else
    {
        plugin_logger()->debug("StackErrorsPlugin: error counters unchanged since last check");
    }
    // Set whether or not the counters changed: the interval limits the checks, not just the
    // sections.
    tLastCheck = now;
    return Result::Continue;
}

} // namespace tarvolk::vexl
