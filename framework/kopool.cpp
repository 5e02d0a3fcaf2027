// Sharded free lists of small blocks. A thread takes and returns blocks through its own shard, so
// threads rarely meet on a lock; a shard keeps a bounded number of blocks per size class and hands
// the rest back to the heap. Sanitizer builds bypass the lists so that use after free still shows.
#include "framework/kopool.h"

#include "framework/kothreadshard.h"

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
[[maybe_unused]] constexpr std::size_t kMaxPooled = kGranule * kClasses;
[[maybe_unused]] constexpr unsigned kShards = kThreadShards;
// A shard keeps up to two batches per class; beyond that a batch goes to the shared depot, from
// which a shard that has run dry takes one. Blocks made on one thread and freed on another (the
// platform makes records, the host frees them) thus come back round instead of piling up.
[[maybe_unused]] constexpr uint32_t kBatch = 256;
// What the depot keeps per class at most (16 MiB of blocks); the rest goes back to the heap.
[[maybe_unused]] constexpr std::size_t kMaxDepotBytes = std::size_t{16} << 20;

[[maybe_unused]] std::size_t ClassOf(std::size_t size) noexcept { return (size + kGranule - 1) / kGranule - 1; }
[[maybe_unused]] std::size_t ClassSize(std::size_t cls) noexcept { return (cls + 1) * kGranule; }

void* HeapAllocate(std::size_t size) { return ::operator new(size); }
void HeapFree(void* block) noexcept { ::operator delete(block); }

#ifndef KO_POOL_BYPASS

// A free block: the next block of its list and, in the first block of a batch in the depot, the
// next batch. Every class has room for both (16 bytes at least).
struct CFreeBlock {
    CFreeBlock* next;
    CFreeBlock* nextBatch;
};
static_assert(sizeof(CFreeBlock) <= kGranule, "a free block fits the smallest class");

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

using CLock = std::lock_guard<CSpinLock>;

// Per class: the list in use and at most one complete batch beside it. A list that reaches a
// batch's size becomes that batch (the one before goes to the depot), so that no free or take
// walks a chain of blocks, which are often in another core's cache.
struct alignas(64) CShard {
    CSpinLock lock;
    CFreeBlock* heads[kClasses] = {};  // null-terminated, exactly counts[cls] blocks
    uint32_t counts[kClasses] = {};
    CFreeBlock* full[kClasses] = {};  // a batch of kBatch blocks, or null
};

struct alignas(64) CDepot {
    CSpinLock lock;
    CFreeBlock* batches[kClasses] = {};  // each a chain of exactly kBatch blocks
    uint32_t counts[kClasses] = {};
};

void FreeChain(CFreeBlock* block) noexcept
{
    while (block) {
        CFreeBlock* next = block->next;
        HeapFree(block);
        block = next;
    }
}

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
            const CLock guard(shard.lock);
            for (std::size_t cls = 0; cls < kClasses; ++cls) {
                FreeChain(shard.heads[cls]);
                FreeChain(shard.full[cls]);
                shard.heads[cls] = nullptr;
                shard.full[cls] = nullptr;
                shard.counts[cls] = 0;
            }
        }
        const CLock guard(m_depot.lock);
        for (std::size_t cls = 0; cls < kClasses; ++cls) {
            while (CFreeBlock* batch = m_depot.batches[cls]) {
                m_depot.batches[cls] = batch->nextBatch;
                FreeChain(batch);
            }
            m_depot.counts[cls] = 0;
        }
    }

    void* Allocate(std::size_t cls)
    {
        if (!m_closed.load(std::memory_order_relaxed)) {
            CShard& shard = m_shards[ShardIndex()];
            const CLock guard(shard.lock);
            if (!shard.heads[cls]) TakeBatch(shard, cls);
            if (CFreeBlock* block = shard.heads[cls]) {
                shard.heads[cls] = block->next;
                // Blocks often come back from another thread's cache: fetch the next one early.
                __builtin_prefetch(block->next, 1);
                --shard.counts[cls];
                return block;
            }
        }
        return HeapAllocate(ClassSize(cls));
    }

    void Free(void* block, std::size_t cls) noexcept
    {
        if (m_closed.load(std::memory_order_relaxed)) return HeapFree(block);
        CShard& shard = m_shards[ShardIndex()];
        const CLock guard(shard.lock);
        auto* freed = static_cast<CFreeBlock*>(block);
        freed->next = shard.heads[cls];
        shard.heads[cls] = freed;
        if (++shard.counts[cls] == kBatch) GiveBatch(shard, cls);
    }

private:
    static unsigned ShardIndex() noexcept { return KoThreadShard() % kShards; }

    // With the shard's lock held and its list empty: the batch beside it, or one from the depot,
    // becomes the list.
    void TakeBatch(CShard& shard, std::size_t cls) noexcept
    {
        CFreeBlock* batch = shard.full[cls];
        if (batch) {
            shard.full[cls] = nullptr;
        } else {
            const CLock guard(m_depot.lock);
            batch = m_depot.batches[cls];
            if (!batch) return;
            m_depot.batches[cls] = batch->nextBatch;
            --m_depot.counts[cls];
        }
        shard.heads[cls] = batch;
        shard.counts[cls] = kBatch;
    }

    // With the shard's lock held and its list a full batch: the list becomes the batch beside it;
    // the batch that was there goes to the depot (or back to the heap when the depot is full).
    void GiveBatch(CShard& shard, std::size_t cls) noexcept
    {
        CFreeBlock* batch = shard.full[cls];
        shard.full[cls] = shard.heads[cls];
        shard.heads[cls] = nullptr;
        shard.counts[cls] = 0;
        if (!batch) return;
        {
            const CLock guard(m_depot.lock);
            if (m_depot.counts[cls] < kMaxDepotBytes / (kBatch * ClassSize(cls))) {
                batch->nextBatch = m_depot.batches[cls];
                m_depot.batches[cls] = batch;
                ++m_depot.counts[cls];
                return;
            }
        }
        FreeChain(batch);
    }

    CShard m_shards[kShards];
    CDepot m_depot;
    std::atomic<bool> m_closed{false};
};

CPool g_pool;

#endif

}  // namespace

#ifdef TALVIK_COUNT_LIVE_OBJECTS
namespace {
thread_local unsigned t_allocationsBeforeFault = 0;
}  // namespace

void KoPoolFailAllocation(unsigned nth) noexcept { t_allocationsBeforeFault = nth; }

bool KoPoolAllocationFaultPending() noexcept { return t_allocationsBeforeFault != 0; }
#endif

void* KoPoolAllocate(std::size_t size)
{
#ifdef TALVIK_COUNT_LIVE_OBJECTS
    if (t_allocationsBeforeFault != 0 && --t_allocationsBeforeFault == 0) throw std::bad_alloc();
#endif
#ifndef KO_POOL_BYPASS
    if (size != 0 && size <= kMaxPooled) return g_pool.Allocate(ClassOf(size));
#endif
    return HeapAllocate(size);
}

bool KoPoolRecycles() noexcept
{
#ifndef KO_POOL_BYPASS
    return true;
#else
    return false;
#endif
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
