// Controller frame headers, system event headers and stack trigger values, with their log texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl
{

// Splits the 32-bit header words of controller frames and system events into fields and defines
// the layout of the 16-bit stack trigger value. Both header layouts keep the type in the top eight
// bits and the length in the low thirteen but differ in between, so frame_info_from_header reads
// type and length first and lets the type choose how the middle bits are read. The inline
// functions keep no state, and the text conversions are only declared here.
enum class FrameType : uint8_t
{
    SuperFrame = 0xF1,
    SuperFrameContinuation = 0xF2,
    StackResultFrame = 0xF3,
    BlockReadFrame = 0xF5,
    StackErrorFrame = 0xF7,
    StackResultContinuation = 0xF9,
    SystemEvent = 0xFA,
    SystemEvent2 = 0xFB,
};

namespace frame_headers
{
// Bit positions and masks of the frame header word.
constexpr uint32_t TypeShift = 24;
// The masks are unshifted: shift the header right first, then mask. When building a header, mask
// before shifting left, or an oversized value spills into the next field: controller id 8 << 13 is
// 0x10000, which reads back as stack 1, controller 0.
constexpr uint32_t TypeMask = 0xFF;
constexpr uint32_t FrameFlagsShift = 20;
constexpr uint32_t FrameFlagsMask = 0xF;
constexpr uint32_t StackNumShift = 16;
constexpr uint32_t StackNumMask = 0xF;
constexpr uint32_t CtrlIdShift = 13;
constexpr uint32_t CtrlIdMask = 0x7;
constexpr uint32_t LengthShift = 0;
constexpr uint32_t LengthMask = 0x1FFF;

inline uint8_t get_frame_type(uint32_t header) { return (header >> TypeShift) & TypeMask; }
inline uint16_t get_frame_length(uint32_t header) { return (header >> LengthShift) & LengthMask; }
} // namespace frame_headers

namespace frame_flags
{
// Bit shifts of the flags inside the 4-bit flag field.
namespace shifts
{
constexpr uint8_t Timeout = 0;
constexpr uint8_t BusError = 1;
constexpr uint8_t SyntaxError = 2;
constexpr uint8_t Continue = 3;
} // namespace shifts

constexpr uint8_t Timeout = 1u << shifts::Timeout;
constexpr uint8_t BusError = 1u << shifts::BusError;
constexpr uint8_t SyntaxError = 1u << shifts::SyntaxError;
constexpr uint8_t Continue = 1u << shifts::Continue;
// Equals 0x7. Continue is left out because it marks a frame that goes on in another one, not a
// failure.
constexpr uint8_t AllErrorFlags = Timeout | BusError | SyntaxError;
} // namespace frame_flags

namespace system_event
{
// Bit positions and masks of the system event header word.
constexpr uint32_t ContinueShift = 23;
constexpr uint32_t ContinueMask = 0x1;
constexpr uint32_t CtrlIdShift = 20;
constexpr uint32_t CtrlIdMask = 0x7;
constexpr uint32_t SubtypeShift = 13;
constexpr uint32_t SubtypeMask = 0x7F;
constexpr uint32_t LengthShift = 0;
constexpr uint32_t LengthMask = 0x1FFF;
// The 13-bit length field can count no more than 8191 words, so a longer payload has to be split
// over several frames.
constexpr uint32_t MaxPayloadWords = LengthMask;

namespace subtype
{
constexpr uint8_t EndianMarker = 0x01;
constexpr uint8_t BeginRun = 0x02;
constexpr uint8_t EndRun = 0x03;
constexpr uint8_t ZARNConfig = 0x10;
constexpr uint8_t UnixTimetick = 0x11;
constexpr uint8_t Pause = 0x12;
constexpr uint8_t Resume = 0x13;
constexpr uint8_t VEXLCrateConfig = 0x14;
constexpr uint8_t VEXLStackErrors = 0x15;
constexpr uint8_t EndOfFile = 0x77;
// The subtype field is seven bits wide; a value above 127 would run into the controller id bits.
constexpr uint8_t SubtypeMax = SubtypeMask;
} // namespace subtype

inline uint8_t extract_subtype(uint32_t header) { return (header >> SubtypeShift) & SubtypeMask; }
inline bool extract_continue_flag(uint32_t header) { return (header >> ContinueShift) & ContinueMask; }
inline uint8_t extract_ctrl_id(uint32_t header) { return (header >> CtrlIdShift) & CtrlIdMask; }
} // namespace system_event

enum class SystemEventType : uint8_t
{
    EndianMarker = system_event::subtype::EndianMarker,
    BeginRun = system_event::subtype::BeginRun,
    EndRun = system_event::subtype::EndRun,
    ZARNConfig = system_event::subtype::ZARNConfig,
    UnixTimetick = system_event::subtype::UnixTimetick,
    Pause = system_event::subtype::Pause,
    Resume = system_event::subtype::Resume,
    VEXLCrateConfig = system_event::subtype::VEXLCrateConfig,
    VEXLStackErrors = system_event::subtype::VEXLStackErrors,
    EndOfFile = system_event::subtype::EndOfFile,
};

// Decoded form of a frame header word.
struct FrameInfo
{
    uint16_t len;
    uint8_t type;
    uint8_t flags;
    // Stays 0 for a SystemEvent header, which has no stack field.
    uint8_t stack;
    uint8_t ctrl;
    uint8_t sysEventType;
};

// For example, 0xF3832005 gives type 0xF3, flags 8 (Continue), stack 3, controller 1 and length 5,
// while 0xFA2EE000 gives type 0xFA, controller 2, subtype 0x77 and length 0.
inline FrameInfo frame_info_from_header(uint32_t header)
{
    using namespace frame_headers;
    // Zeroed because each branch below leaves at least one field unset.
    FrameInfo result = {};
    result.len = get_frame_length(header);
    result.type = get_frame_type(header);

    if (result.type == static_cast<uint8_t>(FrameType::SystemEvent))
    {
        // Bits 20 to 22 hold the controller id here, so the general flag mask would report
        // controller 2 as BusError. Only bit 23 is taken and mapped to the same Continue bit that
        // other frames use.
        result.flags = system_event::extract_continue_flag(header) ? frame_flags::Continue : 0;
        result.ctrl = system_event::extract_ctrl_id(header);
        result.sysEventType = system_event::extract_subtype(header);
    }
    else
    {
        result.flags = (header >> FrameFlagsShift) & FrameFlagsMask;
        result.stack = (header >> StackNumShift) & StackNumMask;
        result.ctrl = (header >> CtrlIdShift) & CtrlIdMask;
    }

    return result;
}

TARVOLK_VEXL_EXPORT std::string format_frame_flags(uint8_t flags);
TARVOLK_VEXL_EXPORT const char *get_frame_flag_shift_name(uint8_t shift);
TARVOLK_VEXL_EXPORT std::string decode_frame_header(uint32_t header);
TARVOLK_VEXL_EXPORT std::string system_event_type_to_string(uint8_t subtype);

TARVOLK_VEXL_EXPORT bool is_super_command(uint32_t word);
TARVOLK_VEXL_EXPORT bool is_stack_command(uint32_t word);

namespace stacks
{

enum class TriggerType : uint8_t
{
    NoTrigger = 0,
    IrqWithIack = 1,
    IrqNoIack = 2,
    TriggerIO = 3,
};

// Values follow from the order: IRQ1 is 0, IRQ16 is 15, Slave0 is 16 and Timer3 is 23. Inserting
// or reordering entries changes the encoded trigger values.
enum class TriggerSubtype : uint8_t
{
    IRQ1, IRQ2, IRQ3, IRQ4, IRQ5, IRQ6, IRQ7, IRQ8,
    IRQ9, IRQ10, IRQ11, IRQ12, IRQ13, IRQ14, IRQ15, IRQ16,
    Slave0, Slave1, Slave2, Slave3,
    Timer0, Timer1, Timer2, Timer3,
};

// The 16-bit value of a stack trigger register.
union Trigger
{
    // With bit-fields allocated from the low end, type 1 with subtype 5 (IRQ6) gives value 0x25,
    // or 0x125 with immediate set.
    struct
    {
        uint16_t subtype : 5;
        uint16_t type : 3;
        uint16_t immediate : 1;
    };
    uint16_t value;
};

// These constants describe the same layout as the bit-fields of Trigger, so both must change
// together.
constexpr uint8_t TriggerTypeShift = 5;
constexpr uint8_t TriggerTypeMask = 0x7;
constexpr uint8_t TriggerSubtypeMask = 0x1F;
constexpr uint16_t ImmediateShift = 8;

} // namespace stacks

TARVOLK_VEXL_EXPORT std::string trigger_type_to_string(const uint8_t &type);
TARVOLK_VEXL_EXPORT std::string trigger_subtype_to_string(const uint8_t &subtype);
TARVOLK_VEXL_EXPORT std::string trigger_to_string(const stacks::Trigger &trigger);
TARVOLK_VEXL_EXPORT std::optional<int> get_trigger_irq_value(const stacks::Trigger &trigger);
TARVOLK_VEXL_EXPORT std::optional<int> get_trigger_irq_value(uint16_t triggerValue);

} // namespace tarvolk::vexl
