// Stand-in for the component framework's core library: strings, REFs and critical sections, and
// the small-block allocator and live counters beneath them. Variants are in kocore_variant.cpp, the
// REF text form, UUID parsing and error texts in kocore_text.cpp.
#include "platform/kocore.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <new>

#include "sim/common/utf.h"
#include "sim/kocore/kocore_internal.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/sys/thread_exit.h"

using namespace kocore_internal;

namespace {

// Live counts. Each thread counts in its own record, which only it writes: a plain load and store
// instead of a locked add, so that the write into a freed block (often another core's line) is not
// waited for on every call. Readers sum the records of the living threads and what the threads that
// ended left behind.
struct CounterRecord {
    std::atomic<int64_t> strings{0};
    std::atomic<int64_t> refs{0};
    CounterRecord* next = nullptr;
    CounterRecord* prev = nullptr;
};

struct CounterRegistry {
    std::mutex mutex;
    CounterRecord* head = nullptr;
    // Left by ended threads, and counted directly by a thread that is ending.
    std::atomic<int64_t> strings{0};
    std::atomic<int64_t> refs{0};
};
CounterRegistry g_counters;

// A plain initial-exec pointer: reaching it is one load, with no guard and no TLS lookup call.
KOCORE_TLS CounterRecord* t_counters = nullptr;
KOCORE_TLS bool t_countersGone = false;

// This thread's record, linked into the registry on its first count; trivially destructible, so
// that the thread's end (sim/sys/thread_exit.h) retires it before the storage goes.
__attribute__((tls_model("initial-exec"))) thread_local CounterRecord t_record;

// The thread's end: what it counted stays in the total, its record leaves the registry.
void RetireCounters() noexcept
{
    std::lock_guard<std::mutex> lock(g_counters.mutex);
    CounterRecord& record = t_record;
    g_counters.strings.fetch_add(record.strings.load(std::memory_order_relaxed), std::memory_order_relaxed);
    g_counters.refs.fetch_add(record.refs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    (record.prev ? record.prev->next : g_counters.head) = record.next;
    if (record.next) record.next->prev = record.prev;
    t_counters = nullptr;
    t_countersGone = true;
}

__attribute__((noinline)) void CountSlow(std::atomic<int64_t> CounterRecord::*member,
                                         std::atomic<int64_t> CounterRegistry::*retired, int64_t delta) noexcept
{
    // The first count of a thread links its record, unless the thread is already ending (then, or
    // after its record went, it counts in the registry's total directly).
    if (!t_countersGone && sim::sys::AtThreadExit(RetireCounters)) {
        CounterRecord& record = t_record;
        {
            std::lock_guard<std::mutex> lock(g_counters.mutex);
            record.next = g_counters.head;
            if (record.next) record.next->prev = &record;
            g_counters.head = &record;
        }
        t_counters = &record;
        std::atomic<int64_t>& mine = record.*member;
        mine.store(mine.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
        return;
    }
    t_countersGone = true;
    // Strings dropped by other exit-time work after this thread's record went.
    (g_counters.*retired).fetch_add(delta, std::memory_order_relaxed);
}

inline void Count(std::atomic<int64_t> CounterRecord::*member, std::atomic<int64_t> CounterRegistry::*retired,
                  int64_t delta) noexcept
{
    if (CounterRecord* record = t_counters; __builtin_expect(record != nullptr, 1)) {
        std::atomic<int64_t>& mine = record->*member;
        mine.store(mine.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
        return;
    }
    CountSlow(member, retired, delta);
}

inline void CountStrings(int64_t delta) noexcept { Count(&CounterRecord::strings, &CounterRegistry::strings, delta); }
inline void CountRefs(int64_t delta) noexcept { Count(&CounterRecord::refs, &CounterRegistry::refs, delta); }

int64_t LiveTotal(std::atomic<int64_t> CounterRecord::*member, std::atomic<int64_t> CounterRegistry::*retired) noexcept
{
    std::lock_guard<std::mutex> lock(g_counters.mutex);
    int64_t total = (g_counters.*retired).load();
    for (CounterRecord* record = g_counters.head; record; record = record->next) total += (record->*member).load();
    return total;
}

std::atomic<int> g_failCreateRef{0};
std::atomic<int> g_failCopyRef{0};

// Consumes one armed failure, if any.
bool TakeFault(std::atomic<int>& knob) noexcept
{
    int n = knob.load();
    while (n > 0) {
        if (knob.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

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
// malloc, bench/instructions counts about 15,100-15,700 instructions per node of a method-2 read
// instead of about 9,600, and a read of 100,000 children takes about four times as long, so the
// figures would measure the C library's allocator rather than the add-on. The stand-in cannot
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

constexpr size_t kClassStep = 16;
constexpr size_t kSmallestClass = 32;  // room for a free block's links
constexpr size_t kLargestClass = 256;
constexpr size_t kClassCount = (kLargestClass - kSmallestClass) / kClassStep + 1;
constexpr uint32_t kBatch = 256;
constexpr uint32_t kNoClass = UINT32_MAX;

// Sizes above kLargestClass go to malloc; the class travels with the block, so free needs no size.
uint32_t ClassOf(size_t bytes) noexcept
{
    if (bytes > kLargestClass) return kNoClass;
    return bytes <= kSmallestClass ? 0 : static_cast<uint32_t>((bytes - kSmallestClass + kClassStep - 1) / kClassStep);
}
constexpr size_t ClassBytes(uint32_t sizeClass) noexcept { return kSmallestClass + sizeClass * kClassStep; }

struct FreeBlock {
    FreeBlock* next;  // within a thread's list or a batch
    FreeBlock* nextBatch;  // batch heads only: the next batch of the shared list
    uint32_t count;  // batch heads only: blocks in this batch
};
static_assert(sizeof(FreeBlock) <= kSmallestClass, "a free block's links fit the smallest class");

struct SharedList {
    std::mutex mutex;
    FreeBlock* batches = nullptr;
};
SharedList g_shared[kClassCount];

// A thread's free blocks of one class: the list in use, and at most one complete batch beside it.
// A list that reaches a batch's size becomes that batch (the one before goes to the shared list),
// so that no free or take ever walks a chain: the blocks are often in another core's cache.
struct ThreadList {
    FreeBlock* head;  // null-terminated, exactly count blocks
    uint32_t count;
    FreeBlock* full;  // a batch of kBatch blocks, or null
};
// Zero-initialised and trivially destructible, so that reaching it costs no guard; the blocks go
// back to the shared lists through ThreadListsReturn when the thread ends.
KOCORE_TLS ThreadList t_lists[kClassCount];

void PushBatch(uint32_t sizeClass, FreeBlock* head, uint32_t count) noexcept
{
    if (!head) return;
    head->count = count;
    SharedList& shared = g_shared[sizeClass];
    std::lock_guard<std::mutex> lock(shared.mutex);
    head->nextBatch = shared.batches;
    shared.batches = head;
}

// The thread's end: its blocks go back to the shared lists.
void ReturnThreadLists() noexcept
{
    for (uint32_t c = 0; c < kClassCount; ++c) {
        PushBatch(c, t_lists[c].head, t_lists[c].count);
        PushBatch(c, t_lists[c].full, kBatch);
        t_lists[c] = ThreadList{nullptr, 0, nullptr};
    }
}
__attribute__((tls_model("initial-exec"))) thread_local bool t_listsRegistered = false;

// Makes sure this thread's blocks are handed back when it ends; only reached on the slow paths.
void RegisterThreadLists() noexcept
{
    if (!t_listsRegistered) {
        t_listsRegistered = true;
        sim::sys::AtThreadExit(ReturnThreadLists);
    }
}

// The list in use is empty: the batch beside it, a batch from the shared list, or a new block.
[[maybe_unused]] __attribute__((noinline)) void* RefillAndTake(uint32_t sizeClass) noexcept
{
    RegisterThreadLists();
    ThreadList& list = t_lists[sizeClass];
    FreeBlock* batch = list.full;
    uint32_t count = kBatch;
    if (batch) {
        list.full = nullptr;
    } else {
        SharedList& shared = g_shared[sizeClass];
        std::lock_guard<std::mutex> lock(shared.mutex);
        batch = shared.batches;
        if (batch) {
            shared.batches = batch->nextBatch;
            count = batch->count;
        }
    }
    if (!batch) return std::malloc(ClassBytes(sizeClass));
    list.head = batch->next;
    list.count = count - 1;
    return batch;
}

// The list in use has reached a batch's size: it becomes the batch beside it.
[[maybe_unused]] __attribute__((noinline)) void SpillBatch(uint32_t sizeClass) noexcept
{
    RegisterThreadLists();
    ThreadList& list = t_lists[sizeClass];
    PushBatch(sizeClass, list.full, kBatch);
    list.full = list.head;
    list.head = nullptr;
    list.count = 0;
}

// Allocation faults: whether any thread ever armed one (a plain flag, so that an allocation
// without faults tests one byte), and the calling thread's count of allocations left until the one
// that fails, or 0.
std::atomic<bool> g_allocationFaultsUsed{false};
KOCORE_TLS uint32_t t_allocationsBeforeFault = 0;

[[gnu::noinline]] bool TakeAllocationFault() noexcept
{
    return t_allocationsBeforeFault != 0 && --t_allocationsBeforeFault == 0;
}

// Every string and REF block comes from here. Inlined where it is called: with the fault test in
// front, the compiler would otherwise call it, which costs more than the test.
__attribute__((always_inline)) inline void* AllocBlock(uint32_t sizeClass, size_t bytes) noexcept
{
    if (__builtin_expect(g_allocationFaultsUsed.load(std::memory_order_relaxed), 0) && TakeAllocationFault())
        return nullptr;
#ifndef KOCORE_PLAIN_MALLOC
    if (sizeClass != kNoClass) {
        ThreadList& list = t_lists[sizeClass];
        if (FreeBlock* block = list.head) {
            list.head = block->next;
            // Recycled blocks often come from another thread's cache: start fetching the next
            // one now, so that its miss overlaps the caller's work instead of the next pop.
            __builtin_prefetch(list.head, 1);
            --list.count;
            return block;
        }
        return RefillAndTake(sizeClass);
    }
#endif
    return std::malloc(sizeClass != kNoClass ? ClassBytes(sizeClass) : bytes);
}

void FreeBlockOf(uint32_t sizeClass, void* p) noexcept
{
#ifndef KOCORE_PLAIN_MALLOC
    if (sizeClass != kNoClass) {
        ThreadList& list = t_lists[sizeClass];
        FreeBlock* block = static_cast<FreeBlock*>(p);
        block->next = list.head;
        list.head = block;
        if (++list.count == kBatch) SpillBatch(sizeClass);
        return;
    }
#endif
    std::free(p);
}

}  // namespace

namespace kocore_internal {

// ---- strings: one block per string, a length header followed by the units and the zero ----

char16_t* AllocString(size_t capacity) noexcept
{
    if (capacity > (SIZE_MAX - sizeof(StringHeader)) / sizeof(char16_t) - 1) return nullptr;
    const size_t bytes = sizeof(StringHeader) + (capacity + 1) * sizeof(char16_t);
    const uint32_t sizeClass = ClassOf(bytes);
    void* block = AllocBlock(sizeClass, bytes);
    if (!block) return nullptr;
    static_cast<StringHeader*>(block)->sizeClass = sizeClass;
    CountStrings(1);
    return reinterpret_cast<char16_t*>(static_cast<StringHeader*>(block) + 1);
}

void FreeString(char16_t* str) noexcept
{
    StringHeader* header = reinterpret_cast<StringHeader*>(str) - 1;
    FreeBlockOf(header->sizeClass, header);
    CountStrings(-1);
}

KOSTR NewStringFromAscii(const char* text) noexcept
{
    const size_t length = std::strlen(text);
    char16_t* str = AllocString(length);
    if (!str) return nullptr;
    for (size_t i = 0; i < length; ++i) str[i] = static_cast<unsigned char>(text[i]);
    FinishString(str, length);
    return str;
}

// ---- REFs: small blocks of their own class ----
constexpr uint32_t kRefClass = 0;
static_assert(sizeof(KoRefBlock) <= kSmallestClass, "a REF fits the smallest class");

REF NewRefCopy(const KoRefBlock& source) noexcept
{
    void* block = AllocBlock(kRefClass, sizeof(KoRefBlock));
    if (!block) return nullptr;
    CountRefs(1);
    return new (block) KoRefBlock(source);
}

}  // namespace kocore_internal

namespace {

// Four units at a time once aligned: an aligned 8-byte read never crosses into another page, so
// reading past the zero within that word is harmless. Sanitizer builds scan unit by unit, as
// they would rightly report the over-read.
#ifndef KOCORE_PLAIN_MALLOC
__attribute__((no_sanitize_address)) size_t WideLength(const char16_t* text) noexcept
{
    const char16_t* p = text;
    while ((reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        if (*p == 0) return static_cast<size_t>(p - text);
        ++p;
    }
    constexpr uint64_t kLow = 0x0001000100010001ull;
    constexpr uint64_t kHigh = 0x8000800080008000ull;
    for (;;) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if (((w - kLow) & ~w & kHigh) != 0) break;
        p += 4;
    }
    while (*p) ++p;
    return static_cast<size_t>(p - text);
}
#else
size_t WideLength(const char16_t* text) noexcept
{
    const char16_t* p = text;
    while (*p) ++p;
    return static_cast<size_t>(p - text);
}
#endif

REF NewRef() noexcept { return NewRefCopy(KoRefBlock{}); }

void FreeRef(REF ref) noexcept
{
    FreeBlockOf(kRefClass, ref);
    CountRefs(-1);
}

}  // namespace

extern "C" {

KOCORE_EXPORT KOSTR KoCreateString(const char16_t* text)
{
    if (!text) return nullptr;
    return NewStringFrom(text, WideLength(text));
}

KOCORE_EXPORT KOSTR KoCopyString(const char16_t* str)
{
    // The length header is not trusted here: callers also pass texts that are not ours.
    if (!str) return nullptr;
    return NewStringFrom(str, WideLength(str));
}

KOCORE_EXPORT int32_t KoCreateKOSTRfromUTF8(const char* text, uint32_t length, KOSTR* pOut)
{
    if (!pOut) return KO_R_INVALID_POINTER;
    *pOut = nullptr;
    if (!text) return KO_R_INVALID_POINTER;
    const size_t n = length == KO_UTF8_ZERO_TERMINATED ? std::strlen(text) : length;
    char16_t* str = AllocString(n);
    if (!str) return KO_R_FAIL;
    const ptrdiff_t units = sim::utf::DecodeUtf8(reinterpret_cast<const unsigned char*>(text), n, str, true);
    if (units < 0) {
        FreeString(str);
        return KO_R_INVALID_ARGUMENTS;
    }
    FinishString(str, static_cast<size_t>(units));
    *pOut = str;
    return KO_R_OK;
}

KOCORE_EXPORT int32_t KoCompareString(const char16_t* a, const char16_t* b, int32_t* pResult)
{
    if (!pResult) return KO_R_INVALID_POINTER;
    if (!a || !b) {
        *pResult = (a ? 1 : 0) - (b ? 1 : 0);
        return KO_R_OK;
    }
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    *pResult = *a < *b ? -1 : (*a > *b ? 1 : 0);
    return KO_R_OK;
}

KOCORE_EXPORT void KoDestroyString(KOSTR str)
{
    if (str) FreeString(str);
}

KOCORE_EXPORT REF KoCreateREF()
{
    if (TakeFault(g_failCreateRef)) return nullptr;
    return NewRef();
}

KOCORE_EXPORT int32_t KoCopyREF(const REF source, REF* pOut)
{
    if (!pOut) return KO_R_INVALID_POINTER;
    *pOut = nullptr;
    if (!source) return KO_R_INVALID_POINTER;
    if (TakeFault(g_failCopyRef)) return KO_R_FAIL;
    *pOut = NewRefCopy(*source);
    return *pOut ? KO_R_OK : KO_R_FAIL;
}

KOCORE_EXPORT void KoDestroyREF(REF ref)
{
    if (ref) FreeRef(ref);
}

// Critical sections come from the small blocks too, so that every allocation of the library goes
// through AllocBlock.
const uint32_t kMutexClass = ClassOf(sizeof(std::recursive_mutex));

KOCORE_EXPORT int32_t KoInitializeCriticalSection(void** pcs)
{
    if (!pcs) return KO_R_INVALID_POINTER;
    void* block = AllocBlock(kMutexClass, sizeof(std::recursive_mutex));
    *pcs = block ? new (block) std::recursive_mutex : nullptr;
    return *pcs ? KO_R_OK : KO_R_FAIL;
}

KOCORE_EXPORT int32_t KoEnterCriticalSection(void** pcs)
{
    if (!pcs || !*pcs) return KO_R_INVALID_POINTER;
    static_cast<std::recursive_mutex*>(*pcs)->lock();
    return KO_R_OK;
}

KOCORE_EXPORT int32_t KoLeaveCriticalSection(void** pcs)
{
    if (!pcs || !*pcs) return KO_R_INVALID_POINTER;
    static_cast<std::recursive_mutex*>(*pcs)->unlock();
    return KO_R_OK;
}

KOCORE_EXPORT int32_t KoDeleteCriticalSection(void** pcs)
{
    if (!pcs) return KO_R_INVALID_POINTER;
    if (auto* mutex = static_cast<std::recursive_mutex*>(*pcs)) {
        mutex->~recursive_mutex();
        FreeBlockOf(kMutexClass, mutex);
    }
    *pcs = nullptr;
    return KO_R_OK;
}
}  // extern "C"

KOSTR KoSimCreateStringN(const char16_t* text, size_t length)
{
    return text || length == 0 ? NewStringFrom(text ? text : u"", length) : nullptr;
}

int64_t KoSimLiveStrings() { return LiveTotal(&CounterRecord::strings, &CounterRegistry::strings); }
int64_t KoSimLiveRefs() { return LiveTotal(&CounterRecord::refs, &CounterRegistry::refs); }
void KoSimFailNextCreateREF(int n) { g_failCreateRef.store(n > 0 ? n : 0); }
void KoSimFailNextCopyREF(int n) { g_failCopyRef.store(n > 0 ? n : 0); }

void KoSimFailAllocation(uint32_t nth)
{
    if (nth != 0) g_allocationFaultsUsed.store(true, std::memory_order_relaxed);
    t_allocationsBeforeFault = nth;
}

bool KoSimAllocationFaultPending() { return t_allocationsBeforeFault != 0; }
