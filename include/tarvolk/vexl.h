// Umbrella header: includes every public header of the tarvolk-vexl library.
#pragma once

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/eth_header.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/logging.h"
#include "tarvolk/vexl/protected.h"
#include "tarvolk/vexl/readout_buffer.h"
#include "tarvolk/vexl/span.h"
#include "tarvolk/vexl/stack_commands.h"
#include "tarvolk/vexl/stack_encoding.h"
#include "tarvolk/vexl/super_commands.h"
#include "tarvolk/vexl/ticket_lock.h"
