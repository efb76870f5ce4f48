// The "vexl_error" and "vexl error type" categories: messages and the mapping of codes to conditions.
#include "tarvolk/vexl/error.h"

#include <array>
#include <string>

namespace tarvolk::vexl
{

namespace
{

// Two error categories turn VEXLErrorCode and ErrorType values into standard error codes and
// conditions with readable texts. Each table row holds a code's message and the ErrorType it
// belongs to, and default_error_condition uses the latter to make a code compare equal to its
// condition. In the other direction, the condition category's equivalent override accepts one
// system error value as a time-out. Both lookups check the range first and fall back to a fixed
// text or an empty condition.
struct CodeInfo
{
    // The array's length comes from the enum, so a row missing from the end of the table would
    // leave this null, and a std::string must not be built from null.
    const char *message;
    ErrorType condition;
};

using ET = ErrorType;

// Indexed by the numeric value of VEXLErrorCode.
constexpr std::array<CodeInfo, static_cast<size_t>(VEXLErrorCode::ErrorCodeMax) + 1> CodeTable = {{
    {"Ok", ET::Success},
    {"VEXL is connected", ET::ConnectionError},
    {"VEXL is disconnected", ET::ConnectionError},
    {"Short write", ET::ShortTransfer},
    {"Short read", ET::ShortTransfer},
    {"mirror check: empty request", ET::ProtocolError},
    {"mirror check: empty response", ET::ProtocolError},
    {"mirror check: response too short", ET::ProtocolError},
    {"mirror check: mismatched mirror data", ET::ProtocolError},
    {"mirror transaction: max retries exceeded (possibly a network issue)", ET::ConnectionError},
    {"invalid VEXL buffer header", ET::ProtocolError},
    {"no command response received from VEXL", ET::Timeout},
    {"unexpected response size", ET::ProtocolError},
    {"command argument out of range", ET::ProtocolError},
    {"invalid pipe/endpoint", ET::ProtocolError},
    {"no VME response", ET::VMEError},
    {"VME bus error (BERR)", ET::VMEError},
    {"host lookup failed", ET::ConnectionError},
    {"empty hostname/ip given", ET::ConnectionError},
    {"could not bind local sockets", ET::ConnectionError},
    {"generic socket error", ET::ConnectionError},
    {"socket read timeout", ET::Timeout},
    {"socket write timeout", ET::Timeout},
    {"UDP packet channel out of range", ET::ProtocolError},
    {"UDP dataWordCount exceeds received packet length", ET::ProtocolError},
    {"UDP outgoing max packet size exceeded", ET::ProtocolError},
    {"number of stacks exceeded", ET::ProtocolError},
    {"VEXL stack memory exceeded", ET::ProtocolError},
    {"immediate stack reserved memory exceeeded", ET::ProtocolError},
    {"Stack syntax error (wrong amod or opcode?)", ET::ProtocolError},
    {"Stack segment size (128 words) exceeded", ET::ProtocolError},
    {"Stack 0 is reserved for immediate commands", ET::ProtocolError},
    {"Mirror transaction max words exceeded", ET::ProtocolError},
    {"Invalid stack header", ET::ProtocolError},
    {"Non-block VME address mode given", ET::ProtocolError},
    {"Timer count exceeded", ET::ProtocolError},
    {"Readout Setup Error", ET::ProtocolError},
    {"Unexpected buffer header", ET::ProtocolError},
    {"VEXL is in use", ET::ConnectionError},
    {"No VEXL_USB device found (FTDI)", ET::ConnectionError},
    {"Incorrect USB chip configuration (FTDI)", ET::ConnectionError},
    {"VEXL Super Command Timeout", ET::Timeout},
    {"VEXL Stack Command Timeout", ET::Timeout},
    {"ShortSuperFrame", ET::ProtocolError},
    {"SuperFormatError", ET::ProtocolError},
    {"StackFormatError", ET::ProtocolError},
    {"SuperReferenceMismatch", ET::ProtocolError},
    {"StackReferenceMismatch", ET::ProtocolError},
    {"StackExecRequestLost", ET::ConnectionError},
    {"StackExecResponseLost", ET::ConnectionError},
    {"FirmwareTooOld (VEXL firmware update required)", ET::ConnectionError},
    {"<internal ErrorCodeMax value>", ET::Success},
}};

// Indexed by the numeric value of ErrorType, so the order of the texts must follow the
// enumerators.
constexpr std::array<const char *, 6> ErrorTypeMessages = {
    "Success", "Connection Error", "Timeout", "Short Transfer", "VEXL Protocol Error", "VME Error"};

// The one code outside "vexl_error" that counts as a time-out.
constexpr int SystemTimeoutValue = 11;

// Error values are plain ints that a caller can set freely, so both tables are indexed only after
// this test. Negative values are ruled out before the conversion to size_t.
template <typename Table> bool in_table(const Table &table, int value)
{
    return value >= 0 && static_cast<size_t>(value) < table.size();
}

class ErrorTypeCategory: public std::error_category
{
public:
    const char *name() const noexcept override { return "vexl error type"; }

    std::string message(int condition) const override
    {
        return in_table(ErrorTypeMessages, condition) ? ErrorTypeMessages[condition] : "unrecognized error type";
    }

    using std::error_category::equivalent;

    // Comparing a code with a condition asks the categories of both sides. System codes know
    // nothing of ErrorType, so the match has to be made here: value 11 of system_category equals
    // the Timeout condition, while value 11 of another category does not match through this
    // function. The using declaration above keeps the base class's other overload visible, which
    // this override would otherwise hide.
    bool equivalent(const std::error_code &code, int condition) const noexcept override
    {
        return condition == static_cast<int>(ErrorType::Timeout) && code.category() == std::system_category()
            && code.value() == SystemTimeoutValue;
    }
};

const ErrorTypeCategory &error_type_category()
{
    // Categories are compared by address, so every code and condition must refer to this one
    // object. As a function-local static it is built on first use, which also works during the
    // initialization of other static objects.
    static const ErrorTypeCategory instance;
    return instance;
}

class VEXLErrorCategory: public std::error_category
{
public:
    const char *name() const noexcept override { return "vexl_error"; }

    std::string message(int code) const override
    {
        // The table has one row more than the value of ErrorCodeMax, so ErrorCodeMax itself still
        // finds a row and the next value gets the fallback text.
        return in_table(CodeTable, code) ? CodeTable[code].message : "unrecognized VEXL error";
    }

    // The code at index 3, "Short write", maps to ShortTransfer, so it compares equal to
    // make_error_condition(ErrorType::ShortTransfer).
    std::error_condition default_error_condition(int code) const noexcept override
    {
        // The empty condition belongs to the generic category, so an unknown code equals no
        // ErrorType condition, not even Success.
        if (!in_table(CodeTable, code))
            return {};
        return {static_cast<int>(CodeTable[code].condition), error_type_category()};
    }
};

const VEXLErrorCategory &vexl_error_category()
{
    static const VEXLErrorCategory instance;
    return instance;
}

} // namespace

// The standard library looks this name up in the enum's own namespace when it converts an error
// code enum, so it has to stay beside VEXLErrorCode.
std::error_code make_error_code(VEXLErrorCode code)
{
    return {static_cast<int>(code), vexl_error_category()};
}

std::error_condition make_error_condition(ErrorType type)
{
    return {static_cast<int>(type), error_type_category()};
}

} // namespace tarvolk::vexl
