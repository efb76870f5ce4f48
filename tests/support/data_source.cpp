// Data-pipe source of the controller emulator.
#include "data_source.h"

#include <algorithm>

namespace tarvolk::vexl::test
{

// Paces frames by the caller's clock and fills them from one running word counter. nextDue()
// derives the due time from the frame count, and next() refuses to build a frame before that time
// or past the limit. An empty size list becomes a single zero, because next() takes a modulus by
// the list's size.
DataSource::DataSource(const DataSourceConfig &config, Clock::time_point start)
    : config_(config)
    , start_(start)
{
    if (config_.frameWords.empty())
        config_.frameWords.push_back(0);
}

bool DataSource::finished() const
{
    return config_.frameLimit != 0 && frames_ >= config_.frameLimit;
}

DataSource::Clock::time_point DataSource::nextDue() const
{
    if (finished())
        return Clock::time_point::max();
    if (config_.framesPerSecond <= 0)
        return start_;
    // Computed from the start rather than the previous frame, so rounding does not add up: at 4
    // frames per second, frame 6 is due after 1.5 s.
    const std::chrono::duration<double> offset(double(frames_) / config_.framesPerSecond);
    return start_ + std::chrono::duration_cast<Clock::duration>(offset);
}

std::optional<Frame> DataSource::next(Clock::time_point now)
{
    if (finished() || now < nextDue())
        return std::nullopt;

    const uint16_t length = std::min(config_.frameWords[frames_ % config_.frameWords.size()], MaxFrameLength);
    Frame frame;
    frame.reserve(length + 1);
    frame.push_back(make_frame_header(frame_type::StackResult, 0, config_.stack, config_.ctrlId, length));
    for (uint16_t i = 0; i < length; ++i)
        frame.push_back(static_cast<uint32_t>(words_++));
    ++frames_;
    return frame;
}

} // namespace tarvolk::vexl::test
