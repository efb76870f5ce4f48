// Internal factories of VEXLReadout and BlockingReadout behind the public ones: a readout that writes
// its archive to a stream opened elsewhere, and a blocking readout over any readout; and the
// readout's archive creator and parser pipeline.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include "tarvolk/vexl/blocking.h"
#include "tarvolk/vexl/readout.h"
#include "tarvolk/vexl/zip_listfile.h"

namespace tarvolk::vexl::detail
{

struct ParserPipeline;

struct VEXLReadoutAccess
{
    // The listfile output comes from listfileParams when it is given, else it is listfileHandle.
    // With archiveStream (taken over, used only with listfileParams) the archive is written there
    // instead of to a file opened by listfileParams.archivePath, which only names it.
    static VEXLReadout make(VEXL vexl, const CrateConfig &crateConfig, const ListfileParams *listfileParams,
                            const std::shared_ptr<listfile::WriteHandle> &listfileHandle,
                            readout_parser::ReadoutParserCallbacks parserCallbacks, void *userContext,
                            std::FILE *archiveStream);
    // The creator of the archive that the ListfileParams factories make.
    static listfile::ZipCreator &zipCreator(VEXLReadout &readout);
    static ParserPipeline &pipeline(VEXLReadout &readout);
};

// A blocking readout over the readout that makeReadout builds with the hand-over's callbacks and
// the hand-over as their user context; makeReadout's exceptions pass to the caller.
BlockingReadout make_blocking_readout(
    const std::function<VEXLReadout(readout_parser::ReadoutParserCallbacks, EventHandover *)> &makeReadout);

} // namespace tarvolk::vexl::detail
