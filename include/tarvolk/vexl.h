// Umbrella header: includes every public header of the tarvolk-vexl library.
#pragma once

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/data_filter.h"
#include "tarvolk/vexl/eth_header.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/framing.h"
#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/ticket_lock.h"
#include "tarvolk/vexl/util_env.h"
#include "tarvolk/vexl/util_files.h"
#include "tarvolk/vexl/util_signal.h"
