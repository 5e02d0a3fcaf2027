// Sharded free lists of small blocks. A thread takes and returns blocks through its own shard, so
// threads rarely meet on a lock; a shard keeps a bounded number of blocks per size class and hands
// the rest back to the heap. Sanitizer builds bypass the lists so that use after free still shows.
#include "framework/kopool.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KO_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KO_POOL_BYPASS 1
#endif
#endif

namespace KoInternal {

namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 16;  // 16, 32, ... 256 bytes
constexpr std::size_t kMaxPooled = kGranule * kClasses;
constexpr unsigned kShards = 16;
constexpr uint32_t kMaxBlocksPerClass = 1u << 20;

std::size_t ClassOf(std::size_t size) noexcept { return (size + kGranule - 1) / kGranule - 1; }
std::size_t ClassSize(std::size_t cls) noexcept { return (cls + 1) * kGranule; }

void* HeapAllocate(std::size_t size) { return ::operator new(size); }
void HeapFree(void* block) noexcept { ::operator delete(block); }

#ifndef KO_POOL_BYPASS

struct CFreeBlock {
    CFreeBlock* next;
};

// A shard is nearly always used by one thread, so its lock is a plain flag: taking it is one
// atomic exchange, where a mutex would cost two calls into the C library.
class CSpinLock {
public:
    constexpr CSpinLock() noexcept = default;
    void lock() noexcept
    {
        while (m_locked.exchange(true, std::memory_order_acquire)) {
            while (m_locked.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() noexcept { m_locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_locked{false};
};

struct alignas(64) CShard {
    CSpinLock lock;
    CFreeBlock* heads[kClasses] = {};
    uint32_t counts[kClasses] = {};
};

using CShardLock = std::lock_guard<CSpinLock>;

// Constant-initialised, so that it exists before any static object of the library needs a block.
// Its destructor runs at unload; blocks freed after it go straight back to the heap.
class CPool {
public:
    constexpr CPool() noexcept = default;
    CPool(const CPool&) = delete;
    CPool& operator=(const CPool&) = delete;
    ~CPool()
    {
        m_closed.store(true);
        for (CShard& shard : m_shards) {
            const CShardLock guard(shard.lock);
            for (std::size_t cls = 0; cls < kClasses; ++cls) {
                while (CFreeBlock* block = shard.heads[cls]) {
                    shard.heads[cls] = block->next;
                    HeapFree(block);
                }
                shard.counts[cls] = 0;
            }
        }
    }

    void* Allocate(std::size_t cls)
    {
        if (!m_closed.load(std::memory_order_relaxed)) {
            CShard& shard = m_shards[ShardIndex()];
            const CShardLock guard(shard.lock);
            if (CFreeBlock* block = shard.heads[cls]) {
                shard.heads[cls] = block->next;
                --shard.counts[cls];
                return block;
            }
        }
        return HeapAllocate(ClassSize(cls));
    }

    void Free(void* block, std::size_t cls) noexcept
    {
        if (!m_closed.load(std::memory_order_relaxed)) {
            CShard& shard = m_shards[ShardIndex()];
            const CShardLock guard(shard.lock);
            if (shard.counts[cls] < kMaxBlocksPerClass) {
                auto* freed = static_cast<CFreeBlock*>(block);
                freed->next = shard.heads[cls];
                shard.heads[cls] = freed;
                ++shard.counts[cls];
                return;
            }
        }
        HeapFree(block);
    }

private:
    // A trivially destructible thread-local index: nothing for the runtime to run at thread exit,
    // so the library can still be unloaded while threads that used it live on.
    static unsigned ShardIndex() noexcept
    {
        static thread_local unsigned t_index = 0;  // 0: not assigned yet; shards are 1-based here
        if (t_index == 0) {
            static std::atomic<unsigned> s_next{0};
            t_index = s_next.fetch_add(1) % kShards + 1;
        }
        return t_index - 1;
    }

    CShard m_shards[kShards];
    std::atomic<bool> m_closed{false};
};

CPool g_pool;

#endif

}  // namespace

void* KoPoolAllocate(std::size_t size)
{
#ifndef KO_POOL_BYPASS
    if (size != 0 && size <= kMaxPooled) return g_pool.Allocate(ClassOf(size));
#endif
    return HeapAllocate(size);
}

void KoPoolFree(void* block, std::size_t size) noexcept
{
    if (!block) return;
#ifndef KO_POOL_BYPASS
    if (size != 0 && size <= kMaxPooled) return g_pool.Free(block, ClassOf(size));
#endif
    HeapFree(block);
}

}  // namespace KoInternal
