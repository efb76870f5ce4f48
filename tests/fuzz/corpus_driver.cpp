// A main() for the fuzz targets outside libFuzzer: runs the target once on each file it is given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Defined only by the targets that set something up before their first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace
{

// Runs the target on the file's bytes, held in a buffer of exactly their size (as libFuzzer holds
// them), so that AddressSanitizer sees a read past the input's end. False when the file cannot be read.
bool run_file(const char *path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return false;
    const auto size = static_cast<size_t>(file.tellg());
    std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
    file.seekg(0);
    if (!file.read(reinterpret_cast<char *>(data.get()), static_cast<std::streamsize>(size)))
        return false;
    std::fprintf(stderr, "Running: %s (%zu bytes)\n", path, size);
    LLVMFuzzerTestOneInput(data.get(), size);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    for (int i = 1; i < argc; ++i)
    {
        if (!run_file(argv[i]))
        {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 1;
        }
    }
    return 0;
}
