// The start and the end of the parser thread of a readout or a replay.
#include "readout/parser/parser_pipeline.h"

#include <utility>

#include "tarvolk/vexl/parser_thread.h"

namespace tarvolk::vexl::detail
{

void ParserPipeline::start(const std::vector<StackCommandBuilder> &readoutStacks, void *userContext,
                           std::function<void()> afterEnd)
{
    state = readout_parser::make_readout_parser(readoutStacks, userContext);
    thread = std::thread([this, afterEnd = std::move(afterEnd)] {
        readout_parser::run_readout_parser(state, counters, snoopQueues, callbacks, quit);
        ended = true;
        if (afterEnd)
            afterEnd();
    });
}

void ParserPipeline::end()
{
    quit = true;
    if (!thread.joinable())
        return;
    snoopQueues.filledBufferQueue().enqueue(nullptr);
    thread.join();
}

} // namespace tarvolk::vexl::detail
