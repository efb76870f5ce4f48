// Loading of the D3XX driver library with dlopen, entry resolution by name, and checked transfers.
#include "controller/d3xx.h"

#include <dlfcn.h>

#include <algorithm>
#include <type_traits>

#include "tarvolk/vexl/logging.h"

namespace tarvolk::vexl::usb
{

namespace
{

// Finds the USB driver library at run time and turns it into a table of function pointers that the
// transfer helpers call through. Loading tries the folder of the module holding this code, then
// the system's search, and drops a library that lacks any required entry. The process-wide list is
// built on first use and then kept, so its pointers stay valid and a failed load is not tried
// again.
std::shared_ptr<spdlog::logger> loader_logger()
{
    return get_logger("vexl_usb");
}

std::string dl_error_text()
{
    // dlerror() returns null when no error is pending, and building a std::string from null is
    // undefined. Reading it also clears the error, so it is called once.
    const char *text = dlerror();
    return text ? text : "unknown error";
}

// Opens the library from `folder` when one is given, else by its plain name.
void *open_library(const std::string &name, const std::string &folder, std::string &loadedFrom)
{
    if (!folder.empty())
    {
        loadedFrom = folder + "/" + name;
        if (void *lib = dlopen(loadedFrom.c_str(), RTLD_NOW | RTLD_LOCAL))
            return lib;
    }
    // A failed attempt in the folder falls through to here without a log message; the message
    // below reports the error of this second attempt.
    loadedFrom = name;
    if (void *lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL))
        return lib;
    loader_logger()->info("ftd3xx: could not load {} (error {})", name, dl_error_text());
    return nullptr;
}

// Resolves "FT3_" + name, else "FT_" + name.
template <typename Entry> bool resolve_entry(void *lib, const char *name, Entry &entry)
{
    void *address = dlsym(lib, (std::string("FT3_") + name).c_str());
    if (!address)
        address = dlsym(lib, (std::string("FT_") + name).c_str());
    // dlsym() yields a void pointer, which needs a cast to become a function pointer; entries of
    // other types take the address as it is.
    if constexpr (std::is_pointer_v<Entry> && std::is_function_v<std::remove_pointer_t<Entry>>)
        entry = reinterpret_cast<Entry>(address);
    else
        entry = address;
    return address != nullptr;
}

// Fills every entry of `api`; returns the name of the first one the library lacks, or nullptr.
const char *resolve_entries(void *lib, Ftd3xxApi &api)
{
    const char *missing = nullptr;
    auto resolve = [&](const char *name, auto &entry) {
        // After the first miss the remaining lookups are skipped, leaving those entries null, so a
        // table with a missing name must not be used.
        if (!missing && !resolve_entry(lib, name, entry))
            missing = name;
    };
    resolve("Create", api.Create);
    resolve("Close", api.Close);
    resolve("CreateDeviceInfoList", api.CreateDeviceInfoList);
    resolve("GetDeviceInfoList", api.GetDeviceInfoList);
    resolve("GetChipConfiguration", api.GetChipConfiguration);
    resolve("GetDriverVersion", api.GetDriverVersion);
    resolve("GetLibraryVersion", api.GetLibraryVersion);
    resolve("SetPipeTimeout", api.SetPipeTimeout);
    resolve("SetStreamPipe", api.SetStreamPipe);
    resolve("ClearStreamPipe", api.ClearStreamPipe);
    resolve("AbortPipe", api.AbortPipe);
    resolve("FlushPipe", api.FlushPipe);
    resolve("ReadPipe", api.ReadPipe);
    resolve("ReadPipeEx", api.ReadPipeEx);
    resolve("WritePipe", api.WritePipe);
    resolve("WritePipeEx", api.WritePipeEx);
    resolve("GetOverlappedResult", api.GetOverlappedResult);
    resolve("ResetDevicePort", api.ResetDevicePort);
    resolve("CycleDevicePort", api.CycleDevicePort);
    return missing;
}

std::vector<Ftd3xxApi> load_process_apis()
{
    return load_ftd3xx_apis({Ftd3xxLibraryName}, own_library_folder());
}

std::vector<const Ftd3xxApi *> pointers_to(const std::vector<Ftd3xxApi> &apis)
{
    std::vector<const Ftd3xxApi *> result;
    // The result points into the given vector, which must outlive it and must not be resized.
    for (const auto &api: apis)
        result.push_back(&api);
    return result;
}

} // namespace

std::vector<Ftd3xxApi> load_ftd3xx_apis(const std::vector<std::string> &names, const std::string &folder)
{
    std::vector<Ftd3xxApi> apis;
    for (const auto &name: names)
    {
        Ftd3xxApi api{};
        void *lib = open_library(name, folder, api.fileName);
        if (!lib)
            continue;
        if (const char *missing = resolve_entries(lib, api))
        {
            loader_logger()->warn("ftd3xx: {} does not export FT_{}", api.fileName, missing);
            // Only rejected libraries are closed. Accepted ones stay open, because the stored
            // entries point into them.
            dlclose(lib);
            continue;
        }
        uint32_t version = 0;
        api.GetLibraryVersion(&version);
        loader_logger()->info("ftd3xx: loaded {}, library version 0x{:08x}", api.fileName, version);
        apis.push_back(std::move(api));
    }
    return apis;
}

std::string own_library_folder()
{
    Dl_info info{};
    // Looks up the address of this very function, which yields the path of the module that
    // contains it, be it a shared library or the program.
    if (!dladdr(reinterpret_cast<void *>(&own_library_folder), &info) || !info.dli_fname)
        return {};
    const std::string path = info.dli_fname;
    // A relative path would depend on the working directory, so it gives an empty folder and the
    // loader uses the plain name alone.
    if (path.empty() || path.front() != '/')
        return {};
    // "/opt/app/libx.so" gives "/opt/app"; a file directly under the root gives an empty string,
    // which again means no folder.
    return path.substr(0, path.rfind('/'));
}

const std::vector<const Ftd3xxApi *> &ftd3xx_apis()
{
    static const std::vector<Ftd3xxApi> apis = load_process_apis();
    // Must follow apis, since it holds addresses of its elements. Both are initialised once, even
    // with several threads calling.
    static const std::vector<const Ftd3xxApi *> pointers = pointers_to(apis);
    return pointers;
}

FtStatus read_pipe(const Ftd3xxApi &api, FtHandle handle, uint8_t endpoint, uint8_t *buffer, uint32_t length,
    size_t &transferred)
{
    uint32_t count = 0;
    const FtStatus status = api.ReadPipeEx(handle, endpoint, buffer, length, &count, nullptr);
    // Caps the reported count at the buffer size: with a length of 512, a count of 600 becomes
    // 512. It is set on failure too, so callers can see a partial transfer.
    transferred = std::min(count, length);
    return status;
}

FtStatus write_pipe(const Ftd3xxApi &api, FtHandle handle, uint8_t endpoint, const uint8_t *buffer,
    uint32_t length, size_t &transferred)
{
    uint32_t count = 0;
    // The driver's declaration takes a mutable buffer; it only reads from it.
    const FtStatus status = api.WritePipeEx(handle, endpoint, const_cast<uint8_t *>(buffer), length, &count, nullptr);
    transferred = std::min(count, length);
    return status;
}

} // namespace tarvolk::vexl::usb
