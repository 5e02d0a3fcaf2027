// Stand-in for the component framework's core library: strings, REFs and critical sections, and
// the small-block allocator and live counters beneath them. Variants are in kocore_variant.cpp, the
// REF text form, UUID parsing and error texts in kocore_text.cpp.
#include "platform/kocore.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sim/common/utf.h"
#include "sim/kocore/kocore_internal.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/sys/thread_exit.h"

using namespace kocore_internal;

namespace {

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

struct SharedList {
    std::mutex mutex;
    FreeBlock* batches = nullptr;
};
SharedList g_shared[kClassCount];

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

struct Registry {
    std::mutex mutex;
    ThreadRecord* head = nullptr;
    // Left by ended threads, and counted directly by a thread whose record is not linked.
    std::atomic<int64_t> strings{0};
    std::atomic<int64_t> refs{0};
};
Registry g_registry;

KOCORE_TLS ThreadRecord t_record;

inline void AddTo(std::atomic<int64_t>& count, int64_t delta) noexcept
{
    count.store(count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// The calling thread's record counts `what`; it is linked.
template <Counted what> inline void CountLinked(ThreadRecord& record, int64_t delta) noexcept
{
    if constexpr (what == Counted::kStrings) AddTo(record.strings, delta);
    if constexpr (what == Counted::kRefs) AddTo(record.refs, delta);
}

void CountUnlinked(Counted what, int64_t delta) noexcept
{
    if (what == Counted::kStrings) g_registry.strings.fetch_add(delta, std::memory_order_relaxed);
    if (what == Counted::kRefs) g_registry.refs.fetch_add(delta, std::memory_order_relaxed);
}

void CountIn(ThreadRecord& record, bool linked, Counted what, int64_t delta) noexcept
{
    if (!linked) return CountUnlinked(what, delta);
    if (what == Counted::kStrings) AddTo(record.strings, delta);
    if (what == Counted::kRefs) AddTo(record.refs, delta);
}

void PushBatch(uint32_t sizeClass, FreeBlock* head, uint32_t count) noexcept
{
    if (!head) return;
    head->count = count;
    SharedList& shared = g_shared[sizeClass];
    std::lock_guard<std::mutex> lock(shared.mutex);
    head->nextBatch = shared.batches;
    shared.batches = head;
}

// The thread's end: what it counted stays in the total, its record leaves the registry and its
// blocks go back to the shared lists.
void RetireThread() noexcept
{
    ThreadRecord& record = t_record;
    {
        std::lock_guard<std::mutex> lock(g_registry.mutex);
        g_registry.strings.fetch_add(record.strings.load(std::memory_order_relaxed), std::memory_order_relaxed);
        g_registry.refs.fetch_add(record.refs.load(std::memory_order_relaxed), std::memory_order_relaxed);
        (record.prev ? record.prev->next : g_registry.head) = record.next;
        if (record.next) record.next->prev = record.prev;
    }
    record.linked = false;
    record.gone = true;
    for (uint32_t c = 0; c < kClassCount; ++c) {
        ThreadList& list = record.lists[c];
        PushBatch(c, list.head, static_cast<uint32_t>(kBatch - list.room));
        PushBatch(c, record.full[c], kBatch);
        list = ThreadList{};
        record.full[c] = nullptr;
    }
}

// Links the calling thread's record on its first block or count, unless the thread is already
// ending (then, or after its record retired, it counts in the registry's totals directly and keeps
// no blocks). Whether the record is linked.
__attribute__((noinline)) bool LinkRecord() noexcept
{
    ThreadRecord& record = t_record;
    if (record.linked) return true;
    if (record.gone) return false;
    if (!sim::sys::AtThreadExit(RetireThread)) {
        record.gone = true;
        return false;
    }
    for (uint32_t c = 0; c < kClassCount; ++c) record.lists[c].room = kBatch;
    {
        std::lock_guard<std::mutex> lock(g_registry.mutex);
        record.next = g_registry.head;
        if (record.next) record.next->prev = &record;
        g_registry.head = &record;
    }
    record.linked = true;
    return true;
}

// A count where no list tells whether the record is linked (plain malloc, large blocks).
template <Counted what> inline void Count(int64_t delta) noexcept
{
    if constexpr (what != Counted::kNone) {
        ThreadRecord& record = t_record;
        if (__builtin_expect(record.linked, 1)) return CountLinked<what>(record, delta);
        CountIn(record, LinkRecord(), what, delta);
    }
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

int64_t LiveTotal(std::atomic<int64_t> ThreadRecord::*member, std::atomic<int64_t> Registry::*retired) noexcept
{
    std::lock_guard<std::mutex> lock(g_registry.mutex);
    int64_t total = (g_registry.*retired).load();
    for (ThreadRecord* record = g_registry.head; record; record = record->next) total += (record->*member).load();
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

// Whether the calling thread's armed allocation fault fires now (its count is not 0).
[[gnu::noinline]] bool TakeAllocationFault() noexcept { return --t_record.allocationsBeforeFault == 0; }

// Every string, REF and critical section block comes from here, counted as `what`. Inlined where
// it is called: with the fault test in front, the compiler would otherwise call it, which costs
// more than the test.
template <Counted what>
__attribute__((always_inline)) inline void* AllocBlock(uint32_t sizeClass, size_t bytes) noexcept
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

template <Counted what> [[gnu::noinline]] void FreePlain(void* p) noexcept
{
    std::free(p);
    Count<what>(-1);
}

template <Counted what> __attribute__((always_inline)) inline void FreeBlockOf(uint32_t sizeClass, void* p) noexcept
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
template <Counted what> __attribute__((always_inline)) inline void* TryTakeBlock(uint32_t sizeClass) noexcept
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

// ---- strings ----

// Strings of up to this many units come from the small blocks.
constexpr size_t kLargestPooledString = (kLargestClass - sizeof(StringHeader)) / sizeof(char16_t) - 1;

[[gnu::noinline]] char16_t* AllocLargeString(size_t capacity) noexcept
{
    if (capacity > (SIZE_MAX - sizeof(StringHeader)) / sizeof(char16_t) - 1) return nullptr;
    const size_t bytes = sizeof(StringHeader) + (capacity + 1) * sizeof(char16_t);
    const uint32_t sizeClass = ClassOf(bytes);
    void* block = AllocBlock<Counted::kStrings>(sizeClass, bytes);
    if (!block) return nullptr;
    static_cast<StringHeader*>(block)->sizeClass = sizeClass;
    return reinterpret_cast<char16_t*>(static_cast<StringHeader*>(block) + 1);
}

// The class of a string of n units (its header, the units and the zero), looked up.
struct UnitClasses {
    uint8_t of[kLargestPooledString + 1];
    constexpr UnitClasses() : of()
    {
        for (size_t n = 0; n <= kLargestPooledString; ++n)
            of[n] = static_cast<uint8_t>(ClassOf(sizeof(StringHeader) + (n + 1) * sizeof(char16_t)));
    }
};
constexpr UnitClasses kUnitClasses;
static_assert(kUnitClasses.of[kLargestPooledString] == kClassCount - 1,
              "the largest pooled string fills the largest class");

__attribute__((always_inline)) inline char16_t* AllocStringInline(size_t capacity) noexcept
{
    if (__builtin_expect(capacity > kLargestPooledString, 0)) return AllocLargeString(capacity);
    const uint32_t sizeClass = kUnitClasses.of[capacity];
    void* block = AllocBlock<Counted::kStrings>(sizeClass, ClassBytes(sizeClass));
    if (!block) return nullptr;
    static_cast<StringHeader*>(block)->sizeClass = sizeClass;
    return reinterpret_cast<char16_t*>(static_cast<StringHeader*>(block) + 1);
}

// Copies n units between blocks that do not overlap. The strings here are short: pieces of 32
// bytes, the last one overlapping the one before (and 16, 8, 4 below that), cost less than a call
// of memcpy.
__attribute__((always_inline)) inline void CopyUnits(char16_t* to, const char16_t* from, size_t n) noexcept
{
    const size_t bytes = n * sizeof(char16_t);
    char* d = reinterpret_cast<char*>(to);
    const char* s = reinterpret_cast<const char*>(from);
    // Each piece goes through a register (or two), never through memory of this function's own.
    const auto piece8 = [d, s](size_t at) {
        uint64_t w;
        std::memcpy(&w, s + at, 8);
        std::memcpy(d + at, &w, 8);
    };
    const auto piece4 = [d, s](size_t at) {
        uint32_t w;
        std::memcpy(&w, s + at, 4);
        std::memcpy(d + at, &w, 4);
    };
#if defined(__SSE2__)
    const auto piece16 = [d, s](size_t at) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)));
    };
#else
    const auto piece16 = [&piece8](size_t at) {
        piece8(at);
        piece8(at + 8);
    };
#endif
    const auto piece32 = [&piece16](size_t at) {
        piece16(at);
        piece16(at + 16);
    };
    if (bytes >= 32) {
        if (bytes > 2 * kLargestClass) {
            std::memcpy(d, s, bytes);
            return;
        }
        for (size_t i = 0; i + 32 < bytes; i += 32) piece32(i);
        piece32(bytes - 32);
    } else if (bytes >= 16) {
        piece16(0);
        piece16(bytes - 16);
    } else if (bytes >= 8) {
        piece8(0);
        piece8(bytes - 8);
    } else if (bytes >= 4) {
        piece4(0);
        piece4(bytes - 4);
    } else if (bytes != 0) {
        *to = *from;
    }
}

// Strings up to this long are made without a call when the thread's list has a block.
constexpr size_t kQuickUnits = kLargestPooledString;

// A string of `capacity` units from the thread's list without any call, or null (TryTakeBlock).
__attribute__((always_inline)) inline char16_t* TryTakeString(size_t capacity) noexcept
{
    static_assert(kQuickUnits <= kLargestPooledString, "quick strings are pooled");
    const uint32_t sizeClass = kUnitClasses.of[capacity];
    void* block = TryTakeBlock<Counted::kStrings>(sizeClass);
    if (!block) return nullptr;
    static_cast<StringHeader*>(block)->sizeClass = sizeClass;
    return reinterpret_cast<char16_t*>(static_cast<StringHeader*>(block) + 1);
}

[[gnu::noinline]] KOSTR NewStringFromSlow(const char16_t* text, size_t length) noexcept
{
    char16_t* str = AllocStringInline(length);
    if (!str) return nullptr;
    CopyUnits(str, text, length);
    FinishString(str, length);
    return str;
}

// ---- REFs: small blocks of their own class ----
constexpr uint32_t kRefClass = 0;
static_assert(sizeof(KoRefBlock) <= kSmallestClass, "a REF fits the smallest class");

__attribute__((always_inline)) inline REF NewRefInline(const KoRefBlock& source) noexcept
{
    void* block = AllocBlock<Counted::kRefs>(kRefClass, sizeof(KoRefBlock));
    if (!block) return nullptr;
    return new (block) KoRefBlock(source);
}

}  // namespace

namespace kocore_internal {

char16_t* AllocString(size_t capacity) noexcept { return AllocStringInline(capacity); }

void FreeString(char16_t* str) noexcept
{
    StringHeader* header = reinterpret_cast<StringHeader*>(str) - 1;
    FreeBlockOf<Counted::kStrings>(header->sizeClass, header);
}

KOSTR NewStringFrom(const char16_t* text, size_t length) noexcept
{
    // Without a call (so without saving registers) in the common case.
    if (__builtin_expect(length <= kQuickUnits, 1)) {
        if (char16_t* str = TryTakeString(length)) {
            CopyUnits(str, text, length);
            FinishString(str, length);
            return str;
        }
    }
    return NewStringFromSlow(text, length);
}

KOSTR CopyOwnString(const char16_t* str) noexcept
{
    return NewStringFrom(str, (reinterpret_cast<const StringHeader*>(str) - 1)->length);
}

KOSTR NewStringFromAscii(const char* text) noexcept
{
    const size_t length = std::strlen(text);
    char16_t* str = AllocStringInline(length);
    if (!str) return nullptr;
    for (size_t i = 0; i < length; ++i) str[i] = static_cast<unsigned char>(text[i]);
    FinishString(str, length);
    return str;
}

REF NewRefCopy(const KoRefBlock& source) noexcept { return NewRefInline(source); }

void FreeRef(REF ref) noexcept { FreeBlockOf<Counted::kRefs>(kRefClass, ref); }

}  // namespace kocore_internal

namespace {

// A block at a time once aligned: an aligned read never crosses into another page, so reading
// past the zero (or, for the first block, before the text) within it is harmless. Sanitizer
// builds scan unit by unit, as they would rightly report the over-read.
#ifndef KOCORE_PLAIN_MALLOC
#if defined(__SSE2__)
// Eight units at a time: the 16-byte block that holds the text's start, with the bytes before the
// start masked off, then the blocks after it.
__attribute__((no_sanitize_address)) size_t WideLength(const char16_t* text) noexcept
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(text);
    if ((start & 1) != 0) {  // not a unit boundary of the blocks: unit by unit
        const char16_t* p = text;
        while (*p) ++p;
        return static_cast<size_t>(p - text);
    }
    const __m128i zero = _mm_setzero_si128();
    const char* block = reinterpret_cast<const char*>(start & ~uintptr_t{15});
    unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(
                         _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), zero))) >>
                     (start & 15);
    if (zeros != 0) return static_cast<size_t>(__builtin_ctz(zeros)) / sizeof(char16_t);
    for (;;) {
        block += 16;
        zeros = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), zero)));
        if (zeros != 0)
            return (static_cast<size_t>(block - reinterpret_cast<const char*>(text)) + __builtin_ctz(zeros)) /
                   sizeof(char16_t);
    }
}
#else
// Four units at a time once aligned to eight bytes.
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
        // The lowest flagged unit is the first zero (a borrow only flags units above it).
        if (const uint64_t zeros = (w - kLow) & ~w & kHigh; zeros != 0)
            return static_cast<size_t>(p - text) + static_cast<size_t>(__builtin_ctzll(zeros) >> 4);
        p += 4;
    }
}
#endif
#else
size_t WideLength(const char16_t* text) noexcept
{
    const char16_t* p = text;
    while (*p) ++p;
    return static_cast<size_t>(p - text);
}
#endif

// Widens the leading bytes of text that are ASCII other than zero, eight at a time, and returns how
// many it widened: n, or a point where a sequence starts, from which the full decoder goes on.
// Reads only the n bytes.
__attribute__((always_inline)) inline size_t WidenAscii(const unsigned char* s, size_t n, char16_t* out) noexcept
{
    constexpr uint64_t kLow8 = 0x0101010101010101ull;
    constexpr uint64_t kHigh8 = 0x8080808080808080ull;
    constexpr uint32_t kLow4 = 0x01010101u;
    constexpr uint32_t kHigh4 = 0x80808080u;
    // A byte in 1..0x7F has neither its own top bit nor, less one, a borrow's.
    const auto plain8 = [](uint64_t w) { return ((w | (w - kLow8)) & kHigh8) == 0; };
    const auto plain4 = [](uint32_t w) { return ((w | (w - kLow4)) & kHigh4) == 0; };
    const auto widen8 = [](const unsigned char* from, char16_t* to) {
#if defined(__SSE2__)
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
#else
        for (int k = 0; k < 8; ++k) to[k] = from[k];
#endif
    };
    const auto widen4 = [](const unsigned char* from, char16_t* to) {
#if defined(__SSE2__)
        uint32_t bytes;
        std::memcpy(&bytes, from, 4);
        const __m128i units = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bytes)), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), units);
#else
        for (int k = 0; k < 4; ++k) to[k] = from[k];
#endif
    };
    if (n >= 8) {
        size_t i = 0;
        for (; i + 16 < n; i += 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (!plain8(w)) return i;
            widen8(s + i, out + i);
        }
        // The last one or two pieces of eight, the last one overlapping the one before.
        uint64_t first, last;
        std::memcpy(&first, s + i, 8);
        std::memcpy(&last, s + n - 8, 8);
        if (!plain8(first) || !plain8(last)) return i;
        widen8(s + i, out + i);
        widen8(s + n - 8, out + n - 8);
        return n;
    }
    if (n >= 4) {
        uint32_t first, last;
        std::memcpy(&first, s, 4);
        std::memcpy(&last, s + n - 4, 4);
        if (!plain4(first) || !plain4(last)) return 0;
        widen4(s, out);
        widen4(s + n - 4, out + n - 4);
        return n;
    }
    for (size_t k = 0; k < n; ++k) {
        if (s[k] == 0 || s[k] >= 0x80) return k;
        out[k] = s[k];
    }
    return n;
}

#if defined(__SSE2__) && !defined(KOCORE_PLAIN_MALLOC)
#define KOCORE_QUICK_UTF8 1
// The length of a zero-terminated UTF-8 text and whether every byte before the zero is ASCII, a
// 16-byte block at a time once aligned (as WideLength reads: never into another page).
__attribute__((no_sanitize_address, always_inline)) inline size_t Utf8Length(const char* text, bool& ascii) noexcept
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(text);
    const unsigned skip = static_cast<unsigned>(start & 15);
    const char* block = reinterpret_cast<const char*>(start - skip);
    const __m128i zero = _mm_setzero_si128();
    __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))) >> skip;
    unsigned tops = static_cast<unsigned>(_mm_movemask_epi8(bytes)) >> skip;
    size_t before = 0;  // bytes in the blocks before the one with the zero
    unsigned topsBefore = 0;
    if (zeros == 0) {
        before = 16 - skip;
        topsBefore = tops;
        for (;;) {
            block += 16;
            bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
            zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
            tops = static_cast<unsigned>(_mm_movemask_epi8(bytes));
            if (zeros != 0) break;
            topsBefore |= tops;
            before += 16;
        }
    }
    const unsigned at = static_cast<unsigned>(__builtin_ctz(zeros));
    ascii = (topsBefore | (tops & ((1u << at) - 1))) == 0;
    return before + at;
}

// Widens n bytes known to be ASCII: pieces of sixteen, the last one overlapping the one before
// (and eight, four below that).
__attribute__((always_inline)) inline void WidenPlain(const unsigned char* s, size_t n, char16_t* out) noexcept
{
    const __m128i zero = _mm_setzero_si128();
    const auto widen16 = [s, out, zero](size_t at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + 8), _mm_unpackhi_epi8(bytes, zero));
    };
    const auto widen8 = [s, out, zero](size_t at) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_unpacklo_epi8(bytes, zero));
    };
    const auto widen4 = [s, out, zero](size_t at) {
        uint32_t bytes;
        std::memcpy(&bytes, s + at, 4);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at),
                         _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bytes)), zero));
    };
    if (n >= 16) {
        for (size_t i = 0; i + 16 < n; i += 16) widen16(i);
        widen16(n - 16);
    } else if (n >= 8) {
        widen8(0);
        widen8(n - 8);
    } else if (n >= 4) {
        widen4(0);
        widen4(n - 4);
    } else {
        for (size_t k = 0; k < n; ++k) out[k] = s[k];
    }
}
#endif

// A string from n bytes of UTF-8 into *pOut (already null), the whole way.
[[gnu::noinline]] int32_t StringFromUtf8(const char* text, size_t n, KOSTR* pOut) noexcept
{
    char16_t* str = AllocStringInline(n);
    if (!str) return KO_R_FAIL;
    // Keys and most texts are ASCII: widened here; the first other byte goes to the full decoder.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t units = WidenAscii(bytes, n, str);
    if (units != n) {
        const ptrdiff_t rest = sim::utf::DecodeUtf8(bytes + units, n - units, str + units, true);
        if (rest < 0) {
            FreeString(str);
            return KO_R_INVALID_ARGUMENTS;
        }
        units += static_cast<size_t>(rest);
    }
    FinishString(str, units);
    *pOut = str;
    return KO_R_OK;
}

REF NewRef() noexcept { return NewRefInline(KoRefBlock{}); }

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
#ifdef KOCORE_QUICK_UTF8
    if (length == KO_UTF8_ZERO_TERMINATED) {
        // A short ASCII key (the common case) without any call: one scan finds its length and
        // whether it is ASCII.
        bool ascii;
        const size_t n = Utf8Length(text, ascii);
        if (__builtin_expect(ascii && n <= kQuickUnits, 1)) {
            if (char16_t* str = TryTakeString(n)) {
                WidenPlain(reinterpret_cast<const unsigned char*>(text), n, str);
                FinishString(str, n);
                *pOut = str;
                return KO_R_OK;
            }
        }
        return StringFromUtf8(text, n, pOut);
    }
#endif
    return StringFromUtf8(text, length == KO_UTF8_ZERO_TERMINATED ? std::strlen(text) : length, pOut);
}

KOCORE_EXPORT int32_t KoCompareString(const char16_t* a, const char16_t* b, int32_t* pResult)
{
    if (!pResult) return KO_R_INVALID_POINTER;
    if (!a || !b) {
        *pResult = (a ? 1 : 0) - (b ? 1 : 0);
        return KO_R_OK;
    }
    unsigned x, y;
    for (;;) {
        x = *a;
        y = *b;
        if (x != y || x == 0) break;
        ++a;
        ++b;
    }
    *pResult = static_cast<int32_t>(x > y) - static_cast<int32_t>(x < y);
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
    void* block = AllocBlock<Counted::kNone>(kMutexClass, sizeof(std::recursive_mutex));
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
        FreeBlockOf<Counted::kNone>(kMutexClass, mutex);
    }
    *pcs = nullptr;
    return KO_R_OK;
}
}  // extern "C"

KOSTR KoSimCreateStringN(const char16_t* text, size_t length)
{
    return text || length == 0 ? NewStringFrom(text ? text : u"", length) : nullptr;
}

int64_t KoSimLiveStrings() { return LiveTotal(&ThreadRecord::strings, &Registry::strings); }
int64_t KoSimLiveRefs() { return LiveTotal(&ThreadRecord::refs, &Registry::refs); }
void KoSimFailNextCreateREF(int n) { g_failCreateRef.store(n > 0 ? n : 0); }
void KoSimFailNextCopyREF(int n) { g_failCopyRef.store(n > 0 ? n : 0); }

void KoSimFailAllocation(uint32_t nth) { t_record.allocationsBeforeFault = nth; }

bool KoSimAllocationFaultPending() { return t_record.allocationsBeforeFault != 0; }
