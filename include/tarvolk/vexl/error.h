// Error codes of the library and the error conditions callers compare them with.
#pragma once

#include <system_error>

#include "tarvolk/vexl/export.h"

namespace tarvolk::vexl
{

// The library's own error codes (category "vexl_error").
enum class VEXLErrorCode : int
{
    Ok,
    IsConnected,
    IsDisconnected,
    ShortWrite,
    ShortRead,
    MirrorEmptyRequest,
    MirrorEmptyResponse,
    MirrorResponseTooShort,
    MirrorDataMismatch,
    MirrorMaxRetriesExceeded,
    InvalidBufferHeader,
    NoCommandResponse,
    UnexpectedResponseSize,
    CommandArgumentOutOfRange,
    InvalidPipe,
    NoVMEResponse,
    VMEBusError,
    HostLookupFailed,
    EmptyHostname,
    BindLocalSocketsFailed,
    SocketError,
    SocketReadTimeout,
    SocketWriteTimeout,
    UDPPacketChannelOutOfRange,
    UDPDataWordCountExceedsPacketLength,
    UDPOutgoingMaxPacketSizeExceeded,
    StackCountExceeded,
    StackMemoryExceeded,
    ImmediateStackMemoryExceeded,
    StackSyntaxError,
    StackSegmentSizeExceeded,
    Stack0Reserved,
    MirrorMaxWordsExceeded,
    InvalidStackHeader,
    NonBlockAddressMode,
    TimerCountExceeded,
    ReadoutSetupError,
    UnexpectedBufferHeader,
    InUse,
    USBDeviceNotFound,
    USBChipConfigError,
    SuperCommandTimeout,
    StackCommandTimeout,
    ShortSuperFrame,
    SuperFormatError,
    StackFormatError,
    SuperReferenceMismatch,
    StackReferenceMismatch,
    StackExecRequestLost,
    StackExecResponseLost,
    FirmwareTooOld,
    // End marker of the enumeration; no operation reports it.
    ErrorCodeMax,
};

// Kinds of failure (category "vexl error type"); compare a std::error_code with these by ==.
enum class ErrorType : int
{
    Success,
    ConnectionError,
    Timeout,
    ShortTransfer,
    ProtocolError,
    VMEError,
};

TARVOLK_VEXL_EXPORT std::error_code make_error_code(VEXLErrorCode code);
TARVOLK_VEXL_EXPORT std::error_condition make_error_condition(ErrorType type);

} // namespace tarvolk::vexl

namespace std
{
template <> struct is_error_code_enum<tarvolk::vexl::VEXLErrorCode>: true_type {};
template <> struct is_error_condition_enum<tarvolk::vexl::ErrorType>: true_type {};
} // namespace std
