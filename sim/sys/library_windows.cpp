// Loading a shared library: the Windows side. The DLL's own folder is searched first for the DLLs
// it imports (so the platform DLLs beside an add-on are the ones it gets), then the folders the
// process added and the system's; a load that fails says why instead of showing a dialog.
#include "sim/sys/library.h"

#include <filesystem>

#include "sim/sys/windows_text.h"

namespace sim::sys {

namespace {

HMODULE ModuleOf(const void* address)
{
    HMODULE module = nullptr;
    if (!address ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return nullptr;
    return module;
}

std::wstring FullPath(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(windows::Wide(path)), ec);
    return ec ? windows::Wide(path) : full.lexically_normal().wstring();
}

}  // namespace

std::unique_ptr<Library> Library::Open(const std::string& path, std::string& why)
{
    // No "cannot find ..." or "entry point not found" box for a person to click away: the
    // failure comes back as an error code.
    DWORD previousMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    const std::wstring full = FullPath(path);
    HMODULE module =
        LoadLibraryExW(full.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    const DWORD error = module ? 0 : GetLastError();
    SetThreadErrorMode(previousMode, nullptr);
    if (!module) {
        std::error_code ec;
        if (error == ERROR_MOD_NOT_FOUND && !std::filesystem::exists(std::filesystem::path(full), ec))
            why = path + ": no such file";
        else if (error == ERROR_MOD_NOT_FOUND)
            why = path + ": a DLL it imports was not found: " + windows::ErrorText(error);
        else
            why = path + ": " + windows::ErrorText(error);
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(module));
}

Library::~Library() { FreeLibrary(static_cast<HMODULE>(m_handle)); }

void* Library::Symbol(const char* name) const
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

bool Library::IsLoaded(const std::string& path)
{
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, FullPath(path).c_str(), &module) != 0;
}

std::string Library::FileOf(const void* address)
{
    HMODULE module = ModuleOf(address);
    return module ? windows::ModuleFileName(module) : std::string();
}

}  // namespace sim::sys
