// Simulated VME modules and the crate that holds them, as seen by the controller's stack executor.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "flash_interface.h"

namespace tarvolk::vexl::test
{

// Data width of a single VME cycle, as encoded in stack words.
enum class VmeWidth : uint8_t
{
    D16 = 1,
    D32 = 2,
};

// How a VME cycle ended.
enum class VmeOutcome : uint8_t
{
    Ok,
    NoResponse, // no module answered: the controller reports a time-out
    BusError,   // a module answered with BERR
};

struct VmeReadResult
{
    VmeOutcome outcome = VmeOutcome::Ok;
    uint32_t value = 0;
};

struct VmeBlockResult
{
    VmeOutcome outcome = VmeOutcome::Ok;
    std::vector<uint32_t> words;
    bool endedEarly = false; // the source ran dry before the requested word count (ended by BERR)
};

// True for the A24 address modifiers 0x38-0x3F.
constexpr bool is_a24_amod(uint8_t amod) { return (amod & 0x38) == 0x38; }

// One module with a 64 KiB address window. Registers not set read 0 and take writes. A FIFO at an
// offset is consumed by reads there; block reads of the FIFO kind read one address repeatedly (the
// FIFO, else the register), those of the memory kind read consecutive words and end with BERR at the
// first word that was never set. Offsets in a bus-error range answer with BERR.
class VmeModule
{
public:
    // The base's low 16 bits are ignored.
    explicit VmeModule(uint32_t base);

    uint32_t base() const { return base_; }

    // Hardware id and firmware revision at +0x6008 / +0x600E, or with `oldLayout` at +0x0108 / +0x010E
    // (the new places then read 0).
    VmeModule &setIds(uint16_t hardwareId, uint16_t firmwareRevision, bool oldLayout = false);
    VmeModule &setRegister(uint16_t offset, uint32_t value);
    VmeModule &pushFifo(uint16_t offset, const std::vector<uint32_t> &words);
    // Sets consecutive 32-bit words from `offset` on (offset, offset + 4, ...).
    VmeModule &setMemory(uint16_t offset, const std::vector<uint32_t> &words);
    VmeModule &addBusErrorRange(uint16_t first, uint16_t last);
    // Address modifiers the module answers to (default: A32 single, BLT, MBLT and 2eSST).
    VmeModule &setAmods(const std::set<uint8_t> &amods);
    VmeModule &enableFlashInterface(const FlashConfig &config = {});

    FlashInterface *flash() { return flash_ ? &*flash_ : nullptr; }
    uint32_t registerValue(uint16_t offset) const;
    size_t fifoSize(uint16_t offset) const;

    bool answers(uint32_t address, uint8_t amod) const;
    VmeReadResult read(uint32_t address, VmeWidth width);
    VmeOutcome write(uint32_t address, uint32_t value, VmeWidth width);
    VmeBlockResult blockRead(uint32_t address, size_t maxWords, bool fifo);

private:
    bool inBusErrorRange(uint16_t offset) const;
    uint32_t readWord(uint16_t offset);

    uint32_t base_;
    std::set<uint8_t> amods_;
    std::map<uint16_t, uint32_t> registers_;
    std::map<uint16_t, std::deque<uint32_t>> fifos_;
    std::vector<std::pair<uint16_t, uint16_t>> busErrorRanges_;
    std::optional<FlashInterface> flash_;
};

// The modules of one crate. A cycle goes to the first module that answers its address and modifier.
class VmeCrate
{
public:
    // Adds the module, replacing one with the same base; the returned reference stays valid until the
    // module is replaced or removed.
    VmeModule &addModule(VmeModule module);
    void removeModule(uint32_t base);
    VmeModule *module(uint32_t base);
    VmeModule *find(uint32_t address, uint8_t amod);

private:
    std::list<VmeModule> modules_;
};

} // namespace tarvolk::vexl::test
