// The map builder and its snapshot: insertion in key order, copying, lookup and key access.
#include "framework/komap.h"

#include <algorithm>
#include <new>
#include <tuple>
#include <utility>

#include "platform/kocore.h"

namespace {

// r is preset to 1 and the function's own result is not looked at: a failed comparison orders
// nothing before anything.
int32_t CompareKeys(const char16_t* a, const char16_t* b) noexcept
{
    int32_t result = 1;
    KoCompareString(a, b, &result);
    return result;
}

// A copy of one of the add-on's own values fails only on an exhausted heap, and leaves the target
// empty: a copy whose tag differs from its source's is such a failure.
bool CopyFailed(const KOVARIANT& copy, const KOVARIANT& source) noexcept { return copy.vt != source.vt; }

}  // namespace

bool KoInternal::CKoStringKeyLess::operator()(const CKoStringHandle& a, const CKoStringHandle& b) const noexcept
{
    return CompareKeys(a.get(), b.get()) < 0;
}

// ---- builder ----

void CKoMapStringToVariant::SetValue(const CKoStringHandle& key, const KOVARIANT& value)
{
    // A record's keys are all new: try the insertion first, which takes a single descent. The
    // rare equal key throws the new copy away again and replaces the stored value.
    const auto [it, inserted] =
        m_entries.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(kKoCopy, value));
    if (inserted) {
        if (__builtin_expect(CopyFailed(it->second.get(), value), 0)) {
            m_entries.erase(it);
            throw std::bad_alloc();
        }
        return;
    }
    KoVariantCopy(it->second.put(), &value);
    if (CopyFailed(it->second.get(), value)) throw std::bad_alloc();
}

// ---- snapshot ----

CKoMapStringToVariant::CKoStringToVariantEnum::~CKoStringToVariantEnum()
{
    // A snapshot is usually made on a platform thread and dropped on a host thread: its strings
    // and key holders are in another core's cache. Issue the fetches together, not miss by miss:
    // first the holders and the values' strings, then, once the holders have come in, the keys'
    // strings they point to. Everything fetched is written when it is freed.
    for (const CEntry& entry : m_entries) {
        const KOVARIANT& value = entry.m_value.get();
        if (value.vt == KO_VT_STRING || value.vt == KO_VT_REF) __builtin_prefetch(value.strVal, 1);
        __builtin_prefetch(entry.m_key.HolderAddress(), 1);
    }
    for (const CEntry& entry : m_entries) __builtin_prefetch(entry.m_key.get(), 1);
}

CKoPtr<IKoMapStringToVariant> CKoMapStringToVariant::CKoStringToVariantEnum::Make(const CKoMapStringToVariant& builder)
{
    // Held from the start, so that an allocation failure below still frees what was copied.
    CKoPtr<CKoStringToVariantEnum> ptrSnapshot = KoMake<CKoStringToVariantEnum>();
    auto& entries = ptrSnapshot->m_entries;
    // Reserved exactly, so that entries are never moved.
    entries.reserve(builder.m_entries.size());
    for (const auto& entry : builder.m_entries) {
        entries.emplace_back(entry.first, entry.second.get());
        if (__builtin_expect(CopyFailed(entries.back().m_value.get(), entry.second.get()), 0)) throw std::bad_alloc();
    }
    return ptrSnapshot;
}

int32_t CKoMapStringToVariant::CKoStringToVariantEnum::GetSize(uint32_t* pSize) noexcept
{
    if (!pSize) return KO_R_FAIL;
    *pSize = static_cast<uint32_t>(m_entries.size());
    return KO_R_OK;
}

int32_t CKoMapStringToVariant::CKoStringToVariantEnum::CopyOut(const CEntry& entry, KOVARIANT* pValue) const noexcept
{
    KOVARIANT copy;
    KoVariantInit(&copy);
    KoVariantCopy(&copy, entry.m_value.addressof());
    if (KoSucceeded(KoVariantClear(pValue))) {
        *pValue = copy;
    } else {
        // The caller's variant could not be emptied: leave it as it was and drop our copy.
        KoVariantClear(&copy);
    }
    return KO_R_OK;
}

int32_t CKoMapStringToVariant::CKoStringToVariantEnum::GetAt(uint32_t index, KOVARIANT* pValue) noexcept
{
    if (index >= m_entries.size() || !pValue) return KO_R_FAIL;
    return CopyOut(m_entries[index], pValue);
}

int32_t CKoMapStringToVariant::CKoStringToVariantEnum::GetAtPtr(uint32_t index, KOVARIANT** ppValue) noexcept
{
    if (index >= m_entries.size() || !ppValue) return KO_R_FAIL;
    *ppValue = m_entries[index].m_value.addressof();
    return KO_R_OK;
}

const CKoMapStringToVariant::CKoStringToVariantEnum::CEntry* CKoMapStringToVariant::CKoStringToVariantEnum::Find(
    KOSTR key) const noexcept
{
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key, [](const CEntry& entry, KOSTR wanted) {
        return CompareKeys(entry.m_key.get(), wanted) < 0;
    });
    if (it == m_entries.end() || CompareKeys(it->m_key.get(), key) != 0) return nullptr;
    return &*it;
}

int32_t CKoMapStringToVariant::CKoStringToVariantEnum::ContainsKey(KOSTR key, bool* pFound) noexcept
{
    if (!key || !pFound) return KO_R_FAIL;
    *pFound = Find(key) != nullptr;
    return KO_R_OK;
}

int32_t CKoMapStringToVariant::CKoStringToVariantEnum::GetKeyAt(uint32_t index, KOSTR* pKey) noexcept
{
    if (index >= m_entries.size() || !pKey) return KO_R_FAIL;
    // A key without a string (null handle or empty holder) reads as the empty text, so that the
    // caller always receives a string it can read and destroy.
    const KOSTR key = m_entries[index].m_key.get();
    *pKey = key ? KoCopyString(key) : KoCreateString(u"");
    return KO_R_OK;
}

int32_t CKoMapStringToVariant::CKoStringToVariantEnum::GetValue(KOSTR key, KOVARIANT* pValue) noexcept
{
    if (!key || !pValue) return KO_R_FAIL;
    const CEntry* entry = Find(key);
    if (!entry) return KO_R_FAIL;
    return CopyOut(*entry, pValue);
}
