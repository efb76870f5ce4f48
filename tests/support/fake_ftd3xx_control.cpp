// Reaches the control interface of the fake D3XX driver that this process loads by name.
#include <dlfcn.h>

#include "fake_ftd3xx.h"

namespace tarvolk::vexl::test::fake_ftd3xx
{

Driver *driver()
{
    static Driver *const instance = []() -> Driver * {
        void *lib = dlopen("libftd3xx.so", RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return nullptr;
        auto entry = reinterpret_cast<Driver *(*)()>(dlsym(lib, "fake_ftd3xx_driver"));
        return entry ? entry() : nullptr;
    }();
    return instance;
}

} // namespace tarvolk::vexl::test::fake_ftd3xx
