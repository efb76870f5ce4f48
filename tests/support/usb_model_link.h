// Serves the pipes of a fake USB device from a controller model, with an optional data-pipe source.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "controller_model.h"
#include "data_source.h"
#include "fake_ftd3xx.h"

namespace tarvolk::vexl::test
{

// Command pipe writes go to the model's command assembler, data pipe writes to its data log; reads
// take the model's queued frames as a byte stream. While a data source runs, each data pipe read first
// queues the frames that are due, up to the size asked for.
class UsbModelLink: public fake_ftd3xx::PipeLink
{
public:
    explicit UsbModelLink(std::shared_ptr<ControllerModel> model);

    void write(Pipe pipe, const uint8_t *data, size_t size) override;
    size_t read(Pipe pipe, uint8_t *dest, size_t size, std::chrono::milliseconds timeout) override;

    // With `whileDaqMode`, frames are made only while register 0x1300 is not 0.
    void startDataSource(const DataSourceConfig &config, bool whileDaqMode);
    void stopDataSource();
    // Bytes of the frames the source has made so far, headers included.
    uint64_t sourceBytes() const;

    // Successive data pipe reads return at most sizes[i] bytes, in turn (0: no limit); an empty list
    // lifts the limit. Cuts may fall anywhere, inside a word too.
    void setDataCuts(std::vector<size_t> sizes);
    // Once `bytes` more data pipe bytes have been read the device is gone (a cut, then a disconnect).
    void disconnectAfter(uint64_t bytes);
    bool connectionLost() const override;

private:
    void queueDueFrames(size_t size);
    size_t dataReadLimit(size_t size);

    std::shared_ptr<ControllerModel> model_;
    mutable std::mutex mutex_;
    std::optional<DataSource> source_;
    bool whileDaqMode_ = false;
    std::vector<size_t> cuts_;
    size_t nextCut_ = 0;
    std::optional<uint64_t> bytesUntilLoss_;
};

} // namespace tarvolk::vexl::test
