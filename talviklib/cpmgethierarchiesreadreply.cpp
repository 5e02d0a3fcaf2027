// The hierarchy read reply: hierarchies, then the first hierarchy's views, then the first view's nodes.
#include "talviklib/cpmgethierarchiesreadreply.h"

#include <vector>

#include "talviklib/cpmnodereadreply.h"
#include "trace/trace_contextaddon.h"

namespace REP {

namespace {

constexpr const char* kSourceFile = "talviklib/repcpmgethierarchies";
constexpr const char* kOnGetHierarchies = "REP::CCpmGetHierarchiesReadReply::OnGetHierarchies";
constexpr const char* kOnRead = "REP::CCpmGetHierarchiesReadReply::OnRead";
constexpr const char* kEmptyResult = "%1: Empty result obtained. Will return empty array";

// Item 0 of the list, or null when the list has none. A list that reports success without an item
// counts as having none: the item is used as the next stage's interface and must not be null.
CKoPtr<IKoUnknown> FirstItem(PI::IResultList* pList) noexcept
{
    CKoPtr<IKoUnknown> ptrItem;
    if (KoFailed(pList->GetItem(0, ptrItem.put()))) ptrItem.reset();
    return ptrItem;
}

}  // namespace

CCpmGetHierarchiesReadReply::CCpmGetHierarchiesReadReply(IReportingPromise* pPromise, uint32_t lcid) noexcept
    : CReplyBase(pPromise), m_lcid(lcid)
{
}

void CCpmGetHierarchiesReadReply::OnGetHierarchies(int32_t result, void* /*pContext*/, PI::IResultList* pList) noexcept
{
    if (!m_ptrPromise) return;
    if (KoFailed(result)) return CompleteWithError(result);
    if (!pList) return CompleteWithError(KO_R_INVALID_ARGUMENTS);

    const CKoPtr<IKoUnknown> ptrItem = FirstItem(pList);
    if (!ptrItem) {
        KoTrace::TraceWithText(KoTrace::g_engineContextAddon, KoTrace::kLevelNotice, kEmptyResult, kOnGetHierarchies);
        return CompleteWithResult(std::vector<KOVARIANT>(), ECompletionEvent::kLeaveUnsignalled);
    }
    // A views read that does not start will never call back: end the invocation with its code
    // instead of leaving the host waiting for a promise that nothing will complete.
    const int32_t started = static_cast<PI::ICpmHierarchy*>(ptrItem.get())->ReadViews(m_lcid, static_cast<PI::IViewReadReply*>(this));
    if (KoFailed(started)) {
        KoTrace::TraceFailedCall(KoTrace::g_engineContextAddon, KoTrace::CTraceSite{kSourceFile, kOnGetHierarchies},
                                 "ptrHierarchy->ReadViews(m_lcid, this)", started);
        CompleteWithError(started);
    }
}

void CCpmGetHierarchiesReadReply::OnRead(int32_t result, void* /*pContext*/, PI::IResultList* pList) noexcept
{
    if (!m_ptrPromise) {
        return KoTrace::TracePreconditionNoResult(KoTrace::g_engineContextAddon, KoTrace::CTraceSite{kSourceFile, kOnRead},
                                                  "m_ptrPromise != nullptr");
    }
    if (KoFailed(result)) return CompleteWithError(result);
    if (!pList) return CompleteWithError(KO_R_INVALID_ARGUMENTS);

    const CKoPtr<IKoUnknown> ptrItem = FirstItem(pList);
    if (!ptrItem) {
        KoTrace::TraceWithText(KoTrace::g_engineContextAddon, KoTrace::kLevelNotice, kEmptyResult, kOnRead);
        return CompleteWithResult(std::vector<KOVARIANT>(), ECompletionEvent::kLeaveUnsignalled);
    }
    // The node reply holds its own reference to the promise and ends the invocation; from the
    // hand-over on, only the platform's references keep it alive.
    CKoPtr<CCpmNodeReadReplyImpl> ptrReadReply(new CCpmNodeReadReplyImpl(m_ptrPromise.get(), m_lcid));
    const int32_t started = static_cast<PI::IView*>(ptrItem.get())->ReadNodes(m_lcid, ptrReadReply.get());
    if (KoFailed(started)) {
        KoTrace::TraceFailedCall(KoTrace::g_engineContextAddon, KoTrace::CTraceSite{kSourceFile, kOnRead},
                                 "ptrView->ReadNodes(m_lcid, ptrReadReply)", started);
        CompleteWithError(started);
    }
}

}  // namespace REP
