// Fixture of the USB tests: the fake D3XX driver reset around each test, with a controller model
// behind its devices, and helpers over the fake's call log.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "controller_model.h"
#include "fake_ftd3xx.h"
#include "usb_model_link.h"

namespace tarvolk::vexl::test
{

namespace fake = fake_ftd3xx;

// Pipe time-outs are waited for this share of their length (command IN 2 ms, data IN 20 ms).
constexpr double FakeTimeScale = 0.02;

class UsbFakeTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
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
