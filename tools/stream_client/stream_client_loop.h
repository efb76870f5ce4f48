// The stream client program: its options, the checks of local socket endpoints and the main loop.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include <spdlog/common.h>

#include "stream_client.h"

namespace tarvolk::vexl::stream_client
{

constexpr const char *DefaultTcpHost = "127.0.0.1";
constexpr const char *DefaultTcpPort = "42333";
constexpr const char *DefaultLocalSocketPath = "/tmp/zarn_stream_server.sock";

// What the command line asks for.
struct ClientOptions
{
    bool help = false;
    bool raw = false;
    bool local = false;
    std::string host = DefaultTcpHost;
    std::string port = DefaultTcpPort;
    std::string path = DefaultLocalSocketPath;
    // The local socket path is the shared default: its owner and its peer must be trusted.
    bool defaultPath = true;
    // The log level the options name; none leaves the level at trace.
    std::optional<spdlog::level::level_enum> logLevel;
    // What makes the options unusable (a TCP port number outside 1-65535); empty when they are fine.
    std::string error;
};

ClientOptions parse_client_options(int argc, const char *const *argv);
std::string help_text(const std::string &program);

// Who may own a local socket and sit at its other end: root and this user.
struct LocalSocketTrust
{
    uid_t uid;
    bool checkOwnerAndPeer;
};

// Before connecting: the path must be a socket, not a symbolic link, and with checkOwnerAndPeer owned by a
// trusted user. After connecting, with checkOwnerAndPeer: the peer must run as a trusted user.
std::error_code check_local_socket_path(const std::string &path, const LocalSocketTrust &trust);
std::error_code check_local_socket_peer(LocalSocket &socket, const LocalSocketTrust &trust);

enum class ClientState
{
    Connect,
    ReadFrameHeader,
    ReadFrameContents,
    Raw,
};

// The client's main loop, one pass at a time: connect, read framed or raw data, process it, reconnect after
// any error. Every socket call blocks; a connect that fails is retried after 250 ms.
class StreamClient
{
  public:
    StreamClient(const ClientOptions &options, const LocalSocketTrust &trust);
    ~StreamClient();
    StreamClient(const StreamClient &) = delete;
    StreamClient &operator=(const StreamClient &) = delete;

    void runPass();

    ClientState state() const;
    ClientContext &context();

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace tarvolk::vexl::stream_client
