// The build id of a loaded object: the POSIX side, for ELF objects. The object's program headers,
// as the loader mapped them, lead to its notes; the GNU build id note holds the id.
#include "sim/sys/build_id.h"

#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstring>

namespace sim::sys {
namespace {

struct BuildIdSearch {
    const void* address = nullptr;
    std::string id;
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
    if (address) ::dl_iterate_phdr(VisitObject, &search);
    return search.id;
}

}  // namespace sim::sys
