// Which shard of a per-thread-spread structure the calling thread uses: derived from the thread's
// own control block, so that no thread-local variable (and no exit-time work) is needed.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace KoInternal {

constexpr unsigned kThreadShards = 64;

inline unsigned KoThreadShard() noexcept
{
    // Thread control blocks sit at regular distances (a stack apart); a multiplicative hash of the
    // page number spreads them over the shards.
#if defined(_WIN32) && defined(__x86_64__)
    // GCC for Windows has no thread-pointer builtin; the thread's environment block, whose own
    // address the block keeps at gs:0x30, is as much the thread's and as cheap to read.
    uint64_t block;
    __asm__("movq %%gs:0x30, %0" : "=r"(block));
    const auto page = block >> 12;
#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
    // The thread pointer itself: one register read instead of a call into the C library.
    const auto page = reinterpret_cast<uint64_t>(__builtin_thread_pointer()) >> 12;
#else
    const auto page = static_cast<uint64_t>(pthread_self()) >> 12;
#endif
    return static_cast<unsigned>((page * 0x9E3779B97F4A7C15ull) >> 58) % kThreadShards;
}

}  // namespace KoInternal
