// Mapping a file for reading: the Windows side. The file is opened for reading with no other
// writer allowed, so while it is mapped nobody can truncate or rewrite it (a writer's open fails
// with a sharing violation) and no read can fault. A file that another process has open for
// writing already cannot be opened so; it is read into memory instead, and its size and time
// after the load tell whether it changed meanwhile.
#include "sim/sys/mappedfile.h"

#include <algorithm>

#include "sim/sys/windows_text.h"

namespace sim::sys {

namespace {

std::function<void(const std::string&)>& AfterMapHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

struct Stamp {
    int64_t size = -1;
    int64_t written = -1;
};

Stamp StampOf(HANDLE file)
{
    Stamp stamp;
    LARGE_INTEGER size{};
    FILETIME written{};
    if (!GetFileSizeEx(file, &size) || !GetFileTime(file, nullptr, nullptr, &written)) return stamp;
    stamp.size = size.QuadPart;
    stamp.written = (static_cast<int64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    return stamp;
}

}  // namespace

MappedFile::~MappedFile()
{
    if (m_mapping) {
        UnmapViewOfFile(m_region.begin);
        CloseHandle(static_cast<HANDLE>(m_mapping));
    }
    if (m_file) CloseHandle(static_cast<HANDLE>(m_file));
}

bool MappedFile::Map(const std::string& path)
{
    const std::wstring wide = windows::Wide(path);
    bool shared = false;
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) {
        shared = true;
        file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    const Stamp stamp = StampOf(file);
    if (GetFileType(file) != FILE_TYPE_DISK || stamp.size <= 0 ||
        static_cast<uint64_t>(stamp.size) > static_cast<uint64_t>(SIZE_MAX)) {
        CloseHandle(file);
        return false;
    }
    const size_t size = static_cast<size_t>(stamp.size);
    if (shared) {
        // Read whole while another process may write it; Changed() compares the stamps after.
        std::string copy(size, '\0');
        size_t got = 0;
        while (got < size) {
            const DWORD want = static_cast<DWORD>(std::min<size_t>(size - got, 1u << 30));
            DWORD n = 0;
            if (!ReadFile(file, copy.data() + got, want, &n, nullptr) || n == 0) break;
            got += n;
        }
        if (got < size) m_region.faulted = 1;  // it shrank under the read
        copy.resize(got);
        m_copy = std::move(copy);
        m_bytes = m_copy;
    } else {
        HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (!view) {
            if (mapping) CloseHandle(mapping);
            CloseHandle(file);
            return false;
        }
        m_mapping = mapping;
        m_region.begin = static_cast<char*>(view);
        m_region.size = size;
        m_bytes = std::string_view(static_cast<const char*>(view), size);
    }
    m_file = file;
    m_size = stamp.size;
    m_modifiedSeconds = stamp.written;
    m_modifiedNanoseconds = 0;
    if (const auto& hook = AfterMapHook()) hook(path);
    return true;
}

// The pages of a read-only view are the file's own: the system drops them under memory pressure
// without being told, so nothing is handed back by hand.
void MappedFile::Release(size_t, size_t) const {}

bool MappedFile::Changed() const
{
    if (Faulted()) return true;
    if (!m_file) return true;
    const Stamp now = StampOf(static_cast<HANDLE>(m_file));
    return now.size != m_size || now.written != m_modifiedSeconds;
}

void MappedFile::SetAfterMapHookForTesting(std::function<void(const std::string&)> hook)
{
    AfterMapHook() = std::move(hook);
}

}  // namespace sim::sys
