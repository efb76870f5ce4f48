// Internal entry point of SplitZipCreator: the clock that measures the age of a listfile entry.
#pragma once

#include "listfile/zip_creator_access.h"
#include "tarvolk/vexl/split_listfile.h"

namespace tarvolk::vexl::listfile::detail
{

struct SplitZipCreatorAccess
{
    // Replaces std::chrono::steady_clock::now as the creator's clock.
    static void setClock(SplitZipCreator &creator, SteadyClock clock);
};

} // namespace tarvolk::vexl::listfile::detail
