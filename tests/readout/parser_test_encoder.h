// The parser tests' own encoder of controller data: stack frames with continuations and block frames,
// system events, Ethernet packets with payload headers, and a recorder of the parser's callbacks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "support/eth_packetizer.h"
#include "tarvolk/vexl/readout_parser.h"

namespace parser_test
{

using Words = std::vector<uint32_t>;

// Frame types written by the controller.
constexpr uint32_t StackFrame = 0xF3;
constexpr uint32_t StackContinuation = 0xF9;
constexpr uint32_t BlockFrame = 0xF5;
constexpr uint32_t SystemEventFrame = 0xFA;
constexpr uint32_t ContinueFlag = 0x8; // in the 4-bit flag field of stack and block frames
using tarvolk::vexl::test::NoHeaderPointer;
constexpr uint32_t Filler = 0xFFFFFFFFu;

constexpr uint32_t frame_header(uint32_t type, uint32_t length, uint32_t stack = 0, uint32_t crate = 0,
                                uint32_t flags = 0)
{
    return (type << 24) | ((flags & 0xF) << 20) | ((stack & 0xF) << 16) | ((crate & 0x7) << 13) | (length & 0x1FFF);
}

constexpr uint32_t system_event_header(uint32_t subtype, uint32_t length, uint32_t crate = 0, bool continued = false)
{
    return (SystemEventFrame << 24) | (uint32_t(continued) << 23) | ((crate & 0x7) << 20) | ((subtype & 0x7F) << 13) |
           (length & 0x1FFF);
}

constexpr uint32_t payload_header0(uint32_t packetNumber, uint32_t dataWords, uint32_t crate = 0)
{
    return (1u << 28) | ((packetNumber & 0xFFF) << 16) | ((crate & 0x7) << 13) | (dataWords & 0x1FFF);
}

constexpr uint32_t payload_header1(uint32_t nextHeaderPointer, uint32_t timestamp = 0)
{
    return ((timestamp & 0xFFFFF) << 12) | (nextHeaderPointer & 0xFFF);
}

inline Words system_event_frame(uint32_t subtype, const Words &payload, uint32_t crate = 0)
{
    Words out{system_event_header(subtype, static_cast<uint32_t>(payload.size()), crate)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Words concat(std::initializer_list<Words> parts)
{
    Words out;
    for (const auto &p: parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What one module sends in one event; hasDynamic marks a module whose readout has a block read.
struct ModuleWords
{
    Words prefix;
    Words dynamic;
    Words suffix;
    bool hasDynamic = false;
};

struct EventSpec
{
    unsigned stack = 1;
    unsigned crate = 0;
    std::vector<ModuleWords> modules;
};

// Largest frames the encoder writes (length fields, i.e. without the header word).
struct Framing
{
    size_t stackFrameWords = 0x1FFF;
    size_t blockFrameWords = 0x1FFF;
};

// A word stream with the positions at which stack and continuation frame headers start.
struct Stream
{
    Words words;
    std::vector<size_t> frameStarts;

    void append(const Words &w) { words.insert(words.end(), w.begin(), w.end()); }
};

// Encodes events as the controller frames them: a stack frame, continuation frames when it is full (the
// continue flag on all but the last), and inside it block frames for the dynamic parts, split so that no
// block frame crosses a stack frame.
class EventEncoder
{
public:
    EventEncoder(Stream &out, const EventSpec &event, Framing framing): out_(out), event_(event), framing_(framing) {}

    void encode()
    {
        open(StackFrame);
        for (const auto &m: event_.modules)
        {
            plain(m.prefix);
            if (m.hasDynamic)
                dynamic(m.dynamic);
            plain(m.suffix);
        }
        close(false);
    }

private:
    size_t room() const { return framing_.stackFrameWords - (out_.words.size() - headerPos_ - 1); }

    void open(uint32_t type)
    {
        headerPos_ = out_.words.size();
        out_.frameStarts.push_back(headerPos_);
        out_.words.push_back(type);
    }

    void close(bool more)
    {
        const uint32_t type = out_.words[headerPos_];
        const auto length = static_cast<uint32_t>(out_.words.size() - headerPos_ - 1);
        out_.words[headerPos_] = frame_header(type, length, event_.stack, event_.crate, more ? ContinueFlag : 0);
    }

    void ensureRoom(size_t words)
    {
        if (room() < words)
        {
            close(true);
            open(StackContinuation);
        }
    }

    void plain(const Words &words)
    {
        for (uint32_t w: words)
        {
            ensureRoom(1);
            out_.words.push_back(w);
        }
    }

    // A block frame needs its header and, unless the part is empty, at least one data word.
    void dynamic(const Words &words)
    {
        size_t done = 0;
        do
        {
            ensureRoom(words.empty() ? 1 : 2);
            const size_t n = std::min({words.size() - done, room() - 1, framing_.blockFrameWords});
            const bool more = done + n < words.size();
            out_.words.push_back(frame_header(BlockFrame, static_cast<uint32_t>(n), 0, 0, more ? ContinueFlag : 0));
            out_.words.insert(out_.words.end(), words.begin() + done, words.begin() + done + n);
            done += n;
        }
        while (done < words.size());
    }

    Stream &out_;
    const EventSpec &event_;
    Framing framing_;
    size_t headerPos_ = 0;
};

inline void encode_event(Stream &out, const EventSpec &event, Framing framing = {})
{
    EventEncoder(out, event, framing).encode();
}

inline Words encode_event(const EventSpec &event, Framing framing = {})
{
    Stream s;
    encode_event(s, event, framing);
    return s.words;
}

// Cuts a stream into Ethernet packets of the data sizes that `nextSize` chooses; the next-header pointer
// of a packet is the index of the first frame header that starts in it.
class Packetizer
{
public:
    explicit Packetizer(uint16_t firstPacketNumber = 0, uint32_t crate = 0):
        packetNumber_(firstPacketNumber), crate_(crate)
    {
    }

    Words packetize(const Stream &s, const std::function<size_t()> &nextSize)
    {
        Words out;
        size_t pos = 0;
        auto start = s.frameStarts.begin();
        while (pos < s.words.size())
        {
            const size_t n = std::min(std::max<size_t>(nextSize(), 1), s.words.size() - pos);
            start = std::lower_bound(start, s.frameStarts.end(), pos);
            const uint32_t pointer = start != s.frameStarts.end() && *start < pos + n
                                         ? static_cast<uint32_t>(*start - pos)
                                         : NoHeaderPointer;
            out.push_back(payload_header0(packetNumber_++, static_cast<uint32_t>(n), crate_));
            out.push_back(payload_header1(pointer));
            out.insert(out.end(), s.words.begin() + pos, s.words.begin() + pos + n);
            pos += n;
        }
        return out;
    }

    Words packetize(const Stream &s, size_t dataWords)
    {
        return packetize(s, [dataWords] { return dataWords; });
    }

private:
    uint16_t packetNumber_;
    uint32_t crate_;
};

inline Words packet(uint32_t packetNumber, uint32_t nextHeaderPointer, const Words &data, uint32_t crate = 0)
{
    Words out{payload_header0(packetNumber, static_cast<uint32_t>(data.size()), crate),
              payload_header1(nextHeaderPointer)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// One eventData or systemEvent call as the parser made it, with copies of the words.
struct Delivered
{
    bool system = false;
    int crateIndex = 0;
    int eventIndex = 0;
    std::vector<Words> modules;           // words of each module
    std::vector<uint32_t> prefixSizes;    // per module
    std::vector<uint32_t> dynamicSizes;   // per module
    std::vector<uint32_t> suffixSizes;    // per module
    std::vector<bool> hasDynamic;         // per module
    Words systemWords;                    // a system event frame with its header

    bool operator==(const Delivered &o) const
    {
        return system == o.system && crateIndex == o.crateIndex && eventIndex == o.eventIndex &&
               modules == o.modules && prefixSizes == o.prefixSizes && dynamicSizes == o.dynamicSizes &&
               suffixSizes == o.suffixSizes && hasDynamic == o.hasDynamic && systemWords == o.systemWords;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Delivered &d)
{
    if (d.system)
        return os << "system(crate=" << d.crateIndex << ", words=" << d.systemWords.size() << ")";
    os << "event(crate=" << d.crateIndex << ", index=" << d.eventIndex << ", modules=[";
    for (size_t i = 0; i < d.modules.size(); ++i)
        os << (i ? " " : "") << d.prefixSizes[i] << "/" << d.dynamicSizes[i] << "/" << d.suffixSizes[i];
    return os << "])";
}

// The callbacks an event spec should produce (no filler strip).
inline Delivered expected_event(const EventSpec &e)
{
    Delivered d;
    d.crateIndex = static_cast<int>(e.crate);
    d.eventIndex = static_cast<int>(e.stack) - 1;
    for (const auto &m: e.modules)
    {
        Words all = m.prefix;
        all.insert(all.end(), m.dynamic.begin(), m.dynamic.end());
        all.insert(all.end(), m.suffix.begin(), m.suffix.end());
        d.modules.push_back(all);
        d.prefixSizes.push_back(static_cast<uint32_t>(m.prefix.size()));
        d.dynamicSizes.push_back(static_cast<uint32_t>(m.dynamic.size()));
        d.suffixSizes.push_back(static_cast<uint32_t>(m.suffix.size()));
        d.hasDynamic.push_back(m.hasDynamic);
    }
    return d;
}

inline Delivered expected_system_event(const Words &frame, int crate = 0)
{
    Delivered d;
    d.system = true;
    d.crateIndex = crate;
    d.systemWords = frame;
    return d;
}

// Callbacks that copy everything the parser hands out.
class Recorder
{
public:
    Recorder()
    {
        callbacks.eventData = [this](void *context, int crate, int eventIndex,
                                     const tarvolk::vexl::readout_parser::ModuleData *modules, unsigned count) {
            lastContext = context;
            Delivered d;
            d.crateIndex = crate;
            d.eventIndex = eventIndex;
            for (unsigned i = 0; i < count; ++i)
            {
                const auto &m = modules[i];
                d.modules.emplace_back(m.data.data, m.data.data + m.data.size);
                d.prefixSizes.push_back(m.prefixSize);
                d.dynamicSizes.push_back(m.dynamicSize);
                d.suffixSizes.push_back(m.suffixSize);
                d.hasDynamic.push_back(m.hasDynamic);
                rawModules.push_back(m);
            }
            delivered.push_back(std::move(d));
        };
        callbacks.systemEvent = [this](void *context, int crate, const uint32_t *header, uint32_t size) {
            lastContext = context;
            Delivered d;
            d.system = true;
            d.crateIndex = crate;
            d.systemWords.assign(header, header + size);
            delivered.push_back(std::move(d));
        };
    }

    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    tarvolk::vexl::readout_parser::ReadoutParserCallbacks callbacks;
    std::vector<Delivered> delivered;
    std::vector<tarvolk::vexl::readout_parser::ModuleData> rawModules; // as handed out (pointers not kept valid)
    void *lastContext = nullptr;
};

} // namespace parser_test
