// Tests of frame header decoding, frame flag texts, word classifiers and stack trigger texts.
#include <gtest/gtest.h>

#include "tarvolk/vexl/frame_headers.h"

using namespace tarvolk::vexl;

namespace
{

// A header word and its log text. In ordinary frames the type is in bits 24-31, the flags in
// 20-23, the stack in 16-19, the controller in 13-15 and the length in 0-12, so 0xF3012005 reads
// as stack 1, controller 1, length 5.
struct DecodeCase
{
    uint32_t header;
    const char *text;
};

class DecodeFrameHeader: public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFrameHeader, GivesLogText)
{
    EXPECT_EQ(decode_frame_header(GetParam().header), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeFrameHeader, testing::Values(
    DecodeCase{0xF3012005, "StackResultFrame (len=5, stackNum=1, ctrlId=1, frameFlags=none)"},
    DecodeCase{0xF5300010, "BlockReadFrame (len=16, frameFlags=BERR, timeout)"},
    DecodeCase{0xF7A10003, "StackErrorFrame (len=3, stackNum=1, ctrlId=0, frameFlags=continue, BERR)"},
    DecodeCase{0xFAA22003, "SystemEvent (len=3, subType=17 (UnixTimetick), ctrlId=2, frameFlags=Continue)"},
    DecodeCase{0xFA240004, "SystemEvent (len=4, subType=32 (custom (0x20)), ctrlId=2, frameFlags=none)"},
    DecodeCase{0xFB028005, "SystemEvent2 (len=5, subType=20 (VEXLCrateConfig), ctrlId=0, frameFlags=none)"},
    DecodeCase{0xF9010000, "StackResultContinuation Frame (len=0, stackNum=1, ctrlId=0, frameFlags=none)"},
    DecodeCase{0xF1000002, "SuperFrame (len=2, ctrlId=0, frameFlags=none)"},
    DecodeCase{0xF2002001, "SuperFrameContinuation (len=1, ctrlId=1, frameFlags=none)"},
    DecodeCase{0xF4000000, "<unknown frame type>"},
    DecodeCase{0xF6000000, "<unknown frame type>"},
    DecodeCase{0xF8000000, "<unknown frame type>"},
    DecodeCase{0x00000000, "<unknown frame type>"}));

TEST(FrameInfoFromHeader, DecodesSystemEventAndStackFrames)
{
    // System events use another layout: bit 23 is the continue flag, bits 20-22 the controller and
    // bits 13-19 the subtype. The digits A22 in 0xFAA22003 thus give continue, controller 2 and
    // subtype 0x11.
    auto sys = frame_info_from_header(0xFAA22003);
    EXPECT_EQ(sys.len, 3);
    EXPECT_EQ(sys.type, 0xFA);
    // The flag keeps its ordinary position, so continue is 8; the controller bits beside it must
    // not leak into the flags.
    EXPECT_EQ(sys.flags, 8);
    EXPECT_EQ(sys.stack, 0);
    EXPECT_EQ(sys.ctrl, 2);
    EXPECT_EQ(sys.sysEventType, 0x11);

    auto stack = frame_info_from_header(0xF3A12005);
    EXPECT_EQ(stack.len, 5);
    EXPECT_EQ(stack.type, 0xF3);
    EXPECT_EQ(stack.flags, 0xA);
    EXPECT_EQ(stack.stack, 1);
    EXPECT_EQ(stack.ctrl, 1);
    EXPECT_EQ(stack.sysEventType, 0);

    // 0xFB is decoded like an ordinary frame: its flags and controller id overlap.
    auto sys2 = frame_info_from_header(0xFBF28005);
    EXPECT_EQ(sys2.flags, 0xF);
    EXPECT_EQ(sys2.stack, 2);
    EXPECT_EQ(sys2.ctrl, 4);
    // decode_frame_header does read a subtype from such a header: the same low 20 bits appear in
    // the table above as subtype 20.
    EXPECT_EQ(sys2.sysEventType, 0);
}

TEST(FrameFlags, TextsAndShiftNames)
{
    // The names are listed from the highest flag bit to the lowest. A value whose only set bit
    // lies above the four flags is not 0, so it gives an empty text instead of "none".
    EXPECT_EQ(format_frame_flags(0), "none");
    EXPECT_EQ(format_frame_flags(0xF), "continue, syntax, BERR, timeout");
    EXPECT_EQ(format_frame_flags(0x3), "BERR, timeout");
    EXPECT_EQ(format_frame_flags(0x10), "");
    // This function takes a bit position, not a mask: 3 stands for flag value 8.
    EXPECT_STREQ(get_frame_flag_shift_name(0), "Timeout");
    EXPECT_STREQ(get_frame_flag_shift_name(1), "BusError");
    EXPECT_STREQ(get_frame_flag_shift_name(2), "SyntaxError");
    EXPECT_STREQ(get_frame_flag_shift_name(3), "Continue");
    EXPECT_STREQ(get_frame_flag_shift_name(4), "Unknown");
}

TEST(SystemEventTypeToString, NamesAndCustomSubtypes)
{
    const std::pair<uint8_t, const char *> cases[] = {
        {0x01, "EndianMarker"}, {0x02, "BeginRun"}, {0x03, "EndRun"}, {0x10, "ZARNConfig"},
        {0x11, "UnixTimetick"}, {0x12, "Pause"}, {0x13, "Resume"}, {0x14, "VEXLCrateConfig"},
        {0x15, "VEXLStackErrors"}, {0x77, "EndOfFile"}, {0x00, "custom (0x00)"}, {0x7f, "custom (0x7f)"}};
    // The subtype is cast for the failure message because a uint8_t would be streamed as a
    // character.
    for (auto [subtype, name]: cases)
        EXPECT_EQ(system_event_type_to_string(subtype), name) << int(subtype);
}

TEST(WordClassifiers, SuperAndStackCommands)
{
    // Only the upper 16 bits decide; the filled lower half shows that it is ignored.
    for (uint32_t hi: {0x0101u, 0x0102u, 0x0103u, 0x0204u, 0x0206u, 0xF100u, 0xF200u})
        EXPECT_TRUE(is_super_command((hi << 16) | 0xABCD)) << std::hex << hi;
    for (uint32_t hi: {0x0207u, 0x0000u, 0x0104u, 0xF300u})
        EXPECT_FALSE(is_super_command(hi << 16)) << std::hex << hi;

    // Stack commands are recognised by the top byte alone. The rejected values below include 0xC3,
    // a gap between two accepted bytes.
    for (uint32_t top: {0x12u, 0x13u, 0x14u, 0x23u, 0x32u, 0x33u, 0xC1u, 0xC2u, 0xC4u, 0xC5u, 0xC6u, 0xC7u,
                        0xC8u, 0xF3u, 0xF4u})
        EXPECT_TRUE(is_stack_command((top << 24) | 0x123456)) << std::hex << top;
    for (uint32_t top: {0x00u, 0xEDu, 0xEEu, 0xC3u, 0xF5u})
        EXPECT_FALSE(is_stack_command(top << 24)) << std::hex << top;
}

TEST(StackTrigger, TextsAndIrqValues)
{
    stacks::Trigger t = {};
    // The value and the fields share the same bits. 0x0124 splits into subtype 4 (bits 0-4), type
    // 1 (bits 5-7) and immediate 1 (bit 8). Interrupt subtypes count from 0, so 4 is IRQ5.
    t.value = 0x0124;
    EXPECT_EQ(t.type, 1);
    EXPECT_EQ(t.subtype, 4);
    EXPECT_EQ(t.immediate, 1);
    EXPECT_EQ(trigger_to_string(t), "type=IrqWithIack, subtype=IRQ5, immediate=true");
    EXPECT_EQ(get_trigger_irq_value(t), 5);

    // 0x0060 has type 3, which is TriggerIO and carries no interrupt number.
    EXPECT_EQ(get_trigger_irq_value(uint16_t(0x0060)), std::nullopt);
    // Type 4 has no name and leaves its text empty. The assignment also clears the immediate bit,
    // which drops that part from the text.
    t.value = 0x0080;
    EXPECT_EQ(trigger_to_string(t), "type=, subtype=IRQ1");
    EXPECT_EQ(get_trigger_irq_value(uint16_t((2u << 5) | 31u)), 32);
    EXPECT_EQ(trigger_subtype_to_string(31), "");
    EXPECT_EQ(trigger_subtype_to_string(16), "Slave0");
    EXPECT_EQ(trigger_subtype_to_string(23), "Timer3");
    EXPECT_EQ(trigger_type_to_string(3), "TriggerIO");
    EXPECT_EQ(trigger_type_to_string(4), "");
}

} // namespace
