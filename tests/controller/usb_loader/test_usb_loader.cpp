// Loading of the D3XX driver library, one process per case (the fake driver, no driver, a driver that
// lacks an entry): CTest runs each suite with LD_LIBRARY_PATH pointing at that case's folder.
#include <dlfcn.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/d3xx.h"
#include "fake_ftd3xx.h"
#include "log_capture.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/usb_device.h"
#include "tarvolk/vexl/usb_transport.h"

namespace tarvolk::vexl::usb
{
namespace
{

using test::LogCapture;

// The first use of the binding in this process: concurrent first calls load the library once and all
// see the same records.
TEST(FakeDriver, ConcurrentFirstCallsLoadOnceAndPreferTheFt3Names)
{
    auto *fake = test::fake_ftd3xx::driver();
    ASSERT_NE(fake, nullptr);
    fake->setLibraryVersion(0x0a0b0c0d);
    LogCapture log({"vexl_usb"});

    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<const std::vector<const Ftd3xxApi *> *>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [start] {
            start.wait();
            return &ftd3xx_apis();
        }));
    go.set_value();

    const auto *apis = calls.front().get();
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].get(), apis);

    ASSERT_EQ(apis->size(), 1u);
    const Ftd3xxApi &api = *apis->front();
    EXPECT_EQ(api.fileName, "libftd3xx.so");
    EXPECT_EQ(log.count("ftd3xx: loaded libftd3xx.so, library version 0x0a0b0c0d", spdlog::level::info), 1u);

    void *lib = dlopen("libftd3xx.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(api.GetLibraryVersion), dlsym(lib, "FT3_GetLibraryVersion"));
    EXPECT_EQ(reinterpret_cast<void *>(api.ReadPipeEx), dlsym(lib, "FT_ReadPipeEx"));
    EXPECT_NE(api.CycleDevicePort, nullptr);
    dlclose(lib);
}

TEST(FakeDriver, OwnFolderIsTheFolderOfTheLoadedFile)
{
    // The library's code is linked into this test program, so its file is the program's.
    const std::string folder = own_library_folder();
    if (folder.empty())
        GTEST_SKIP() << "the program was started by a relative path";
    const auto program = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(std::filesystem::canonical(folder), program.parent_path());
}

// No driver, or a driver that is refused: empty lists and clear error codes, never a call through a
// missing entry.
void expect_usb_unavailable()
{
    EXPECT_TRUE(ftd3xx_apis().empty());
    EXPECT_TRUE(get_device_info_list(ListOptions::AllDevices).empty());

    Impl impl;
    EXPECT_EQ(impl.getFtApi(), nullptr);
    const auto ec = impl.connect();
    EXPECT_EQ(ec.category(), ft_error_category());
    EXPECT_EQ(ec.value(), 2);
    EXPECT_EQ(ec.message(), "FT_DEVICE_NOT_FOUND");
    EXPECT_TRUE(ec == ErrorType::ConnectionError);
    EXPECT_FALSE(impl.isConnected());

    std::vector<uint8_t> buffer(1048576);
    size_t transferred = 1;
    EXPECT_EQ(impl.write(Pipe::Command, buffer.data(), 4, transferred), VEXLErrorCode::IsDisconnected);
    EXPECT_EQ(impl.read(Pipe::Command, buffer.data(), 4, transferred), VEXLErrorCode::IsDisconnected);
    EXPECT_EQ(impl.read_unbuffered(Pipe::Data, buffer.data(), buffer.size(), transferred),
        VEXLErrorCode::IsDisconnected);
    EXPECT_EQ(impl.disconnect(), VEXLErrorCode::IsDisconnected);
}

TEST(NoDriver, LogsTheLoadFailureAndFindsNoDevice)
{
    LogCapture log({"vexl_usb"});
    EXPECT_TRUE(ftd3xx_apis().empty());
    EXPECT_EQ(log.count("ftd3xx: could not load libftd3xx.so (error ", spdlog::level::info), 1u);
    expect_usb_unavailable();
}

TEST(IncompleteDriver, IsRefusedWithAWarningNamingTheMissingEntry)
{
    LogCapture log({"vexl_usb"});
    EXPECT_TRUE(ftd3xx_apis().empty());
    EXPECT_EQ(log.count("ftd3xx: libftd3xx.so does not export FT_CycleDevicePort", spdlog::level::warn), 1u);
    EXPECT_FALSE(log.contains("ftd3xx: loaded"));
    expect_usb_unavailable();
}

} // namespace
} // namespace tarvolk::vexl::usb
