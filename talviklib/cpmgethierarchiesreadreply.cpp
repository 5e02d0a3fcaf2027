// The hierarchy read reply: hierarchies, then the first hierarchy's views, then the first view's nodes.
#include "talviklib/cpmgethierarchiesreadreply.h"

#include <new>
#include <utility>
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

CCpmGetHierarchiesReadReply::CCpmGetHierarchiesReadReply(CKoPtr<IReportingPromise> ptrPromise, uint32_t lcid) noexcept
    : CReplyBase(std::move(ptrPromise)), m_lcid(lcid)
{
}

void CCpmGetHierarchiesReadReply::OnGetHierarchies(int32_t result, void* /*pContext*/, PI::IResultList* pList) noexcept
{
    if (!m_ptrPromise) return;
    try {
        const CKoPtr<IKoUnknown> ptrItem = FirstItemOrEnd(result, pList, kOnGetHierarchies);
        if (!ptrItem) return;
        const int32_t started =
            static_cast<PI::ICpmHierarchy*>(ptrItem.get())->ReadViews(m_lcid, static_cast<PI::IViewReadReply*>(this));
        EndIfNotStarted(started, kOnGetHierarchies, "ptrHierarchy->ReadViews(m_lcid, this)");
    } catch (const std::bad_alloc&) {
        // Only the empty result allocates, before the promise is called: no read was started.
        CompleteWithError(KO_R_FAIL);
    }
}

void CCpmGetHierarchiesReadReply::OnRead(int32_t result, void* /*pContext*/, PI::IResultList* pList) noexcept
{
    if (!m_ptrPromise) {
        return KoTrace::TracePreconditionNoResult(KoTrace::g_engineContextAddon,
                                                  KoTrace::CTraceSite{kSourceFile, kOnRead}, "m_ptrPromise != nullptr");
    }
    try {
        const CKoPtr<IKoUnknown> ptrItem = FirstItemOrEnd(result, pList, kOnRead);
        if (!ptrItem) return;
        // The node reply holds its own reference to the promise and ends the invocation; from the
        // hand-over on, only the platform's references keep it alive.
        const CKoPtr<CCpmNodeReadReplyImpl> ptrReadReply = KoMake<CCpmNodeReadReplyImpl>(m_ptrPromise, m_lcid);
        const int32_t started = static_cast<PI::IView*>(ptrItem.get())->ReadNodes(m_lcid, ptrReadReply.get());
        EndIfNotStarted(started, kOnRead, "ptrView->ReadNodes(m_lcid, ptrReadReply)");
    } catch (const std::bad_alloc&) {
        // The empty result or the node reply could not be made: no read was started.
        CompleteWithError(KO_R_FAIL);
    }
}

CKoPtr<IKoUnknown> CCpmGetHierarchiesReadReply::FirstItemOrEnd(int32_t result, PI::IResultList* pList,
                                                               const char* function)
{
    if (KoFailed(result)) {
        CompleteWithError(result);
        return nullptr;
    }
    if (!pList) {
        CompleteWithError(KO_R_INVALID_ARGUMENTS);
        return nullptr;
    }
    CKoPtr<IKoUnknown> ptrItem = FirstItem(pList);
    if (!ptrItem) {
        KoTrace::TraceWithText(KoTrace::g_engineContextAddon, KoTrace::kLevelNotice, kEmptyResult, function);
        CompleteWithResult(std::vector<KOVARIANT>(), ECompletionEvent::kLeaveUnsignalled);
    }
    return ptrItem;
}

void CCpmGetHierarchiesReadReply::EndIfNotStarted(int32_t started, const char* function, const char* callText) noexcept
{
    if (KoSucceeded(started)) return;
    KoTrace::TraceFailedCall(KoTrace::g_engineContextAddon, KoTrace::CTraceSite{kSourceFile, function}, callText,
                             started);
    CompleteWithError(started);
}

}  // namespace REP
