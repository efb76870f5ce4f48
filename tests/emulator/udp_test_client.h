// A host-side UDP socket for the emulator tests: bound on 127.0.0.1 and connected to one port of the
// emulator, as the library's sockets are.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_wait.h"

namespace tarvolk::vexl::test
{

// Only an emulator that never answers reaches it.
constexpr std::chrono::milliseconds ReceiveTimeout{vexl_test::WaitLimit};

inline std::vector<uint32_t> to_words(const std::vector<uint8_t> &bytes)
{
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// A host-side socket on 127.0.0.1, connected to one port of the emulator as the library's sockets are.
class Client
{
public:
    Client(const std::string &host, uint16_t port)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)), 0);
    }
    ~Client() { ::close(fd_); }

    uint16_t localPort() const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    void send(const std::vector<uint32_t> &words)
    {
        ASSERT_EQ(::send(fd_, words.data(), words.size() * 4, 0), ssize_t(words.size() * 4));
    }

    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout = ReceiveTimeout)
    {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        std::vector<uint8_t> bytes(65536);
        const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
        if (n < 0)
            return std::nullopt;
        bytes.resize(n);
        return bytes;
    }

    std::vector<uint32_t> receiveWords()
    {
        auto bytes = receive();
        EXPECT_TRUE(bytes) << "no datagram";
        return bytes ? to_words(*bytes) : std::vector<uint32_t>{};
    }

    // True when nothing arrives for a short while (for faults that remove datagrams).
    bool quiet() { return !receive(std::chrono::milliseconds(100)); }

private:
    int fd_;
};

} // namespace tarvolk::vexl::test
