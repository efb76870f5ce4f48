// The listfile format: magic, system event writers, the preamble reader, and writers that frame event
// data and system events into readout buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/crate_config.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/module_data.h"
#include "tarvolk/vexl/readout_buffer.h"

namespace tarvolk::vexl::listfile
{

// One system event as read back: its subtype and the payload bytes of all its parts, joined.
struct TARVOLK_VEXL_EXPORT SystemEvent
{
    uint8_t type = 0;
    std::vector<uint8_t> contents;

    std::string contentsToString() const { return {contents.begin(), contents.end()}; }
};

// What read_preamble found at the start of a listfile.
struct TARVOLK_VEXL_EXPORT Preamble
{
    std::string magic; // always 8 characters
    std::vector<SystemEvent> systemEvents;
    size_t endOffset = 0; // bytes consumed from the start of the stream
};

// Writers to a write handle. They throw std::runtime_error("system event subtype out of range") for a
// subtype above 127 before writing anything; exceptions of the handle pass through.

// "VEXL_ETH" for ETH, "VEXL_USB" for USB and any other value.
TARVOLK_VEXL_EXPORT void listfile_write_magic(WriteHandle &out, ConnectionType type);
TARVOLK_VEXL_EXPORT void listfile_write_endian_marker(WriteHandle &out, uint8_t crateIndex);
// A system event with `size` payload words, cut into frames of at most 8191 words.
TARVOLK_VEXL_EXPORT void listfile_write_system_event(WriteHandle &out, uint8_t crateIndex, uint8_t subtype,
                                                     const uint32_t *buffer, size_t size);
// A system event without payload: the header word alone.
TARVOLK_VEXL_EXPORT void listfile_write_system_event(WriteHandle &out, uint8_t crateIndex, uint8_t subtype);
// The crate configuration as YAML text, padded with blanks to whole words; crate index config.crateId & 7.
TARVOLK_VEXL_EXPORT void listfile_write_crate_config(WriteHandle &out, const CrateConfig &config);
// A system event whose payload is the current time in whole seconds since the epoch (64 bits, low word
// first).
TARVOLK_VEXL_EXPORT void listfile_write_timestamp_section(WriteHandle &out, uint8_t crateIndex, uint8_t subtype);

// Reads the magic and the leading system events, up to and including a BeginRun event, and leaves the
// handle at byte 8, just after the magic. Throws std::runtime_error("preambleMaxSize exceeded") when the
// events cost more than preambleMaxSize bytes of memory: each is charged its payload, 4 bytes per frame
// header and 64 bytes of bookkeeping (68 bytes for an event without payload). A stream that ends early reads
// as zero bytes, so a truncated preamble ends the reading instead of failing.
TARVOLK_VEXL_EXPORT Preamble read_preamble(ReadHandle &in, size_t preambleMaxSize);

// Writers into a readout buffer, producing the frames a USB controller sends for one event: a stack
// frame (readout stack eventIndex + 1) with continuation frames, each holding at most maxWords words
// after its header, and the dynamic parts of modules in block frames. crateIndex must be 0-7,
// eventIndex 0-14 and maxWords at most 8191; the values are not masked.

// Nothing is written when moduleCount is 0 or maxWords is below 2; otherwise dest's type becomes USB.
TARVOLK_VEXL_EXPORT void write_event_data(ReadoutBuffer &dest, int crateIndex, int eventIndex,
                                          const readout_parser::ModuleData *moduleDataList, unsigned moduleCount,
                                          unsigned maxWords);
// A flat list of words; nothing is written when maxWords is below 2; otherwise dest's type becomes USB.
TARVOLK_VEXL_EXPORT void write_event_data(ReadoutBuffer &dest, int crateIndex, int eventIndex,
                                          const uint32_t *buffer, size_t bufferSize, unsigned maxWords);
// Copies a system event given as its header word and payload (size counts the header) with crateIndex
// put into the header, in parts of at most maxWords payload words. Nothing is written when size or
// maxWords is 0. dest's type is left alone.
TARVOLK_VEXL_EXPORT void write_system_event(ReadoutBuffer &dest, int crateIndex, const uint32_t *header,
                                            unsigned size, unsigned maxWords);

} // namespace tarvolk::vexl::listfile
