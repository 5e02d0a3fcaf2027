// The version report: the add-on is loaded (its module is not initialised), the loader names the
// file it resolved, and the image's program headers lead to the build id note in memory.
#include "sim/host/version.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#ifndef TALVIK_VERSION
#error "the build defines TALVIK_VERSION from the project's version"
#endif

namespace host {
namespace {

struct BuildIdSearch {
    const void* address = nullptr;
    std::string id;
    bool found = false;
};

// Notes are 4-byte aligned on every ELF class Linux uses for them.
size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

std::string BuildIdInNotes(const unsigned char* notes, size_t size)
{
    size_t at = 0;
    while (at + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + at, sizeof header);
        const size_t name = at + sizeof header;
        const size_t desc = name + Align4(header.n_namesz);
        const size_t next = desc + Align4(header.n_descsz);
        if (next > size || next <= at) break;
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(notes + name, "GNU", 4) == 0) {
            std::string hex;
            char digits[3];
            for (size_t i = 0; i < header.n_descsz; ++i) {
                std::snprintf(digits, sizeof digits, "%02x", notes[desc + i]);
                hex += digits;
            }
            return hex;
        }
        at = next;
    }
    return {};
}

int VisitObject(dl_phdr_info* info, size_t, void* data)
{
    auto* search = static_cast<BuildIdSearch*>(data);
    const auto address = reinterpret_cast<ElfW(Addr)>(search->address);
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !holds; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const ElfW(Addr) start = info->dlpi_addr + segment.p_vaddr;
        holds = segment.p_type == PT_LOAD && address >= start && address < start + segment.p_memsz;
    }
    if (!holds) return 0;
    search->found = true;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && search->id.empty(); ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        search->id =
            BuildIdInNotes(reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr), segment.p_memsz);
    }
    return 1;
}

}  // namespace

std::string BuildIdOfLoadedObject(const void* address)
{
    BuildIdSearch search;
    search.address = address;
    dl_iterate_phdr(VisitObject, &search);
    return search.id;
}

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
    Dl_info info{};
    if (entry && dladdr(entry, &info) != 0 && info.dli_fname && *info.dli_fname) loaded = info.dli_fname;
    char resolved[PATH_MAX];
    if (realpath(loaded.c_str(), resolved)) loaded = resolved;
    const std::string id = entry ? BuildIdOfLoadedObject(entry) : std::string();
    std::cout << "add-on: " << loaded << '\n';
    std::cout << "build id: " << (id.empty() ? "none" : id) << '\n';
    return kExitOk;
}

}  // namespace host
