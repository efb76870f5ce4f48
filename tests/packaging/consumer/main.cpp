// Outside consumer of the installed library: decodes a frame header and logs it.
#include <tarvolk/vexl.h>

#include <cstdio>

int main()
{
    using namespace tarvolk::vexl;
    const auto text = decode_frame_header(0xF3012005u);
    if (text != "StackResultFrame (len=5, stackNum=1, ctrlId=1, frameFlags=none)")
    {
        std::fprintf(stderr, "unexpected decode: %s\n", text.c_str());
        return 1;
    }
    return 0;
}
