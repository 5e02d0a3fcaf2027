// The small-block allocator's shared state: the shared lists, the registry of thread records with
// a thread's start and end in it, and the live counts read from it. Taking and giving back a block
// is in kocore_blocks.h.
#include "sim/kocore/kocore_blocks.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "sim/kocore/kocore_sim.h"
#include "sim/sys/thread_exit.h"

using namespace kocore_internal;

namespace {

struct Registry {
    std::mutex mutex;
    ThreadRecord* head = nullptr;
    // Left by ended threads, and counted directly by a thread whose record is not linked.
    std::atomic<int64_t> strings{0};
    std::atomic<int64_t> refs{0};
};
Registry g_registry;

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
int64_t LiveTotal(std::atomic<int64_t> ThreadRecord::*member, std::atomic<int64_t> Registry::*retired) noexcept
{
    std::lock_guard<std::mutex> lock(g_registry.mutex);
    int64_t total = (g_registry.*retired).load();
    for (ThreadRecord* record = g_registry.head; record; record = record->next) total += (record->*member).load();
    return total;
}

}  // namespace

namespace kocore_internal {

SharedList g_shared[kClassCount];
__attribute__((tls_model("initial-exec"))) __thread ThreadRecord t_record;

void CountUnlinked(Counted what, int64_t delta) noexcept
{
    if (what == Counted::kStrings) g_registry.strings.fetch_add(delta, std::memory_order_relaxed);
    if (what == Counted::kRefs) g_registry.refs.fetch_add(delta, std::memory_order_relaxed);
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

}  // namespace kocore_internal

int64_t KoSimLiveStrings() { return LiveTotal(&ThreadRecord::strings, &Registry::strings); }
int64_t KoSimLiveRefs() { return LiveTotal(&ThreadRecord::refs, &Registry::refs); }

void KoSimFailAllocation(uint32_t nth) { t_record.allocationsBeforeFault = nth; }

bool KoSimAllocationFaultPending() { return t_record.allocationsBeforeFault != 0; }
