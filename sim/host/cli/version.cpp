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

#include "sim/host/cli/cli_output.h"
#include "sim/sys/build_id.h"
#include "sim/sys/library.h"

#ifndef TALVIK_VERSION
#error "the build defines TALVIK_VERSION from the project's version"
#endif

namespace host {

int PrintVersion(const CommonOptions& options)
{
    // As GNU programs say it: the name and version, the copyright, the licence and the warranty;
    // then what only this program says, the add-on it would load.
    const std::string path = options.addonPath.empty() ? DefaultAddonPath() : options.addonPath;
    std::string error;
    const std::unique_ptr<CAddonLibrary> library = CAddonLibrary::Open(path, error);
    std::string loaded;
    std::string id;
    if (library) {
        // An exported function lies in the add-on's own image: the loader names its file, and its
        // program headers lead to the note.
        const void* entry = library->Symbol("KoInitModule");
        loaded = path;
        if (std::string file = sim::sys::Library::FileOf(entry); !file.empty()) loaded = file;
        std::error_code unresolved;
        if (std::filesystem::path real = std::filesystem::canonical(loaded, unresolved); !unresolved)
            loaded = real.string();
        id = entry ? sim::sys::BuildIdOfLoadedObject(entry) : std::string();
    }
    std::vector<std::string> places = {path};
    if (options.addonPath.empty()) places = DefaultAddonPlaces();

    if (options.json) {
        std::string out = "{\"name\":\"talvik-host\",\"version\":";
        cli::AppendJsonString(out, TALVIK_VERSION);
        out += ",\"copyright\":";
        cli::AppendJsonString(out, "Copyright (C) " TALVIK_COPYRIGHT);
        out += ",\"license\":\"MIT\",\"addon\":";
        if (library) {
            cli::AppendJsonString(out, loaded);
        } else {
            out += "null";
        }
        out += ",\"buildId\":";
        if (id.empty()) {
            out += "null";
        } else {
            cli::AppendJsonString(out, id);
        }
        if (!library) {
            out += ",\"lookedFor\":[";
            for (size_t i = 0; i < places.size(); ++i) {
                if (i) out += ',';
                cli::AppendJsonString(out, places[i]);
            }
            out += ']';
        }
        std::cout << out << "}\n";
    } else {
        std::cout << "talvik-host " << TALVIK_VERSION << "\n"
                  << "Copyright (C) " TALVIK_COPYRIGHT "\n"
                  << "License MIT: the Expat licence <https://opensource.org/license/mit/>.\n"
                  << "This is free software: you are free to change and redistribute it.\n"
                  << "There is NO WARRANTY, to the extent permitted by law.\n\n";
        if (library) {
            std::cout << "add-on: " << loaded << '\n';
            std::cout << "build id: " << (id.empty() ? "none" : id) << '\n';
        } else {
            // The version is asked for to learn what is installed: a missing add-on is an answer,
            // not a failure, so say where it was looked for.
            std::cout << "add-on: not found (looked for";
            for (size_t i = 0; i < places.size(); ++i) std::cout << (i == 0 ? " " : ", ") << places[i];
            std::cout << ")\n";
        }
    }
    if (!library) std::cerr << "talvik-host: " << error << '\n';
    return kExitOk;
}

}  // namespace host
