// Fake USB device pipes served from a controller model.
#include "usb_model_link.h"

namespace tarvolk::vexl::test
{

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
    if (pipe == Pipe::Data)
        queueDueFrames(size);
    return model_->readBytes(pipe, dest, size, timeout);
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
