// Stream server: sends a byte stream unchanged to every connected TCP client, and the listfile write
// handle that forwards a listfile byte stream to such a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/listfile_handles.h"

namespace tarvolk::vexl::stream
{

// Sink that sends byte buffers to all connected network clients.
class TARVOLK_VEXL_EXPORT IStreamServer
{
  public:
    // One piece of a gathered buffer; the bytes must stay valid until the call that takes it returns.
    struct IOV
    {
        const uint8_t *buf;
        size_t size;
    };

    virtual ~IStreamServer();

    // Opens one more listener. URIs: "tcp://host:port", "tcp4://host:port", "tcp6://host:port" (an
    // empty host or "*" listens on all IPv4 interfaces), or "host:port" (an empty host or "*" listens
    // on the loopback interface only). Hosts are numeric addresses, never names.
    virtual bool listen(const std::string &uri) = 0;
    virtual bool isListening() const = 0;
    // Closes all listeners and clients; returns false when the server was not listening.
    virtual bool stop() = 0;
    virtual size_t clientCount() const = 0;
    virtual std::vector<std::string> listenAddresses() const = 0;
    virtual std::vector<std::string> clientAddresses() const = 0;
    // Writes the concatenation of the pieces to every client and returns once every write has
    // completed. Result: the number of clients whose write failed (they are dropped), or SIZE_MAX when
    // the server is not accepting.
    virtual size_t sendToAllClients(const IOV *iov, size_t count) = 0;
    // Replaces the bytes that every new client receives first, and sends them at once to the clients
    // already connected. A client that connects meanwhile receives them once, before any later buffer.
    virtual void setPreamble(const IOV *iov, size_t count) = 0;

    size_t sendToAllClients(const uint8_t *data, size_t size);
    size_t sendToAllClients(const std::vector<uint8_t> &data);
    void setPreamble(const uint8_t *data, size_t size);
    void setPreamble(const std::vector<uint8_t> &data);
};

// One connected peer; defined by the server's implementation.
struct Client;

// The stream server on TCP, with one network thread of its own. Sends must come from one thread at a
// time and never from the network thread itself.
class TARVOLK_VEXL_EXPORT StreamServer: public IStreamServer
{
  public:
    StreamServer();
    ~StreamServer() override;

    StreamServer(const StreamServer &) = delete;
    StreamServer &operator=(const StreamServer &) = delete;

    bool listen(const std::string &uri) override;
    bool isListening() const override;
    bool stop() override;
    size_t clientCount() const override;
    std::vector<std::string> listenAddresses() const override;
    std::vector<std::string> clientAddresses() const override;
    size_t sendToAllClients(const IOV *iov, size_t count) override;
    void setPreamble(const IOV *iov, size_t count) override;
    using IStreamServer::sendToAllClients;
    using IStreamServer::setPreamble;

    std::vector<uint8_t> getPreamble() const;

  private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tarvolk::vexl::stream

namespace tarvolk::vexl::listfile
{

// Write handle that sends every write to the TCP clients of a stream server of its own. The default
// listens on the loopback interface only; "tcp://*:55333" serves every network.
class TARVOLK_VEXL_EXPORT StreamServerListfileWriteHandle: public WriteHandle
{
  public:
    explicit StreamServerListfileWriteHandle(const std::string &uri = "tcp://127.0.0.1:55333");
    ~StreamServerListfileWriteHandle() override;

    StreamServerListfileWriteHandle(const StreamServerListfileWriteHandle &) = delete;
    StreamServerListfileWriteHandle &operator=(const StreamServerListfileWriteHandle &) = delete;

    // Always returns size: clients that fail are dropped and logged, never reported to the writer.
    size_t write(const uint8_t *data, size_t size) override;

  private:
    std::unique_ptr<stream::StreamServer> server_;
};

} // namespace tarvolk::vexl::listfile
