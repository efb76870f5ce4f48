// Data-pipe source of the controller emulator: readout-like frames of chosen sizes at a chosen rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "emulator_frames.h"

namespace tarvolk::vexl::test
{

struct DataSourceConfig
{
    std::vector<uint16_t> frameWords = {256}; // data words of successive frames, used in turn (at most 8191)
    double framesPerSecond = 0;               // 0: a flood, as fast as the sender takes them
    uint64_t frameLimit = 0;                  // frames to make in all; 0: no limit
    uint8_t stack = 1;                        // stack number in the frame headers
    uint8_t ctrlId = 0;
};

// Makes stack result frames (0xF3) whose data words count up over the whole stream: data word k of the
// stream holds k, so a receiver sees every lost, repeated or reordered word. Frames are paced by the
// caller's clock; the source itself never waits.
class DataSource
{
public:
    using Clock = std::chrono::steady_clock;

    DataSource(const DataSourceConfig &config, Clock::time_point start);

    // The next frame when one is due at `now`, else nothing.
    std::optional<Frame> next(Clock::time_point now);
    // When the next frame is due; Clock::time_point::max() once the limit is reached.
    Clock::time_point nextDue() const;
    bool finished() const;
    uint64_t framesMade() const { return frames_; }
    uint64_t wordsMade() const { return words_; }

private:
    DataSourceConfig config_;
    Clock::time_point start_;
    uint64_t frames_ = 0;
    uint64_t words_ = 0;
};

} // namespace tarvolk::vexl::test
