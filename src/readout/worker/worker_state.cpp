// Names of the worker states and the error condition rule of the workers' categories.
#include "tarvolk/vexl/worker_state.h"

namespace tarvolk::vexl
{

const char *readout_worker_state_to_string(const WorkerState &state)
{
    switch (state)
    {
    case WorkerState::Idle: return "Idle";
    case WorkerState::Starting: return "Starting";
    case WorkerState::Running: return "Running";
    case WorkerState::Paused: return "Paused";
    case WorkerState::Stopping: return "Stopping";
    }
    return "unknown";
}

std::error_condition WorkerErrorCategory::default_error_condition(int) const noexcept
{
    return {0, std::generic_category()};
}

} // namespace tarvolk::vexl
