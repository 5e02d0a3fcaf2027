// Mapping a model file for reading.
#include "sim/plant/mappedfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace sim::plant {

// Maps a whole file read-only and unmaps it on destruction. The view in m_bytes is the only record
// of the mapping: empty means there is nothing to unmap or release.
MappedFile::~MappedFile()
{
    if (!m_bytes.empty()) ::munmap(const_cast<char*>(m_bytes.data()), m_bytes.size());
}

bool MappedFile::Map(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    void* mapped = MAP_FAILED;
    // An empty file is left out because mmap rejects a zero length; `mapped` then stays
    // MAP_FAILED, so one check below covers these cases too.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (mapped == MAP_FAILED) return false;
    ::madvise(mapped, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
    m_bytes = std::string_view(static_cast<const char*>(mapped), static_cast<size_t>(st.st_size));
    return true;
}

void MappedFile::Release(size_t begin, size_t end) const
{
    if (m_bytes.empty()) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // The start rounds up and the end down, which spares pages shared with neighbouring bytes:
    // with 4096-byte pages, [5000, 13000) releases [8192, 12288).
    const size_t from = (begin + page - 1) / page * page;
    const size_t to = std::min(end, m_bytes.size()) / page * page;
    if (from < to) ::madvise(const_cast<char*>(m_bytes.data()) + from, to - from, MADV_DONTNEED);
}

}  // namespace sim::plant
