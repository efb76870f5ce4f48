// Hardware id values of known VME module types, and how to read a FUSK module's firmware type.
#pragma once

#include <cstdint>

namespace tarvolk::vexl::vme_modules
{

// Values of a module's hardware id register.
struct HardwareIds
{
    static constexpr uint16_t QOVA_32 = 0x5002;
    static constexpr uint16_t PREX_32 = 0x5003;
    static constexpr uint16_t KEMU_32 = 0x5004;
    static constexpr uint16_t FUSK_16 = 0x5005;
    static constexpr uint16_t NIRB_8 = 0x5006;
    static constexpr uint16_t NIRB_16 = 0x5006; // shares its id with NIRB_8
    static constexpr uint16_t FUSK_32 = 0x5007;
    static constexpr uint16_t VEXL = 0x5008;
    static constexpr uint16_t BELQ_4 = 0x5009;
    static constexpr uint16_t DUXO_v2 = 0x500A;
    static constexpr uint16_t FUSK_32_v2 = 0x500C;
};

// Bits 12-15 of a FUSK module's firmware revision: (value & Mask) >> Shift.
struct FUSK_FirmwareInfo
{
    static constexpr uint32_t Mask = 0xF000;
    static constexpr uint32_t Shift = 12;
};

} // namespace tarvolk::vexl::vme_modules
