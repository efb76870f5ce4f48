// ZIP backend: the checks and descriptions of the codes its writer and reader report.
#include "listfile/zip_backend.h"

#include <stdexcept>

#include <fmt/format.h>
#include <lz4frame.h>

namespace tarvolk::vexl::listfile::zip_backend
{

// Any value but Ok throws, also one that Code does not list. Step "open" with OpenError gives the
// text "open: -111".
void check(const char *step, int32_t code)
{
    if (code != Ok)
        throw std::runtime_error(fmt::format("{}: {}", step, code));
}

std::string describe(int32_t code)
{
    // There is no default label; values outside the enum, such as -104, leave the switch and get
    // the text at the end.
    switch (code)
    {
    case Ok: return "no error";
    case StreamError: return "the file cannot be read or positioned";
    case DataError: return "the compressed data is damaged";
    case MemError: return "out of memory";
    case EndOfList: return "no such entry";
    case ParamError: return "not possible in this state";
    case FormatError: return "not a ZIP archive";
    case CrcError: return "the data does not match its CRC: it is damaged";
    case SupportError: return "not supported: the entry is encrypted or compressed by an unknown method";
    case OpenError: return "the file cannot be opened";
    case CloseError: return "closing the file failed";
    case ReadError: return "reading the file failed";
    case WriteError: return "writing the file failed";
    }
    return "unknown error";
}

// lz4 returns its errors as negated codes in a size_t, so error 1 prints as 18446744073709551615
// where size_t has 64 bits. Results that are no error pass through, which lets a call be wrapped
// in place.
size_t check_lz4(const char *step, size_t result)
{
    if (LZ4F_isError(result))
        throw std::runtime_error(fmt::format("{}: {}", step, static_cast<uint64_t>(result)));
    return result;
}

} // namespace tarvolk::vexl::listfile::zip_backend
