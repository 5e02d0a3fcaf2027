// The built add-on loaded as the host loads it: its three module functions, a full load-use-unload
// cycle, and its dynamic symbol table.
#include <gtest/gtest.h>

#ifdef __linux__
#include <elf.h>
#endif

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/kocore.h"
#include "platform/reporting.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/host/kit/hostkit.h"
#include "sim/kocore/kocore_sim.h"

namespace {

// Checks the built add-on from outside, at a path fixed by a build macro. Two tests load it
// through the host kit, take the component from it, hand the references back and compare live
// counts of strings and engines read before the load with those read after Close. The third parses
// the file itself with ReadDynamicSymbols and compares the exported names with the three module
// functions. The load tests work with differences, so each baseline has to be read before Open and
// the library must be gone from the process after Close.
constexpr const char* kLibraryPath = TALVIK_LIBRARY_PATH;

// AddRef returns the count with the new reference in it, so one less is the count before the call,
// and Release restores it. With three holders AddRef returns 4 and the result is 3.
uint32_t CountOf(IKoUnknown* p)
{
    const uint32_t count = p->AddRef() - 1;
    p->Release();
    return count;
}

TEST(Library, LoadCreateReleaseUnload)
{
    // A library already in the process is not initialised again by another load, nor unmapped by
    // one Close, so the differences measured below would mean nothing.
    ASSERT_FALSE(host::CAddonLibrary::StillLoaded(kLibraryPath)) << "loaded before the test";
    const int64_t enginesBefore = sim::trace::LiveEngines();
    const int64_t stringsBefore = KoSimLiveStrings();

    std::string error;
    std::unique_ptr<host::CAddonLibrary> library = host::CAddonLibrary::Open(kLibraryPath, error);
    ASSERT_NE(library, nullptr) << error;
    // The three engines exist as soon as Open returns, before Init is called.
    EXPECT_EQ(sim::trace::LiveEngines(), enginesBefore + 3);

    EXPECT_EQ(library->Init(), 0);
    // Starts as a failure, so a Create that leaves it unwritten cannot pass for a success.
    int32_t created = KO_R_FAIL;
    sim::Ptr<REP::IReportingExtension> first = library->Create(&created);
    EXPECT_EQ(created, 0);
    sim::Ptr<REP::IReportingExtension> second = library->Create(&created);
    EXPECT_EQ(created, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    REP::IReportingExtension* extension = first.get();
    // One reference each for first, second and the module.
    EXPECT_EQ(CountOf(extension), 3u);

    // detach gives up the pointer without releasing it, so Release can be called by hand and its
    // result read: 3 to 2, then 2 to 1. From Exit on, extension must not be used.
    EXPECT_EQ(second.detach()->Release(), 2u);
    EXPECT_EQ(first.detach()->Release(), 1u);
    EXPECT_EQ(library->Exit(), 0);  // drops the module's reference: the component is gone
    EXPECT_EQ(library->Exit(), 0);

    library->Close();
    EXPECT_FALSE(host::CAddonLibrary::StillLoaded(kLibraryPath)) << "the library was not unloaded";
    EXPECT_EQ(sim::trace::LiveEngines(), enginesBefore) << "an engine was not destroyed at unload";
    EXPECT_EQ(KoSimLiveStrings(), stringsBefore) << "a static string was not released at unload";
}

TEST(Library, UnloadReleasesWhatIsStillCached)
{
    const int64_t stringsBefore = KoSimLiveStrings();
    std::string error;
    std::unique_ptr<host::CAddonLibrary> library = host::CAddonLibrary::Open(kLibraryPath, error);
    ASSERT_NE(library, nullptr) << error;
    // The kit asks without a creation string; the module function is called directly for one.
    auto create = reinterpret_cast<KoCreateInstanceModuleFn>(library->Symbol("KoCreateInstanceModule"));
    ASSERT_NE(create, nullptr);
    UUID iidExtension{};
    KoUUIDFromString(REP::IID_IReportingExtension_Text, &iidExtension);
    sim::String parameter(KoCreateString(u"kept by the component"));
    void* pv = nullptr;
    ASSERT_EQ(create(REP::CLSID_Talvik, nullptr, iidExtension, parameter.get(), &pv), 0);
    parameter.reset();
    static_cast<IKoUnknown*>(pv)->Release();  // only the module's reference is left

    library->Close();
    EXPECT_FALSE(host::CAddonLibrary::StillLoaded(kLibraryPath));
    EXPECT_EQ(KoSimLiveStrings(), stringsBefore) << "the cached component's creation string outlived the unload";
}

#ifdef __linux__
// The symbol table of an ELF file; on Windows tests/windows reads the DLL's export table instead.
struct DynamicSymbol {
    std::string name;
    unsigned char binding;
    unsigned char type;
    unsigned char visibility;
    bool defined;
};

// The .dynsym entries of a 64-bit ELF file, read from the section headers.
std::vector<DynamicSymbol> ReadDynamicSymbols(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // does not open gives an empty vector, which the size check reports.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<DynamicSymbol> symbols;
    if (bytes.size() < sizeof(Elf64_Ehdr)) {
        // ASSERT macros work only in functions returning void, so the failure is recorded and the
        // empty list returned, which also fails the caller's set comparison.
        ADD_FAILURE() << "cannot read " << path;
        return symbols;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << path << " is not a 64-bit ELF file";
        return symbols;
    }
    // Steps by the entry size the file states, not by sizeof, and copies the header out because
    // the byte buffer promises no alignment.
    auto section = [&](size_t index) {
        Elf64_Shdr s;
        std::memcpy(&s, bytes.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
        return s;
    };
    if (header.e_shoff + size_t{header.e_shnum} * header.e_shentsize > bytes.size()) {
        ADD_FAILURE() << "section headers out of the file";
        return symbols;
    }
    bool found = false;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynsym = section(i);
        if (dynsym.sh_type != SHT_DYNSYM) continue;
        found = true;
        // In a symbol table's header, sh_link is the index of the section with its names.
        const Elf64_Shdr dynstr = section(dynsym.sh_link);
        if (dynsym.sh_offset + dynsym.sh_size > bytes.size() || dynstr.sh_offset + dynstr.sh_size > bytes.size()) {
            ADD_FAILURE() << "symbol table out of the file";
            return symbols;
        }
        const size_t count = dynsym.sh_size / sizeof(Elf64_Sym);
        for (size_t k = 1; k < count; ++k) {  // entry 0 is the null symbol
            Elf64_Sym sym;
            std::memcpy(&sym, bytes.data() + dynsym.sh_offset + k * sizeof(Elf64_Sym), sizeof sym);
            const char* strings = bytes.data() + dynstr.sh_offset;
            const std::string name =
                sym.st_name < dynstr.sh_size ? std::string(strings + sym.st_name) : std::string("<bad name>");
            symbols.push_back({name, static_cast<unsigned char>(ELF64_ST_BIND(sym.st_info)),
                               static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info)),
                               static_cast<unsigned char>(ELF64_ST_VISIBILITY(sym.st_other)),
                               sym.st_shndx != SHN_UNDEF});
        }
    }
    if (!found) ADD_FAILURE() << "no .dynsym in " << path;
    return symbols;
}

TEST(Library, ExportsOnlyTheModuleFunctions)
{
    const std::set<std::string> allowed = {"KoInitModule", "KoExitModule", "KoCreateInstanceModule"};
    std::set<std::string> exported;
    for (const DynamicSymbol& sym : ReadDynamicSymbols(kLibraryPath)) {
        EXPECT_NE(sym.binding, STB_GNU_UNIQUE) << sym.name << " is a unique symbol: dlclose could not unload";
        if (!sym.defined || sym.binding == STB_LOCAL) continue;
        if (sym.visibility == STV_HIDDEN || sym.visibility == STV_INTERNAL) continue;
        exported.insert(sym.name);
        EXPECT_TRUE(allowed.count(sym.name)) << "exported: " << sym.name;
        if (allowed.count(sym.name)) {
            EXPECT_EQ(sym.type, STT_FUNC) << sym.name;
        }
    }
    EXPECT_EQ(exported, allowed);
}
#endif  // __linux__

}  // namespace
