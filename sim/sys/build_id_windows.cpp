// The build id of a loaded object: the Windows side. A PE file has no GNU note; its linker
// (--build-id) writes a CodeView record into the debug directory instead, whose 16-byte signature
// is the start of the same hash of the file's contents, so it changes with every build.
#include "sim/sys/build_id.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace sim::sys {

namespace {

// The CodeView record of a PDB 7.0 reference: "RSDS", the signature, the age, a file name.
struct CodeViewRecord {
    DWORD magic;
    unsigned char signature[16];
    DWORD age;
};
constexpr DWORD kRsds = 0x53445352;  // "RSDS" read little-endian

}  // namespace

std::string BuildIdOfLoadedObject(const void* address)
{
    HMODULE module = nullptr;
    if (!address ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, base, sizeof dos);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE) return {};
    IMAGE_NT_HEADERS64 nt;
    std::memcpy(&nt, base + dos.e_lfanew, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return {};
    if (nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG) return {};
    const IMAGE_DATA_DIRECTORY& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    const size_t entries = directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
    for (size_t i = 0; i < entries; ++i) {
        IMAGE_DEBUG_DIRECTORY entry;
        std::memcpy(&entry, base + directory.VirtualAddress + i * sizeof entry, sizeof entry);
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 ||
            entry.SizeOfData < sizeof(CodeViewRecord))
            continue;
        CodeViewRecord record;
        std::memcpy(&record, base + entry.AddressOfRawData, sizeof record);
        if (record.magic != kRsds) continue;
        std::string hex;
        char digits[3];
        for (const unsigned char byte : record.signature) {
            std::snprintf(digits, sizeof digits, "%02x", byte);
            hex += digits;
        }
        return hex;
    }
    return {};
}

}  // namespace sim::sys
