// Damage to encoded controller output, as pure functions: a USB frame stream (words or bytes) and
// Ethernet datagrams (header0, header1, payload). Parser and readout tests apply them without I/O; the
// emulator's front ends apply the same changes to what they send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emulator_frames.h"

namespace tarvolk::vexl::test
{

using WordStream = std::vector<uint32_t>;
using ByteStream = std::vector<uint8_t>;

// ---- USB frame streams ----

// Word offsets of the outer frames of a stream of whole frames (walking their lengths).
std::vector<size_t> frame_offsets(const WordStream &stream);
// Inserts `words` in front of outer frame `frame` (frame count: at the end).
WordStream insert_before_frame(WordStream stream, size_t frame, const WordStream &words);
// Sets the stack number of outer frame `frame` (a continuation of another stack, stack 0, a stack
// past the configured ones).
WordStream set_frame_stack(WordStream stream, size_t frame, uint8_t stack);
// Sets the frame type of outer frame `frame` (e.g. a 0xF9 that should be a 0xF3).
WordStream set_frame_type(WordStream stream, size_t frame, uint8_t type);
// Replaces word `index` of the stream.
WordStream overwrite_word(WordStream stream, size_t index, uint32_t value);
// The stream's bytes cut into reads of the given sizes, in turn (0: the rest); cuts may fall inside a word.
std::vector<ByteStream> cut_into_reads(const ByteStream &stream, const std::vector<size_t> &sizes);

// ---- Ethernet datagrams ----

// The frames cut into datagrams as the controller sends them on `channel`, numbered from `firstNumber`.
std::vector<WordStream> make_datagrams(const std::vector<Frame> &frames, uint8_t channel, uint8_t ctrlId,
    uint16_t maxPayloadWords, uint16_t firstNumber = 0);

// Header field changes of one datagram given as words (header0 = words[0], header1 = words[1]).
void set_packet_channel(WordStream &datagram, uint8_t channel);
void set_packet_number(WordStream &datagram, uint16_t number);
void set_packet_ctrl_id(WordStream &datagram, uint8_t ctrlId);
void set_next_header_pointer(WordStream &datagram, uint16_t pointer);
void add_to_word_count(WordStream &datagram, uint32_t delta); // two's complement for minus

std::vector<WordStream> drop_datagram(std::vector<WordStream> datagrams, size_t index);
std::vector<WordStream> duplicate_datagram(std::vector<WordStream> datagrams, size_t index);
std::vector<WordStream> swap_datagrams(std::vector<WordStream> datagrams, size_t index); // with the next one
// Datagrams as sent bytes, with datagram `index` cut to `size` bytes (shorter than its word count, or
// under 8 bytes) or grown by `extra` zero bytes (bytes that make no whole word).
std::vector<ByteStream> datagram_bytes(const std::vector<WordStream> &datagrams);
std::vector<ByteStream> truncate_datagram(std::vector<ByteStream> datagrams, size_t index, size_t size);
std::vector<ByteStream> append_bytes(std::vector<ByteStream> datagrams, size_t index, size_t extra);

} // namespace tarvolk::vexl::test
