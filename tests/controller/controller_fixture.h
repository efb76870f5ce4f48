// A controller handle on an emulated crate, reached through one of the in-process transports.
#pragma once

#include <chrono>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>

#include "controller_model.h"
#include "core/bounded_wait.h"
#include "emu_transport.h"
#include "log_capture.h"
#include "tarvolk/vexl/controller.h"
#include "tarvolk/vexl/error.h"

namespace tarvolk::vexl::test
{

// Base of the module every fixture puts into the crate, with registers the tests read.
constexpr uint32_t ModuleBase = 0x01000000;
// A base no module answers at.
constexpr uint32_t EmptyBase = 0x02000000;
constexpr uint8_t A32 = 0x09;
// How long a test waits for a request or a thread before it fails.
constexpr std::chrono::seconds Bounded{vexl_test::WaitLimit};

// Success is the default code, whatever the category.
inline std::error_code expected_code(VEXLErrorCode code)
{
    return code == VEXLErrorCode::Ok ? std::error_code{} : make_error_code(code);
}

// A time-out of the library's (a transaction or a stream read) or the socket layer's receive time-out,
// with which an Ethernet connect gives up on a controller that did not answer in time.
inline bool is_time_out(const std::error_code &ec)
{
    return ec == ErrorType::Timeout || ec == std::errc::resource_unavailable_try_again;
}

// What an Ethernet connect gives when an answer came late: a time-out, or the invalid buffer header
// that follows one. The connect-time dialog's stream read gives up 500 ms after it began even when the
// answer has come by then; the dialog's next attempt reads the rest of that answer as a frame header.
inline bool is_late_answer_to_connect(const std::error_code &ec)
{
    return is_time_out(ec) || ec == VEXLErrorCode::InvalidBufferHeader;
}

// Repeats op while its result is one of `late` (by default a time-out), as the library repeats its own
// requests that time out, until the wait limit. An emulator that shares a loaded machine may answer
// later than the time-outs allow.
template <typename Op>
std::error_code retry_time_outs(Op op, bool (*late)(const std::error_code &) = is_time_out)
{
    const auto deadline = std::chrono::steady_clock::now() + vexl_test::WaitLimit;
    auto ec = op();
    while (late(ec) && std::chrono::steady_clock::now() < deadline)
        ec = op();
    return ec;
}

// Connects a controller handle or a transport over UDP, again after an attempt whose answer came late,
// and counts the attempts into `attempts` when given. A handle whose register reads timed out keeps its
// transport connected: it is disconnected first.
template <typename Handle>
std::error_code connect_retrying(Handle &handle, unsigned *attempts = nullptr)
{
    unsigned made = 0;
    const auto ec = retry_time_outs(
        [&] {
            if (made++ > 0)
                handle.disconnect();
            return handle.connect();
        },
        is_late_answer_to_connect);
    if (attempts)
        *attempts = made;
    return ec;
}

// Owns the model; the transport belongs to the handle.
struct EmuController
{
    explicit EmuController(TransportKind kind, const ModelConfig &config = {})
        : model(std::make_unique<ControllerModel>(config))
    {
        auto impl = make_emu_transport(kind, *model);
        transport = impl.get();
        vexl = VEXL(std::move(impl));
    }

    // Requests the model saw, as command buffers.
    size_t requestCount() const { return model->observations().requests.size(); }

    std::unique_ptr<ControllerModel> model;
    EmuTransport *transport;
    VEXL vexl;
};

// Parameterised over both transport flavours; connected in SetUp unless the test says otherwise.
class ControllerTest: public ::testing::TestWithParam<TransportKind>
{
  protected:
    void SetUp() override
    {
        // Attached before any reader thread runs, detached after the last one ended.
        logs = std::make_unique<LogCapture>(
            std::vector<std::string>{"vexl", "vexl_apiv2", "vexl_uploadStack", "cmd_pipe_reader", ""});
        ctl = std::make_unique<EmuController>(GetParam(), config());
        ctl->model->addModule(VmeModule(ModuleBase));
        if (connectInSetUp())
        {
            ASSERT_FALSE(ctl->vexl.connect());
        }
    }

    void TearDown() override
    {
        ctl.reset();
        logs.reset();
    }

    virtual ModelConfig config() const { return {}; }
    virtual bool connectInSetUp() const { return true; }

    ControllerModel &model() { return *ctl->model; }
    EmuTransport &transport() { return *ctl->transport; }
    VEXL &vexl() { return ctl->vexl; }
    CmdPipeCounters counters() { return ctl->vexl.getCmdPipeCounters(); }
    LogCapture &log() { return *logs; }

    std::unique_ptr<LogCapture> logs;
    std::unique_ptr<EmuController> ctl;
};

inline std::string transport_name(const ::testing::TestParamInfo<TransportKind> &info)
{
    return to_string(info.param);
}

#define TARVOLK_VEXL_BOTH_TRANSPORTS(suite)                                                                    \
    INSTANTIATE_TEST_SUITE_P(Emu, suite, ::testing::Values(TransportKind::Usb, TransportKind::Eth),             \
                             ::tarvolk::vexl::test::transport_name)

} // namespace tarvolk::vexl::test
