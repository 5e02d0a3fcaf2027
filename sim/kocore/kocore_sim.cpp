// Stand-in for the component framework's core library: strings, variants, REFs, critical
// sections, UUID parsing and error texts.
#include "platform/kocore.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <new>

#include "sim/common/utf.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/sys/thread_exit.h"

#define KOCORE_EXPORT __attribute__((visibility("default")))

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
__attribute__((tls_model("initial-exec"))) thread_local CounterRecord* t_counters = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_countersGone = false;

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
__attribute__((tls_model("initial-exec"))) thread_local ThreadList t_lists[kClassCount];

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
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_allocationsBeforeFault = 0;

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

// ---- strings: one block per string, a length header followed by the units and the zero ----
struct StringHeader {
    uint32_t length;  // units, without the terminating zero
    uint32_t sizeClass;  // of the block, or kNoClass for a block of its own
};
static_assert(sizeof(StringHeader) % alignof(char16_t) == 0, "units follow the header aligned");

// Room for `capacity` units plus the zero; the caller writes the units and calls FinishString.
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

void FinishString(char16_t* str, size_t length) noexcept
{
    str[length] = u'\0';
    (reinterpret_cast<StringHeader*>(str) - 1)->length = static_cast<uint32_t>(length);
}

void FreeString(char16_t* str) noexcept
{
    StringHeader* header = reinterpret_cast<StringHeader*>(str) - 1;
    FreeBlockOf(header->sizeClass, header);
    CountStrings(-1);
}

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

KOSTR NewStringFrom(const char16_t* text, size_t length) noexcept
{
    char16_t* str = AllocString(length);
    if (!str) return nullptr;
    std::memcpy(str, text, length * sizeof(char16_t));
    FinishString(str, length);
    return str;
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

REF NewRef() noexcept { return NewRefCopy(KoRefBlock{}); }

void FreeRef(REF ref) noexcept
{
    FreeBlockOf(kRefClass, ref);
    CountRefs(-1);
}

int HexValue(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseRefFields(const char* text, size_t n, uint32_t (&fields)[6]) noexcept
{
    size_t i = 0;
    for (int f = 0; f < 6; ++f) {
        if (f > 0) {
            if (i >= n || text[i] != '.') return false;
            ++i;
        }
        uint32_t value = 0;
        size_t digits = 0;
        while (i < n && HexValue(text[i]) >= 0) {
            if (++digits > 8) return false;
            value = (value << 4) | static_cast<uint32_t>(HexValue(text[i]));
            ++i;
        }
        if (digits == 0) return false;
        fields[f] = value;
    }
    return i == n;
}

// ---- variants ----
void SetEmpty(KOVARIANT* pv) noexcept
{
    pv->vt = KO_VT_EMPTY;
    pv->wReserved1 = pv->wReserved2 = pv->wReserved3 = 0;
    pv->rawVal = 0;
}

bool IsKnownTag(uint16_t vt) noexcept
{
    switch (vt) {
        case KO_VT_EMPTY:
        case KO_VT_BOOL:
        case KO_VT_INT32:
        case KO_VT_UINT32:
        case KO_VT_UNKNOWN:
        case KO_VT_STRING:
        case KO_VT_REF:
            return true;
        default:
            return false;
    }
}

void ReleaseValue(KOVARIANT* pv) noexcept
{
    switch (pv->vt) {
        case KO_VT_STRING:
            if (pv->strVal) FreeString(pv->strVal);
            break;
        case KO_VT_REF:
            KoDestroyREF(pv->refVal);
            break;
        case KO_VT_UNKNOWN:
            if (pv->punkVal) pv->punkVal->Release();
            break;
        default:
            break;
    }
    SetEmpty(pv);
}

// Deep copy into *out (which owns nothing); *out is untouched on failure.
int32_t CopyValue(const KOVARIANT& source, KOVARIANT* out) noexcept
{
    if (!IsKnownTag(source.vt)) return KO_R_INVALID_ARGUMENTS;
    KOVARIANT copy;
    SetEmpty(&copy);
    copy.vt = source.vt;
    switch (source.vt) {
        case KO_VT_STRING:
            if (source.strVal) {
                // A variant owns its string, so the string is one of ours (clearing the variant frees it
                // through its header): its length can be taken from the header, not by scanning.
                copy.strVal =
                    NewStringFrom(source.strVal, (reinterpret_cast<const StringHeader*>(source.strVal) - 1)->length);
                if (!copy.strVal) return KO_R_FAIL;
            }
            break;
        case KO_VT_REF:
            if (source.refVal) {
                copy.refVal = NewRefCopy(*source.refVal);
                if (!copy.refVal) return KO_R_FAIL;
            }
            break;
        case KO_VT_UNKNOWN:
            copy.punkVal = source.punkVal;
            if (copy.punkVal) copy.punkVal->AddRef();
            break;
        case KO_VT_BOOL:
            copy.boolVal = source.boolVal ? 1 : 0;
            break;
        case KO_VT_EMPTY:
            break;
        default:
            copy.rawVal = source.rawVal;
            break;
    }
    *out = copy;
    return KO_R_OK;
}

// Strict decimal: an optional '-' (when allowed), then one or more ASCII digits, nothing else.
bool ParseDecimal(const char16_t* s, bool allowMinus, int64_t lo, int64_t hi, int64_t& out) noexcept
{
    if (!s) return false;
    bool negative = false;
    if (*s == u'-') {
        if (!allowMinus) return false;
        negative = true;
        ++s;
    }
    if (*s == u'\0') return false;
    int64_t value = 0;
    for (; *s; ++s) {
        if (*s < u'0' || *s > u'9') return false;
        value = value * 10 + (*s - u'0');
        if (value > (int64_t{1} << 33)) return false;  // far out of range already; stops overflow
    }
    if (negative) value = -value;
    if (value < lo || value > hi) return false;
    out = value;
    return true;
}

bool EqualsAscii(const char16_t* s, const char* ascii) noexcept
{
    if (!s) return false;
    for (; *ascii; ++s, ++ascii) {
        if (*s != static_cast<unsigned char>(*ascii)) return false;
    }
    return *s == u'\0';
}

// The conversion table; returns a new value in *out (owning whatever it holds) or a failure.
int32_t Convert(const KOVARIANT& src, uint16_t vt, KOVARIANT* out) noexcept
{
    if (src.vt == vt) return CopyValue(src, out);
    KOVARIANT result;
    SetEmpty(&result);
    result.vt = vt;
    switch (vt) {
        case KO_VT_INT32:
            switch (src.vt) {
                case KO_VT_UINT32:
                    if (src.ulVal > static_cast<uint32_t>(INT32_MAX)) return KO_R_INVALID_ARGUMENTS;
                    result.lVal = static_cast<int32_t>(src.ulVal);
                    break;
                case KO_VT_BOOL:
                    result.lVal = src.boolVal ? 1 : 0;
                    break;
                case KO_VT_STRING: {
                    int64_t v;
                    if (!ParseDecimal(src.strVal, true, INT32_MIN, INT32_MAX, v)) return KO_R_INVALID_ARGUMENTS;
                    result.lVal = static_cast<int32_t>(v);
                    break;
                }
                default:
                    return KO_R_INVALID_ARGUMENTS;
            }
            break;
        case KO_VT_UINT32:
            switch (src.vt) {
                case KO_VT_INT32:
                    if (src.lVal < 0) return KO_R_INVALID_ARGUMENTS;
                    result.ulVal = static_cast<uint32_t>(src.lVal);
                    break;
                case KO_VT_BOOL:
                    result.ulVal = src.boolVal ? 1 : 0;
                    break;
                case KO_VT_STRING: {
                    int64_t v;
                    if (!ParseDecimal(src.strVal, false, 0, UINT32_MAX, v)) return KO_R_INVALID_ARGUMENTS;
                    result.ulVal = static_cast<uint32_t>(v);
                    break;
                }
                default:
                    return KO_R_INVALID_ARGUMENTS;
            }
            break;
        case KO_VT_BOOL:
            switch (src.vt) {
                case KO_VT_INT32:
                    result.boolVal = src.lVal != 0;
                    break;
                case KO_VT_UINT32:
                    result.boolVal = src.ulVal != 0;
                    break;
                case KO_VT_STRING:
                    if (EqualsAscii(src.strVal, "true") || EqualsAscii(src.strVal, "1"))
                        result.boolVal = 1;
                    else if (EqualsAscii(src.strVal, "false") || EqualsAscii(src.strVal, "0"))
                        result.boolVal = 0;
                    else
                        return KO_R_INVALID_ARGUMENTS;
                    break;
                default:
                    return KO_R_INVALID_ARGUMENTS;
            }
            break;
        case KO_VT_STRING: {
            char buffer[64];
            switch (src.vt) {
                case KO_VT_INT32:
                    std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(src.lVal));
                    break;
                case KO_VT_UINT32:
                    std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(src.ulVal));
                    break;
                case KO_VT_BOOL:
                    std::snprintf(buffer, sizeof buffer, "%s", src.boolVal ? "true" : "false");
                    break;
                case KO_VT_REF: {
                    if (!src.refVal) return KO_R_INVALID_ARGUMENTS;
                    const uint32_t* f = src.refVal->m_fields;
                    std::snprintf(buffer, sizeof buffer, "%x.%x.%x.%x.%x.%x", f[0], f[1], f[2], f[3], f[4], f[5]);
                    break;
                }
                default:
                    return KO_R_INVALID_ARGUMENTS;
            }
            result.strVal = NewStringFromAscii(buffer);
            if (!result.strVal) return KO_R_FAIL;
            break;
        }
        case KO_VT_REF: {
            if (src.vt != KO_VT_STRING || !src.strVal) return KO_R_INVALID_ARGUMENTS;
            char narrow[80];
            size_t n = 0;
            for (const char16_t* p = src.strVal; *p; ++p) {
                if (*p >= 0x80 || n + 1 >= sizeof narrow) return KO_R_INVALID_ARGUMENTS;
                narrow[n++] = static_cast<char>(*p);
            }
            uint32_t fields[6];
            if (!ParseRefFields(narrow, n, fields)) return KO_R_INVALID_ARGUMENTS;
            KoRefBlock block;
            std::memcpy(block.m_fields, fields, sizeof fields);
            result.refVal = NewRefCopy(block);
            if (!result.refVal) return KO_R_FAIL;
            break;
        }
        default:
            return KO_R_INVALID_ARGUMENTS;
    }
    *out = result;
    return KO_R_OK;
}

struct ErrorEntry {
    int32_t code;
    const char* text;
    const char* description;
};

constexpr ErrorEntry kErrors[] = {
    {KO_R_OK, "KO_R_OK", "The operation succeeded."},
    {KO_R_FAIL, "KO_R_FAIL", "The operation failed."},
    {KO_R_NOT_IMPLEMENTED, "KO_R_NOT_IMPLEMENTED", "The operation is not implemented."},
    {KO_R_INVALID_ARGUMENTS, "KO_R_INVALID_ARGUMENTS", "One or more arguments are invalid."},
    {KO_R_INVALID_POINTER, "KO_R_INVALID_POINTER", "A required pointer is null or invalid."},
    {KO_R_NO_INTERFACE, "KO_R_NO_INTERFACE", "The object does not support the requested interface."},
    {KO_R_INVALID_OBJECT_STATE, "KO_R_INVALID_OBJECT_STATE", "The object is not in a state that allows the operation."},
    {KO_R_NO_MORE_DATA, "KO_R_NO_MORE_DATA", "No more data is available."},
    {KO_R_CLASS_NOT_AVAILABLE, "KO_R_CLASS_NOT_AVAILABLE", "The requested class is not available."},
};

const ErrorEntry* FindError(int32_t code) noexcept
{
    for (const ErrorEntry& e : kErrors) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

}  // namespace

extern "C" {

KOCORE_EXPORT int32_t KoVariantInit(KOVARIANT* pv)
{
    if (!pv) return KO_R_INVALID_POINTER;
    SetEmpty(pv);
    return KO_R_OK;
}

KOCORE_EXPORT int32_t KoVariantClear(KOVARIANT* pv)
{
    if (!pv) return KO_R_INVALID_POINTER;
    ReleaseValue(pv);
    return KO_R_OK;
}

KOCORE_EXPORT int32_t KoVariantCopy(KOVARIANT* pTarget, const KOVARIANT* pSource)
{
    if (!pTarget || !pSource) return KO_R_INVALID_POINTER;
    if (pTarget == pSource) return KO_R_OK;
    KOVARIANT copy;
    const int32_t hr = CopyValue(*pSource, &copy);
    if (KoFailed(hr)) return hr;
    ReleaseValue(pTarget);
    *pTarget = copy;
    return KO_R_OK;
}

KOCORE_EXPORT int32_t KoVariantCopyInd(KOVARIANT* pTarget, const KOVARIANT* pSource)
{
    return KoVariantCopy(pTarget, pSource);
}

KOCORE_EXPORT int32_t KoVariantChangeType(KOVARIANT* pTarget, const KOVARIANT* pSource, uint16_t flags, uint16_t vt)
{
    if (!pTarget || !pSource) return KO_R_INVALID_POINTER;
    if (pTarget == pSource && pSource->vt == vt) return IsKnownTag(vt) ? KO_R_OK : KO_R_INVALID_ARGUMENTS;
    KOVARIANT result;
    const int32_t hr = Convert(*pSource, vt, &result);
    if (KoFailed(hr)) return hr;  // target (and an in-place source) left as it was
    ReleaseValue(pTarget);
    *pTarget = result;
    return KO_R_OK;
}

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

KOCORE_EXPORT int32_t KoUUIDFromString(const char* text, UUID* pOut)
{
    if (!pOut) return KO_R_INVALID_POINTER;
    std::memset(pOut, 0, sizeof(UUID));
    if (!text) return KO_R_INVALID_POINTER;
    uint8_t bytes[16];
    size_t b = 0;
    for (size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return KO_R_INVALID_ARGUMENTS;
            continue;
        }
        const int hi = HexValue(text[i]);
        const int lo = hi < 0 ? -1 : HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return KO_R_INVALID_ARGUMENTS;
        bytes[b++] = static_cast<uint8_t>((hi << 4) | lo);
        ++i;
    }
    if (text[36] != '\0') return KO_R_INVALID_ARGUMENTS;
    UUID id;
    id.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    id.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    id.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(id.Data4, bytes + 8, 8);
    *pOut = id;
    return KO_R_OK;
}

KOCORE_EXPORT int32_t KoErrorInfoGetText(int32_t code, KOSTR* pOut)
{
    if (!pOut) return KO_R_INVALID_POINTER;
    *pOut = nullptr;
    const ErrorEntry* e = FindError(code);
    if (!e) return KO_R_INVALID_ARGUMENTS;
    *pOut = NewStringFromAscii(e->text);
    return *pOut ? KO_R_OK : KO_R_FAIL;
}

KOCORE_EXPORT int32_t KoErrorInfoGetDescription(int32_t code, KOSTR* pOut)
{
    if (!pOut) return KO_R_INVALID_POINTER;
    *pOut = nullptr;
    const ErrorEntry* e = FindError(code);
    if (!e) return KO_R_INVALID_ARGUMENTS;
    *pOut = NewStringFromAscii(e->description);
    return *pOut ? KO_R_OK : KO_R_FAIL;
}

}  // extern "C"

std::string KoSimRefToText(const KoRefBlock* ref)
{
    if (!ref) return "null";
    char buffer[64];
    const uint32_t* f = ref->m_fields;
    std::snprintf(buffer, sizeof buffer, "%x.%x.%x.%x.%x.%x", f[0], f[1], f[2], f[3], f[4], f[5]);
    return buffer;
}

bool KoSimRefFromText(const std::string& text, REF* out)
{
    if (!out) return false;
    *out = nullptr;
    uint32_t fields[6];
    if (!ParseRefFields(text.data(), text.size(), fields)) return false;
    *out = KoSimMakeREF(fields);
    return *out != nullptr;
}

REF KoSimMakeREF(const uint32_t (&fields)[6])
{
    KoRefBlock block;
    std::memcpy(block.m_fields, fields, sizeof block.m_fields);
    return NewRefCopy(block);
}

KOSTR KoSimCreateStringN(const char16_t* text, size_t length)
{
    return text || length == 0 ? NewStringFrom(text ? text : u"", length) : nullptr;
}

std::u16string KoSimFromUTF8(std::string_view text) { return sim::utf::FromUtf8(text); }

std::string KoSimToUTF8(const char16_t* text) { return sim::utf::ToUtf8(text); }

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
