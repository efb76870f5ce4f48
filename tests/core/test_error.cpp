// Tests of the library's error codes, their messages and the conditions they compare equal to.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>

#include "tarvolk/vexl/error.h"

using namespace tarvolk::vexl;

namespace
{

using EC = VEXLErrorCode;
using ET = ErrorType;

// The tests compare a code with each of these, not just with the expected one, so a code that
// equals two conditions is caught. A new condition has to be added here to be covered.
constexpr std::array<ET, 6> AllConditions = {
    ET::Success, ET::ConnectionError, ET::Timeout, ET::ShortTransfer, ET::ProtocolError, ET::VMEError};

// Expected properties of one code. The number is written out instead of being taken from the
// enumerator, so a code inserted in the middle of the enumeration fails the test by shifting those
// after it.
struct CodeRow
{
    EC code;
    int value;
    const char *message;
    ET condition;
};

// Every code with its number, its message and the one condition it equals.
const CodeRow CodeRows[] = {
    {EC::Ok, 0, "Ok", ET::Success},
    {EC::IsConnected, 1, "VEXL is connected", ET::ConnectionError},
    {EC::IsDisconnected, 2, "VEXL is disconnected", ET::ConnectionError},
    {EC::ShortWrite, 3, "Short write", ET::ShortTransfer},
    {EC::ShortRead, 4, "Short read", ET::ShortTransfer},
    {EC::MirrorEmptyRequest, 5, "mirror check: empty request", ET::ProtocolError},
    {EC::MirrorEmptyResponse, 6, "mirror check: empty response", ET::ProtocolError},
    {EC::MirrorResponseTooShort, 7, "mirror check: response too short", ET::ProtocolError},
    {EC::MirrorDataMismatch, 8, "mirror check: mismatched mirror data", ET::ProtocolError},
    {EC::MirrorMaxRetriesExceeded, 9, "mirror transaction: max retries exceeded (possibly a network issue)",
        ET::ConnectionError},
    {EC::InvalidBufferHeader, 10, "invalid VEXL buffer header", ET::ProtocolError},
    {EC::NoCommandResponse, 11, "no command response received from VEXL", ET::Timeout},
    {EC::UnexpectedResponseSize, 12, "unexpected response size", ET::ProtocolError},
    {EC::CommandArgumentOutOfRange, 13, "command argument out of range", ET::ProtocolError},
    {EC::InvalidPipe, 14, "invalid pipe/endpoint", ET::ProtocolError},
    {EC::NoVMEResponse, 15, "no VME response", ET::VMEError},
    {EC::VMEBusError, 16, "VME bus error (BERR)", ET::VMEError},
    {EC::HostLookupFailed, 17, "host lookup failed", ET::ConnectionError},
    {EC::EmptyHostname, 18, "empty hostname/ip given", ET::ConnectionError},
    {EC::BindLocalSocketsFailed, 19, "could not bind local sockets", ET::ConnectionError},
    {EC::SocketError, 20, "generic socket error", ET::ConnectionError},
    {EC::SocketReadTimeout, 21, "socket read timeout", ET::Timeout},
    {EC::SocketWriteTimeout, 22, "socket write timeout", ET::Timeout},
    {EC::UDPPacketChannelOutOfRange, 23, "UDP packet channel out of range", ET::ProtocolError},
    {EC::UDPDataWordCountExceedsPacketLength, 24, "UDP dataWordCount exceeds received packet length",
        ET::ProtocolError},
    {EC::UDPOutgoingMaxPacketSizeExceeded, 25, "UDP outgoing max packet size exceeded", ET::ProtocolError},
    {EC::StackCountExceeded, 26, "number of stacks exceeded", ET::ProtocolError},
    {EC::StackMemoryExceeded, 27, "VEXL stack memory exceeded", ET::ProtocolError},
    {EC::ImmediateStackMemoryExceeded, 28, "immediate stack reserved memory exceeeded", ET::ProtocolError},
    {EC::StackSyntaxError, 29, "Stack syntax error (wrong amod or opcode?)", ET::ProtocolError},
    {EC::StackSegmentSizeExceeded, 30, "Stack segment size (128 words) exceeded", ET::ProtocolError},
    {EC::Stack0Reserved, 31, "Stack 0 is reserved for immediate commands", ET::ProtocolError},
    {EC::MirrorMaxWordsExceeded, 32, "Mirror transaction max words exceeded", ET::ProtocolError},
    {EC::InvalidStackHeader, 33, "Invalid stack header", ET::ProtocolError},
    {EC::NonBlockAddressMode, 34, "Non-block VME address mode given", ET::ProtocolError},
    {EC::TimerCountExceeded, 35, "Timer count exceeded", ET::ProtocolError},
    {EC::ReadoutSetupError, 36, "Readout Setup Error", ET::ProtocolError},
    {EC::UnexpectedBufferHeader, 37, "Unexpected buffer header", ET::ProtocolError},
    {EC::InUse, 38, "VEXL is in use", ET::ConnectionError},
    {EC::USBDeviceNotFound, 39, "No VEXL_USB device found (FTDI)", ET::ConnectionError},
    {EC::USBChipConfigError, 40, "Incorrect USB chip configuration (FTDI)", ET::ConnectionError},
    {EC::SuperCommandTimeout, 41, "VEXL Super Command Timeout", ET::Timeout},
    {EC::StackCommandTimeout, 42, "VEXL Stack Command Timeout", ET::Timeout},
    {EC::ShortSuperFrame, 43, "ShortSuperFrame", ET::ProtocolError},
    {EC::SuperFormatError, 44, "SuperFormatError", ET::ProtocolError},
    {EC::StackFormatError, 45, "StackFormatError", ET::ProtocolError},
    {EC::SuperReferenceMismatch, 46, "SuperReferenceMismatch", ET::ProtocolError},
    {EC::StackReferenceMismatch, 47, "StackReferenceMismatch", ET::ProtocolError},
    {EC::StackExecRequestLost, 48, "StackExecRequestLost", ET::ConnectionError},
    {EC::StackExecResponseLost, 49, "StackExecResponseLost", ET::ConnectionError},
    {EC::FirmwareTooOld, 50, "FirmwareTooOld (VEXL firmware update required)", ET::ConnectionError},
    {EC::ErrorCodeMax, 51, "<internal ErrorCodeMax value>", ET::Success},
};

// Numbers 0 to 51 make 52 rows, the end marker included. A code added before the end marker needs
// its own row, a higher count here and a new number for the marker; 52 would then also stop being
// an unknown value in the test of values outside the enumeration.
static_assert(std::size(CodeRows) == 52);

TEST(VEXLErrorCode, EveryCodeHasItsNumberMessageAndCondition)
{
    for (const auto &row: CodeRows)
    {
        // All rows run through the same assertions, so the source position alone would not tell
        // which row failed. The trace adds the row's message to each failure.
        SCOPED_TRACE(row.message);
        const std::error_code ec = make_error_code(row.code);
        EXPECT_EQ(ec.value(), row.value);
        // The category name is a C string, so STREQ compares the characters; EXPECT_EQ would
        // compare pointers.
        EXPECT_STREQ(ec.category().name(), "vexl_error");
        EXPECT_EQ(ec.message(), row.message);
        // This checks the direct mapping from code to condition, while the loop below goes through
        // the comparison operator that callers use.
        EXPECT_EQ(ec.default_error_condition(), make_error_condition(row.condition));
        // The inner expectation is true for exactly one condition per row, so a missing match and
        // an extra match both fail.
        for (ET cond: AllConditions)
            EXPECT_EQ(ec == cond, cond == row.condition) << "condition " << static_cast<int>(cond);
    }
}

TEST(VEXLErrorCode, EnumConvertsImplicitlyAndComparesBothWays)
{
    // This compiles only while the enumeration is registered as an error code enum with the
    // standard library. The comparisons with ET values need the matching registration as a
    // condition enum.
    const std::error_code ec = EC::SocketReadTimeout;
    EXPECT_TRUE(ec == ET::Timeout);
    EXPECT_TRUE(make_error_condition(ET::Timeout) == ec);
    EXPECT_FALSE(ec == ET::ConnectionError);
    // Both sides are error codes here, so category and number must agree. SocketWriteTimeout
    // shares the Timeout condition but is still a different code.
    EXPECT_TRUE(ec == EC::SocketReadTimeout);
    EXPECT_FALSE(ec == EC::SocketWriteTimeout);
    // An error_code converts to true when its number is not zero, so Ok has to keep the number 0
    // for the usual "if (ec)" checks.
    EXPECT_FALSE(std::error_code(EC::Ok));
}

// The two ways of asking for success disagree for this value: the number 51 makes the bool
// conversion true, while the mapped condition is Success.
TEST(VEXLErrorCode, EndMarkerCountsAsSuccessAlthoughNotZero)
{
    const std::error_code ec = EC::ErrorCodeMax;
    EXPECT_TRUE(static_cast<bool>(ec));
    EXPECT_TRUE(ec == ET::Success);
}

TEST(VEXLErrorCode, ValuesOutsideTheEnumerationAreUnrecognised)
{
    // The category object is borrowed from a valid code so that codes with arbitrary numbers can
    // be built in it.
    const auto &category = make_error_code(EC::Ok).category();
    // 52 is the first number past the end marker, and -1 lies below the range.
    for (int value: {52, 100, -1})
    {
        SCOPED_TRACE(value);
        const std::error_code ec(value, category);
        EXPECT_EQ(ec.message(), "unrecognized VEXL error");
        // A default-constructed condition has the number 0 in the generic category. It therefore
        // differs from Success, which belongs to the library's own condition category, and the
        // loop below expects no match at all.
        EXPECT_EQ(ec.default_error_condition(), std::error_condition());
        for (ET cond: AllConditions)
            EXPECT_FALSE(ec == cond) << "condition " << static_cast<int>(cond);
    }
}

// A code from a standard category, with a label for the failure trace and whether it should equal
// Timeout.
struct ForeignCode
{
    const char *what;
    std::error_code code;
    bool isTimeout;
};

// Codes of other categories: only a system-category 11 counts as a time-out.
TEST(ErrorType, OnlySystemCode11FromOtherCategoriesIsATimeout)
{
    // The first two rows share the number 11 and differ only in category, which shows that the
    // number alone does not decide. The last two rows stand for time-outs by name but are expected
    // not to match.
    const ForeignCode cases[] = {
        {"system 11", std::error_code(11, std::system_category()), true},
        {"generic 11", std::error_code(11, std::generic_category()), false},
        // What the socket layer reports for a receive time-out: must not be taken for a time-out here.
        {"socket receive time-out", std::make_error_code(std::errc::resource_unavailable_try_again), false},
        {"system 10060", std::error_code(10060, std::system_category()), false},
        {"system ETIMEDOUT", std::error_code(ETIMEDOUT, std::system_category()), false},
        {"generic timed_out", std::make_error_code(std::errc::timed_out), false},
    };
    for (const auto &c: cases)
    {
        SCOPED_TRACE(c.what);
        // A row marked as a time-out must equal Timeout and nothing else; the other rows must
        // equal none of the conditions, ConnectionError included.
        for (ET cond: AllConditions)
            EXPECT_EQ(c.code == cond, cond == ET::Timeout && c.isTimeout) << "condition " << static_cast<int>(cond);
    }
}

TEST(ErrorType, ConditionMessagesAndCategoryName)
{
    // Indexed by the condition's number below, so the order has to follow the enumerators' values.
    const char *messages[] = {"Success", "Connection Error", "Timeout", "Short Transfer", "VEXL Protocol Error",
        "VME Error"};
    for (ET cond: AllConditions)
    {
        const auto condition = make_error_condition(cond);
        EXPECT_EQ(condition.value(), static_cast<int>(cond));
        EXPECT_STREQ(condition.category().name(), "vexl error type");
        EXPECT_EQ(condition.message(), messages[condition.value()]);
    }
    const auto &category = make_error_condition(ET::Success).category();
    // The numbers just outside 0 to 5 must give the fallback text instead of an access beyond the
    // known messages.
    EXPECT_EQ(std::error_condition(6, category).message(), "unrecognized error type");
    EXPECT_EQ(std::error_condition(-1, category).message(), "unrecognized error type");
}

} // namespace
