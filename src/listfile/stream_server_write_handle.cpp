// Listfile write handle that sends the listfile byte stream to the clients of a stream server.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/stream_server.h"

namespace tarvolk::vexl::listfile
{

// A handle exists only with a listening server: when listen refuses the URI, the constructor
// throws.
StreamServerListfileWriteHandle::StreamServerListfileWriteHandle(const std::string &uri)
    : server_(std::make_unique<stream::StreamServer>())
{
    if (!server_->listen(uri))
    {
        server_.reset();
        throw std::runtime_error("StreamServerListfileWriteHandle: Failed to start stream server on " + uri);
    }
    // Clients get half a second to connect before the caller can write the first bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

StreamServerListfileWriteHandle::~StreamServerListfileWriteHandle() = default;

// Reports the full size even when sending failed. Failures are only logged, so a lost client does
// not stop the caller.
size_t StreamServerListfileWriteHandle::write(const uint8_t *data, size_t size)
{
    auto failed = server_->sendToAllClients(data, size);
    // SIZE_MAX marks an internal error, not a count, and has to be tested first because it is
    // greater than 0 too.
    if (failed == SIZE_MAX)
    {
        get_logger("vexl_listfile_stream_server")
            ->error("StreamServerListfileWriteHandle::write(): internal server error while trying to send listfile data");
    }
    else if (failed > 0)
    {
        get_logger("vexl_listfile_stream_server")->warn("Failed to send listfile data to {} clients", failed);
    }
    return size;
}

} // namespace tarvolk::vexl::listfile
