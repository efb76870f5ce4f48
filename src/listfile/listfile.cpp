// Listfile magic, system event framing, the preamble reader and the readout buffer frame writers.
#include "tarvolk/vexl/listfile.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "tarvolk/vexl/frame_headers.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "listfile words are written in host byte order");

namespace tarvolk::vexl::listfile
{

namespace
{

constexpr uint32_t SystemEventTop = static_cast<uint32_t>(FrameType::SystemEvent) << frame_headers::TypeShift;
constexpr uint32_t ContinueBit = 1u << system_event::ContinueShift;
constexpr uint32_t LengthMask = frame_headers::LengthMask;
constexpr uint32_t MaxFrameWords = system_event::MaxPayloadWords;
constexpr uint32_t EndianMarkerValue = 0x12345678;
constexpr size_t MagicSize = 8;

// What read_preamble charges toward its limit for each event it keeps, beside its header words and payload:
// its slot in the list of events (which may be up to twice as long as the events it holds) and the heap block
// of its contents.
constexpr size_t PreambleEventBookkeepingBytes = 64;
static_assert(2 * sizeof(SystemEvent) <= PreambleEventBookkeepingBytes);

uint32_t system_event_header(uint8_t crateIndex, uint8_t subtype, size_t length, bool more)
{
    return SystemEventTop | (more ? ContinueBit : 0) | (static_cast<uint32_t>(crateIndex & 7) << 20) |
           (static_cast<uint32_t>(subtype) << system_event::SubtypeShift) | static_cast<uint32_t>(length);
}

void check_subtype(uint8_t subtype)
{
    if (subtype > system_event::subtype::SubtypeMax)
        throw std::runtime_error("system event subtype out of range");
}

void write_word(WriteHandle &out, uint32_t word)
{
    out.write(reinterpret_cast<const uint8_t *>(&word), sizeof(word));
}

// Frames `words` payload words as one system event: frames of at most MaxFrameWords words, the continue
// bit set on every frame but the last. An empty payload is the header alone.
void write_framed(WriteHandle &out, uint8_t crateIndex, uint8_t subtype, const uint8_t *payload, size_t words)
{
    if (words == 0)
    {
        write_word(out, system_event_header(crateIndex, subtype, 0, false));
        return;
    }

    while (words > 0)
    {
        size_t n = std::min<size_t>(words, MaxFrameWords);
        write_word(out, system_event_header(crateIndex, subtype, n, words > MaxFrameWords));
        out.write(payload, n * sizeof(uint32_t));
        payload += n * sizeof(uint32_t);
        words -= n;
    }
}

// Reads until `size` bytes are in or the stream ends; the rest of dest keeps its bytes.
void read_fully(ReadHandle &in, uint8_t *dest, size_t size)
{
    for (size_t got = 0; got < size;)
    {
        size_t n = in.read(dest + got, size - got);
        if (n == 0)
            return;
        got += n;
    }
}

uint32_t read_word(ReadHandle &in)
{
    uint32_t word = 0;
    read_fully(in, reinterpret_cast<uint8_t *>(&word), sizeof(word));
    return word;
}

bool is_system_event(uint32_t word)
{
    return frame_headers::get_frame_type(word) == static_cast<uint8_t>(FrameType::SystemEvent);
}

void append_word(ReadoutBuffer &dest, uint32_t word)
{
    dest.ensureFreeSpace(sizeof(word));
    std::memcpy(dest.writePtr(), &word, sizeof(word));
    dest.use(sizeof(word));
}

// Header words are patched through their offset: the buffer may move while it grows.
uint32_t word_at(const ReadoutBuffer &dest, size_t offset)
{
    uint32_t word;
    std::memcpy(&word, dest.data() + offset, sizeof(word));
    return word;
}

void set_length(ReadoutBuffer &dest, size_t offset, size_t length, bool more)
{
    uint32_t word = (word_at(dest, offset) & ~LengthMask) | (static_cast<uint32_t>(length) & LengthMask);
    if (more)
        word |= ContinueBit;
    std::memcpy(dest.data() + offset, &word, sizeof(word));
}

// Writes the frames of one event: a stack frame with continuation frames of at most maxWords words
// each, and block frames for dynamic parts, which continue across stack frames.
class EventFrameWriter
{
  public:
    EventFrameWriter(ReadoutBuffer &dest, int crateIndex, int eventIndex, unsigned maxWords)
        : dest_(dest)
        , stackBits_((static_cast<uint32_t>(eventIndex + 1) << frame_headers::StackNumShift) |
                     (static_cast<uint32_t>(crateIndex) << frame_headers::CtrlIdShift))
        , maxWords_(maxWords)
    {
        dest_.setType(ConnectionType::USB);
        stackHeader_ = appendHeader(FrameType::StackResultFrame);
    }

    // Appends the words to the stack frame. Returns the position after them.
    const uint32_t *words(const uint32_t *p, size_t count)
    {
        for (const uint32_t *end = p + count; p < end; ++p)
            word(*p);
        return p;
    }

    // Appends the words as a block frame inside the stack frame. Returns the position after them.
    const uint32_t *block(const uint32_t *p, size_t count)
    {
        if (stackWords_ + 1 >= maxWords_)
            continueFrame();
        block_ = appendBlockHeader();
        for (const uint32_t *end = p + count; p < end; ++p)
        {
            word(*p);
            ++blockWords_;
        }
        set_length(dest_, *block_, blockWords_, false);
        block_.reset();
        return p;
    }

    void finish() { set_length(dest_, stackHeader_, stackWords_, false); }

  private:
    size_t appendHeader(FrameType type)
    {
        size_t offset = dest_.used();
        append_word(dest_, (static_cast<uint32_t>(type) << frame_headers::TypeShift) | stackBits_);
        return offset;
    }

    size_t appendBlockHeader()
    {
        size_t offset = dest_.used();
        append_word(dest_, static_cast<uint32_t>(FrameType::BlockReadFrame) << frame_headers::TypeShift);
        blockWords_ = 0;
        ++stackWords_;
        return offset;
    }

    void word(uint32_t value)
    {
        if (stackWords_ >= maxWords_)
            continueFrame();
        append_word(dest_, value);
        ++stackWords_;
    }

    void continueFrame()
    {
        if (block_)
            set_length(dest_, *block_, blockWords_, true);
        set_length(dest_, stackHeader_, stackWords_, true);
        stackHeader_ = appendHeader(FrameType::StackResultContinuation);
        stackWords_ = 0;
        if (block_)
            block_ = appendBlockHeader();
    }

    ReadoutBuffer &dest_;
    const uint32_t stackBits_;
    const unsigned maxWords_;
    size_t stackHeader_ = 0;
    size_t stackWords_ = 0;
    std::optional<size_t> block_;
    size_t blockWords_ = 0;
};

} // namespace

void listfile_write_magic(WriteHandle &out, ConnectionType type)
{
    const char *magic = type == ConnectionType::ETH ? "VEXL_ETH" : "VEXL_USB";
    out.write(reinterpret_cast<const uint8_t *>(magic), MagicSize);
}

void listfile_write_endian_marker(WriteHandle &out, uint8_t crateIndex)
{
    write_word(out, system_event_header(crateIndex, system_event::subtype::EndianMarker, 1, false));
    write_word(out, EndianMarkerValue);
}

void listfile_write_system_event(WriteHandle &out, uint8_t crateIndex, uint8_t subtype, const uint32_t *buffer,
                                 size_t size)
{
    check_subtype(subtype);
    write_framed(out, crateIndex, subtype, reinterpret_cast<const uint8_t *>(buffer), size);
}

void listfile_write_system_event(WriteHandle &out, uint8_t crateIndex, uint8_t subtype)
{
    check_subtype(subtype);
    write_word(out, system_event_header(crateIndex, subtype, 0, false));
}

void listfile_write_crate_config(WriteHandle &out, const CrateConfig &config)
{
    std::string text = to_yaml(config);
    text.resize((text.size() + 3) / 4 * 4, ' ');
    write_framed(out, static_cast<uint8_t>(config.crateId & 7), system_event::subtype::VEXLCrateConfig,
                 reinterpret_cast<const uint8_t *>(text.data()), text.size() / 4);
}

void listfile_write_timestamp_section(WriteHandle &out, uint8_t crateIndex, uint8_t subtype)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    auto timestamp = static_cast<uint64_t>(seconds.count());
    check_subtype(subtype);
    write_word(out, system_event_header(crateIndex, subtype, 2, false));
    out.write(reinterpret_cast<const uint8_t *>(&timestamp), sizeof(timestamp));
}

Preamble read_preamble(ReadHandle &in, size_t preambleMaxSize)
{
    Preamble result;
    in.seek(0);
    result.magic.assign(MagicSize, '\0');
    read_fully(in, reinterpret_cast<uint8_t *>(result.magic.data()), MagicSize);
    size_t consumed = MagicSize;
    // What the events kept so far cost in memory; the limit bounds this, so that a preamble of many small
    // events cannot take more memory than one of a few large ones.
    size_t charged = 0;
    auto charge = [&](size_t bytes) {
        charged += bytes;
        if (charged > preambleMaxSize)
            throw std::runtime_error("preambleMaxSize exceeded");
    };

    while (true)
    {
        uint32_t w = read_word(in);
        consumed += sizeof(w);
        if (!is_system_event(w))
            break;

        charge(PreambleEventBookkeepingBytes);
        auto &event = result.systemEvents.emplace_back();
        event.type = system_event::extract_subtype(w);
        while (true)
        {
            size_t len = frame_headers::get_frame_length(w) * sizeof(uint32_t);
            charge(sizeof(w) + len);
            event.contents.resize(event.contents.size() + len);
            read_fully(in, event.contents.data() + event.contents.size() - len, len);
            consumed += len;
            if (!system_event::extract_continue_flag(w))
                break;
            w = read_word(in);
            consumed += sizeof(w);
            if (!is_system_event(w))
                break;
        }
        if (system_event::extract_subtype(w) == system_event::subtype::BeginRun)
            break;
    }

    result.endOffset = consumed;
    in.seek(MagicSize);
    return result;
}

void write_event_data(ReadoutBuffer &dest, int crateIndex, int eventIndex,
                      const readout_parser::ModuleData *moduleDataList, unsigned moduleCount, unsigned maxWords)
{
    if (moduleCount == 0 || maxWords < 2)
        return;

    EventFrameWriter writer(dest, crateIndex, eventIndex, maxWords);
    for (unsigned i = 0; i < moduleCount; ++i)
    {
        const auto &module = moduleDataList[i];
        const uint32_t *cursor = writer.words(module.data.data, module.prefixSize);
        if (module.hasDynamic)
            cursor = writer.block(cursor, module.dynamicSize);
        writer.words(cursor, module.suffixSize);
    }
    writer.finish();
}

void write_event_data(ReadoutBuffer &dest, int crateIndex, int eventIndex, const uint32_t *buffer,
                      size_t bufferSize, unsigned maxWords)
{
    if (maxWords < 2)
        return;

    EventFrameWriter writer(dest, crateIndex, eventIndex, maxWords);
    writer.words(buffer, bufferSize);
    writer.finish();
}

void write_system_event(ReadoutBuffer &dest, int crateIndex, const uint32_t *header, unsigned size,
                        unsigned maxWords)
{
    if (size == 0 || maxWords == 0)
        return;

    const uint32_t h = header[0] | (static_cast<uint32_t>(crateIndex) << system_event::CtrlIdShift);
    size_t current = dest.used();
    append_word(dest, h);
    size_t partWords = 0;

    for (unsigned i = 1; i < size; ++i)
    {
        if (partWords == maxWords)
        {
            set_length(dest, current, maxWords, true);
            current = dest.used();
            append_word(dest, h);
            partWords = 0;
        }
        append_word(dest, header[i]);
        ++partWords;
    }
    set_length(dest, current, partWords, false);
}

} // namespace tarvolk::vexl::listfile
