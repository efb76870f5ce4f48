// Simulated VME modules and crate.
#include "vme_module.h"

#include <algorithm>

namespace tarvolk::vexl::test
{

namespace
{

// Simulates VME modules by their register, FIFO and event behaviour, and a crate that routes each
// access to them. An access finds its module by address and modifier; the module then works with
// the low 16 address bits, where bus error ranges come first, then special offsets, then plain
// registers. Event modules make their data from base, event number and index, begin a new event
// only when the last one is read out, and run between control writes, which may come directly or
// by multicast.
constexpr uint16_t HardwareIdOffset = 0x6008;
constexpr uint16_t FirmwareOffset = 0x600E;
constexpr uint16_t OldHardwareIdOffset = 0x0108;
constexpr uint16_t OldFirmwareOffset = 0x010E;

uint16_t offset_of(uint32_t address) { return static_cast<uint16_t>(address & 0xFFFF); }

uint32_t masked(uint32_t value, VmeWidth width) { return width == VmeWidth::D16 ? value & 0xFFFF : value; }

// A 64-bit mix of the seed and the event number (splitmix64 finaliser).
uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

bool is_a32_amod(uint8_t amod) { return amod == 0x09 || amod == 0x0D; }

} // namespace

uint32_t event_word(uint32_t base, uint64_t event, size_t index)
{
    // Packs the top 8 bits of the base, 12 bits of event number and 12 bits of index: base
    // 0x01000000, event 2, index 5 gives 0x01002005. Event number and index start again at 0 after
    // 4095.
    return (base & 0xFF000000) | static_cast<uint32_t>((event & 0xFFF) << 12) | static_cast<uint32_t>(index & 0xFFF);
}

uint16_t event_length(const ModuleEvents &events, uint64_t event)
{
    switch (events.length)
    {
    case EventLength::Fixed: return events.words;
    case EventLength::Random:
        // The seed fills the upper half, so each seed gives its own repeatable series. The
        // remainder runs from 0 to words inclusive: 3 words give lengths 0 to 3, and 0 words
        // divide by 1, not by 0.
        return static_cast<uint16_t>(mix(uint64_t(events.seed) << 32 ^ event) % (events.words + 1u));
    case EventLength::Zero: return 0;
    }
    return 0;
}

// Depends on nothing but its arguments, so the expected data of an event can be computed again
// apart from the module.
std::vector<uint32_t> event_data(uint32_t base, const ModuleEvents &events, uint64_t event)
{
    std::vector<uint32_t> words(event_length(events, event));
    for (size_t k = 0; k < words.size(); ++k)
        words[k] = event_word(base, event, k);
    return words;
}

// Drops the low 16 bits of the base, as a module owns a whole 64 KiB window; lookups compare with
// this masked value.
VmeModule::VmeModule(uint32_t base)
    : base_(base & 0xFFFF0000)
    , amods_{0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x0F, 0x20}
{
}

VmeModule &VmeModule::setIds(uint16_t hardwareId, uint16_t firmwareRevision, bool oldLayout)
{
    registers_[oldLayout ? OldHardwareIdOffset : HardwareIdOffset] = hardwareId;
    registers_[oldLayout ? OldFirmwareOffset : FirmwareOffset] = firmwareRevision;
    // The usual id registers are set to 0, so ids from an earlier call without the old layout do
    // not remain there.
    if (oldLayout)
    {
        registers_[HardwareIdOffset] = 0;
        registers_[FirmwareOffset] = 0;
    }
    return *this;
}

VmeModule &VmeModule::setRegister(uint16_t offset, uint32_t value)
{
    registers_[offset] = value;
    return *this;
}

VmeModule &VmeModule::pushFifo(uint16_t offset, const std::vector<uint32_t> &words)
{
    auto &fifo = fifos_[offset];
    fifo.insert(fifo.end(), words.begin(), words.end());
    return *this;
}

VmeModule &VmeModule::setMemory(uint16_t offset, const std::vector<uint32_t> &words)
{
    // Words lie 4 bytes apart. An entry is made even for a value of 0, and that matters: an
    // incrementing block read stops at the first offset without an entry.
    for (size_t i = 0; i < words.size(); ++i)
        registers_[static_cast<uint16_t>(offset + 4 * i)] = words[i];
    return *this;
}

VmeModule &VmeModule::addBusErrorRange(uint16_t first, uint16_t last)
{
    busErrorRanges_.emplace_back(first, last);
    return *this;
}

VmeModule &VmeModule::setAmods(const std::set<uint8_t> &amods)
{
    amods_ = amods;
    return *this;
}

VmeModule &VmeModule::enableFlashInterface(const FlashConfig &config)
{
    flash_.emplace(config);
    return *this;
}

// Starts the module afresh: the event counter goes back to 0 and the unread rest of an event is
// dropped.
VmeModule &VmeModule::setEvents(const ModuleEvents &events)
{
    events_ = events;
    acquiring_ = events.startAtOnce;
    eventsBegun_ = 0;
    eventRest_.clear();
    return *this;
}

void VmeModule::multicastWrite(uint16_t offset, uint32_t value)
{
    if (events_ && offset == events_->controlOffset)
        acquiring_ = value != 0;
}

// The event counter takes precedence over a stored value at the same offset. It counts events
// begun, so it goes up before their last word is read. Offsets never set read as 0.
uint32_t VmeModule::registerValue(uint16_t offset) const
{
    if (events_ && offset == events_->eventCounterOffset)
        return static_cast<uint32_t>(eventsBegun_);
    auto it = registers_.find(offset);
    return it == registers_.end() ? 0 : it->second;
}

size_t VmeModule::fifoSize(uint16_t offset) const
{
    auto it = fifos_.find(offset);
    return it == fifos_.end() ? 0 : it->second.size();
}

bool VmeModule::answers(uint32_t address, uint8_t amod) const
{
    if (!amods_.count(amod))
        return false;
    // With 24 address bits only bits 16 to 23 of the base count: a module at 0x01230000 answers at
    // 0x231000.
    if (is_a24_amod(amod))
        return address < 0x1000000 && (address & 0xFF0000) == (base_ & 0xFF0000);
    return (address & 0xFFFF0000) == base_;
}

bool VmeModule::inBusErrorRange(uint16_t offset) const
{
    return std::any_of(busErrorRanges_.begin(), busErrorRanges_.end(),
        [offset](const auto &range) { return offset >= range.first && offset <= range.second; });
}

// Reading takes a word out of a FIFO. An empty FIFO falls back to the register at the same offset.
uint32_t VmeModule::readWord(uint16_t offset)
{
    if (flash_ && offset == flash_reg::OutputFifo)
        return flash_->readFifo();
    auto fifo = fifos_.find(offset);
    if (fifo != fifos_.end() && !fifo->second.empty())
    {
        const uint32_t value = fifo->second.front();
        fifo->second.pop_front();
        return value;
    }
    return registerValue(offset);
}

VmeReadResult VmeModule::read(uint32_t address, VmeWidth width)
{
    const uint16_t offset = offset_of(address);
    // Checked before the word is read, so a failed access takes nothing out of a FIFO.
    if (inBusErrorRange(offset))
        return {VmeOutcome::BusError, 0};
    return {VmeOutcome::Ok, masked(readWord(offset), width)};
}

VmeOutcome VmeModule::write(uint32_t address, uint32_t value, VmeWidth width)
{
    const uint16_t offset = offset_of(address);
    if (inBusErrorRange(offset))
        return VmeOutcome::BusError;
    // Any non-zero value starts the module and 0 stops it. The value then goes on to the branches
    // below, so it can also be stored as a register.
    if (events_ && offset == events_->controlOffset)
        acquiring_ = value != 0;
    if (flash_ && offset == flash_reg::Enable)
        flash_->writeEnable(value);
    else if (flash_ && offset == flash_reg::Instruction)
        flash_->writeInstructionByte(value);
    else
        registers_[offset] = masked(value, width);
    return VmeOutcome::Ok;
}

// One read never spans two events, and the rest of an event can still be read after a stop. With
// 10 words and reads of 4, the reads return 4, 4 and 2, and only the third ends early. An event of
// 0 words still counts, and returns nothing.
VmeBlockResult VmeModule::eventRead(size_t maxWords, bool sst)
{
    VmeBlockResult result;
    if (eventRest_.empty() && acquiring_)
    {
        const auto words = event_data(base_, *events_, eventsBegun_++);
        eventRest_.assign(words.begin(), words.end());
        if (sst && events_->sstFillers)
            eventRest_.insert(eventRest_.end(), 2, SstFiller);
    }
    const size_t count = std::min(maxWords, eventRest_.size());
    result.words.assign(eventRest_.begin(), eventRest_.begin() + count);
    eventRest_.erase(eventRest_.begin(), eventRest_.begin() + count);
    result.endedEarly = count < maxWords;
    return result;
}

VmeBlockResult VmeModule::blockRead(uint32_t address, size_t maxWords, bool fifo, bool sst)
{
    const uint16_t offset = offset_of(address);
    VmeBlockResult result;
    if (inBusErrorRange(offset))
    {
        result.outcome = VmeOutcome::BusError;
        return result;
    }
    if (fifo && events_ && offset == events_->fifoOffset)
        return eventRead(maxWords, sst);

    auto queue = fifos_.find(offset);
    for (size_t i = 0; i < maxWords; ++i)
    {
        // A queue that exists but is empty ends the read at once; without a queue, a FIFO read
        // repeats the register at the fixed offset.
        if (fifo && queue != fifos_.end())
        {
            if (queue->second.empty())
                break;
            result.words.push_back(queue->second.front());
            queue->second.pop_front();
            continue;
        }
        const auto wordOffset = static_cast<uint16_t>(fifo ? offset : offset + 4 * i);
        // Tested on the sum before the cast, which would wrap to the start of the window: from
        // 0xFFF8 at most two words can be read.
        const bool pastWindow = !fifo && offset + 4 * i > 0xFFFF;
        if (pastWindow || (!fifo && !registers_.count(wordOffset)) || inBusErrorRange(wordOffset))
            break;
        result.words.push_back(registerValue(wordOffset));
    }
    result.endedEarly = result.words.size() < maxWords;
    return result;
}

// A module with the same base is replaced. The returned reference stays valid while others are
// added, until this module itself is removed.
VmeModule &VmeCrate::addModule(VmeModule module)
{
    removeModule(module.base());
    modules_.push_back(std::move(module));
    return modules_.back();
}

void VmeCrate::removeModule(uint32_t base)
{
    modules_.remove_if([base](const VmeModule &m) { return m.base() == (base & 0xFFFF0000); });
}

VmeModule *VmeCrate::module(uint32_t base)
{
    auto it = std::find_if(modules_.begin(), modules_.end(),
        [base](const VmeModule &m) { return m.base() == (base & 0xFFFF0000); });
    return it == modules_.end() ? nullptr : &*it;
}

VmeOutcome VmeCrate::write(uint32_t address, uint8_t amod, uint32_t value, VmeWidth width)
{
    // A module that answers the address directly comes before multicast.
    if (VmeModule *target = find(address, amod))
        return target->write(address, value, width);
    bool taken = false;
    for (auto &m: modules_)
    {
        // A multicast base of 0 means that the module takes no part. The write reaches every
        // member, and one is enough for the outcome Ok, even if the offset is not its control
        // register.
        const bool member = m.events() && m.events()->mcstBase != 0
            && (m.events()->mcstBase & 0xFFFF0000) == (address & 0xFFFF0000);
        if (member && is_a32_amod(amod))
        {
            m.multicastWrite(offset_of(address), value);
            taken = true;
        }
    }
    return taken ? VmeOutcome::Ok : VmeOutcome::NoResponse;
}

VmeModule *VmeCrate::find(uint32_t address, uint8_t amod)
{
    // Where two modules answer, as can happen with 24-bit addresses, the one added first is taken.
    auto it = std::find_if(modules_.begin(), modules_.end(),
        [=](const VmeModule &m) { return m.answers(address, amod); });
    return it == modules_.end() ? nullptr : &*it;
}

} // namespace tarvolk::vexl::test
