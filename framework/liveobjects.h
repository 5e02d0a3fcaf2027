// Live-object accounting: every counted class of the system registers its instances here, so
// that tests can check that every object they made has gone again.
//
// Only builds that define TALVIK_COUNT_LIVE_OBJECTS count (the tests and the test variant of the
// library). The add-on itself does not: a count is a locked add on every making and dropping of an
// object, several per node record, and each such add also waits for the writes before it, which
// on a host that frees records made on platform threads are misses on other cores' lines.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/kothreadshard.h"

namespace KoInternal {

// A count that many threads change at once: each thread adds to its own cache line, a read sums
// them. Changes are relaxed; a read is exact once the threads that made the changes are done.
#ifdef TALVIK_COUNT_LIVE_OBJECTS
class CKoShardedCount {
public:
    constexpr CKoShardedCount() noexcept = default;
    CKoShardedCount(const CKoShardedCount&) = delete;
    CKoShardedCount& operator=(const CKoShardedCount&) = delete;

    void Add(int64_t delta) noexcept { m_shards[KoThreadShard()].value.fetch_add(delta, std::memory_order_relaxed); }
    int64_t load() const noexcept
    {
        int64_t sum = 0;
        for (const CShard& shard : m_shards) sum += shard.value.load(std::memory_order_relaxed);
        return sum;
    }

private:
    struct alignas(64) CShard {
        std::atomic<int64_t> value{0};
    };
    CShard m_shards[kThreadShards];
};
#else
// Not counting: changes vanish, and there is nothing to read. A check of live objects built
// without counting would compare zeros and pass whatever leaks, so reading refuses to compile.
class CKoShardedCount {
public:
    constexpr CKoShardedCount() noexcept = default;
    CKoShardedCount(const CKoShardedCount&) = delete;
    CKoShardedCount& operator=(const CKoShardedCount&) = delete;

    void Add(int64_t /*delta*/) noexcept {}
    template <class Unused = void> int64_t load() const noexcept
    {
        static_assert(sizeof(Unused*) == 0,
                      "live-object totals are read only where they are counted: build with "
                      "TALVIK_COUNT_LIVE_OBJECTS (link talvik_objects_counted or simplant_counted)");
        return 0;
    }
};
#endif

// Running total of all counted objects alive in this library, and a per-class total.
CKoShardedCount& KoLiveObjectTotal() noexcept;

template <class T> struct CKoLiveCounter {
    static CKoShardedCount& Count() noexcept
    {
        static CKoShardedCount s_count;
        return s_count;
    }
};

#ifdef TALVIK_COUNT_LIVE_OBJECTS
template <class T> class CKoLiveObject {
public:
    CKoLiveObject() noexcept
    {
        CKoLiveCounter<T>::Count().Add(1);
        KoLiveObjectTotal().Add(1);
    }
    CKoLiveObject(const CKoLiveObject&) = delete;
    CKoLiveObject& operator=(const CKoLiveObject&) = delete;
    ~CKoLiveObject()
    {
        CKoLiveCounter<T>::Count().Add(-1);
        KoLiveObjectTotal().Add(-1);
    }
};
#else
// Not counting: nothing to do.
template <class T> class CKoLiveObject {
public:
    CKoLiveObject() noexcept = default;
    CKoLiveObject(const CKoLiveObject&) = delete;
    CKoLiveObject& operator=(const CKoLiveObject&) = delete;
};
#endif

}  // namespace KoInternal
