// The TCP stream server: acceptors, clients and the network thread on standalone asio.
#include "tarvolk/vexl/stream_server.h"

#include <asio.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "listfile/stream_server_util.h"
#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::stream
{

using asio::ip::tcp;
using GenericSocket = asio::generic::stream_protocol::socket;

// One connected peer. Destroying it closes its socket.
struct Client
{
    explicit Client(asio::io_context &context)
        : socket(context)
    {
    }

    GenericSocket socket;
    std::string address = "<unknown>";
    // Clients send nothing; a read is kept pending only to notice the end of the connection.
    std::array<uint8_t, 256> discarded{};
};

namespace
{

// Shared by one send and each of its pending writes.
struct SendState
{
    std::mutex mutex;
    std::condition_variable done;
    size_t pending = 0;
    std::vector<std::shared_ptr<Client>> failed;
};

constexpr size_t PreamblePieceSize = 65536;

std::string local_address(const GenericSocket &socket)
{
    std::error_code ec;
    auto endpoint = socket.local_endpoint(ec);
    return ec ? std::string() : endpoint_to_string(endpoint.data());
}

std::string peer_address(const GenericSocket &socket)
{
    std::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint_to_string(endpoint.data());
}

// Writes all bytes with blocking writes of at most PreamblePieceSize bytes each.
std::error_code write_in_pieces(GenericSocket &socket, const std::vector<uint8_t> &bytes)
{
    std::error_code ec;
    for (size_t offset = 0; offset < bytes.size() && !ec;)
    {
        size_t piece = std::min(PreamblePieceSize, bytes.size() - offset);
        offset += asio::write(socket, asio::buffer(bytes.data() + offset, piece), ec);
    }
    return ec;
}

} // namespace

struct StreamServer::Private
{
    std::shared_ptr<spdlog::logger> logger;
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
    std::thread networkThread;
    mutable std::mutex acceptorsMutex;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    mutable std::mutex clientsMutex;
    std::list<std::shared_ptr<Client>> clients;
    mutable std::mutex preambleMutex;
    std::vector<uint8_t> preamble;
    // Counts the changes of the preamble, guarded with it: an admission tells by it whether the
    // preamble it sent last is still the current one.
    uint64_t preambleVersion = 0;
    std::vector<asio::const_buffer> sendBuffers;
    std::atomic<bool> accepting{true};
    std::atomic<bool> stopping{false};

    bool listen_tcp(const std::string &host, const std::string &port);
    void ensure_asio_running();
    void start_accept(tcp::acceptor *acceptor);
    void handle_accept(const std::shared_ptr<Client> &client, tcp::acceptor *acceptor,
                       const std::error_code &ec);
    void admit_client(const std::shared_ptr<Client> &client);
    std::optional<std::vector<uint8_t>> list_or_copy_preamble(const std::shared_ptr<Client> &client,
                                                              std::optional<uint64_t> &sentVersion);
    bool write_preamble(const std::shared_ptr<Client> &client, const std::vector<uint8_t> &bytes);
    void watch_for_close(const std::shared_ptr<Client> &client);
    void retry_accept_later(tcp::acceptor *acceptor);
    size_t send(const IOV *iov, size_t count);
    // Starts the writes of one send to every listed client; null when not accepting. Takes the clients
    // mutex.
    std::shared_ptr<SendState> start_send(const IOV *iov, size_t count);
    // Waits for the writes of a started send and drops the clients whose write failed.
    size_t finish_send(const std::shared_ptr<SendState> &state);
    void replace_preamble(const IOV *iov, size_t count);
    void stop();
    template <typename Task> void run_on_network_thread(Task task);
};

bool StreamServer::Private::listen_tcp(const std::string &host, const std::string &port)
{
    if (stopping)
        return false;

    try
    {
        tcp::acceptor *acceptor = nullptr;
        {
            std::lock_guard<std::mutex> lock(acceptorsMutex);
            logger->trace("Attempting to listen on TCP {}:{}", host, port);
            tcp::endpoint endpoint(asio::ip::make_address(host), port_from_text(port));
            auto created = std::make_unique<tcp::acceptor>(context);
            created->open(endpoint.protocol());
            created->set_option(tcp::acceptor::reuse_address(true));
            created->bind(endpoint);
            created->listen();
            acceptors.push_back(std::move(created));
            acceptor = acceptors.back().get();
        }
        accepting = true;
        start_accept(acceptor);
        ensure_asio_running();
        return true;
    }
    catch (const std::exception &e)
    {
        logger->error("Failed to listen on TCP {}:{}: {}", host, port, e.what());
        return false;
    }
}

void StreamServer::Private::ensure_asio_running()
{
    logger->trace("entering ensure_asio_running()");
    if (context.stopped())
    {
        logger->trace("  ensure_asio_running(): io_context was stopped, restarting");
        context.restart();
    }
    if (!workGuard)
    {
        logger->trace("  ensure_asio_running(): (re)creating work_guard");
        workGuard.emplace(asio::make_work_guard(context));
    }
    if (!networkThread.joinable())
    {
        logger->trace(" ensure_asio_running(): starting io_context thread");
        networkThread = std::thread(
            [this]
            {
                logger->trace("StreamServer IO context thread started");
                context.run();
                logger->trace("StreamServer IO context thread stopped");
            });
    }
    logger->trace("leaving ensure_asio_running()");
}

// Arms one accept on the acceptor, provided it is still one of ours and open.
void StreamServer::Private::start_accept(tcp::acceptor *acceptor)
{
    if (!accepting)
        return;

    auto client = std::make_shared<Client>(context);
    std::lock_guard<std::mutex> lock(acceptorsMutex);
    bool known = std::any_of(acceptors.begin(), acceptors.end(),
                             [acceptor](const auto &a) { return a.get() == acceptor; });
    if (known && acceptor->is_open())
    {
        acceptor->async_accept(client->socket, [this, client, acceptor](const std::error_code &ec)
                               { handle_accept(client, acceptor, ec); });
    }
}

void StreamServer::Private::handle_accept(const std::shared_ptr<Client> &client,
                                          tcp::acceptor *acceptor, const std::error_code &ec)
{
    if (ec == asio::error::operation_aborted)
        return;

    if (ec)
    {
        logger->error("Accept error: {}", ec.message());
        retry_accept_later(acceptor);
        return;
    }
    try
    {
        admit_client(client);
    }
    catch (const std::exception &e)
    {
        logger->error("Error handling new client: {}", e.what());
    }
    start_accept(acceptor);
}

// An accept error such as the descriptor limit lasts: accepting again at once would fail at once.
void StreamServer::Private::retry_accept_later(tcp::acceptor *acceptor)
{
    auto timer = std::make_shared<asio::steady_timer>(context, AcceptRetryDelay);
    timer->async_wait([this, timer, acceptor](const std::error_code &) { start_accept(acceptor); });
}

// Sends the preamble to a freshly accepted client and adds it to the client list. A client whose
// preamble cannot be sent is closed and not added. A preamble that changes while one is written to
// the client is sent to it next, so that it gets every preamble once: at its admission, or as data
// once it is listed.
void StreamServer::Private::admit_client(const std::shared_ptr<Client> &client)
{
    if (auto peer = peer_address(client->socket); !peer.empty())
        client->address = peer;
    default_logger()->info("Client connected from {}, to {}", client->address,
                           local_address(client->socket));
    configure_client_socket(client->socket.native_handle());

    std::optional<uint64_t> sentVersion;
    while (auto preambleCopy = list_or_copy_preamble(client, sentVersion))
    {
        if (!write_preamble(client, *preambleCopy))
            return;
    }
}

// Under the preamble mutex: lists the client when the preamble it was sent last is the current one,
// and returns nothing; otherwise returns a copy of the current preamble and notes its version as sent.
std::optional<std::vector<uint8_t>> StreamServer::Private::list_or_copy_preamble(
    const std::shared_ptr<Client> &client, std::optional<uint64_t> &sentVersion)
{
    std::lock_guard<std::mutex> lock(preambleMutex);
    if (sentVersion == preambleVersion)
    {
        std::lock_guard<std::mutex> listLock(clientsMutex);
        clients.push_back(client);
        watch_for_close(client);
        return std::nullopt;
    }
    sentVersion = preambleVersion;
    return preamble;
}

// Blocking write of a preamble to a client that is not listed yet; false, with the client closed,
// when the write fails.
bool StreamServer::Private::write_preamble(const std::shared_ptr<Client> &client,
                                           const std::vector<uint8_t> &bytes)
{
    if (bytes.empty())
        return true;
    if (auto ec = write_in_pieces(client->socket, bytes))
    {
        logger->warn("Failed to send preamble to client {}, disconnecting: {}", client->address,
                     ec.message());
        std::error_code ignored;
        client->socket.close(ignored);
        return false;
    }
    logger->trace("Sent preamble ({} bytes) to client {}", bytes.size(), client->address);
    return true;
}

// Keeps a read pending on a listed client's socket (called under the clients mutex, like every other
// start of an operation on it and its close): the read completes when the peer closes its end, also
// while nothing is sent, and the client is then dropped at once. Bytes a client sends are ignored.
void StreamServer::Private::watch_for_close(const std::shared_ptr<Client> &client)
{
    client->socket.async_read_some(asio::buffer(client->discarded),
                                   [this, client](const std::error_code &ec, size_t)
                                   {
                                       std::lock_guard<std::mutex> lock(clientsMutex);
                                       const auto it = std::find(clients.begin(), clients.end(), client);
                                       if (it == clients.end())
                                           return;   // closed by a failed send or by the stop
                                       if (!ec)
                                       {
                                           watch_for_close(client);
                                           return;
                                       }
                                       default_logger()->info("Client {} disconnected: {}", client->address,
                                                              ec.message());
                                       std::error_code ignored;
                                       client->socket.close(ignored);
                                       clients.erase(it);
                                   });
}

size_t StreamServer::Private::send(const IOV *iov, size_t count)
{
    auto state = start_send(iov, count);
    return state ? finish_send(state) : SIZE_MAX;
}

std::shared_ptr<SendState> StreamServer::Private::start_send(const IOV *iov, size_t count)
{
    if (!accepting)
    {
        logger->warn("sendToAllClients() called while not accepting, aborting send");
        return nullptr;
    }

    auto state = std::make_shared<SendState>();
    std::lock_guard<std::mutex> lock(clientsMutex);
    sendBuffers.resize(count);
    for (size_t i = 0; i < count; ++i)
        sendBuffers[i] = asio::buffer(iov[i].buf, iov[i].size);

    for (const auto &client: clients)
    {
        {
            std::lock_guard<std::mutex> stateLock(state->mutex);
            ++state->pending;
        }
        asio::async_write(client->socket, sendBuffers,
                          [log = logger, state, client](const std::error_code &ec, size_t)
                          {
                              std::lock_guard<std::mutex> stateLock(state->mutex);
                              if (ec)
                              {
                                  state->failed.push_back(client);
                                  log->warn("Error sending to client '{}', will disconnect: {}",
                                            client->address, ec.message());
                              }
                              if (--state->pending == 0)
                                  state->done.notify_all();
                          });
    }
    return state;
}

size_t StreamServer::Private::finish_send(const std::shared_ptr<SendState> &state)
{
    std::vector<std::shared_ptr<Client>> failed;
    {
        std::unique_lock<std::mutex> stateLock(state->mutex);
        state->done.wait(stateLock, [&state] { return state->pending == 0; });
        failed.swap(state->failed);
    }

    if (!failed.empty())
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (const auto &client: failed)
        {
            std::error_code ignored;
            client->socket.close(ignored);
            clients.remove(client);
        }
    }
    return failed.size();
}

// The new preamble is stored and its writes to the listed clients are started under the preamble
// mutex, so that every client either is listed and receives it as data, or is admitted afterwards and
// receives it first (admit_client). Only the wait for the writes runs outside the mutex.
void StreamServer::Private::replace_preamble(const IOV *iov, size_t count)
{
    std::shared_ptr<SendState> state;
    {
        std::lock_guard<std::mutex> lock(preambleMutex);
        preamble.clear();
        for (size_t i = 0; i < count; ++i)
            preamble.insert(preamble.end(), iov[i].buf, iov[i].buf + iov[i].size);
        ++preambleVersion;
        size_t listed = 0;
        {
            std::lock_guard<std::mutex> listLock(clientsMutex);
            listed = clients.size();
        }
        logger->trace("Preamble set, size: {} bytes, sending to {} clients", preamble.size(), listed);
        state = start_send(iov, count);
    }
    if (state)
        finish_send(state);
}

// Runs the task on the network thread and waits until it has finished.
template <typename Task> void StreamServer::Private::run_on_network_thread(Task task)
{
    std::promise<void> finished;
    auto future = finished.get_future();
    asio::post(context,
               [&]
               {
                   task();
                   finished.set_value();
               });
    future.wait();
}

void StreamServer::Private::stop()
{
    logger->trace("entering StreamServer::Private::stop()");
    accepting = false;
    stopping = true;
    ensure_asio_running();

    logger->trace("posting acceptor close");
    run_on_network_thread(
        [this]
        {
            logger->trace("in posted acceptor close");
            std::lock_guard<std::mutex> lock(acceptorsMutex);
            for (auto &acceptor: acceptors)
            {
                std::error_code ignored;
                acceptor->cancel(ignored);
                acceptor->close(ignored);
            }
            acceptors.clear();
            logger->trace("end of posted acceptor close");
        });

    logger->trace("posting client close");
    run_on_network_thread(
        [this]
        {
            logger->trace("in posted client close");
            std::lock_guard<std::mutex> lock(clientsMutex);
            for (auto &client: clients)
            {
                std::error_code ignored;
                client->socket.close(ignored);
            }
            clients.clear();
            logger->trace("end of posted client close");
        });

    // Without the work guard the run loop ends once the completions of the closed sockets have run,
    // so a send that is still waiting for its writes always gets its answer. Only then is the
    // context stopped.
    logger->trace("resetting work guard");
    workGuard.reset();
    logger->trace("joining io_context thread");
    if (networkThread.joinable())
        networkThread.join();
    logger->trace("stopping io_context");
    context.stop();

    stopping = false;
    logger->trace("leaving StreamServer::Private::stop()");
}

IStreamServer::~IStreamServer() = default;

size_t IStreamServer::sendToAllClients(const uint8_t *data, size_t size)
{
    IOV iov{data, size};
    return sendToAllClients(&iov, 1);
}

size_t IStreamServer::sendToAllClients(const std::vector<uint8_t> &data)
{
    return sendToAllClients(data.data(), data.size());
}

void IStreamServer::setPreamble(const uint8_t *data, size_t size)
{
    IOV iov{data, size};
    setPreamble(&iov, 1);
}

void IStreamServer::setPreamble(const std::vector<uint8_t> &data)
{
    setPreamble(data.data(), data.size());
}

StreamServer::StreamServer()
    : d(std::make_unique<Private>())
{
    d->logger = get_logger("vexl_stream_server_asio");
}

StreamServer::~StreamServer()
{
    try
    {
        d->logger->trace("entering ~StreamServer()");
        d->stop();
        d->logger->trace("leaving ~StreamServer()");
    }
    catch (...)
    {
    }
}

bool StreamServer::listen(const std::string &uri)
{
    auto target = parse_listen_uri(uri);
    switch (target.kind)
    {
    case ListenUri::Kind::Tcp:
        return d->listen_tcp(target.host, target.port);
    case ListenUri::Kind::LocalSocket:
        d->logger->error("Unix domain sockets are not supported on this platform");
        return false;
    case ListenUri::Kind::Invalid:
        break;
    }
    return false;
}

bool StreamServer::isListening() const
{
    std::lock_guard<std::mutex> lock(d->acceptorsMutex);
    return !d->acceptors.empty();
}

bool StreamServer::stop()
{
    if (!isListening())
        return false;
    d->stop();
    return true;
}

size_t StreamServer::clientCount() const
{
    std::lock_guard<std::mutex> lock(d->clientsMutex);
    return d->clients.size();
}

std::vector<std::string> StreamServer::listenAddresses() const
{
    std::vector<std::string> result;
    std::lock_guard<std::mutex> lock(d->acceptorsMutex);
    for (const auto &acceptor: d->acceptors)
    {
        if (!acceptor || !acceptor->is_open())
            continue;
        std::error_code ec;
        auto endpoint = acceptor->local_endpoint(ec);
        result.push_back(ec ? "<unknown>" : endpoint_to_string(endpoint.data()));
    }
    return result;
}

std::vector<std::string> StreamServer::clientAddresses() const
{
    std::vector<std::string> result;
    std::lock_guard<std::mutex> lock(d->clientsMutex);
    for (const auto &client: d->clients)
    {
        auto address = peer_address(client->socket);
        result.push_back(address.empty() ? "<unknown>" : address);
    }
    return result;
}

size_t StreamServer::sendToAllClients(const IOV *iov, size_t count)
{
    return d->send(iov, count);
}

void StreamServer::setPreamble(const IOV *iov, size_t count)
{
    d->replace_preamble(iov, count);
}

std::vector<uint8_t> StreamServer::getPreamble() const
{
    std::lock_guard<std::mutex> lock(d->preambleMutex);
    return d->preamble;
}

} // namespace tarvolk::vexl::stream
