// Text forms and classifiers of frame headers, system events and stack triggers.
#include "tarvolk/vexl/frame_headers.h"

#include <array>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace tarvolk::vexl
{

// Frame headers, system event subtypes and stack triggers become log texts, and command words are
// classified by their upper bits; no state is kept between calls. decode_frame_header picks a
// label by frame type, adds the fields printed for that type and ends with the flags, relying on
// format_frame_flags and system_event_type_to_string for the names. Unknown input is not an error:
// it gives a placeholder text, an empty string, false or an empty optional.
std::string format_frame_flags(uint8_t flags)
{
    if (flags == 0)
        return "none";

    using namespace frame_flags;
    std::vector<const char *> names;
    if (flags & Continue)
        names.push_back("continue");
    if (flags & SyntaxError)
        names.push_back("syntax");
    if (flags & BusError)
        names.push_back("BERR");
    if (flags & Timeout)
        names.push_back("timeout");
    // Names appear in the order tested above, such as "continue, BERR". A value with only unnamed
    // bits set gives an empty string, since "none" stands for zero alone.
    return fmt::format("{}", fmt::join(names, ", "));
}

const char *get_frame_flag_shift_name(uint8_t shift)
{
    // The index is a bit position, not a mask: 2 gives "SyntaxError", and 4 or more gives
    // "Unknown".
    static const std::array<const char *, 4> names = {"Timeout", "BusError", "SyntaxError", "Continue"};
    return shift < names.size() ? names[shift] : "Unknown";
}

namespace
{

// Name printed before " (len=" for each known frame type; nullptr for unknown types.
const char *frame_type_label(uint8_t type)
{
    switch (static_cast<FrameType>(type))
    {
    case FrameType::SuperFrame: return "SuperFrame";
    case FrameType::SuperFrameContinuation: return "SuperFrameContinuation";
    case FrameType::StackResultFrame: return "StackResultFrame";
    case FrameType::BlockReadFrame: return "BlockReadFrame";
    case FrameType::StackErrorFrame: return "StackErrorFrame";
    case FrameType::StackResultContinuation: return "StackResultContinuation Frame";
    case FrameType::SystemEvent: return "SystemEvent";
    case FrameType::SystemEvent2: return "SystemEvent2";
    }
    return nullptr;
}

} // namespace

std::string decode_frame_header(uint32_t header)
{
    using namespace frame_headers;
    const uint8_t type = get_frame_type(header);
    const char *label = frame_type_label(type);
    // The fields to print depend on the type, so an unknown type ends here without even its
    // length.
    if (!label)
        return "<unknown frame type>";

    const auto ctrlId = (header >> CtrlIdShift) & CtrlIdMask;
    const auto stackNum = (header >> StackNumShift) & StackNumMask;
    const auto flags = static_cast<uint8_t>((header >> FrameFlagsShift) & FrameFlagsMask);

    std::ostringstream ss;
    ss << label << " (len=" << get_frame_length(header);

    switch (static_cast<FrameType>(type))
    {
    case FrameType::SuperFrame:
    case FrameType::SuperFrameContinuation:
        ss << ", ctrlId=" << ctrlId;
        break;
    case FrameType::StackResultFrame:
    case FrameType::StackErrorFrame:
    case FrameType::StackResultContinuation:
        ss << ", stackNum=" << stackNum << ", ctrlId=" << ctrlId;
        break;
    // Block reads show only their length and flags, no stack or controller number.
    case FrameType::BlockReadFrame:
        break;
    case FrameType::SystemEvent:
    case FrameType::SystemEvent2:
    {
        // System events have their own extractors for subtype and controller id; the ctrlId taken
        // above is not used for them.
        const auto subtype = system_event::extract_subtype(header);
        ss << ", subType=" << static_cast<unsigned>(subtype) << " (" << system_event_type_to_string(subtype)
           << "), ctrlId=" << static_cast<unsigned>(system_event::extract_ctrl_id(header));
        break;
    }
    }

    // SystemEvent reads its continue flag through the system event helper. The other types,
    // SystemEvent2 included, print the general frame flags.
    if (type == static_cast<uint8_t>(FrameType::SystemEvent))
        ss << ", frameFlags=" << (system_event::extract_continue_flag(header) ? "Continue" : "none");
    else
        ss << ", frameFlags=" << format_frame_flags(flags);

    ss << ")";
    return ss.str();
}

std::string system_event_type_to_string(uint8_t subtype)
{
    switch (static_cast<SystemEventType>(subtype))
    {
    case SystemEventType::EndianMarker: return "EndianMarker";
    case SystemEventType::BeginRun: return "BeginRun";
    case SystemEventType::EndRun: return "EndRun";
    case SystemEventType::ZARNConfig: return "ZARNConfig";
    case SystemEventType::UnixTimetick: return "UnixTimetick";
    case SystemEventType::Pause: return "Pause";
    case SystemEventType::Resume: return "Resume";
    case SystemEventType::VEXLCrateConfig: return "VEXLCrateConfig";
    case SystemEventType::VEXLStackErrors: return "VEXLStackErrors";
    case SystemEventType::EndOfFile: return "EndOfFile";
    }
    // Subtypes without a name keep their number: 0x42 gives "custom (0x42)".
    return fmt::format("custom (0x{:02x})", subtype);
}

bool is_super_command(uint32_t word)
{
    // Only the upper 16 bits decide, so 0x0204ABCD counts whatever its lower half holds.
    switch (word >> 16)
    {
    case 0x0101: case 0x0102: case 0x0103: case 0x0204: case 0x0206: case 0xF100: case 0xF200:
        return true;
    default:
        return false;
    }
}

bool is_stack_command(uint32_t word)
{
    // Stack commands are told apart by the top byte alone; the lower 24 bits are ignored.
    switch (word >> 24)
    {
    case 0x12: case 0x13: case 0x14: case 0x23: case 0x32: case 0x33:
    case 0xC1: case 0xC2: case 0xC4: case 0xC5: case 0xC6: case 0xC7: case 0xC8:
    case 0xF3: case 0xF4:
        return true;
    default:
        return false;
    }
}

std::string trigger_type_to_string(const uint8_t &type)
{
    static const std::array<const char *, 4> names = {"NoTrigger", "IrqWithIack", "IrqNoIack", "TriggerIO"};
    return type < names.size() ? names[type] : "";
}

std::string trigger_subtype_to_string(const uint8_t &subtype)
{
    // The tests must run in ascending order, as each relies on the earlier ones having taken the
    // lower values. 0 to 15 give IRQ1 to IRQ16, 16 to 19 give Slave0 to Slave3, 20 to 23 give
    // Timer0 to Timer3, and anything higher gives an empty string.
    if (subtype < 16)
        return fmt::format("IRQ{}", subtype + 1);
    if (subtype < 20)
        return fmt::format("Slave{}", subtype - 16);
    if (subtype < 24)
        return fmt::format("Timer{}", subtype - 20);
    return "";
}

std::string trigger_to_string(const stacks::Trigger &trigger)
{
    // Type and subtype are cut from the low byte, whereas the immediate flag below is read from
    // the full value.
    const uint8_t low = trigger.value & 0xFF;
    const uint8_t subtype = low & stacks::TriggerSubtypeMask;
    const uint8_t type = (low >> stacks::TriggerTypeShift) & stacks::TriggerTypeMask;
    auto result = fmt::format("type={}, subtype={}", trigger_type_to_string(type), trigger_subtype_to_string(subtype));
    if ((trigger.value >> stacks::ImmediateShift) & 1u)
        result += ", immediate=true";
    return result;
}

std::optional<int> get_trigger_irq_value(uint16_t triggerValue)
{
    const auto type = static_cast<stacks::TriggerType>((triggerValue >> stacks::TriggerTypeShift) & stacks::TriggerTypeMask);
    // The subtype counts from zero and IRQs from one, so subtype 0 returns 1, in step with "IRQ1"
    // from trigger_subtype_to_string. Other trigger types have no IRQ and return empty.
    if (type == stacks::TriggerType::IrqWithIack || type == stacks::TriggerType::IrqNoIack)
        return (triggerValue & stacks::TriggerSubtypeMask) + 1;
    return {};
}

std::optional<int> get_trigger_irq_value(const stacks::Trigger &trigger)
{
    return get_trigger_irq_value(trigger.value);
}

} // namespace tarvolk::vexl
