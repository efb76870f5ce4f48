// The states shared by the readout and the replay worker, the rules by which requests are accepted and
// a state change treats a pending request, and the base of the workers' error categories.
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

// The desired state a worker keeps after it entered newState while `desired` was requested. Entering
// Stopping or Idle ends every request. Entering Starting, Running or Paused keeps a pending request
// (Running, Paused, Stopping): the request the change carried out equals newState, and any other one
// came after the thread had read the desired state (a resume made while the pause was being carried
// out, a stop made while Starting), so it is carried out on the next pass instead of being lost.
constexpr WorkerState desired_state_after(WorkerState desired, WorkerState newState)
{
    const bool ending = newState == WorkerState::Stopping || newState == WorkerState::Idle;
    const bool pending = desired == WorkerState::Running || desired == WorkerState::Paused
        || desired == WorkerState::Stopping;
    return pending && !ending ? desired : newState;
}

// Whether a pause or a resume is accepted. Both are judged on the state the worker heads for, its
// desired state (the state itself, or the request still pending), so that requests are honoured in
// the order given: a resume cancels a pause that has not taken effect yet and the other way round,
// and a second pause in a row is refused like a pause of a paused worker.
constexpr bool accepts_pause(WorkerState heading)
{
    return heading == WorkerState::Running;
}

constexpr bool accepts_resume(WorkerState heading)
{
    return heading == WorkerState::Paused;
}

// Base of the workers' error categories: their codes are requests refused in the current state, not
// kinds of failure, so every value maps to the generic condition 0.
class TARVOLK_VEXL_EXPORT WorkerErrorCategory: public std::error_category
{
  public:
    std::error_condition default_error_condition(int value) const noexcept override;
};

} // namespace tarvolk::vexl
