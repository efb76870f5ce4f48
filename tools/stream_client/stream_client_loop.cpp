// The stream client program: option parsing, local socket checks and the main loop's states.
#include "stream_client_loop.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <argh.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

namespace tarvolk::vexl::stream_client
{

namespace
{

using namespace std::chrono_literals;

// Turns the command line into options and drives one connection as a state machine, a single
// state's step per pass. Framed streams go from Connect to ReadFrameHeader and then alternate with
// ReadFrameContents, while raw streams stay in Raw. Failed reads, refused headers and processing
// errors go through endConnection, which leads back to Connect after a wait. The steps share the
// read buffer in the client context; framed ones only mark bytes as handled, and these are dropped
// before the next read. A local socket is checked by path before the connect and by peer after it.
constexpr auto ConnectRetryInterval = 250ms;
constexpr size_t RawReadBytes = 1u << 20;
constexpr size_t FrameHeaderBytes = sizeof(StreamFrameHeader);

// Values start at 1 because an error_code with value 0 means success.
enum class EndpointError
{
    NotASocket = 1,
    SymbolicLink,
    UntrustedOwner,
    UntrustedPeer,
};

class EndpointCategory: public std::error_category
{
  public:
    const char *name() const noexcept override { return "stream_client_endpoint"; }
    std::string message(int value) const override
    {
        switch (static_cast<EndpointError>(value))
        {
        case EndpointError::NotASocket:
            return "the path is not a socket";
        case EndpointError::SymbolicLink:
            return "the path is a symbolic link";
        case EndpointError::UntrustedOwner:
            return "the socket is owned by another user";
        case EndpointError::UntrustedPeer:
            return "the server runs as another user";
        }
        return "unknown endpoint error";
    }
};

std::error_code make_error_code(EndpointError e)
{
    // One static object, since error_code keeps a pointer to its category and compares categories
    // by address.
    static const EndpointCategory category;
    return {static_cast<int>(e), category};
}

bool trusted(uid_t uid, const LocalSocketTrust &trust) { return uid == 0 || uid == trust.uid; }

// Finds only options that were given a value. argh stores names without their leading dashes, so
// callers pass "tcp", not "--tcp".
std::optional<std::string> param(const argh::parser &cmdl, const char *name)
{
    const auto it = cmdl.params().find(name);
    if (it == cmdl.params().end())
        return {};
    return it->second;
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A port that the resolver reads as a number (what strtoul reads in full, as getaddrinfo does; an empty port
// is 0) must be one of 1-65535, since the resolver would take the number modulo 65536. Any other text is a
// service name for the resolver.
std::string port_error(const std::string &port)
{
    char *end = nullptr;
    // strtoull sets errno only on failure, so an old value has to be cleared first.
    errno = 0;
    const unsigned long long value = std::strtoull(port.c_str(), &end, 10);
    // "http" stops the conversion at its first letter and passes as a service name. "70000" is
    // read in full and refused, as is an empty port, which reads as 0.
    if (*end != '\0' || (errno == 0 && value >= 1 && value <= 65535))
        return {};
    return fmt::format("invalid TCP port \"{}\": a port number must be within 1-65535", port);
}

// A level given by name wins over the flags; among several flags the most verbose one wins, as the
// loop tries them in that order.
std::optional<spdlog::level::level_enum> log_level(const argh::parser &cmdl)
{
    if (auto name = param(cmdl, "log-level"))
        return spdlog::level::from_str(lower(*name));
    for (const char *flag : {"trace", "debug", "info", "warn"})
        if (cmdl[flag])
            return spdlog::level::from_str(flag);
    return {};
}

} // namespace

ClientOptions parse_client_options(int argc, const char *const *argv)
{
    argh::parser cmdl;
    cmdl.add_params({"-h", "--help", "--log-level", "--tcp", "--unix", "--raw"});
    cmdl.parse(argc, argv);

    ClientOptions options;
    options.help = cmdl[{"-h", "--help"}];
    options.raw = cmdl["--raw"];
    if (auto tcp = param(cmdl, "tcp"))
    {
        // Splits at the first colon: "example:5000" sets both parts, "example" keeps the default
        // port, and "example:" sets an empty port that port_error refuses.
        const auto colon = tcp->find(':');
        options.host = tcp->substr(0, colon);
        if (colon != std::string::npos)
            options.port = tcp->substr(colon + 1);
    }
    const auto path = param(cmdl, "unix");
    // argh files --unix as a flag when no value follows and as a parameter when one does, so both
    // are looked up. The bare flag keeps the default path.
    options.local = cmdl["--unix"] || path;
    if (path)
    {
        options.path = *path;
        options.defaultPath = false;
    }
    options.logLevel = log_level(cmdl);
    // A local connection takes precedence over --tcp and uses no port, so a bad port is no error
    // then.
    if (!options.local)
        options.error = port_error(options.port);
    return options;
}

std::string help_text(const std::string &program)
{
    return "Usage: " + program + " [OPTIONS]\n\n" +
           "Options:\n"
           "  --tcp [host:port]    Connect via TCP (default: 127.0.0.1:42333)\n"
           "  --unix [path]        Connect via Unix domain socket (default: /tmp/zarn_stream_server.sock)\n"
           "  --raw                Use raw (unframed) protocol\n"
           "  -h, --help           Show this help\n"
           "  --log-level <level> [--trace][--debug][--info][--warn]\n";
}

std::error_code check_local_socket_path(const std::string &path, const LocalSocketTrust &trust)
{
    struct stat st
    {
    };
    // lstat looks at the path itself; stat would follow a symbolic link and the next test could
    // never see one.
    if (lstat(path.c_str(), &st) != 0)
        return {errno, std::generic_category()};
    if (S_ISLNK(st.st_mode))
        return make_error_code(EndpointError::SymbolicLink);
    if (!S_ISSOCK(st.st_mode))
        return make_error_code(EndpointError::NotASocket);
    // Only the owner test depends on the trust settings; links and other file types are refused in
    // either case.
    if (trust.checkOwnerAndPeer && !trusted(st.st_uid, trust))
        return make_error_code(EndpointError::UntrustedOwner);
    return {};
}

// Needs a connected socket: the credentials are those the kernel holds for the other end, which
// the owner of the path does not tell.
std::error_code check_local_socket_peer(LocalSocket &socket, const LocalSocketTrust &trust)
{
    if (!trust.checkOwnerAndPeer)
        return {};
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return {errno, std::generic_category()};
    if (!trusted(peer.uid, trust))
        return make_error_code(EndpointError::UntrustedPeer);
    return {};
}

struct StreamClient::Impl
{
    Impl(const ClientOptions &o, const LocalSocketTrust &t): options(o), trust(t) {}

    ClientOptions options;
    LocalSocketTrust trust;
    // Declared before both sockets, which are constructed from it and must be destroyed before it.
    asio::io_context io;
    TcpSocket tcp{io};
    LocalSocket local{io};
    ClientContext ctx;
    ClientState state = ClientState::Connect;
    // Handled bytes at the front of the read buffer: they go in one move before the next read, not in one
    // move per frame.
    size_t handledBytes = 0;

    void logStatistics();
    void connect();
    std::error_code connectLocal();
    // Bytes received but not yet handled. handledBytes must never exceed used(), or this unsigned
    // difference wraps around.
    size_t heldBytes() const { return ctx.readBuffer.used() - handledBytes; }
    // The division is exact: handledBytes grows by 8-byte headers and whole-word payloads only,
    // and stays 0 in raw mode.
    WordView heldWords() const { return ctx.readBuffer.viewU32().substr(handledBytes / sizeof(uint32_t)); }
    template <typename Socket>
    void readAtLeast(Socket &socket, size_t minBytes, std::error_code &ec);
    template <typename Socket>
    void step(Socket &socket);
    template <typename Socket>
    void readFrameHeader(Socket &socket);
    template <typename Socket>
    void readFrameContents(Socket &socket);
    template <typename Socket>
    void readRaw(Socket &socket);
    int64_t processFrame(const StreamFrameHeader &header);
    void processRaw();
    void endConnection();
};

void StreamClient::Impl::logStatistics()
{
    const auto now = std::chrono::steady_clock::now();
    // Leaves at least a second between two log lines and keeps the divisor below away from zero.
    if (now - ctx.intervalStart < 1s)
        return;
    // Rates use the time really elapsed, since a pass can block in a read: 3 MiB in 1500 ms gives
    // 2.00 MB/s.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - ctx.intervalStart).count();
    const double seconds = static_cast<double>(ms) / 1000.0;
    spdlog::info("Stats: {:.2f} MB/s, {:.2f} frames/s, {:.2f} reads/s (total: {} frames, {} bytes)",
                 static_cast<double>(ctx.intervalBytes) / (1u << 20) / seconds,
                 static_cast<double>(ctx.intervalFrames) / seconds, static_cast<double>(ctx.intervalReads) / seconds,
                 ctx.totalFrames, ctx.totalBytes);
    ctx.intervalBytes = ctx.intervalFrames = ctx.intervalReads = 0;
    ctx.intervalStart = now;
}

std::error_code StreamClient::Impl::connectLocal()
{
    if (auto ec = check_local_socket_path(options.path, trust))
        return ec;
    // If the peer check fails, the socket stays open until the next connect_local_socket call
    // closes it.
    auto ec = connect_local_socket(local, options.path);
    if (!ec)
        ec = check_local_socket_peer(local, trust);
    return ec;
}

void StreamClient::Impl::connect()
{
    const auto start = std::chrono::steady_clock::now();
    // Connect errors come back in ec and lead to a retry, but a failing close of the previous
    // socket throws out of runPass.
    const auto ec = options.local ? connectLocal() : connect_tcp(tcp, options.host, options.port);
    if (!ec)
    {
        spdlog::info("Connected");
        reset_client_state(ctx);
        // The reset has emptied the buffer, so the count of handled bytes at its front must go
        // too.
        handledBytes = 0;
        state = ctx.framed ? ClientState::ReadFrameHeader : ClientState::Raw;
        return;
    }
    spdlog::warn("Failed to connect: {}", ec.message());
    // Counts from the start of the attempt: a failure after 100 ms sleeps 150 ms, and one that
    // took over 250 ms does not sleep.
    std::this_thread::sleep_until(start + ConnectRetryInterval);
}

// A connection that ended in any state: a read buffer that grew for a large frame goes back to its starting
// size, and the next connect comes after the same wait as one after a failed connect.
void StreamClient::Impl::endConnection()
{
    if (ctx.readBuffer.capacity() > RawReadBytes)
        ctx.readBuffer = ReadoutBuffer(RawReadBytes);
    ctx.readBuffer.clear();
    handledBytes = 0;
    // The socket is still open here; the next connect closes it. An old frameHeader may remain,
    // but readFrameHeader overwrites it before it is read again.
    state = ClientState::Connect;
    std::this_thread::sleep_for(ConnectRetryInterval);
}

template <typename Socket>
void StreamClient::Impl::readAtLeast(Socket &socket, size_t minBytes, std::error_code &ec)
{
    // Moves the unhandled bytes to the front, which invalidates views taken from heldWords before.
    // heldBytes gives the same result before and after.
    if (handledBytes)
        ctx.readBuffer.consume(handledBytes);
    handledBytes = 0;
    read_at_least(ctx, socket, minBytes, ec);
}

template <typename Socket>
void StreamClient::Impl::step(Socket &socket)
{
    switch (state)
    {
    case ClientState::Connect:
        connect();
        break;
    case ClientState::ReadFrameHeader:
        readFrameHeader(socket);
        break;
    case ClientState::ReadFrameContents:
        readFrameContents(socket);
        break;
    case ClientState::Raw:
        readRaw(socket);
        break;
    }
}

template <typename Socket>
void StreamClient::Impl::readFrameHeader(Socket &socket)
{
    std::error_code ec;
    size_t reads = 0;
    // Does not read at all if an earlier read already brought the header along. A receive time-out
    // also sets ec, so a silent server leads to a reconnect.
    while (heldBytes() < FrameHeaderBytes && !ec)
    {
        readAtLeast(socket, FrameHeaderBytes - heldBytes(), ec);
        ++reads;
    }
    spdlog::trace("ReadFrameHeader: performed {} reads, ec={}", reads, ec.message());
    if (ec)
    {
        spdlog::error("Error reading frame header: {}, reconnecting", ec.message());
        return endConnection();
    }

    StreamFrameHeader header;
    std::memcpy(&header, ctx.readBuffer.data() + handledBytes, FrameHeaderBytes);
    // From here on heldWords starts at the payload, which the trace below and readFrameContents
    // rely on.
    handledBytes += FrameHeaderBytes;
    ctx.frameHeader = header;
    if (spdlog::should_log(spdlog::level::trace))
    {
        const auto held = heldWords();
        // The payload may be only partly here, or followed by further frames: with 3 words in the
        // frame and 20 held, 3 are shown.
        const size_t n = std::min<size_t>({header.wordsInFrame(), 8, held.size()});
        spdlog::trace("Received frame header: seqNum={} ({:#06x}), wordsInFrame={}, ({:#06x}): first {} words in "
                      "buffer: {:#010x}",
                      header.seqNum, header.seqNum, header.wordsInFrame(), header.wordsInFrame(), n,
                      fmt::join(held.substr(0, n), ", "));
    }
    // A listfile magic is as long as a frame header, so a raw stream read in framed mode shows up
    // here before its bytes are taken as a length.
    const uint32_t headerWords[] = {header.header, header.seqNum};
    if (listfile_magic_at(WordView(headerWords, 2)))
    {
        spdlog::error("Received the listfile magic \"{}\" as a frame header: this looks like a raw stream; use --raw",
                      log_excerpt({reinterpret_cast<const char *>(headerWords), FrameHeaderBytes}));
        return endConnection();
    }
    if (header.wordsInFrame() == 0)
    {
        spdlog::error("Received empty frame (seqNum={}), reconnecting", header.seqNum);
        return endConnection();
    }
    state = ClientState::ReadFrameContents;
}

template <typename Socket>
void StreamClient::Impl::readFrameContents(Socket &socket)
{
    // Set by readFrameHeader, the only step that leads into this state.
    const StreamFrameHeader header = *ctx.frameHeader;
    // Up to 0x0fffffff words, 4 bytes short of 1 GiB; the buffer grows only as the bytes arrive.
    const size_t need = size_t{header.wordsInFrame()} * sizeof(uint32_t);
    spdlog::trace("ReadFrameContents: reading contents for frame seqNum={}, wordsInFrame={}, have {} bytes in "
                  "buffer, need {} bytes",
                  header.seqNum, header.wordsInFrame(), heldBytes(), need);
    std::error_code ec;
    size_t reads = 0;
    while (heldBytes() < need && !ec)
    {
        spdlog::trace("ReadFrameContents: need {} bytes, have {} bytes, reading at least {} bytes", need,
                      heldBytes(), need - heldBytes());
        readAtLeast(socket, need - heldBytes(), ec);
        ++reads;
    }
    spdlog::trace("ReadFrameContents: performed {} reads, ec={}", reads, ec.message());
    if (ec)
    {
        spdlog::error("Error reading frame contents: {}, reconnecting", ec.message());
        return endConnection();
    }

    const int64_t handled = processFrame(header);
    // A unit may not continue in the next frame: if 60 of 100 words are handled and the rest is
    // incomplete, the connection ends.
    if (handled != header.wordsInFrame())
    {
        spdlog::error("Error processing frame (seqNum={}, wordsInFrame={}), reconnecting", header.seqNum,
                      header.wordsInFrame());
        return endConnection();
    }
    // Marked only now, because processFrame finds the payload through heldWords.
    handledBytes += need;
    ++ctx.totalFrames;
    ++ctx.intervalFrames;
    spdlog::trace("Processed frame: seqNum={}, wordsInFrame={}, bytes remaining in buffer={}", header.seqNum,
                  header.wordsInFrame(), heldBytes());
    ctx.frameHeader.reset();
    state = ClientState::ReadFrameHeader;
}

// Processes the frame's payload until all of it is handled or processing stops; returns the words handled,
// or -1.
int64_t StreamClient::Impl::processFrame(const StreamFrameHeader &header)
{
    WordView payload = heldWords().substr(0, header.wordsInFrame());
    spdlog::trace("Processing frame: seqNum={}, wordsInFrame={}, wordsInBuffer={}", header.seqNum,
                  header.wordsInFrame(), heldWords().size());
    // The unset value needs 64 bits and so cannot equal a received number. The cast handles
    // wrap-around: after 0xffffffff, 0 is expected. A gap is only logged, and the frame is still
    // processed.
    if (header.kind() == SequencedFrameKind && ctx.lastSeqNum != ~uint64_t{0} &&
        header.seqNum != static_cast<uint32_t>(ctx.lastSeqNum + 1))
        spdlog::warn("Source frame loss detected: last={}, current={}", ctx.lastSeqNum, header.seqNum);
    // Stored before processing, so that an EndRun in the payload can set it back to unset and the
    // next run starts without a loss warning.
    ctx.lastSeqNum = header.seqNum;

    int64_t handled = 0;
    while (!payload.empty())
    {
        const int64_t r = process_vexl_data(ctx, header.seqNum, payload);
        // 0 asks for more data, but the frame is already complete, so the short count makes the
        // caller reconnect.
        if (r <= 0)
            return r < 0 ? r : handled;
        handled += r;
        payload.remove_prefix(static_cast<size_t>(r));
    }
    return handled;
}

template <typename Socket>
void StreamClient::Impl::readRaw(Socket &socket)
{
    // Makes room for a large read, although the call below returns as soon as 4 bytes have
    // arrived; on its own it would ensure space for only those.
    ctx.readBuffer.ensureFreeSpace(RawReadBytes);
    std::error_code ec;
    read_at_least(ctx, socket, sizeof(uint32_t), ec);
    if (ec)
    {
        spdlog::error("Error reading raw data: {}, reconnecting", ec.message());
        return endConnection();
    }
    processRaw();
}

// Processes the whole words in the buffer as far as they form complete units, and drops what was handled in
// one move. The buffer number advances only with a parse, so the parser counts no loss that did not happen.
void StreamClient::Impl::processRaw()
{
    ReadoutBuffer &buffer = ctx.readBuffer;
    WordView words = buffer.viewU32();
    size_t handled = 0;
    while (!words.empty())
    {
        const auto bufferNumber = static_cast<uint32_t>(ctx.parser.nextBufferNumber);
        const int64_t r = process_vexl_data(ctx, bufferNumber, words);
        if (r < 0)
        {
            spdlog::error("Error processing raw data, reconnecting");
            // endConnection has emptied the buffer, so neither words nor the pending consume may
            // be used after it.
            return endConnection();
        }
        // An EndRun may have dropped the parser during the call, hence the first test; the fresh
        // context then counts from 1 again. A call that parsed nothing keeps its number for the
        // next one.
        if (ctx.parser.parserState && ctx.parser.parserState->lastBufferNumber == bufferNumber)
            ++ctx.parser.nextBufferNumber;
        // Up to 8193 words (2 + 0x1fff) stay in the buffer for the next read to complete; 8194
        // without a result end the connection.
        if (r == 0)
        {
            spdlog::trace("Need more raw data to proceed");
            // More than the largest unit that yields nothing is not a stream.
            if (words.size() <= LargestUnitWords)
                break;
            spdlog::error("Raw data holds {} words without a complete frame, reconnecting", words.size());
            return endConnection();
        }
        words.remove_prefix(static_cast<size_t>(r));
        handled += static_cast<size_t>(r) * sizeof(uint32_t);
        spdlog::trace("Processed raw data: consumed {} bytes, {} bytes remaining in buffer", r * sizeof(uint32_t),
                      buffer.used() - handled);
    }
    // Done after the loop because words points into the buffer and moving its contents earlier
    // would shift the data under it.
    if (handled)
        buffer.consume(handled);
}

StreamClient::StreamClient(const ClientOptions &options, const LocalSocketTrust &trust)
    : d(std::make_unique<Impl>(options, trust))
{
    d->ctx.framed = !options.raw;
    // Reads fill all the free space, so this starting size lets one read bring many small frames.
    // Connecting is left to the first pass.
    d->ctx.readBuffer.ensureFreeSpace(RawReadBytes);
}

// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
StreamClient::~StreamClient() = default;

// Can block until the receive time-out or sleep for the retry interval, so statistics may come
// later than once a second.
void StreamClient::runPass()
{
    d->logStatistics();
    if (d->options.local)
        d->step(d->local);
    else
        d->step(d->tcp);
}

ClientState StreamClient::state() const { return d->state; }

// Gives access to the live context, so changes made through it affect the next pass.
ClientContext &StreamClient::context() { return d->ctx; }

} // namespace tarvolk::vexl::stream_client
