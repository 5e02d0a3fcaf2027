// The node read reply: node records from the platform's nodes, and the completion with all of them.
#include "talviklib/cpmnodereadreply.h"

#include <algorithm>
#include <new>
#include <utility>

#include "framework/komap.h"
#include "framework/koowned.h"
#include "framework/kostringholder.h"
#include "framework/kovariantarray.h"
#include "platform/kocore.h"

namespace REP {

namespace {

// A platform may announce any count; the reservation is only a hint, the list grows past it.
constexpr size_t kMaxReserveHint = 4096;

// Sets one entry of a node record: the key holder is made from UTF-8 for this entry, the builder
// keeps its own share of it and its own copy of the value; the local variant is cleared on return.
void SetRecordEntry(CKoMapStringToVariant& builder, const char* key, const CKoOwnedVariant& value)
{
    const CKoStringHandle keyHolder = CKoStringHandle::FromUTF8(key);
    // The keys are fixed ASCII texts: only an exhausted heap fails to make one.
    if (!keyHolder || !keyHolder.get()) throw std::bad_alloc();
    builder.SetValue(keyHolder, value.get());
}

// The record's copy of a string the node handed out; null stays null. A copy that does not come
// back is an exhausted heap.
KOSTR CopyForRecord(KOSTR str)
{
    KOSTR copy = KoCopyString(str);
    if (str && !copy) throw std::bad_alloc();
    return copy;
}

// The empty text of an entry whose text object is missing.
KOSTR EmptyForRecord()
{
    KOSTR empty = KoCreateString(u"");
    if (!empty) throw std::bad_alloc();
    return empty;
}

// A string entry: a copy of a string the node handed out (which stays with its guard).
void SetStringEntry(CKoMapStringToVariant& builder, const char* key, KOSTR copy)
{
    CKoOwnedVariant value;
    KOVARIANT& slot = *value.addressof();
    slot.vt = KO_VT_STRING;
    slot.strVal = copy;
    SetRecordEntry(builder, key, value);
}

}  // namespace

CCpmNodeReadReplyImpl::CCpmNodeReadReplyImpl(CKoPtr<IReportingPromise> ptrPromise, uint32_t lcid) noexcept
    : CReplyBase(std::move(ptrPromise)), m_lcid(lcid)
{
}

CCpmNodeReadReplyImpl::~CCpmNodeReadReplyImpl()
{
    // In arrival order.
    for (CKoOwnedVariant& record : m_records) record.reset();
}

void CCpmNodeReadReplyImpl::OnReadNodes(int32_t result, void* /*pContext*/, PI::IResultList* pList) noexcept
{
    if (!m_ptrPromise) return;

    CKoPtr<IKoArrayVariant> ptrArray;
    try {
        // Any other failure code is no reason to ignore the nodes that came with it.
        if (result != KO_R_NO_MORE_DATA && pList) {
            uint32_t count = 0;
            pList->GetCount(&count);
            ReserveRecords(count);
            for (uint32_t index = 0; index < count; ++index) {
                CKoPtr<IKoUnknown> ptrItem;
                pList->GetItem(index, ptrItem.put());
                // A list that yields no item for an index below its count contributes no record for it.
                if (!ptrItem) continue;
                ConvertNode(static_cast<PI::IViewNode*>(ptrItem.get()));
            }
        }

        // Callbacks may run on several threads at once: the snapshot of the records is taken under
        // the lock, the promise is called outside it.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        ptrArray = KoInternal::CKoArrayInterfaceImplVariant::Make(m_records);
    } catch (const std::bad_alloc&) {
        // The records converted before the failure are whole and stay for a later callback; the
        // one being made was freed on the way out.
        CompleteWithError(KO_R_FAIL);
        return;
    }
    CompleteWithArray(std::move(ptrArray), ECompletionEvent::kSignal);
}

void CCpmNodeReadReplyImpl::ReserveRecords(uint32_t count)
{
    if (count == 0) return;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const size_t needed = m_records.size() + std::min<size_t>(count, kMaxReserveHint);
    if (needed > m_records.capacity()) m_records.reserve(std::max(needed, 2 * m_records.capacity()));
}

void CCpmNodeReadReplyImpl::ConvertNode(PI::IViewNode* pNode)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);

    // Declared in the order the node hands them out, so that they are released in the reverse
    // order once the builder is gone: display-path text, its object, path, REF, display-name text,
    // its object, name.
    CKoOwnedString strName;
    CKoPtr<PI::IMultilingualText> ptrDisplayName;
    CKoOwnedString strDisplayName;
    CKoOwnedRef refId;
    CKoOwnedString strPath;
    CKoPtr<PI::IMultilingualText> ptrDisplayPath;
    CKoOwnedString strDisplayPath;

    // Results are not examined: an out-value left untouched stays null and gives a null or empty entry.
    pNode->GetName(strName.put(), ptrDisplayName.put());
    if (ptrDisplayName) ptrDisplayName->GetText(m_lcid, strDisplayName.put());
    pNode->GetId(refId.put());
    pNode->GetPath(strPath.put(), ptrDisplayPath.put());
    if (ptrDisplayPath) ptrDisplayPath->GetText(m_lcid, strDisplayPath.put());

    {
        CKoMapStringToVariant builder;
        SetStringEntry(builder, "name", CopyForRecord(strName.get()));
        SetStringEntry(builder, "displayName", ptrDisplayName ? CopyForRecord(strDisplayName.get()) : EmptyForRecord());
        {
            // A REF that cannot be copied leaves the entry empty (tag 0); the key is still there.
            CKoOwnedVariant value;
            REF copy = nullptr;
            if (KoSucceeded(KoCopyREF(refId.get(), &copy))) {
                KOVARIANT& slot = *value.addressof();
                slot.vt = KO_VT_REF;
                slot.refVal = copy;
            }
            SetRecordEntry(builder, "id", value);
        }
        SetStringEntry(builder, "path", CopyForRecord(strPath.get()));
        SetStringEntry(builder, "displayPath", ptrDisplayPath ? CopyForRecord(strDisplayPath.get()) : EmptyForRecord());
        {
            CKoOwnedVariant value;
            KOVARIANT& slot = *value.addressof();
            slot.vt = KO_VT_BOOL;
            slot.boolVal = 1;
            SetRecordEntry(builder, "hasChildren", value);
        }

        // The snapshot's first reference is dropped once the record list's copy of the wrapping
        // variant holds its own: that copy is the record's only lasting reference.
        const CKoPtr<IKoMapStringToVariant> ptrRecord = CKoMapStringToVariant::CKoStringToVariantEnum::Make(builder);
        CKoOwnedVariant wrapped;
        KOVARIANT& slot = *wrapped.addressof();
        slot.vt = KO_VT_UNKNOWN;
        ptrRecord.copy_to(&slot.punkVal);
        CKoOwnedVariant appended;
        KoVariantCopy(appended.addressof(), &wrapped.get());
        m_records.push_back(std::move(appended));
    }
}

}  // namespace REP
