// An emulated crate behind a connected controller handle for the command execution and crate
// initialisation tests, with a readable journal of what the controller was asked to do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "tarvolk/vexl/factory.h"
#include "udp_frontend.h"

namespace tarvolk::vexl::test
{

// How the test reaches the emulator: one of the in-process transports or the UDP front end.
enum class CrateLink
{
    Usb,
    Eth,
    Udp,
};

inline std::string crate_link_name(const ::testing::TestParamInfo<CrateLink> &info)
{
    switch (info.param)
    {
    case CrateLink::Usb:
        return "Usb";
    case CrateLink::Eth:
        return "Eth";
    case CrateLink::Udp:
        return "Udp";
    }
    return "Unknown";
}

// The controller's journal since the last clear, one line per step, in arrival order:
//   "reg 0x1304=0x00000003"            a register write outside stack memory
//   "stack 0x0404 +14"                 consecutive stack memory writes (byte offset, word count)
//   "vme write 0x0d 0xffff0200=0x0102" "vme read 0x09 0x01000010" "vme block 0x0b 0x01000000"
// The immediate stack that carries each VME access (its upload at offset 4 and the start through
// register 0x1100) is folded into the VME line.
inline std::vector<std::string> journal(const Observations &obs)
{
    constexpr uint16_t ImmediateStackRegister = StackMemoryBegin + 4;
    struct Entry
    {
        uint64_t seq = 0;
        std::string text;
        uint16_t runStart = 0; // stack memory runs: first and next register address
        uint16_t runNext = 0;
    };
    std::vector<Entry> entries;

    for (const auto &w: obs.registerWrites)
    {
        if (w.address >= StackMemoryBegin && w.address < StackMemoryEnd)
        {
            if (entries.empty() || entries.back().runNext != w.address)
                entries.push_back({w.seq, {}, w.address, w.address});
            auto &run = entries.back();
            run.runNext += 4;
            run.text = fmt::format("stack 0x{:04x} +{}", run.runStart - StackMemoryBegin, (run.runNext - run.runStart) / 4);
        }
        else if (!(w.address == reg::Stack0Trigger && (w.value & reg::ImmediateTrigger)))
            entries.push_back({w.seq, fmt::format("reg 0x{:04x}=0x{:08x}", w.address, w.value)});
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                      [](const Entry &e) { return e.runStart == ImmediateStackRegister; }),
        entries.end());

    for (const auto &c: obs.vmeCycles)
    {
        std::string text = c.block ? fmt::format("vme block 0x{:02x} 0x{:08x}", c.amod, c.address)
            : c.write             ? fmt::format("vme write 0x{:02x} 0x{:08x}=0x{:04x}", c.amod, c.address, c.value)
                                  : fmt::format("vme read 0x{:02x} 0x{:08x}", c.amod, c.address);
        entries.push_back({c.seq, std::move(text)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.seq < b.seq; });

    std::vector<std::string> lines;
    for (const auto &e: entries)
        lines.push_back(e.text);
    return lines;
}

// A crate with one module at ModuleBase, reached through the chosen link and connected. The
// loggers of the readout's steps are captured at trace level.
class EmuCrate
{
  public:
    explicit EmuCrate(CrateLink link, const ModelConfig &config = {})
        : logs_({"init_readout", "dialog_util", ""}, spdlog::level::trace)
        , model_(std::make_unique<ControllerModel>(config))
    {
        model_->addModule(VmeModule(ModuleBase));
        if (link == CrateLink::Udp)
        {
            frontend_.emplace(*model_);
            EXPECT_FALSE(frontend_->start());
            CrateConfig crate;
            crate.connectionType = ConnectionType::ETH;
            crate.ethHost = frontend_->host();
            vexl_ = make_vexl(crate);
        }
        else
        {
            auto impl = make_emu_transport(link == CrateLink::Usb ? TransportKind::Usb : TransportKind::Eth, *model_);
            transport_ = impl.get();
            vexl_ = VEXL(std::move(impl));
        }
        EXPECT_FALSE(vexl_.connect());
        model_->clearObservations();
        logs_.clear();
    }

    ~EmuCrate()
    {
        vexl_.disconnect();
        frontend_.reset();
    }

    VEXL &vexl() { return vexl_; }
    ControllerModel &model() { return *model_; }
    // Only for the in-process links.
    EmuTransport *transport() { return transport_; }
    LogCapture &logs() { return logs_; }
    std::vector<std::string> journal() const { return test::journal(model_->observations()); }

    VmeModule &module(uint32_t base = ModuleBase)
    {
        VmeModule *m = nullptr;
        model_->withCrate([&](VmeCrate &crate) { m = crate.module(base); });
        return *m;
    }

  private:
    LogCapture logs_;
    std::unique_ptr<ControllerModel> model_;
    std::optional<UdpFrontend> frontend_;
    EmuTransport *transport_ = nullptr;
    VEXL vexl_;
};

} // namespace tarvolk::vexl::test
