// Loading a shared library: the POSIX side, on the dynamic loader.
#include "sim/sys/library.h"

#include <dlfcn.h>

namespace sim::sys {

std::unique_ptr<Library> Library::Open(const std::string& path, std::string& why)
{
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message as it hands it over, so it is called once and the pointer
        // kept.
        const char* error = ::dlerror();
        why = error ? error : "unknown reason";
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(handle));
}

Library::~Library() { ::dlclose(m_handle); }

void* Library::Symbol(const char* name) const { return ::dlsym(m_handle, name); }

bool Library::IsLoaded(const std::string& path)
{
    // A hit with RTLD_NOLOAD still adds a reference to the library; without the dlclose below, it
    // would stay loaded after its owner let go.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

std::string Library::FileOf(const void* address)
{
    Dl_info info{};
    // dladdr returns 0 for failure, not for success.
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

}  // namespace sim::sys
