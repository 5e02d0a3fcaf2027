// Stand-in for the component framework's core library: REFs and critical sections, both small
// blocks (kocore_blocks.h), with the knobs that make REF creation fail. Strings are in
// kocore_string.cpp, variants in kocore_variant.cpp, the REF text form, UUID parsing and error texts
// in kocore_text.cpp.
#include "platform/kocore.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "sim/kocore/kocore_blocks.h"
#include "sim/kocore/kocore_internal.h"
#include "sim/kocore/kocore_sim.h"

using namespace kocore_internal;

namespace {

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

// ---- REFs: small blocks of their own class ----
constexpr uint32_t kRefClass = 0;
static_assert(sizeof(KoRefBlock) <= kSmallestClass, "a REF fits the smallest class");

__attribute__((always_inline)) inline REF NewRefInline(const KoRefBlock& source) noexcept
{
    void* block = AllocBlock<Counted::kRefs>(kRefClass, sizeof(KoRefBlock));
    if (!block) return nullptr;
    return new (block) KoRefBlock(source);
}

REF NewRef() noexcept { return NewRefInline(KoRefBlock{}); }

}  // namespace

namespace kocore_internal {

REF NewRefCopy(const KoRefBlock& source) noexcept { return NewRefInline(source); }

void FreeRef(REF ref) noexcept { FreeBlockOf<Counted::kRefs>(kRefClass, ref); }

}  // namespace kocore_internal

extern "C" {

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

void KoSimFailNextCreateREF(int n) { g_failCreateRef.store(n > 0 ? n : 0); }
void KoSimFailNextCopyREF(int n) { g_failCopyRef.store(n > 0 ? n : 0); }
