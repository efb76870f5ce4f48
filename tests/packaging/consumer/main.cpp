// Outside consumer of the installed library: decodes a frame header and logs it through get_logger.
#include <tarvolk/vexl.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cstdio>
#include <sstream>

int main()
{
    using namespace tarvolk::vexl;
    const auto text = decode_frame_header(0xF3012005u);
    if (text != "StackResultFrame (len=5, stackNum=1, ctrlId=1, frameFlags=none)")
    {
        std::fprintf(stderr, "unexpected decode: %s\n", text.c_str());
        return 1;
    }

    // The library's loggers and this program must agree on spdlog and fmt for the line to arrive intact.
    // A logger fetched before the default sinks change writes to the new ones.
    auto logger = get_logger("consumer");
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%n: %v");
    set_default_sinks({sink});
    logger->warn("decoded {}", text);

    const auto expected = "consumer: decoded " + text + "\n";
    if (out.str() != expected)
    {
        std::fprintf(stderr, "unexpected log output: '%s'\n", out.str().c_str());
        return 1;
    }
    return 0;
}
