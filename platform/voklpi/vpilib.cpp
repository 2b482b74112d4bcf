// vpilib - loading shared libraries by name.
#include "vpilib.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

// A null text is stored as an empty string, and a text that does not fit is cut to errorSize - 1
// bytes and a zero.
void putError(char* errorText, size_t errorSize, const char* text)
{
    if (!errorText || errorSize == 0)
        return;
    snprintf(errorText, errorSize, "%s", text ? text : "");
}

// The directory this library was loaded from, where the product's other
// libraries are installed beside it (empty when it cannot be told).
const std::string& ownDirectory()
{
    // Worked out once, on the first call, from the address of a function in this library. A path
    // "/opt/app/libx.so" has its last slash at 8 and gives "/opt/app"; a path with no slash, or
    // with its only slash at 0, gives an empty string, which drops that candidate.
    static const std::string dir = [] {
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void*>(&vpiLoadLibrary), &info) || !info.dli_fname)
            return std::string();
        const std::string path = info.dli_fname;
        const size_t slash = path.rfind('/');
        return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
    }();
    return dir;
}

}  // namespace

extern "C" VPIHANDLE vpiLoadLibrary(const char* name, const char* directory, uint32_t,
                                    char* errorText, size_t errorSize)
{
    if (!name || !*name) {
        putError(errorText, errorSize, "no library name");
        return nullptr;
    }
    // Candidate paths in the order they are tried; a name with a slash leaves just one.
    std::vector<std::string> tries;
    const std::string n(name);
    if (n.find('/') != std::string::npos) {
        tries.push_back(n);
    } else {
        if (directory && *directory) {
            tries.push_back(std::string(directory) + "/lib" + n + ".so");
            tries.push_back(std::string(directory) + "/" + n);
        }
        tries.push_back("lib" + n + ".so");
        tries.push_back(n + ".so");
        if (const std::string& own = ownDirectory(); !own.empty())
            tries.push_back(own + "/lib" + n + ".so");
        if (const char* home = getenv("ZYR_HOME_DIR"); home && *home)
            tries.push_back(std::string(home) + "/lib/lib" + n + ".so");
        tries.push_back(n);
    }
    std::string firstError;
    for (const std::string& path : tries) {
        // RTLD_NOW makes unresolved symbols fail here, where the next path can still be tried, and
        // not at a later call. RTLD_LOCAL keeps the symbols out of the lookups of libraries loaded
        // afterwards.
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h)
            return h;
        const char* err = dlerror();
        // The first message is kept, so the fallbacks that follow do not replace it.
        if (firstError.empty() && err)
            firstError = err;
    }
    putError(errorText, errorSize, firstError.c_str());
    return nullptr;
}

extern "C" void* vpiGetProcAddress(VPIHANDLE library, const char* entry)
{
    if (!library || !entry)
        return nullptr;
    return dlsym(library, entry);
}

extern "C" int vpiFreeLibrary(VPIHANDLE library)
{
    if (!library)
        return VPI_ERR_NULL;
    return dlclose(library) == 0 ? VPI_OK : VPI_ERR_FAIL;
}
