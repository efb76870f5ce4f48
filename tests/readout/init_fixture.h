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

// The controller's journal since the last clear in the emulator's text form, with two changes:
// consecutive stack memory writes become one line "upload 0x0404 words=14" (byte offset, words), and
// the immediate stack that carries each VME access (clearing the execution status, its offset
// register, its upload at byte offset 4, its start through register 0x1100 and its run) is left
// out, so each access shows as its VME cycle alone.
inline std::vector<std::string> journal(const Observations &obs)
{
    constexpr uint16_t ImmediateStackStart = StackMemoryBegin + 4;
    struct Line
    {
        std::string text;
        uint32_t runStart = 0; // uploads: first and next register address
        uint32_t runNext = 0;
    };
    std::vector<Line> lines;

    for (const auto &e: obs.journal)
    {
        const bool memory = e.kind == JournalKind::RegisterWrite && e.address >= StackMemoryBegin
            && e.address < StackMemoryEnd;
        const bool immediateSetup = e.kind == JournalKind::RegisterWrite
            && ((e.address == reg::Stack0Trigger && (e.value & reg::ImmediateTrigger)) || e.address == reg::Stack0Offset
                || e.address == reg::StackExecStatus0 || e.address == reg::StackExecStatus1);
        const bool immediateRun = e.kind == JournalKind::StackRun && e.cause == StackCause::Immediate;
        if (immediateSetup || immediateRun)
            continue;
        if (!memory)
        {
            lines.push_back({to_string(e)});
            continue;
        }
        if (lines.empty() || lines.back().runNext != e.address)
            lines.push_back({{}, e.address, e.address});
        auto &run = lines.back();
        run.runNext += 4;
        const uint32_t words = (run.runNext - run.runStart) / 4;
        run.text = fmt::format("upload 0x{:04x} words={}", run.runStart - StackMemoryBegin, words);
    }

    std::vector<std::string> result;
    for (const auto &line: lines)
        if (line.runStart != ImmediateStackStart)
            result.push_back(line.text);
    return result;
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
        // Over UDP the emulator may answer after the time-outs on a loaded machine: a connect that timed
        // out is repeated.
        EXPECT_FALSE(connect_retrying(vexl_));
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
    // Only for the UDP link.
    UdpFrontend &frontend() { return *frontend_; }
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
