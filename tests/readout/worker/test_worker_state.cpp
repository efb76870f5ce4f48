// Tests of the shared worker states, the rule for pending requests, and the error
// condition rule.
#include <gtest/gtest.h>

#include <string>

#include "tarvolk/vexl/replay_worker.h"
#include "tarvolk/vexl/worker_state.h"

using namespace tarvolk::vexl;

namespace
{

TEST(WorkerState, NamesItsFiveValuesAndNothingElse)
{
    const std::pair<uint32_t, std::string> table[] = {
        {0, "Idle"}, {1, "Starting"}, {2, "Running"}, {3, "Paused"}, {4, "Stopping"}, {5, "unknown"}, {7, "unknown"},
    };
    for (const auto &[value, name]: table)
        EXPECT_EQ(readout_worker_state_to_string(static_cast<WorkerState>(value)), name) << value;
}

// A pending request (Running, Paused, Stopping) survives entering Starting, Running or Paused;
// entering Stopping or Idle, or any change with no request pending, leaves the state entered.
TEST(WorkerState, APendingRequestOutlivesEveryChangeShortOfStoppingAndIdle)
{
    using S = WorkerState;
    const S all[] = {S::Idle, S::Starting, S::Running, S::Paused, S::Stopping};
    for (S desired: all)
    {
        for (S entered: all)
        {
            const bool pending = desired == S::Running || desired == S::Paused || desired == S::Stopping;
            const bool keeps = pending && entered != S::Stopping && entered != S::Idle;
            EXPECT_EQ(desired_state_after(desired, entered), keeps ? desired : entered)
                << readout_worker_state_to_string(desired) << " -> " << readout_worker_state_to_string(entered);
        }
    }
}

TEST(ReplayErrorCategory, NamesItsCodesAndMapsEveryValueToTheGenericZeroCondition)
{
    const std::pair<int, std::string> messages[] = {
        {0, "Ok"},
        {1, "Replay not idle"},
        {2, "Replay not running"},
        {3, "Replay not paused"},
        {4, "Unknown listfile format"},
        {7, "unknown error (7)"},
        {-1, "unknown error (-1)"},
    };
    for (const auto &[value, message]: messages)
    {
        const std::error_code ec = make_error_code(static_cast<ReplayWorkerError>(value));
        EXPECT_STREQ(ec.category().name(), "replay_error");
        EXPECT_EQ(ec.message(), message);
        EXPECT_EQ(ec.default_error_condition(), std::error_condition(0, std::generic_category())) << value;
    }
    const std::error_code notIdle = ReplayWorkerError::ReplayNotIdle;
    EXPECT_TRUE(notIdle);
    EXPECT_EQ(notIdle, ReplayWorkerError::ReplayNotIdle);
}

} // namespace
