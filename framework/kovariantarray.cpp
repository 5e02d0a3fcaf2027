// Making of the variant array and its borrowed element access.
#include "framework/kovariantarray.h"

#include <new>

namespace KoInternal {

template <class Item> CKoPtr<IKoArrayVariant> CKoArrayInterfaceImplVariant::MakeFrom(size_t count, Item item)
{
    // Held from the start, so that an allocation failure below still frees what was copied.
    CKoPtr<CKoArrayInterfaceImplVariant> ptrArray = KoMake<CKoArrayInterfaceImplVariant>();
    // Sized exactly, every element initialised, then filled in order.
    ptrArray->m_elements.resize(count);
    for (size_t i = 0; i < count; ++i) {
        // An element that cannot be copied is an exhausted heap: the array is not handed out.
        if (KoFailed(KoVariantCopy(ptrArray->m_elements[i].addressof(), &item(i)))) throw std::bad_alloc();
    }
    return ptrArray;
}

CKoPtr<IKoArrayVariant> CKoArrayInterfaceImplVariant::Make(const KOVARIANT* items, size_t count)
{
    return MakeFrom(count, [items](size_t i) -> const KOVARIANT& { return items[i]; });
}

CKoPtr<IKoArrayVariant> CKoArrayInterfaceImplVariant::Make(const std::vector<CKoOwnedVariant>& items)
{
    return MakeFrom(items.size(), [&items](size_t i) -> const KOVARIANT& { return items[i].get(); });
}

int32_t CKoArrayInterfaceImplVariant::GetAtPtr(uint32_t index, KOVARIANT** ppValue) noexcept
{
    if (!ppValue || index >= m_elements.size()) return KO_R_INVALID_ARGUMENTS;
    *ppValue = m_elements[index].addressof();
    return KO_R_OK;
}

}  // namespace KoInternal
