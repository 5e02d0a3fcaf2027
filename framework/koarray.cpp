// Making of the variant array and its borrowed element access.
#include "framework/koarray.h"

namespace KoInternal {

CKoPtr<IKoArrayVariant> CKoArrayInterfaceImplVariant::Make(const KOVARIANT* items, size_t count)
{
    // Held from the start, so that an allocation failure below still frees what was copied.
    CKoPtr<CKoArrayInterfaceImplVariant> ptrArray(new CKoArrayInterfaceImplVariant());
    ptrArray->m_elements.resize(count);
    for (size_t i = 0; i < count; ++i) {
        KOVARIANT& element = ptrArray->m_elements[i];
        KoVariantInit(&element);
        KoVariantCopy(&element, &items[i]);
    }
    return CKoPtr<IKoArrayVariant>::Attach(ptrArray.Detach());
}

int32_t CKoArrayInterfaceImplVariant::GetAtPtr(uint32_t index, KOVARIANT** ppValue) noexcept
{
    if (!ppValue || index >= m_elements.size()) return KO_R_INVALID_ARGUMENTS;
    *ppValue = &m_elements[index];
    return KO_R_OK;
}

}  // namespace KoInternal
