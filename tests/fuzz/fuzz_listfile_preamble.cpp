// Fuzz target: the listfile preamble reader over arbitrary file bytes, handed out in pieces of any size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "fuzz_support.h"
#include "tarvolk/vexl/listfile.h"

namespace
{

using namespace tarvolk::vexl::listfile;

// The limit replay reads listfiles with, and one that short inputs can exceed.
constexpr size_t ReplayMaxSize = 100u << 20;
constexpr size_t SmallMaxSize = 64u << 10;

// Read handle over the fuzz input that hands out at most `chunk` bytes per read.
class InputReadHandle: public ReadHandle
{
  public:
    InputReadHandle(const uint8_t *data, size_t size, size_t chunk)
        : data_(data)
        , size_(size)
        , chunk_(chunk)
    {
    }

    size_t read(uint8_t *dest, size_t maxSize) override
    {
        const size_t n = std::min({maxSize, chunk_, size_ - pos_});
        if (n > 0)
            std::memcpy(dest, data_ + pos_, n);
        pos_ += n;
        return n;
    }

    size_t seek(size_t pos) override
    {
        pos_ = std::min(pos, size_);
        return pos_;
    }

    size_t position() const { return pos_; }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t chunk_;
    size_t pos_ = 0;
};

} // namespace

// The first byte gives the largest read the handle answers (bits 0-6: 1 to 128 bytes) and the limit
// (bit 7); the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    InputReadHandle in(data + 1, size - 1, size_t{data[0] & 0x7Fu} + 1);
    const size_t maxSize = data[0] & 0x80 ? SmallMaxSize : ReplayMaxSize;
    try
    {
        const auto preamble = read_preamble(in, maxSize);
        fuzz::check(preamble.magic.size() == 8);
        fuzz::check(in.position() == std::min<size_t>(8, size - 1));
        size_t payload = 0;
        for (const auto &event: preamble.systemEvents)
            payload += event.contents.size();
        fuzz::check(payload <= maxSize);
    }
    catch (const std::runtime_error &)
    {
        // "preambleMaxSize exceeded" is the one error of a bad preamble.
    }
    return 0;
}
