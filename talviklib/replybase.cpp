// The reply base: promise reference, completion event and the two ways of completing the promise.
#include "talviklib/replybase.h"

#include <utility>

#include "framework/kovariantarray.h"
#include "platform/morvfoundation.h"

namespace REP {

CReplyBase::CReplyBase(CKoPtr<IReportingPromise> ptrPromise) noexcept
    : m_ptrPromise(std::move(ptrPromise)), m_hCompletionEvent(MORVCreateEvent(0, 0, nullptr))
{
    // A failed creation gives a null handle; it is passed on unchanged, never tested.
    MORVResetEvent(m_hCompletionEvent.get());
}

void CReplyBase::CompleteWithError(int32_t code) noexcept
{
    m_ptrPromise->SetError(code, nullptr);
    MORVSetEvent(m_hCompletionEvent.get());
}

void CReplyBase::CompleteWithResult(const std::vector<KOVARIANT>& list, ECompletionEvent event)
{
    CompleteWithArray(KoInternal::CKoArrayInterfaceImplVariant::Make(list), event);
}

void CReplyBase::CompleteWithArray(CKoPtr<IKoArrayVariant> ptrArray, ECompletionEvent event) noexcept
{
    // The promise takes its own reference if it keeps the array; ours goes after the event is set.
    m_ptrPromise->SetResult(ptrArray.get());
    if (event == ECompletionEvent::kSignal) MORVSetEvent(m_hCompletionEvent.get());
    ptrArray.reset();
}

}  // namespace REP
