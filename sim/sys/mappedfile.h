// A model file mapped for reading: its pages are read as they are touched and can be handed back
// once parsed, so that a large file is never held whole beside the model built from it.
//
// Another process may truncate or rewrite the file while it is mapped (an editor saving in place).
// A read of a page past the new end would raise SIGBUS and end the process; instead, while a
// file is mapped, a SIGBUS on its pages maps zero pages over the rest of it and marks it changed,
// and the reader asks Changed() before it trusts what it read. On Windows the file is opened so
// that no other process may write it while it is mapped; one that has it open for writing already
// makes it read into memory instead, and Changed() compares its size and time as on Linux.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sim::sys {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the regular, non-empty file at `path` for reads on this thread. False, with nothing
    // mapped, when it cannot be: the caller then reads the file in another way, which says what
    // is wrong with it. One file at a time per thread.
    bool Map(const std::string& path);

    std::string_view Bytes() const { return m_bytes; }

    // Hands the pages wholly inside [begin, end) back; they are read again if touched.
    void Release(size_t begin, size_t end) const;

    // Whether a read met a page the file no longer has (cheap: no system call).
    bool Faulted() const { return m_region.faulted != 0; }
    // Whether the file was changed since it was mapped: a read met a page it no longer has, or
    // its size or modification time is no longer what they were.
    bool Changed() const;

    // For tests: called with the path once a file is mapped and before any of it is read, so that
    // a test can change the file at exactly that point. Empty to call nothing.
    static void SetAfterMapHookForTesting(std::function<void(const std::string&)> hook);

    // What the SIGBUS handler knows of the file mapped on its thread.
    struct Region {
        char* begin = nullptr;
        size_t size = 0;  // whole pages
        volatile sig_atomic_t faulted = 0;
    };

private:
    std::string_view m_bytes;
    Region m_region;
    int m_fd = -1;  // the system's handle of the open file (POSIX)
    // Windows: the open file and its mapping, or the copy read while another process had the file
    // open for writing (a file cannot be mapped safely then). Unused on POSIX.
    [[maybe_unused]] void* m_file = nullptr;
    [[maybe_unused]] void* m_mapping = nullptr;
    std::string m_copy;
    int64_t m_size = 0;
    int64_t m_modifiedSeconds = 0;
    int64_t m_modifiedNanoseconds = 0;
};

}  // namespace sim::sys
