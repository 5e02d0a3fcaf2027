// The version report: the add-on is loaded (its module is not initialised), the loader names the
// file it resolved, and the image's program headers lead to the build id note in memory.
#include "sim/host/cli/version.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/sys/library.h"

#ifndef TALVIK_VERSION
#error "the build defines TALVIK_VERSION from the project's version"
#endif

namespace host {

int PrintVersion(const CommonOptions& options)
{
    std::cout << "talvik-host " << TALVIK_VERSION << '\n';
    const std::string path = options.addonPath.empty() ? DefaultAddonPath() : options.addonPath;
    std::string error;
    const std::unique_ptr<CAddonLibrary> library = CAddonLibrary::Open(path, error);
    if (!library) {
        // The version is asked for to learn what is installed: a missing add-on is an answer, not
        // a failure, so say where it was looked for.
        std::vector<std::string> places = {path};
        if (options.addonPath.empty()) places = DefaultAddonPlaces();
        std::cout << "add-on: not found (looked for";
        for (size_t i = 0; i < places.size(); ++i) std::cout << (i == 0 ? " " : ", ") << places[i];
        std::cout << ")\n";
        std::cerr << "talvik-host: " << error << '\n';
        return kExitOk;
    }
    // An exported function lies in the add-on's own image: the loader names its file, and its
    // program headers lead to the note.
    const void* entry = library->Symbol("KoInitModule");
    std::string loaded = path;
    if (std::string file = sim::sys::Library::FileOf(entry); !file.empty()) loaded = file;
    std::error_code unresolved;
    if (std::filesystem::path real = std::filesystem::canonical(loaded, unresolved); !unresolved)
        loaded = real.string();
    const std::string id = entry ? sim::sys::BuildIdOfLoadedObject(entry) : std::string();
    std::cout << "add-on: " << loaded << '\n';
    std::cout << "build id: " << (id.empty() ? "none" : id) << '\n';
    return kExitOk;
}

}  // namespace host
