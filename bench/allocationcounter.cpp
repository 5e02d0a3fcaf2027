// A counting malloc for the bench binary: the executable's definitions take the place of the C
// library's for the shared libraries too, and forward to the C library's own allocator. The same
// definitions make the preloaded counter library (allocationreport.cpp) for another program.
#include "bench/allocationcounter.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}

namespace {
// Local-exec TLS in the executable (initial-exec in the preloaded library): no call, no
// allocation, safe inside malloc itself.
thread_local uint64_t t_allocations = 0;
// Relaxed: a count read once the threads that add to it are done.
std::atomic<uint64_t> g_allocations{0};

void Count() noexcept
{
    ++t_allocations;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

uint64_t bench::ThreadAllocations() noexcept { return t_allocations; }
uint64_t bench::TotalAllocations() noexcept { return g_allocations.load(std::memory_order_relaxed); }

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t size)
{
    Count();
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size)
{
    Count();
    return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size)
{
    Count();
    return __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void free(void* p) { __libc_free(p); }

}  // extern "C"
