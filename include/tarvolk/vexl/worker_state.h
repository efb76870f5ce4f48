// The states shared by the readout and the replay worker, the rule by which a state change treats a
// pending request, and the base of the workers' error categories.
#pragma once

#include <cstdint>
#include <system_error>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl
{

// State of a worker thread's run. Every worker moves Idle -> Starting -> Running (<-> Paused) ->
// Stopping -> Idle, and may go from Starting straight back to Idle when the run cannot begin.
enum class WorkerState: uint32_t
{
    Idle = 0,
    Starting = 1,
    Running = 2,
    Paused = 3,
    Stopping = 4,
};

// "Idle", "Starting", "Running", "Paused", "Stopping", or "unknown" for any other value.
TARVOLK_VEXL_EXPORT const char *readout_worker_state_to_string(const WorkerState &state);

// The desired state a worker keeps after it entered newState while `desired` was requested: the new
// state itself, except that a pending stop request survives every change short of Stopping and Idle,
// so that a stop made while the worker is Starting (or between two passes) is carried out.
constexpr WorkerState desired_state_after(WorkerState desired, WorkerState newState)
{
    const bool keepStop = desired == WorkerState::Stopping && newState != WorkerState::Stopping
        && newState != WorkerState::Idle;
    return keepStop ? WorkerState::Stopping : newState;
}

// Base of the workers' error categories: their codes are requests refused in the current state, not
// kinds of failure, so every value maps to the generic condition 0.
class TARVOLK_VEXL_EXPORT WorkerErrorCategory: public std::error_category
{
  public:
    std::error_condition default_error_condition(int value) const noexcept override;
};

} // namespace tarvolk::vexl
