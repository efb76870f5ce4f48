// The USB device list over the fake driver, and the "ftd3xx" error category of driver statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/usb_device.h"
#include "tarvolk/vexl/error.h"
#include "usb_fake.h"

namespace tarvolk::vexl::usb
{
namespace
{

using test::UsbFakeTest;
namespace fake = test::fake_ftd3xx;

// ---- error category ----

struct StatusCase
{
    // Signed so that the table can hold -1 as a value outside the known statuses; the test casts
    // it to FtStatus before building the code.
    int status;
    const char *message;
    std::optional<ErrorType> condition; // none: equal to no ErrorType
};

class FtErrorCategoryTest: public ::testing::TestWithParam<StatusCase>
{
};

// Checks one status against six ErrorType values, not only the matching one. Status 20, for
// example, must equal Timeout and differ from the other five.
TEST_P(FtErrorCategoryTest, MessageAndCondition)
{
    const auto &c = GetParam();
    const auto ec = make_ft_error_code(static_cast<FtStatus>(c.status));
    EXPECT_STREQ(ec.category().name(), "ftd3xx");
    EXPECT_EQ(ec.message(), c.message);
    // Comparing an empty optional with a value yields false, so a row with std::nullopt requires
    // that the code equals none of the listed types.
    for (auto type: {ErrorType::Success, ErrorType::ConnectionError, ErrorType::Timeout, ErrorType::ShortTransfer,
             ErrorType::ProtocolError, ErrorType::VMEError})
        EXPECT_EQ(ec == type, c.condition == type) << "status " << c.status << " against ErrorType " << int(type);
}

// Statuses 13 to 15, 33 and -1 pin the fallback: a number without a name gets the common text and
// no condition. 19 and 20 are the two that count as time-outs.
INSTANTIATE_TEST_SUITE_P(Statuses, FtErrorCategoryTest,
    ::testing::Values(StatusCase{0, "FT_OK", ErrorType::Success},
        StatusCase{1, "FT_INVALID_HANDLE", ErrorType::ConnectionError},
        StatusCase{2, "FT_DEVICE_NOT_FOUND", ErrorType::ConnectionError},
        StatusCase{3, "FT_DEVICE_NOT_OPENED (is it open in another application?)", ErrorType::ConnectionError},
        StatusCase{4, "FT_IO_ERROR", ErrorType::ConnectionError},
        StatusCase{12, "FT_OVERFLOW_ERROR", ErrorType::ConnectionError},
        StatusCase{13, "unknown FT error", std::nullopt}, StatusCase{14, "unknown FT error", std::nullopt},
        StatusCase{15, "unknown FT error", std::nullopt},
        StatusCase{16, "FT_INVALID_ARGS", ErrorType::ConnectionError},
        StatusCase{18, "FT_NO_MORE_ITEMS", ErrorType::ConnectionError},
        StatusCase{19, "FT_TIMEOUT", ErrorType::Timeout},
        StatusCase{20, "FT_OPERATION_ABORTED", ErrorType::Timeout},
        StatusCase{21, "FT_RESERVED_PIPE", ErrorType::ConnectionError},
        StatusCase{24, "FT_IO_PENDING", ErrorType::ConnectionError},
        StatusCase{30, "FT_DEVICE_NOT_CONNECTED", ErrorType::ConnectionError},
        StatusCase{32, "FT_OTHER_ERROR", ErrorType::ConnectionError},
        StatusCase{33, "unknown FT error", std::nullopt}, StatusCase{-1, "unknown FT error", std::nullopt}));

TEST(FtErrorCategory, IsOneInstanceDistinctFromTheLibraryCategory)
{
    // std::error_category compares by address, so codes built in different places can be equal
    // only if they refer to the same category object.
    EXPECT_EQ(&make_ft_error_code(19).category(), &ft_error_category());
    // Equality of two std::error_code objects needs the same category and the same value, so a
    // driver time-out can't be equal to a socket time-out code. Callers that want either must
    // compare with ErrorType.
    EXPECT_NE(make_ft_error_code(19), make_error_code(VEXLErrorCode::SocketReadTimeout));
    EXPECT_EQ(make_ft_error_code(19).default_error_condition(), make_error_condition(ErrorType::Timeout));
}

// ---- device list ----

class UsbDeviceListTest: public UsbFakeTest
{
protected:
    // The one driver copy the fake provides, by reference because tests compare its address with
    // DeviceInfo::api. EXPECT is used since ASSERT needs a function returning void.
    const Ftd3xxApi &api() const
    {
        EXPECT_EQ(ftd3xx_apis().size(), 1u);
        return *ftd3xx_apis().front();
    }
};

// Matches a record by its position over all driver copies (index), its position within its own
// copy (listIndex) and its serial number.
MATCHER_P3(IsDevice, index, listIndex, serial, "")
{
    return arg.index == index && arg.listIndex == listIndex && arg.serial == serial;
}

TEST_F(UsbDeviceListTest, ControllersOnlyKeepsDescriptionsHoldingVexlWithTheirOverallIndex)
{
    // The four descriptions alternate between rejected and kept ones. "A VEXL B" shows that the
    // name may stand anywhere in the text, the lower-case one that case matters.
    auto a = otherDevice("F1");
    auto b = controller("C1");
    b.description = "A VEXL B";
    auto c = otherDevice("F2");
    c.description = "vexl in lower case";
    auto d = controller("C2");
    driver->setDevices({a, b, c, d});

    EXPECT_THAT(get_device_info_list(ListOptions::AllDevices),
        ::testing::ElementsAre(IsDevice(0, 0, "F1"), IsDevice(1, 1, "C1"), IsDevice(2, 2, "F2"), IsDevice(3, 3, "C2")));
    // Filtering must not renumber: C1 and C2 keep 1 and 3, the indices they have in the full list,
    // so an index means the same device under both options.
    EXPECT_THAT(get_device_info_list(ListOptions::ControllersOnly),
        ::testing::ElementsAre(IsDevice(1, 1, "C1"), IsDevice(3, 3, "C2")));
}

TEST_F(UsbDeviceListTest, RecordsCarryTheNodeFieldsWithinTheirBounds)
{
    auto device = controller("0123456789ABCDEF"); // 16 characters: no terminating zero in the node
    device.description = "VEXL " + std::string(27, 'x'); // 32 characters, followed by the handle bytes
    // All eight bits are set here but 7 is expected below, so only the three lowest bits reach the
    // record.
    device.flags = 0xFF;
    // None of the handle's bytes is zero, so a description read past its 32 characters would pick
    // up extra characters and fail the comparison.
    device.handle = 0x4142434445464748;
    driver->setDevices({device});

    const auto list = get_device_info_list(ListOptions::AllDevices);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].serial, "0123456789ABCDEF");
    EXPECT_EQ(list[0].description, device.description);
    EXPECT_EQ(list[0].flags, 7);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(list[0].handle), 0x4142434445464748u);
    EXPECT_EQ(list[0].api, &api());
}

TEST_F(UsbDeviceListTest, ADriverCopyWhoseListCallsFailContributesNothing)
{
    driver->setDevices({controller("C1"), controller("C2")});
    // Either of the two list calls may fail. Status 4 is scripted for one call per pass, and the
    // listing after the loop finds both devices again, so a failure leaves nothing behind.
    for (auto entry: {fake::Entry::CreateDeviceInfoList, fake::Entry::GetDeviceInfoList})
    {
        driver->script({entry, std::nullopt, 4});
        EXPECT_TRUE(get_device_info_list(ListOptions::AllDevices).empty());
    }
    EXPECT_EQ(get_device_info_list(ListOptions::AllDevices).size(), 2u);
}

TEST_F(UsbDeviceListTest, NoDeviceMeansNoListCall)
{
    // With a count of zero the listing ends after the first driver call; there are no nodes to
    // fetch.
    EXPECT_TRUE(get_device_info_list(ListOptions::AllDevices).empty());
    EXPECT_EQ(callsOf(fake::Entry::CreateDeviceInfoList).size(), 1u);
    EXPECT_TRUE(callsOf(fake::Entry::GetDeviceInfoList).empty());
}

TEST_F(UsbDeviceListTest, TheCountReportedBackLimitsTheRecords)
{
    driver->setDevices({controller("C1"), controller("C2"), controller("C3")});
    // Three nodes exist and the list call reports two as filled in, so the third must not become a
    // record.
    driver->setReportedCount(2);
    EXPECT_EQ(get_device_info_list(ListOptions::AllDevices).size(), 2u);
    // A driver reporting more nodes than it was given room for is not trusted beyond that room.
    driver->setReportedCount(50);
    EXPECT_EQ(get_device_info_list(ListOptions::AllDevices).size(), 3u);
}

TEST_F(UsbDeviceListTest, ASecondDriverCopyContinuesTheIndexAndRestartsTheListIndex)
{
    driver->setDevices({controller("C1"), otherDevice("F1")});
    // The copied structure calls the same fake driver, so both entries list the same two devices
    // and differ only in address and file name.
    Ftd3xxApi second = api();
    second.fileName = "second copy";

    const auto list = get_device_info_list({&api(), &second}, ListOptions::AllDevices);
    // index runs on from 0 to 3 while listIndex starts again at 0 for the second copy, because a
    // device is opened by its position within its own driver's list.
    EXPECT_THAT(list,
        ::testing::ElementsAre(IsDevice(0, 0, "C1"), IsDevice(1, 1, "F1"), IsDevice(2, 0, "C1"), IsDevice(3, 1, "F1")));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].api, &api());
    EXPECT_EQ(list[2].api, &second);
}

TEST(UsbDeviceBySerial, FindsTheFirstExactMatchOrTheEmptyRecord)
{
    DeviceInfo empty1, named, empty2, upper;
    empty1.index = 0;
    named.index = 1;
    named.serial = "abc";
    empty2.index = 2;
    upper.index = 3;
    upper.serial = "ABC";
    // The records' own indices differ from their positions in the vector ("abc" is at position 0
    // with index 1), so a result derived from the position would fail.
    const std::vector<DeviceInfo> devices = {named, empty1, upper, empty2};

    struct Case
    {
        std::vector<DeviceInfo> devices;
        std::string serial;
        int index;
    };
    const Case cases[] = {
        {{}, "abc", -1},
        {devices, "abc", 1},
        {devices, "ABC", 3},
        {devices, "Abc", -1},
        {devices, "ab", -1},
        {devices, "", 0},
    };
    for (const auto &c: cases)
    {
        const auto found = get_device_info_by_serial(c.devices, c.serial);
        EXPECT_EQ(found.index, c.index) << "serial '" << c.serial << "'";
        // Without a match the result is a default record: both indices are -1 and there is no
        // driver API to call through.
        if (c.index < 0)
        {
            EXPECT_EQ(found.listIndex, -1);
            EXPECT_EQ(found.api, nullptr);
        }
    }
}

} // namespace
} // namespace tarvolk::vexl::usb
