// Fixture of the USB tests: the fake D3XX driver reset around each test, with a controller model
// behind its devices, and helpers over the fake's call log.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "controller/d3xx.h"
#include "controller_model.h"
#include "fake_ftd3xx.h"
#include "usb_model_link.h"

namespace tarvolk::vexl::test
{

namespace fake = fake_ftd3xx;

// Pipe time-outs are waited for this share of their length (command IN 2 ms, data IN 20 ms).
constexpr double FakeTimeScale = 0.02;

// Success of an operation, whichever category its zero value belongs to (driver statuses are codes of
// the "ftd3xx" category, 0 included).
inline ::testing::AssertionResult Succeeded(const std::error_code &ec)
{
    if (!ec)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ec.category().name() << ":" << ec.value() << " " << ec.message();
}

class UsbFakeTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Loading the binding first keeps its load-time calls out of the tests' call logs.
        usb::ftd3xx_apis();
        driver = fake::driver();
        ASSERT_NE(driver, nullptr) << "the fake libftd3xx.so is not on LD_LIBRARY_PATH";
        driver->reset();
        driver->setTimeScale(FakeTimeScale);
    }

    void TearDown() override
    {
        if (driver)
            driver->reset();
    }

    // A controller device served by `model` (the fixture's own model by default).
    fake::Device controller(const std::string &serial, uint32_t flags = 1u << 2)
    {
        fake::Device device;
        device.serial = serial;
        device.flags = flags;
        device.description = "VEXL USB";
        device.link = link;
        return device;
    }

    static fake::Device otherDevice(const std::string &serial)
    {
        fake::Device device;
        device.serial = serial;
        device.description = "FT601 USB 3.0 Bridge";
        return device;
    }

    // Queues one stack result frame of `words` words in all (header included) whose body words count
    // up from `first`; returns its bytes as the pipe delivers them.
    std::vector<uint8_t> queueFrame(Pipe pipe, size_t words, uint32_t first = 1)
    {
        Frame frame = {make_frame_header(frame_type::StackResult, 0, 0, 0, static_cast<uint16_t>(words - 1))};
        for (size_t i = 1; i < words; ++i)
            frame.push_back(first++);
        model->injectFrames(pipe, {frame});
        std::vector<uint8_t> bytes(frame.size() * sizeof(uint32_t));
        std::memcpy(bytes.data(), frame.data(), bytes.size());
        return bytes;
    }

    std::vector<fake::CallRecord> callsOf(fake::Entry entry) const
    {
        auto calls = driver->calls();
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                        [entry](const fake::CallRecord &call) { return call.entry != entry; }),
            calls.end());
        return calls;
    }

    std::vector<fake::CallRecord> callsOf(fake::Entry entry, uint8_t endpoint) const
    {
        auto calls = callsOf(entry);
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                        [endpoint](const fake::CallRecord &call) { return call.endpoint != endpoint; }),
            calls.end());
        return calls;
    }

    fake::Driver *driver = nullptr;
    std::shared_ptr<ControllerModel> model = std::make_shared<ControllerModel>();
    std::shared_ptr<UsbModelLink> link = std::make_shared<UsbModelLink>(model);
};

} // namespace tarvolk::vexl::test
