// Damage functions over encoded controller output.
#include "stream_damage.h"

#include <algorithm>
#include <utility>

#include "eth_packetizer.h"

namespace tarvolk::vexl::test
{

// Each step skips the header word and the words its length counts, so frames nested in an outer
// frame get no entry: a header of length 3 at offset 0 puts the next offset at 4. The walk trusts
// the lengths, so a changed length field shifts the offsets found after it.
std::vector<size_t> frame_offsets(const WordStream &stream)
{
    std::vector<size_t> offsets;
    for (size_t at = 0; at < stream.size(); at += 1 + header_length(stream[at]))
        offsets.push_back(at);
    return offsets;
}

namespace
{

// A frame number past the last one gives the stream's size: insert_before_frame then appends, and
// the header setters change nothing.
size_t frame_offset(const WordStream &stream, size_t frame)
{
    const auto offsets = frame_offsets(stream);
    return frame < offsets.size() ? offsets[frame] : stream.size();
}

} // namespace

WordStream insert_before_frame(WordStream stream, size_t frame, const WordStream &words)
{
    const size_t at = frame_offset(stream, frame);
    stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(at), words.begin(), words.end());
    return stream;
}

WordStream set_frame_stack(WordStream stream, size_t frame, uint8_t stack)
{
    const size_t at = frame_offset(stream, frame);
    // The stack number sits in bits 16 to 19; larger values lose their upper bits, so 0x12 sets
    // stack 2.
    if (at < stream.size())
        stream[at] = (stream[at] & ~(0xFu << 16)) | (uint32_t(stack & 0xF) << 16);
    return stream;
}

WordStream set_frame_type(WordStream stream, size_t frame, uint8_t type)
{
    const size_t at = frame_offset(stream, frame);
    // Only the top byte changes; the lower 24 bits of the header stay as they were.
    if (at < stream.size())
        stream[at] = (stream[at] & 0x00FFFFFF) | (uint32_t(type) << 24);
    return stream;
}

WordStream overwrite_word(WordStream stream, size_t index, uint32_t value)
{
    if (index < stream.size())
        stream[index] = value;
    return stream;
}

std::vector<ByteStream> cut_into_reads(const ByteStream &stream, const std::vector<size_t> &sizes)
{
    std::vector<ByteStream> reads;
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i)
    {
        // The sizes repeat in a cycle: 10 bytes with sizes 3 and 4 give reads of 3, 4 and 3.
        // Testing for an empty list first avoids a modulo by zero, and a cut of 0 takes the whole
        // rest, so the loop always advances.
        const size_t cut = sizes.empty() ? 0 : sizes[i % sizes.size()];
        const size_t end = cut == 0 ? stream.size() : std::min(stream.size(), at + cut);
        reads.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
            stream.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    return reads;
}

std::vector<WordStream> make_datagrams(const std::vector<Frame> &frames, uint8_t channel, uint8_t ctrlId,
    uint16_t maxPayloadWords, uint16_t firstNumber)
{
    EthPacketizer packetizer(channel, ctrlId);
    packetizer.setNextPacketNumber(firstNumber);
    // The frames are queued before the first datagram is cut, so nextDatagram has all of them to
    // fill from.
    for (const auto &frame: frames)
        packetizer.push(frame);
    std::vector<WordStream> datagrams;
    while (!packetizer.empty())
        datagrams.push_back(packetizer.nextDatagram(maxPayloadWords));
    return datagrams;
}

void set_packet_channel(WordStream &datagram, uint8_t channel)
{
    datagram[0] = (datagram[0] & ~(0x3u << 28)) | (uint32_t(channel & 0x3) << 28);
}

// The number has 12 bits (16 to 27) and wraps: 0x1005 is stored as 5.
void set_packet_number(WordStream &datagram, uint16_t number)
{
    datagram[0] = (datagram[0] & ~(0xFFFu << 16)) | (uint32_t(number & 0xFFF) << 16);
}

void set_packet_ctrl_id(WordStream &datagram, uint8_t ctrlId)
{
    datagram[0] = (datagram[0] & ~(0x7u << 13)) | (uint32_t(ctrlId & 0x7) << 13);
}

void set_next_header_pointer(WordStream &datagram, uint16_t pointer)
{
    datagram[1] = (datagram[1] & ~0xFFFu) | (pointer & 0xFFF);
}

// The sum is masked to the 13 bits of the count, so a carry or borrow never reaches the fields
// above. A delta of 0xFFFFFFFF turns 5 into 4, and 0 into 0x1FFF.
void add_to_word_count(WordStream &datagram, uint32_t delta)
{
    datagram[0] = (datagram[0] & ~0x1FFFu) | ((datagram[0] + delta) & 0x1FFF);
}

// The remaining datagrams keep their packet numbers, which leaves a gap where the dropped one was.
std::vector<WordStream> drop_datagram(std::vector<WordStream> datagrams, size_t index)
{
    if (index < datagrams.size())
        datagrams.erase(datagrams.begin() + static_cast<std::ptrdiff_t>(index));
    return datagrams;
}

std::vector<WordStream> duplicate_datagram(std::vector<WordStream> datagrams, size_t index)
{
    if (index < datagrams.size())
        datagrams.insert(datagrams.begin() + static_cast<std::ptrdiff_t>(index), datagrams[index]);
    return datagrams;
}

// The last datagram has no successor, so its index leaves the list unchanged.
std::vector<WordStream> swap_datagrams(std::vector<WordStream> datagrams, size_t index)
{
    if (index + 1 < datagrams.size())
        std::swap(datagrams[index], datagrams[index + 1]);
    return datagrams;
}

std::vector<ByteStream> datagram_bytes(const std::vector<WordStream> &datagrams)
{
    std::vector<ByteStream> bytes;
    for (const auto &datagram: datagrams)
        bytes.push_back(bytes_from_words(datagram));
    return bytes;
}

// Taking the smaller size means this never lengthens a datagram.
std::vector<ByteStream> truncate_datagram(std::vector<ByteStream> datagrams, size_t index, size_t size)
{
    if (index < datagrams.size())
        datagrams[index].resize(std::min(size, datagrams[index].size()));
    return datagrams;
}

// The headers are not touched, so the word count still describes the size before growing.
std::vector<ByteStream> append_bytes(std::vector<ByteStream> datagrams, size_t index, size_t extra)
{
    if (index < datagrams.size())
        datagrams[index].resize(datagrams[index].size() + extra, 0);
    return datagrams;
}

} // namespace tarvolk::vexl::test
