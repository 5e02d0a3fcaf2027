// Mapping a file for reading, and the SIGBUS guard over the mapping: the POSIX side.
#include "sim/sys/mappedfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace sim::sys {
namespace {

// The file mapped on this thread. Initial-exec: read from the signal handler, which must not make
// the thread's storage on demand.
__attribute__((tls_model("initial-exec"))) thread_local MappedFile::Region* t_region = nullptr;

struct sigaction g_previous {};
size_t g_page = 4096;

std::function<void(const std::string&)>& AfterMapHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

// A SIGBUS on the pages of this thread's mapped file: the file has shrunk under it. Zero pages go
// over the rest of the mapping, so that the read goes on and the reader sees the mark. Only the
// kernel's report of a fault (BUS_ADRERR, BUS_OBJERR) at an address inside those pages is one: a
// SIGBUS sent by a process (kill -BUS, raise) names no address. Any other SIGBUS goes on as it
// would have without this handler, which stays installed for the next mapped file.
void OnBusError(int signal, siginfo_t* info, void* context)
{
    const bool fault = info != nullptr && (info->si_code == BUS_ADRERR || info->si_code == BUS_OBJERR);
    MappedFile::Region* region = t_region;
    char* at = fault ? static_cast<char*>(info->si_addr) : nullptr;
    if (fault && region && at >= region->begin && at < region->begin + region->size) {
        const int saved = errno;
        char* from = region->begin + (static_cast<size_t>(at - region->begin) / g_page) * g_page;
        void* zeros = ::mmap(from, static_cast<size_t>(region->begin + region->size - from), PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = saved;
        if (zeros != MAP_FAILED) {
            region->faulted = 1;
            return;
        }
    }
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(signal, info, context);
        return;
    }
    // Ignored, unless it is a fault: returning would meet the same fault again, and the kernel
    // does not let a fault be ignored either.
    if (g_previous.sa_handler == SIG_IGN && !fault) return;
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(signal);
        return;
    }
    // The default action, which ends the process: a fault comes again on return and ends it where
    // it happened; a signal that was sent is sent again, and arrives once this handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
    if (!fault) ::raise(signal);
}

void InstallHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previous);
    });
}

}  // namespace

MappedFile::~MappedFile()
{
    if (!m_bytes.empty()) {
        if (t_region == &m_region) t_region = nullptr;
        ::munmap(m_region.begin, m_region.size);
    }
    if (m_fd >= 0) ::close(m_fd);
}

bool MappedFile::Map(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    void* mapped = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    if (mapped == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    InstallHandler();
    const size_t size = static_cast<size_t>(st.st_size);
    m_fd = fd;
    m_size = st.st_size;
    m_modifiedSeconds = st.st_mtim.tv_sec;
    m_modifiedNanoseconds = st.st_mtim.tv_nsec;
    m_bytes = std::string_view(static_cast<const char*>(mapped), size);
    m_region.begin = static_cast<char*>(mapped);
    m_region.size = (size + g_page - 1) / g_page * g_page;
    t_region = &m_region;
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    if (const auto& hook = AfterMapHook()) hook(path);
    return true;
}

void MappedFile::Release(size_t begin, size_t end) const
{
    if (m_bytes.empty()) return;
    const size_t from = (begin + g_page - 1) / g_page * g_page;
    const size_t to = std::min(end, m_bytes.size()) / g_page * g_page;
    if (from < to) ::madvise(m_region.begin + from, to - from, MADV_DONTNEED);
}

bool MappedFile::Changed() const
{
    if (Faulted()) return true;
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return true;
    return st.st_size != m_size || st.st_mtim.tv_sec != m_modifiedSeconds ||
           st.st_mtim.tv_nsec != m_modifiedNanoseconds;
}

void MappedFile::SetAfterMapHookForTesting(std::function<void(const std::string&)> hook)
{
    AfterMapHook() = std::move(hook);
}

}  // namespace sim::sys
