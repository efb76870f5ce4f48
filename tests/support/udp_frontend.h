// UDP front end of the controller emulator: the controller's command, data and delay ports on one
// loopback address, with the Ethernet payload header on every datagram and packet-level faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "controller_model.h"
#include "data_source.h"
#include "eth_packetizer.h"

namespace tarvolk::vexl::test
{

struct UdpFrontendConfig
{
    uint8_t firstHost = 2;      // first address tried is 127.0.0.<firstHost> (1-254)
    unsigned hostAttempts = 16; // addresses tried in turn when a port is taken
    std::chrono::milliseconds bindRetryTime{3000}; // how long the whole range is tried again
    uint16_t commandPort = 32768;                  // data port = +1, delay port = +2
    uint8_t commandChannel = 0;                    // packet channel of command pipe datagrams
    uint8_t dataChannel = 1;                       // packet channel of data pipe datagrams
    uint16_t maxPayloadWords = NormalPayloadWords; // payload limit without jumbo frames
    uint16_t jumboPayloadWords = JumboPayloadWords; // payload limit while register 0x4430 is not 0
    bool dataWhileDaqMode = false; // the data source runs only while register 0x1300 is not 0
    bool packCommandFrames = false; // several command pipe frames may share a datagram
    bool packDataFrames = true;     // several data pipe frames may share a datagram
    // While DAQ mode is on, a data datagram that is not full waits this long for more frames.
    std::chrono::microseconds dataFlushIdle{2000};
};

// Packet-level faults, applied to outgoing datagrams of one pipe.
enum class PacketFaultAction : uint8_t
{
    Drop,
    Duplicate,
    Reorder,           // sent after the pipe's next datagram
    Truncate,          // cut to `value` bytes
    AppendBytes,       // `value` zero bytes appended (a residue of 1-3 bytes is not a whole word)
    WordCountDelta,    // dataWordCount field plus `value` (two's complement for minus)
    Channel,           // packet channel field set to `value`
    HeaderPointer,     // next-header pointer set to `value`
    ControllerId,      // controller id field set to `value` (a foreign controller)
    SkipPacketNumbers, // `value` packet numbers left out before this datagram (a loss for the host)
    RepeatPacketNumber, // the previous datagram's number again
};

struct PacketFault
{
    Pipe pipe = Pipe::Command;
    PacketFaultAction action = PacketFaultAction::Drop;
    uint32_t value = 0;
    unsigned skip = 0;  // datagrams of the pipe passed over first
    unsigned count = 1; // datagrams affected; 0: every one
};

struct UdpFrontendStats
{
    uint64_t commandDatagramsIn = 0;
    uint64_t commandDatagramsOut = 0;
    uint64_t dataDatagramsIn = 0;
    uint64_t dataDatagramsOut = 0;
    uint64_t delayDatagramsIn = 0;
    uint64_t sourceFrames = 0;              // frames the data source produced
    std::optional<uint16_t> dataDestinationPort; // set by the redirect datagram
    std::vector<uint16_t> delays;           // delay values received, in order
    uint16_t currentDelay = 0;
    // The most recent data datagrams: when each went out and the delay in force before it.
    struct DataSend
    {
        std::chrono::steady_clock::time_point sent;
        uint16_t delay;
        size_t bytes;
    };
    std::deque<DataSend> recentDataSends;
};

// Serves one model on 127.0.0.N. Command datagrams go to the model one by one; its command pipe output
// goes back, from the command port, to the sender of the last command datagram, the answers to one
// request before the next request is read. The 8-byte datagram 0xF1000000
// 0xF2000000 on the data port makes its sender the data destination; data pipe output (stacks with
// output pipe 1, then the data source) goes there from the data port. A delay command 0x0207dddd on the
// delay port sets a pause of dddd microseconds between two data datagrams.
// One thread, started by start() and joined by stop() or the destructor, does all socket work.
class UdpFrontend
{
public:
    explicit UdpFrontend(ControllerModel &model, const UdpFrontendConfig &config = {});
    ~UdpFrontend();
    UdpFrontend(const UdpFrontend &) = delete;
    UdpFrontend &operator=(const UdpFrontend &) = delete;

    // Binds the three ports (retrying on other addresses and for a while) and starts the thread.
    std::error_code start();
    void stop();
    bool running() const;
    // "127.0.0.N" once started, else empty.
    std::string host() const;
    uint16_t commandPort() const;

    void startDataSource(const DataSourceConfig &config);
    void stopDataSource();

    // Sends data to 127.0.0.1:`port` without a redirect (data that reaches the host before it asked).
    void setDataDestination(uint16_t port);

    void addPacketFault(const PacketFault &fault);
    void clearPacketFaults();
    void setNextPacketNumber(Pipe pipe, uint16_t number);

    UdpFrontendStats stats() const;
    // Waits until `pred` holds for the statistics; false after `timeout`.
    bool waitFor(const std::function<bool(const UdpFrontendStats &)> &pred, std::chrono::milliseconds timeout) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tarvolk::vexl::test
