// The read-only, reference-counted variant array that carries results to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/kobject.h"
#include "framework/koowned.h"
#include "platform/koarray.h"
#include "platform/kocore.h"
#include "platform/kotypes.h"

namespace KoInternal {

template <class Interface, class Derived> class CKoArrayInterfaceImpl;

// Slots 1 to 5 of IKoArrayVariant over a vector of owned variants; GetAtPtr stays pure, and the
// virtual destructor lands in the vtable after it. Derived is the concrete class (CRTP for
// CKoObject, which writes the count and the interface table once).
template <class Derived>
class CKoArrayInterfaceImpl<IKoArrayVariant, Derived> : public CKoObject<Derived, IKoArrayVariant> {
public:
    int32_t GetSize(uint32_t* pSize) noexcept override
    {
        if (!pSize) return KO_R_INVALID_ARGUMENTS;
        *pSize = static_cast<uint32_t>(m_elements.size());
        return KO_R_OK;
    }

    // *pValue is overwritten, not cleared: the caller passes an empty variant and owns the copy.
    int32_t GetAt(uint32_t index, KOVARIANT* pValue) noexcept override
    {
        if (!pValue || index >= m_elements.size()) return KO_R_INVALID_ARGUMENTS;
        *pValue = CKoOwnedVariant::CopyOf(m_elements[index].get()).release();
        return KO_R_OK;
    }

    int32_t GetAtPtr(uint32_t index, KOVARIANT** ppValue) noexcept override = 0;

protected:
    CKoArrayInterfaceImpl() noexcept = default;
    // Clears every element in order, so interface elements lose the array's reference.
    virtual ~CKoArrayInterfaceImpl()
    {
        // The elements were usually made on another thread: fetch the next element's object
        // while this one is cleared, so that the cache misses overlap.
        const size_t n = m_elements.size();
        for (size_t i = 0; i < n; ++i) {
            if (i + 1 < n && m_elements[i + 1].get().vt == KO_VT_UNKNOWN)
                __builtin_prefetch(m_elements[i + 1].get().punkVal, 1);
            m_elements[i].reset();
        }
    }

    // Each element owns what it holds; never changed after making, so readers need no lock.
    std::vector<CKoOwnedVariant> m_elements;
};

// The array that the replies hand to the promise: made once from a list of variants, then immutable.
//
//   CKoPtr<IKoArrayVariant> ptrResult = KoInternal::CKoArrayInterfaceImplVariant::Make(records);
//   ptrPromise->SetResult(ptrResult.get());
class CKoArrayInterfaceImplVariant final : public CKoArrayInterfaceImpl<IKoArrayVariant, CKoArrayInterfaceImplVariant> {
public:
    static constexpr KoInterfaceEntry<CKoArrayInterfaceImplVariant> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CKoArrayInterfaceImplVariant, IID_IKoUnknown, IKoArrayVariant),
        KO_INTERFACE_ENTRY(CKoArrayInterfaceImplVariant, IID_IKoArrayVariant, IKoArrayVariant)};

    // A new array holding copies of items[0..count), in order; the caller keeps the items. The
    // returned pointer holds the array's first reference.
    static CKoPtr<IKoArrayVariant> Make(const KOVARIANT* items, size_t count);
    static CKoPtr<IKoArrayVariant> Make(const std::vector<KOVARIANT>& items)
    {
        return Make(items.data(), items.size());
    }
    static CKoPtr<IKoArrayVariant> Make(const std::vector<CKoOwnedVariant>& items);

    // The stored element itself, borrowed for as long as the caller holds a reference.
    int32_t GetAtPtr(uint32_t index, KOVARIANT** ppValue) noexcept override;

private:
    // A new array of count elements, element i a copy of item(i).
    template <class Item> static CKoPtr<IKoArrayVariant> MakeFrom(size_t count, Item item);

    friend uint32_t KoReleaseCounted<CKoArrayInterfaceImplVariant>(CKoArrayInterfaceImplVariant*,
                                                                   CKoAtomicRefCount&) noexcept;
    template <class T, class... Args> friend auto ::KoMake(Args&&... args) -> CKoPtr<T>;
    CKoArrayInterfaceImplVariant() noexcept = default;
    ~CKoArrayInterfaceImplVariant() override = default;
};

}  // namespace KoInternal
