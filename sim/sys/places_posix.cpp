// The user's places: the POSIX side, after the XDG base directories.
#include "sim/sys/places.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace sim::sys {
namespace {

// An unset variable (null from getenv) and one set to nothing both come back empty, so UserFolder
// needs one test to fall through.
std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string();
}

std::string UserFolder(const char* variable, const char* belowHome)
{
    if (std::string folder = Variable(variable); !folder.empty()) return folder;
    // HOME=/home/u with ".cache" gives /home/u/.cache; whether the folder exists is not checked.
    if (std::string home = Variable("HOME"); !home.empty()) return home + "/" + belowHome;
    return {};
}

}  // namespace

std::string CacheFolder() { return UserFolder("XDG_CACHE_HOME", ".cache"); }
std::string ConfigFolder() { return UserFolder("XDG_CONFIG_HOME", ".config"); }

std::string ProgramFile()
{
    std::error_code ec;
    // The error_code overload turns an unreadable link into an empty result instead of an
    // exception.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : program.string();
}

}  // namespace sim::sys
