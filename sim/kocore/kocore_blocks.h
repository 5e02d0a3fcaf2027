// The small-block allocator beneath the stand-in core library's strings, REFs and critical
// sections: the per-thread lists, taking and giving back a block (without a call in the common
// case) and the slow paths behind them. The shared lists, the registry of thread records and the
// live counts are in kocore_blocks.cpp. Nothing declared here is exported.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "sim/kocore/kocore_internal.h"

// ---- small blocks: strings and REFs are made and dropped by the hundred thousand per read ----
//
// A host drops a whole result at once, so blocks are freed in bursts far larger than the C
// library's per-thread caches, which sends every free and the following mallocs down its slow
// paths. Small blocks are therefore recycled here: each thread keeps a free list per size class,
// hands surplus blocks to a shared list in batches and takes a batch back when it runs dry, so the
// lock is taken once per batch. Blocks freed on another thread (a host dropping what a platform
// thread made) travel back the same way. Memory is reused, never returned; the peak number of live
// blocks bounds it. Sanitizer builds use plain malloc so that use-after-free stays detectable.
//
// Why the stand-in keeps a pool of its own beside the add-on's (framework/kopool.cpp): with plain
// malloc (a build with KOCORE_PLAIN_MALLOC defined), bench/instructions counts about 14,350
// instructions per node of a method-2 read instead of about 8,150, and a read of 100,000 children
// took about four times as long, so the figures would measure the C library's allocator rather
// than the add-on. The stand-in cannot
// link the add-on's pool: it sees only the platform's declarations. Every allocation of the library
// (strings, REFs, critical sections) goes through AllocBlock and FreeBlockOf, so a knob that fails
// allocations has one place.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOCORE_PLAIN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOCORE_PLAIN_MALLOC 1
#endif
#endif

namespace kocore_internal {

constexpr size_t kClassStep = 16;
constexpr size_t kSmallestClass = 32;  // room for a free block's links
constexpr size_t kLargestClass = 256;
constexpr size_t kClassCount = (kLargestClass - kSmallestClass) / kClassStep + 1;
constexpr int32_t kBatch = 256;
// Sizes above kLargestClass: a block of its own from malloc. Its class has a list that never keeps
// a block (its room stays 0), so that a give-back of such a block needs no test of its own: it
// takes the slow path as the free that fills a list does.
constexpr uint32_t kLargeClass = kClassCount;

// The class travels with the block, so free needs no size.
constexpr uint32_t ClassOf(size_t bytes) noexcept
{
    if (bytes > kLargestClass) return kLargeClass;
    return bytes <= kSmallestClass ? 0 : static_cast<uint32_t>((bytes - kSmallestClass + kClassStep - 1) / kClassStep);
}
constexpr size_t ClassBytes(uint32_t sizeClass) noexcept { return kSmallestClass + sizeClass * kClassStep; }

struct FreeBlock {
    FreeBlock* next;  // within a thread's list or a batch
    FreeBlock* nextBatch;  // batch heads only: the next batch of the shared list
    uint32_t count;  // batch heads only: blocks in this batch
};
static_assert(sizeof(FreeBlock) <= kSmallestClass, "a free block's links fit the smallest class");

// A thread's free blocks of one class: the list in use, and at most one complete batch beside it.
// A list that reaches a batch's size becomes that batch (the one before goes to the shared list),
// so that no free or take ever walks a chain: the blocks are often in another core's cache.
//
// `room` counts down to that point: kBatch less the blocks on the list. It is 0 in a thread whose
// record is not in use (before its first block, and after its end), so that the free that finds
// the list so takes the slow path, which links the record first. A list therefore holds blocks
// only in a thread whose record is linked: a take that finds a block counts in the thread's
// record without asking whether it is linked.
struct ThreadList {
    FreeBlock* head = nullptr;  // null-terminated, kBatch - room blocks
    int32_t room = 0;
};
static_assert(sizeof(ThreadList) == 16, "a class's list is reached with a shift");

// What a block is counted as.
enum class Counted { kNone, kStrings, kRefs };

// A thread's record: its free lists and its live counts. Each thread counts in its own record,
// which only it writes: a plain load and store instead of a locked add, so that the write into a
// freed block (often another core's line) is not waited for on every call. Readers sum the linked
// records and what the threads that ended left behind. Constant-initialised and trivially
// destructible, so that reaching it costs no guard: the thread's end (sim/sys/thread_exit.h) hands
// its blocks back and retires its counts before the storage goes.
struct ThreadRecord {
    ThreadList lists[kClassCount + 1] = {};  // and the large class's, always empty
    FreeBlock* full[kClassCount] = {};  // per class, a batch of kBatch blocks beside the list, or null
    std::atomic<int64_t> strings{0};
    std::atomic<int64_t> refs{0};
    ThreadRecord* next = nullptr;
    ThreadRecord* prev = nullptr;
    bool linked = false;  // in the registry, its lists in use
    bool gone = false;  // ended, or could not arrange for its end: counts go to the registry's totals
    // The thread's armed allocation fault: allocations left until the one that fails, or 0. In the
    // record, so that an allocation tests it beside the list it reads anyway.
    uint32_t allocationsBeforeFault = 0;
};

// The calling thread's record (kocore_blocks.cpp). Declared __thread, which promises a constant
// initialiser: every file then reaches it with one initial-exec load, where a thread_local of
// another file would go through its wrapper on every access.
extern KOCORE_INTERNAL __attribute__((tls_model("initial-exec"))) __thread ThreadRecord t_record;

struct SharedList {
    std::mutex mutex;
    FreeBlock* batches = nullptr;
};
extern KOCORE_INTERNAL SharedList g_shared[kClassCount];  // of kocore_blocks.cpp

KOCORE_INTERNAL inline void AddTo(std::atomic<int64_t>& count, int64_t delta) noexcept
{
    count.store(count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// The calling thread's record counts `what`; it is linked.
template <Counted what> KOCORE_INTERNAL inline void CountLinked(ThreadRecord& record, int64_t delta) noexcept
{
    if constexpr (what == Counted::kStrings) AddTo(record.strings, delta);
    if constexpr (what == Counted::kRefs) AddTo(record.refs, delta);
}

// Of kocore_blocks.cpp.
KOCORE_INTERNAL void CountUnlinked(Counted what, int64_t delta) noexcept;
KOCORE_INTERNAL bool LinkRecord() noexcept;

// The slow paths that the fast paths below call are defined in each file that includes this
// header: with the callee in the same file the compiler sees which registers it uses, and the fast
// path around the call keeps its values in the others instead of saving them, as a call into
// another file would make it do on every pass.
namespace {

void PushBatch(uint32_t sizeClass, FreeBlock* head, uint32_t count) noexcept
{
    if (!head) return;
    head->count = count;
    SharedList& shared = g_shared[sizeClass];
    std::lock_guard<std::mutex> lock(shared.mutex);
    head->nextBatch = shared.batches;
    shared.batches = head;
}

void CountIn(ThreadRecord& record, bool linked, Counted what, int64_t delta) noexcept
{
    if (!linked) return CountUnlinked(what, delta);
    if (what == Counted::kStrings) AddTo(record.strings, delta);
    if (what == Counted::kRefs) AddTo(record.refs, delta);
}

// The list in use is empty: the batch beside it, a batch from the shared list, or a new block.
[[maybe_unused]] __attribute__((noinline)) void* TakeSlow(uint32_t sizeClass, Counted what) noexcept
{
    ThreadRecord& record = t_record;
    const bool linked = LinkRecord();
    void* block = nullptr;
    if (linked) {
        ThreadList& list = record.lists[sizeClass];
        FreeBlock* batch = record.full[sizeClass];
        uint32_t count = kBatch;
        if (batch) {
            record.full[sizeClass] = nullptr;
        } else {
            SharedList& shared = g_shared[sizeClass];
            std::lock_guard<std::mutex> lock(shared.mutex);
            batch = shared.batches;
            if (batch) {
                shared.batches = batch->nextBatch;
                count = batch->count;
            }
        }
        if (batch) {
            list.head = batch->next;
            list.room = kBatch - static_cast<int32_t>(count - 1);
            block = batch;
        }
    }
    // A thread without a linked record keeps no list: its rare blocks come from malloc.
    if (!block) block = std::malloc(ClassBytes(sizeClass));
    if (block) CountIn(record, linked, what, 1);
    return block;
}

// The free that brought `room` to 0: the list has reached a batch's size and becomes the batch
// beside it, or the thread's record was not in use and the block went on a list that is not.
[[maybe_unused]] __attribute__((noinline)) void FreeSlow(uint32_t sizeClass, Counted what) noexcept
{
    ThreadRecord& record = t_record;
    ThreadList& list = record.lists[sizeClass];
    if (sizeClass == kLargeClass) {
        void* block = list.head;
        list.head = nullptr;
        list.room = 0;
        std::free(block);
        CountIn(record, LinkRecord(), what, -1);
        return;
    }
    if (record.linked) {
        PushBatch(sizeClass, record.full[sizeClass], kBatch);
        record.full[sizeClass] = list.head;
        list.head = nullptr;
        list.room = kBatch;
        CountIn(record, true, what, -1);
        return;
    }
    FreeBlock* block = list.head;  // the only block on the list: its next is null
    list.head = nullptr;
    list.room = 0;
    if (LinkRecord()) {
        list.head = block;
        list.room = kBatch - 1;
        CountIn(record, true, what, -1);
    } else {
        PushBatch(sizeClass, block, 1);
        CountUnlinked(what, -1);
    }
}

// Whether the calling thread's armed allocation fault fires now (its count is not 0).
[[maybe_unused]] [[gnu::noinline]] bool TakeAllocationFault() noexcept
{
    return --t_record.allocationsBeforeFault == 0;
}

}  // namespace

// A count where no list tells whether the record is linked (plain malloc, large blocks).
template <Counted what> KOCORE_INTERNAL inline void Count(int64_t delta) noexcept
{
    if constexpr (what != Counted::kNone) {
        ThreadRecord& record = t_record;
        if (__builtin_expect(record.linked, 1)) return CountLinked<what>(record, delta);
        CountIn(record, LinkRecord(), what, delta);
    }
}

// Every string, REF and critical section block comes from here, counted as `what`. Inlined where
// it is called: with the fault test in front, the compiler would otherwise call it, which costs
// more than the test.
template <Counted what>
KOCORE_INTERNAL __attribute__((always_inline)) inline void* AllocBlock(uint32_t sizeClass, size_t bytes) noexcept
{
    if (__builtin_expect(t_record.allocationsBeforeFault != 0, 0) && TakeAllocationFault()) return nullptr;
#ifndef KOCORE_PLAIN_MALLOC
    if (sizeClass != kLargeClass) {
        ThreadRecord& record = t_record;
        ThreadList& list = record.lists[sizeClass];
        if (FreeBlock* block = list.head) {
            list.head = block->next;
            // Recycled blocks often come from another thread's cache: start fetching the next
            // one now, so that its miss overlaps the caller's work instead of the next pop.
            __builtin_prefetch(list.head, 1);
            ++list.room;
            CountLinked<what>(record, 1);
            return block;
        }
        return TakeSlow(sizeClass, what);
    }
#endif
    void* block = std::malloc(sizeClass != kLargeClass ? ClassBytes(sizeClass) : bytes);
    if (block) Count<what>(1);
    return block;
}

template <Counted what> [[gnu::noinline]] KOCORE_INTERNAL inline void FreePlain(void* p) noexcept
{
    std::free(p);
    Count<what>(-1);
}

template <Counted what>
KOCORE_INTERNAL __attribute__((always_inline)) inline void FreeBlockOf(uint32_t sizeClass, void* p) noexcept
{
#ifndef KOCORE_PLAIN_MALLOC
    ThreadRecord& record = t_record;
    ThreadList& list = record.lists[sizeClass];
    FreeBlock* block = static_cast<FreeBlock*>(p);
    block->next = list.head;
    list.head = block;
    if (__builtin_expect(--list.room <= 0, 0)) return FreeSlow(sizeClass, what);
    CountLinked<what>(record, -1);
#else
    (void)sizeClass;
    FreePlain<what>(p);
#endif
}

// A block from the calling thread's list without any call, or null where that takes more: no
// block on the list, an allocation fault armed on this thread, or plain malloc. The caller then goes
// the whole way through AllocBlock, so that a fault is consumed once per allocation.
template <Counted what>
KOCORE_INTERNAL __attribute__((always_inline)) inline void* TryTakeBlock(uint32_t sizeClass) noexcept
{
#ifndef KOCORE_PLAIN_MALLOC
    ThreadRecord& record = t_record;
    if (__builtin_expect(record.allocationsBeforeFault != 0, 0)) return nullptr;
    ThreadList& list = record.lists[sizeClass];
    FreeBlock* block = list.head;
    if (__builtin_expect(block == nullptr, 0)) return nullptr;
    list.head = block->next;
    __builtin_prefetch(list.head, 1);
    ++list.room;
    CountLinked<what>(record, 1);
    return block;
#else
    (void)sizeClass;
    return nullptr;
#endif
}
}  // namespace kocore_internal
