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

// How long the events of a module are.
enum class EventLength : uint8_t
{
    Fixed,  // always ModuleEvents::words words
    Random, // 0 to ModuleEvents::words words, a fixed pseudo-random sequence per seed
    Zero,   // no data words
};

// The event data of a module, read by block reads of its FIFO. Events are made only between a start and
// a stop write to its control register, at the module's own base or at the multicast base: a non-zero
// value starts, 0 stops. A block read takes the rest of the current event, at most what it asks for, and
// ends with BERR; a read outside start and stop delivers nothing.
struct ModuleEvents
{
    uint16_t fifoOffset = 0x0000;
    EventLength length = EventLength::Fixed;
    uint16_t words = 16;
    uint32_t seed = 1;
    bool sstFillers = false;        // two 0xFFFFFFFF words end every 2eSST transfer (amod 0x20)
    uint32_t mcstBase = 0;          // A32 multicast base (high 16 bits), 0 for none
    uint16_t controlOffset = 0x603A;
    uint16_t eventCounterOffset = 0x6092; // single reads give the number of events begun so far
    uint8_t irq = 0;                // IRQ line 1-16 the module asserts, 0 for none
    double irqRate = 0;             // IRQs per second while started
    bool startAtOnce = false;       // started without a start write
};

constexpr uint32_t SstFiller = 0xFFFFFFFF;

// Words of event `event` (counted from 0) of the module at `base`: word k is
// (base bits 24-31) << 24 | (event & 0xFFF) << 12 | (k & 0xFFF).
uint32_t event_word(uint32_t base, uint64_t event, size_t index);
uint16_t event_length(const ModuleEvents &events, uint64_t event);
std::vector<uint32_t> event_data(uint32_t base, const ModuleEvents &events, uint64_t event);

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
    VmeModule &setEvents(const ModuleEvents &events);

    const std::optional<ModuleEvents> &events() const { return events_; }
    bool acquiring() const { return acquiring_; }
    uint64_t eventsBegun() const { return eventsBegun_; }
    // A write to the control register at the multicast base.
    void multicastWrite(uint16_t offset, uint32_t value);

    FlashInterface *flash() { return flash_ ? &*flash_ : nullptr; }
    uint32_t registerValue(uint16_t offset) const;
    size_t fifoSize(uint16_t offset) const;

    bool answers(uint32_t address, uint8_t amod) const;
    VmeReadResult read(uint32_t address, VmeWidth width);
    VmeOutcome write(uint32_t address, uint32_t value, VmeWidth width);
    VmeBlockResult blockRead(uint32_t address, size_t maxWords, bool fifo, bool sst = false);

private:
    VmeBlockResult eventRead(size_t maxWords, bool sst);
    bool inBusErrorRange(uint16_t offset) const;
    uint32_t readWord(uint16_t offset);

    uint32_t base_;
    std::set<uint8_t> amods_;
    std::map<uint16_t, uint32_t> registers_;
    std::map<uint16_t, std::deque<uint32_t>> fifos_;
    std::vector<std::pair<uint16_t, uint16_t>> busErrorRanges_;
    std::optional<FlashInterface> flash_;
    std::optional<ModuleEvents> events_;
    bool acquiring_ = false;
    uint64_t eventsBegun_ = 0;
    std::deque<uint32_t> eventRest_; // words of the current event not read yet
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
    // A single write: to the module that answers, else to every module whose multicast base matches
    // (A32 modifiers); NoResponse when none takes it.
    VmeOutcome write(uint32_t address, uint8_t amod, uint32_t value, VmeWidth width);
    std::list<VmeModule> &modules() { return modules_; }

private:
    std::list<VmeModule> modules_;
};

} // namespace tarvolk::vexl::test
