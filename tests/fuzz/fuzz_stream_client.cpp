// Fuzz target: the stream client's processing of received words, with and without a parser in place, and the
// form in which it logs outside text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "fuzz_support.h"
#include "stream_client.h"

namespace
{

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::stream_client;

// A crate with a single read, a block read and a 2eSST read with filler stripping in two stacks.
CrateConfig fuzz_crate(ConnectionType type)
{
    CrateConfig config;
    config.connectionType = type;
    StackCommandBuilder first("event0");
    first.beginGroup("single").addVMERead(0x1000, 0x09, VMEDataWidth::D32);
    first.beginGroup("block").addVMERead(0x2000, 0x09, VMEDataWidth::D16).addVMEBlockRead(0x2000, 0x0b, 64);
    StackCommandBuilder second("event1");
    second.beginGroup("sst", {{"vme_module_vendor", "tarvolk"}}).addVMEBlockRead(0x3000, Blk2eSSTRate::Rate1, 64);
    config.stacks = {first, second};
    return config;
}

void silence_logging()
{
    static const bool done = [] {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    silence_logging();
    if (size < 1)
        return 0;
    // The first byte chooses how the client starts: without a configuration, or with a parser for USB or ETH.
    const uint8_t mode = data[0] % 3;
    std::vector<uint32_t> words((size - 1) / sizeof(uint32_t));
    if (!words.empty())
        std::memcpy(words.data(), data + 1, words.size() * sizeof(uint32_t));

    // A fresh parser has a large work buffer: keep one per layout and start it afresh for every input.
    static std::optional<readout_parser::ReadoutParserState> kept[2];
    ClientContext ctx;
    if (mode != 0)
    {
        const auto type = mode == 1 ? ConnectionType::USB : ConnectionType::ETH;
        auto &parser = kept[mode - 1];
        ctx.parser.crateConfig = fuzz_crate(type);
        if (!parser)
            parser = readout_parser::make_readout_parser(ctx.parser.crateConfig->stacks, nullptr);
        readout_parser::parser_clear_event_state(*parser);
        parser->lastBufferNumber = 0;
        parser->lastPacketNumber = -1;
        ctx.parser.parserState = std::move(parser);
        parser.reset();
    }

    WordView view(words.data(), words.size());
    uint32_t bufferNumber = 1;
    while (!view.empty())
    {
        const int64_t r = process_vexl_data(ctx, bufferNumber++, view);
        fuzz::check(r >= -1 && r <= static_cast<int64_t>(view.size()));
        if (r <= 0)
            break;
        view.remove_prefix(static_cast<size_t>(r));
    }
    // Outside text in a log line: printable ASCII only, and bounded.
    const std::string shown = log_excerpt({reinterpret_cast<const char *>(data), size});
    for (const char c : shown)
        fuzz::check(c >= 0x20 && c < 0x7f);
    fuzz::check(shown.size() <= 4 * MaxLoggedTextBytes + 64);
    // Only the parser made here goes back; one built from a configuration in the input does not.
    if (mode != 0 && ctx.parser.parserState && ctx.parser.crateConfig == fuzz_crate(ctx.parser.crateConfig->connectionType))
        kept[mode - 1] = std::move(ctx.parser.parserState);
    return 0;
}
