// Fuzz target: the readout buffer parser over arbitrary USB and Ethernet buffers and readout structures.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "fuzz_support.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/readout_parser.h"

namespace
{

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::readout_parser;

// Reads the control bytes in front of the buffer words.
struct ByteReader
{
    const uint8_t *data;
    size_t size;

    uint8_t next()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
};

// Up to 4 stacks of up to 4 modules; each module byte gives prefix (bits 0-1), suffix (bits 2-3), a block
// read (bit 4) and a 2eSST read of a "tarvolk" module (bit 5).
std::vector<StackCommandBuilder> read_stacks(ByteReader &in)
{
    std::vector<StackCommandBuilder> stacks(in.next() % 5);
    for (auto &stack: stacks)
    {
        for (unsigned m = 0, modules = in.next() % 5; m < modules; ++m)
        {
            const uint8_t layout = in.next();
            std::map<std::string, std::string> meta;
            if (layout & 0x20)
                meta["vme_module_vendor"] = "tarvolk";
            stack.beginGroup("m", meta);
            for (unsigned i = 0; i < (layout & 3u); ++i)
                stack.addVMERead(0x100, 0x09, VMEDataWidth::D32);
            if (layout & 0x20)
                stack.addVMEBlockRead(0x200, Blk2eSSTRate::Rate1, 10);
            else if (layout & 0x10)
                stack.addVMEBlockRead(0x200, 0x0B, 10);
            for (unsigned i = 0; i < ((layout >> 2) & 3u); ++i)
                stack.addWriteMarker(0x1234);
        }
    }
    return stacks;
}

// Every view handed out lies inside the used words of the work buffer, and its sizes add up.
struct Checker
{
    ReadoutParserState *state = nullptr;

    ReadoutParserCallbacks callbacks()
    {
        ReadoutParserCallbacks cb;
        cb.eventData = [this](void *, int crate, int eventIndex, const ModuleData *modules, unsigned count) {
            fuzz::check(crate >= 0 && crate < 8);
            fuzz::check(eventIndex >= 0 && static_cast<size_t>(eventIndex) < state->readoutStructure.size());
            fuzz::check(count == state->readoutStructure[eventIndex].size());
            const uint32_t *begin = state->workBuffer.buffer.data();
            const uint32_t *end = begin + state->workBuffer.used;
            for (unsigned i = 0; i < count; ++i)
            {
                const auto &m = modules[i];
                fuzz::check(m.data.size == m.prefixSize + m.dynamicSize + m.suffixSize);
                fuzz::check(m.data.size == 0 || (m.data.data >= begin && m.data.data + m.data.size <= end));
                volatile uint32_t sum = 0;
                for (uint32_t w = 0; w < m.data.size; ++w)
                    sum += m.data.data[w];
            }
        };
        cb.systemEvent = [](void *, int crate, const uint32_t *header, uint32_t size) {
            fuzz::check(crate >= 0 && crate < 8 && size >= 1 && (*header >> 24) == 0xFA);
            volatile uint32_t last = header[size - 1];
            (void)last;
        };
        return cb;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Log lines are formatted but go nowhere.
    auto logger = get_logger("readout_parser");
    logger->sinks().clear();
    logger->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
    return 0;
}

// Control bytes: flags (bit 0 trace logging, bits 1-2 buffer type USB / ETH / detected, bits 3-7 the work
// buffer's starting size in words), the cut count,
// the stacks; the rest are the words, cut into buffers of the sizes the next control bytes give.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ByteReader in{data, size};
    const uint8_t flags = in.next();
    get_logger("readout_parser")->set_level(flags & 1 ? spdlog::level::trace : spdlog::level::info);
    const unsigned cuts = in.next() % 4;
    std::vector<size_t> pieceWords;
    for (unsigned i = 0; i < cuts; ++i)
        pieceWords.push_back(in.next());
    const auto stacks = read_stacks(in);

    std::vector<uint32_t> words(in.size / sizeof(uint32_t));
    if (!words.empty())
        std::memcpy(words.data(), in.data, words.size() * sizeof(uint32_t));

    // A state made by hand: the parser gives itself room for the modules, and the small work buffer
    // keeps runs fast and makes the parser grow it.
    ReadoutParserState state;
    try
    {
        state.readoutStructure = build_readout_structure(stacks);
    }
    catch (const std::runtime_error &)
    {
        return 0;
    }
    state.workBuffer.buffer.assign(flags >> 3, 0);
    Checker checker{&state};
    auto callbacks = checker.callbacks();
    ReadoutParserCounters counters;

    pieceWords.push_back(words.size());
    size_t offset = 0;
    uint32_t bufferNumber = 0;
    for (size_t n: pieceWords)
    {
        n = std::min(n, words.size() - offset);
        // Each buffer in storage of its own size, so that reading past it is seen.
        const std::vector<uint32_t> buffer(words.begin() + offset, words.begin() + offset + n);
        offset += n;
        fuzz::tolerate_errors([&] {
            const uint32_t number = ++bufferNumber;
            const auto *p = buffer.data();
            switch ((flags >> 1) % 3)
            {
            case 0:
                parse_readout_buffer(ConnectionType::USB, state, callbacks, counters, number, p, buffer.size());
                break;
            case 1:
                parse_readout_buffer(ConnectionType::ETH, state, callbacks, counters, number, p, buffer.size());
                break;
            default:
                parse_readout_buffer(state, callbacks, counters, number, p, buffer.size());
                break;
            }
        });
    }
    fuzz::check(counters.buffersProcessed <= bufferNumber);
    fuzz::check(counters.bytesProcessed <= words.size() * sizeof(uint32_t));
    return 0;
}
