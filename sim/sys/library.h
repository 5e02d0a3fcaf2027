// A shared library loaded as the reporting service loads its add-ons: every symbol bound at load
// (a library that lacks one fails here, not at its first call), its symbols kept to itself.
#pragma once

#include <memory>
#include <string>

namespace sim::sys {

class Library {
public:
    // The library at `path`, or null with `why` saying what the loader found wrong ("no such
    // file", a missing symbol, a foreign format).
    static std::unique_ptr<Library> Open(const std::string& path, std::string& why);
    ~Library();  // unloads it (the loader keeps it while another handle holds it)
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The address of an exported symbol, or null when the library has none of that name.
    void* Symbol(const char* name) const;

    // Whether the library at `path` is loaded in this process, without loading it.
    static bool IsLoaded(const std::string& path);
    // The file of the loaded object that holds `address`, as the loader names it; empty when no
    // loaded object holds it.
    static std::string FileOf(const void* address);

private:
    explicit Library(void* handle) : m_handle(handle) {}
    void* m_handle;
};

}  // namespace sim::sys
