// The user's places: the Windows side. The cache is the user's local application data
// (%LOCALAPPDATA%, which does not roam with the profile), the configuration the roaming one
// (%APPDATA%); a program keeps its own below them, as on Linux.
#include "sim/sys/places.h"

#include "sim/sys/windows_text.h"

namespace sim::sys {

namespace {

// The variable's value; empty when it is not set or set to nothing.
std::string Variable(const wchar_t* name)
{
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        if (n < value.size()) {
            value.resize(n);
            return windows::Narrow(value);
        }
        value.resize(n);
    }
}

}  // namespace

std::string CacheFolder() { return Variable(L"LOCALAPPDATA"); }

std::string ConfigFolder() { return Variable(L"APPDATA"); }

std::string ProgramFile() { return windows::ModuleFileName(nullptr); }

}  // namespace sim::sys
