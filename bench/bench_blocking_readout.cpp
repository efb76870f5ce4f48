// Benchmark of the blocking readout against the callback readout of an emulated crate over UDP
// loopback in burst mode (the crate sends as fast as the host takes its data), each for a timed run of
// small events. handed_out = share of the crate's events that reached the consumer; events/s = events
// handed out per second from the start until the consumer had the last one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "bench_support.h"
#include "tarvolk/vexl/blocking.h"
#include "tarvolk/vexl/factory.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/readout.h"
#include "udp_frontend.h"

using namespace tarvolk::vexl;

namespace
{

constexpr uint32_t ModuleBase = 0x01000000;
constexpr uint32_t Mcst = 0xBB000000;
constexpr uint16_t ControlOffset = 0x603A;
constexpr uint32_t IrqNoIack3 = 0x42;
constexpr std::chrono::seconds RunTime{2};

// One module of 6-word events on IRQ 3, read by a block read.
CrateConfig crate_config(const std::string &host)
{
    CrateConfig config;
    config.connectionType = ConnectionType::ETH;
    config.ethHost = host;
    StackCommandBuilder stack;
    stack.beginGroup("module");
    stack.addVMEBlockRead(ModuleBase, 0x0B, 0xFF);
    config.stacks = {stack};
    config.triggers = {IrqNoIack3};
    config.mcstDaqStart.addVMEWrite(Mcst + ControlOffset, 1, 0x09, VMEDataWidth::D16);
    config.mcstDaqStop.addVMEWrite(Mcst + ControlOffset, 0, 0x09, VMEDataWidth::D16);
    return config;
}

// A crate in burst mode behind the UDP front end, with a connected controller handle.
struct BurstCrate
{
    test::ControllerModel model;
    test::UdpFrontend frontend{model};
    VEXL vexl;

    BurstCrate()
    {
        test::ModuleEvents events;
        events.words = 6;
        events.mcstBase = Mcst;
        events.irq = 3;
        model.addModule(test::VmeModule(ModuleBase).setEvents(events));
        if (auto ec = frontend.start())
            throw std::runtime_error("emulator start: " + ec.message());
        vexl = make_vexl_eth(frontend.host());
        if (auto ec = vexl.connect())
            throw std::runtime_error("connect: " + ec.message());
        model.setBurst(true);
        model.startTriggerClock();
    }
    ~BurstCrate()
    {
        model.stopTriggerClock();
        (void)vexl.disconnect();
    }
};

struct RunFigures
{
    uint64_t handedOut = 0;
    uint64_t crateEvents = 0;
    double seconds = 0;   // from the start until the last item was handed out
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

RunFigures callback_run(BurstCrate &crate)
{
    std::atomic<uint64_t> events{0};
    readout_parser::ReadoutParserCallbacks callbacks;
    callbacks.eventData = [](void *ctx, int, int, const readout_parser::ModuleData *, unsigned) {
        static_cast<std::atomic<uint64_t> *>(ctx)->fetch_add(1, std::memory_order_relaxed);
    };
    callbacks.systemEvent = [](void *, int, const uint32_t *, uint32_t) {};
    const auto before = crate.model.triggerCounters().runs;
    auto readout = make_vexl_readout(crate.vexl, crate_config(crate.frontend.host()), nullptr, callbacks, &events);
    const auto start = std::chrono::steady_clock::now();
    if (readout.start(RunTime, CommandExecOptions{}))
        throw std::runtime_error("readout did not start");
    vexl_bench::wait_until_parsed(readout);
    return {events.load(), crate.model.triggerCounters().runs - before, seconds_since(start)};
}

RunFigures blocking_run(BurstCrate &crate)
{
    const auto before = crate.model.triggerCounters().runs;
    auto readout = make_vexl_readout_blocking(crate.vexl, crate_config(crate.frontend.host()),
                                              std::shared_ptr<listfile::WriteHandle>{});
    const auto start = std::chrono::steady_clock::now();
    if (readout.start(RunTime))
        throw std::runtime_error("readout did not start");
    RunFigures figures;
    while (auto item = next_event(readout))
        figures.handedOut += item.type == EventContainer::Type::Readout;
    figures.seconds = seconds_since(start);
    figures.crateEvents = crate.model.triggerCounters().runs - before;
    return figures;
}

template <RunFigures (*Run)(BurstCrate &)>
void BM_BurstReadout(benchmark::State &state)
{
    set_global_log_level(spdlog::level::err);
    BurstCrate crate;
    RunFigures figures;
    for (auto _: state)
        figures = Run(crate);
    state.counters["events/s"] = double(figures.handedOut) / figures.seconds;
    state.counters["crate_events/s"] = double(figures.crateEvents) / double(RunTime.count());
    state.counters["handed_out"] = double(figures.handedOut) / double(figures.crateEvents);
}

BENCHMARK_TEMPLATE(BM_BurstReadout, callback_run)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BurstReadout, blocking_run)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
