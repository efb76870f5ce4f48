// The stream client's connection state, its connect and read steps, and the processing of received data.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio.hpp>

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/readout_buffer.h"
#include "tarvolk/vexl/readout_parser.h"

namespace tarvolk::vexl::stream_client
{

using TcpSocket = asio::ip::tcp::socket;
using LocalSocket = asio::local::stream_protocol::socket;
using WordView = std::basic_string_view<const uint32_t>;

// The 8-byte header in front of every frame of the framed protocol.
struct StreamFrameHeader
{
    uint32_t header = 0; // bits 0-27: payload words, bits 28-31: kind
    uint32_t seqNum = 0;

    uint32_t wordsInFrame() const { return header & 0x0fffffffu; }
    uint32_t kind() const { return header >> 28; }
};

// Frames of this kind carry consecutive sequence numbers; the client reports gaps between them.
constexpr uint32_t SequencedFrameKind = 2;

// Longest crate configuration text gathered from a stream; a longer one is refused.
constexpr size_t MaxCrateConfigTextBytes = 16u << 20;

// Words in the largest unit the stream can hold (a frame of 8191 words after its header, or a packet's two
// header words and 8191 data words).
constexpr size_t LargestUnitWords = 2 + 0x1fff;

// Bytes of outside text (from the stream) that a log line shows at most.
constexpr size_t MaxLoggedTextBytes = 4096;

// Everything that depends on the crate configuration found in the stream.
struct ParserContext
{
    ReadoutBuffer crateConfigText{0};
    std::optional<CrateConfig> crateConfig;
    std::optional<readout_parser::ReadoutParserState> parserState;
    readout_parser::ReadoutParserCounters parserCounters;
    uint64_t nextBufferNumber = 1;
    // The layout announced by a listfile magic in the stream, used until a crate configuration arrives.
    std::optional<ConnectionType> streamType;
};

// The client's whole state apart from its socket.
struct ClientContext
{
    ClientContext() = default;
    ClientContext(const ClientContext &) = delete;
    ClientContext &operator=(const ClientContext &) = delete;

    bool framed = true;
    ReadoutBuffer readBuffer{0};
    std::optional<StreamFrameHeader> frameHeader;
    uint64_t lastSeqNum = ~uint64_t{0};
    uint64_t totalBytes = 0;
    uint64_t totalFrames = 0;
    uint64_t intervalBytes = 0;
    uint64_t intervalFrames = 0;
    uint64_t intervalReads = 0;
    std::chrono::steady_clock::time_point intervalStart = std::chrono::steady_clock::now();
    ParserContext parser;
};

// Empties the read buffer (keeping its memory), zeroes the statistics and the sequence number and starts a
// fresh parser context; `framed` and `frameHeader` stay.
void reset_client_state(ClientContext &ctx);
// The same without emptying the read buffer: what an EndRun in the stream resets.
void reset_run_state(ClientContext &ctx);
// The two parts of reset_run_state: the statistics with the sequence number, and the parser context (a fresh
// one is left as it is).
void reset_statistics(ClientContext &ctx);
void reset_parser_context(ParserContext &parser);

// Closes an open socket first (a failing close throws std::system_error), then connects. Errors of
// resolving and connecting are returned, never thrown. A connected socket gets 2000 ms read and write
// time-outs.
std::error_code connect_tcp(TcpSocket &socket, const std::string &host, const std::string &port);
std::error_code connect_local_socket(LocalSocket &socket, const std::string &path);

// Sets the receive and send time-outs of the socket. read_at_least honours the receive time-out.
void set_stream_socket_timeouts(TcpSocket &socket, int milliseconds);
void set_stream_socket_timeouts(LocalSocket &socket, int milliseconds);

// Reads into the free space of the read buffer until at least minBytes have arrived or an error occurs
// (asio::error::eof at the end of the stream, std::errc::timed_out when nothing arrives within the
// socket's receive time-out). Bytes that arrived before an error stay in the buffer and are counted. The
// buffer grows with the bytes that arrive, at most 1 MiB ahead of them, not to minBytes at once.
void read_at_least(ClientContext &ctx, TcpSocket &socket, size_t minBytes, std::error_code &ec);
void read_at_least(ClientContext &ctx, LocalSocket &socket, size_t minBytes, std::error_code &ec);

// Scans the complete units of the received words for the system events the client acts on, builds the
// parser from a crate configuration and parses the units. One call goes on through listfile magics and EndRun
// frames while nothing is to be parsed; once a parser is in place, it stops in front of the next magic or
// just after the next EndRun frame, which ends the run's state: the caller calls again for the rest. A call
// costs what it handles, not what the data holds. Returns the number of words handled from the start of
// data (the caller removes them), 0 when more data is needed, -1 on an error (reconnect).
int64_t process_vexl_data(ClientContext &ctx, uint32_t bufferNumber, WordView data);

// What one scan over received words found.
struct ScanResult
{
    // Words scanned from the start of the data: up to the end of its complete units, or fewer when the scan
    // stopped in front of a listfile magic or just after an EndRun frame; -1 for a word that starts no unit
    // or a unit that the stream's layout does not step over alike.
    int64_t words = 0;
    // Where the words to parse start: after the last magic or EndRun that the scan went through.
    size_t parseFrom = 0;
    // The layout the words to parse were walked in.
    ConnectionType type = ConnectionType::USB;
    // The scan stopped just after an EndRun frame: once the scanned words are parsed, the run's state ends.
    bool endRun = false;
    // The scan went through an EndRun frame: the statistics start afresh.
    bool runEnded = false;
};

// Scans whole frames and payload header pairs that are complete in the stream's layout (what
// calculate_complete_frames_bytes counts), steps over listfile magics, logs BeginRun, EndRun and UnixTimetick,
// gathers crate configuration frames and builds the parser from each complete configuration.
ScanResult try_handle_system_events(ClientContext &ctx, WordView data);

// The layout named by a listfile magic ("VEXL_ETH" or "VEXL_USB") at the start of the words, if one is there.
std::optional<ConnectionType> listfile_magic_at(WordView words);

// Outside text as a log line shows it: at most maxBytes of it, every byte that is not printable ASCII written
// as an escape (\n, \r, \t, \\, \xNN) so that it can neither end the line nor reach a terminal as a control
// sequence; a cut text ends with a note of its full size.
std::string log_excerpt(std::string_view text, size_t maxBytes = MaxLoggedTextBytes);

// The parser's callbacks: they log what they are given.
void event_data_callback(void *userContext, int crateIndex, int eventIndex,
                         const readout_parser::ModuleData *moduleDataList, unsigned moduleCount);
void system_event_callback(void *userContext, int crateIndex, const uint32_t *header, uint32_t size);

} // namespace tarvolk::vexl::stream_client
