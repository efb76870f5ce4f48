// Internal form of the USB post-connect cleanup, with its time bound chosen by the caller.
#pragma once

#include <chrono>
#include <system_error>

#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/usb_transport.h"

namespace tarvolk::vexl::usb
{

struct CleanupLimits
{
    // How long the data pipe may keep bringing data once the DAQ mode write is done (or given up).
    std::chrono::milliseconds dataDrainAfterDaqOff{10000};
};

// The code of a cleanup whose data drain passed CleanupLimits::dataDrainAfterDaqOff.
constexpr VEXLErrorCode DataDrainTimeout = VEXLErrorCode::StackCommandTimeout;

std::error_code post_connect_cleanup(Impl &impl, const CleanupLimits &limits);

} // namespace tarvolk::vexl::usb
