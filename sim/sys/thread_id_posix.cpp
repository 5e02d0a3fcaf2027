#include "sim/sys/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace sim::sys {

// The kernel's id of the thread (glibc 2.36 has gettid(), older ones only the system call).
uint64_t CurrentThreadId() noexcept { return static_cast<uint64_t>(syscall(SYS_gettid)); }

}  // namespace sim::sys
