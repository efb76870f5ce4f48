// Fake USB device pipes served from a controller model.
#include "usb_model_link.h"

#include <algorithm>

namespace tarvolk::vexl::test
{

// Joins the pipes of the fake device to the controller model. Writes go straight through; a data
// pipe read first tops up the model's queue from the data source, then works out how many bytes it
// may take, then reads. The mutex guards the source, the cuts and the loss countdown, and it is
// free during the model's timed read, so the setters can be called while a read waits.
UsbModelLink::UsbModelLink(std::shared_ptr<ControllerModel> model)
    : model_(std::move(model))
{
}

void UsbModelLink::write(Pipe pipe, const uint8_t *data, size_t size)
{
    if (pipe == Pipe::Command)
        model_->writeCommand(data, size);
    else
        model_->writeData(data, size);
}

size_t UsbModelLink::read(Pipe pipe, uint8_t *dest, size_t size, std::chrono::milliseconds timeout)
{
    if (pipe != Pipe::Data)
        return model_->readBytes(pipe, dest, size, timeout);
    queueDueFrames(size);
    const size_t limit = dataReadLimit(size);
    // Nothing is taken from the model once the countdown is spent, so its queued bytes stay there.
    if (limit == 0)
        return 0;
    const size_t count = model_->readBytes(pipe, dest, limit, timeout);
    std::lock_guard lock(mutex_);
    // Counts the bytes really read, not the limit: with 10 left, a read of 4 leaves 6.
    if (bytesUntilLoss_)
        *bytesUntilLoss_ -= count;
    return count;
}

size_t UsbModelLink::dataReadLimit(size_t size)
{
    std::lock_guard lock(mutex_);
    size_t limit = size;
    if (!cuts_.empty())
    {
        // With cuts {4, 0} the first, third and fifth reads are held to 4 bytes and the others are
        // not.
        const size_t cut = cuts_[nextCut_++ % cuts_.size()];
        limit = cut == 0 ? size : std::min(size, cut);
    }
    return bytesUntilLoss_ ? static_cast<size_t>(std::min<uint64_t>(limit, *bytesUntilLoss_)) : limit;
}

void UsbModelLink::setDataCuts(std::vector<size_t> sizes)
{
    std::lock_guard lock(mutex_);
    cuts_ = std::move(sizes);
    nextCut_ = 0;
}

void UsbModelLink::disconnectAfter(uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    bytesUntilLoss_ = bytes;
}

bool UsbModelLink::connectionLost() const
{
    std::lock_guard lock(mutex_);
    // An unset countdown compares unequal to 0, so a link without one is not lost.
    return bytesUntilLoss_ == uint64_t(0);
}

void UsbModelLink::startDataSource(const DataSourceConfig &config, bool whileDaqMode)
{
    std::lock_guard lock(mutex_);
    source_.emplace(config, DataSource::Clock::now());
    whileDaqMode_ = whileDaqMode;
}

void UsbModelLink::stopDataSource()
{
    std::lock_guard lock(mutex_);
    source_.reset();
}

uint64_t UsbModelLink::sourceBytes() const
{
    std::lock_guard lock(mutex_);
    return source_ ? (source_->wordsMade() + source_->framesMade()) * sizeof(uint32_t) : 0;
}

void UsbModelLink::queueDueFrames(size_t size)
{
    std::lock_guard lock(mutex_);
    if (!source_ || (whileDaqMode_ && model_->registerValue(reg::DaqMode) == 0))
        return;
    std::vector<Frame> frames;
    size_t bytes = 0;
    const auto now = DataSource::Clock::now();
    // The size is checked before a frame is added, so the last one may pass it: size 100 with
    // 60-byte frames queues two. The check also ends the loop for a source that has a frame due at
    // every call.
    while (bytes < size)
    {
        auto frame = source_->next(now);
        if (!frame)
            break;
        bytes += frame->size() * sizeof(uint32_t);
        frames.push_back(std::move(*frame));
    }
    if (!frames.empty())
        model_->injectFrames(Pipe::Data, frames);
}

} // namespace tarvolk::vexl::test
