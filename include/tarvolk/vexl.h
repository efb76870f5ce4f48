// Umbrella header: includes every public header of the tarvolk-vexl library.
#pragma once

#include "tarvolk/vexl/connection_type.h"
#include "tarvolk/vexl/error.h"
#include "tarvolk/vexl/export.h"
#include "tarvolk/vexl/frame_headers.h"
#include "tarvolk/vexl/listfile_handles.h"
#include "tarvolk/vexl/readout_buffer.h"
