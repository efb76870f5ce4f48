// Tests of the emulator's USB data pipe through the fake D3XX driver's own entries: triggered events as a
// byte stream cut anywhere, and a cut followed by a disconnect.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>

#include "controller_model.h"
#include "fake_ftd3xx.h"
#include "usb_model_link.h"

using namespace tarvolk::vexl;
using namespace tarvolk::vexl::test;

namespace
{

using Words = std::vector<uint32_t>;
using Status = uint32_t;
constexpr Status Ok = 0;
constexpr Status Timeout = 19;
constexpr Status DeviceNotConnected = 30;
constexpr uint8_t DataIn = 0x83;

// The fake driver loaded by path, with one controller device behind `link`, opened.
class FakeUsbPipe: public testing::Test
{
protected:
    // A failed ASSERT leaves SetUp and skips the test body, but TearDown still runs, so the
    // pointers start as null and are checked there.
    void SetUp() override
    {
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so its entries are
        // looked up with dlsym and called through typed pointers.
        lib = ::dlopen(VEXL_FAKE_FTD3XX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << ::dlerror();
        auto driverEntry = reinterpret_cast<fake_ftd3xx::Driver *(*)()>(::dlsym(lib, "fake_ftd3xx_driver"));
        create = reinterpret_cast<Status (*)(void *, uint32_t, void **)>(::dlsym(lib, "FT_Create"));
        readPipe = reinterpret_cast<Status (*)(void *, uint8_t, uint8_t *, uint32_t, uint32_t *, void *)>(
            ::dlsym(lib, "FT_ReadPipeEx"));
        ASSERT_TRUE(driverEntry && create && readPipe);
        driver = driverEntry();
        driver->reset();
        driver->setTimeScale(0.01);
        fake_ftd3xx::Device device;
        device.serial = "EMU0001";
        // The fixture keeps its own reference to the link, so a test can set cuts or a disconnect
        // after the device has been opened.
        device.link = link;
        // The device list has to be in place before the open call below, which expects to find the
        // controller in it.
        driver->setDevices({device});
        ASSERT_EQ(create(nullptr, 0x10, &handle), Ok);
    }

    void TearDown() override
    {
        // The driver pointer came out of the library, so it must be used before the library is
        // unloaded.
        if (driver)
            driver->reset();
        if (lib)
            ::dlclose(lib);
    }

    // Appends what one transfer delivered to `bytes`, whatever the status, so the vector's size is
    // the running total over several reads. The 1 MiB buffer is far larger than the test data, so
    // a short read comes from the link and not from the buffer size.
    Status read(std::vector<uint8_t> &bytes)
    {
        std::vector<uint8_t> buffer(1 << 20);
        uint32_t transferred = 0;
        const Status status = readPipe(handle, DataIn, buffer.data(), static_cast<uint32_t>(buffer.size()),
            &transferred, nullptr);
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + transferred);
        return status;
    }

    // Arms stack 1 (data pipe, one marker word) and fires it `count` times.
    void fire(size_t count)
    {
        // Writes the four stack words to 0x2400 onwards, then the stack offset 0x400, the trigger
        // value and, last, the DAQ mode register 0x1300, so the stack is complete before it can
        // run.
        model->writeCommand(Words{0xF1000000, 0x01010001, 0x02042400, 0xF3010000, 0x02042404, 0xC2000000,
            0x02042408, 0xAB, 0x0204240C, 0xF4000000, 0x02041204, 0x400, 0x02041104, 0x74, 0x02041300, 1,
            0xF2000000});
        // Drops the answer to the setup buffer, so only the data pipe holds anything the tests
        // look at.
        model->takeFrames(Pipe::Command);
        ASSERT_EQ(model->fireStack(1, count), count);
    }

    // The model is declared before the link because members are initialised in declaration order
    // and the link is built from the model.
    std::shared_ptr<ControllerModel> model = std::make_shared<ControllerModel>();
    std::shared_ptr<UsbModelLink> link = std::make_shared<UsbModelLink>(model);
    void *lib = nullptr;
    fake_ftd3xx::Driver *driver = nullptr;
    Status (*create)(void *, uint32_t, void **) = nullptr;
    Status (*readPipe)(void *, uint8_t, uint8_t *, uint32_t, uint32_t *, void *) = nullptr;
    void *handle = nullptr;
};

TEST_F(FakeUsbPipe, ReadsAreCutWhereTheTestSays)
{
    fire(3);
    link->setDataCuts({7, 2});
    std::vector<uint8_t> bytes;
    std::vector<size_t> sizes;
    while (read(bytes) == Ok)
        sizes.push_back(bytes.size());
    // The sizes are running totals over 3 events of 8 bytes. The cuts repeat in turn: 7, 7 + 2 =
    // 9, 9 + 7 = 16, 16 + 2 = 18, and the last read gets the 6 bytes that are left, 24 in all.
    EXPECT_EQ(sizes, (std::vector<size_t>{7, 9, 16, 18, 24}));
    EXPECT_EQ(words_from_bytes(bytes.data(), bytes.size()),
        (Words{0xF3010001, 0xAB, 0xF3010001, 0xAB, 0xF3010001, 0xAB}));
    EXPECT_EQ(read(bytes), Timeout) << "an empty pipe times out";
}

TEST_F(FakeUsbPipe, CutThenDisconnect)
{
    fire(2);
    // The two frames take 16 bytes. Ten bytes are the first frame (8) and half of the second
    // header; the read that reaches the limit still succeeds, and only the next one reports the
    // lost device.
    link->disconnectAfter(10);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(read(bytes), Ok);
    EXPECT_EQ(bytes.size(), 10u) << "cut inside the second frame's header";
    EXPECT_EQ(read(bytes), DeviceNotConnected);
    EXPECT_EQ(read(bytes), DeviceNotConnected) << "and every later transfer";
}

} // namespace
