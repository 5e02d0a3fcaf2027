// The part that both read replies share: the host's promise, the completion event, and how a reply
// completes the promise with an error code or with a copied result array.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/kobject.h"
#include "framework/koowned.h"
#include "platform/koarray.h"
#include "platform/kotypes.h"
#include "platform/reporting.h"

namespace REP {

// How the replies end an invocation:
//
//   reply        situation                          promise                       completion event
//   hierarchy    callback reports a failure code     SetError(code, null)          signalled
//   hierarchy    callback delivers no list           SetError(0x80000004, null)    signalled
//   hierarchy    first item of the list not had      SetResult(empty array)        not signalled
//   hierarchy    first item had                      none (next stage starts)      not signalled
//   node         every callback                      SetResult(all records)        signalled
//
// Nothing records that the promise was completed: a second callback completes it again.
//
// A callback that cannot build its answer because the heap is exhausted ends the invocation with
// SetError(KO_R_FAIL) and signals the event, like every error ending; what it had made is freed.
class CReplyBase {
public:
    CReplyBase(const CReplyBase&) = delete;
    CReplyBase& operator=(const CReplyBase&) = delete;

    // Test access: the completion event as the foundation handed it out.
    void* CompletionEventForTest() const noexcept { return m_hCompletionEvent.get(); }

protected:
    enum class ECompletionEvent : uint8_t { kLeaveUnsignalled, kSignal };

    // Keeps the reference on the promise (null allowed) and creates the unsignalled event.
    explicit CReplyBase(CKoPtr<IReportingPromise> ptrPromise) noexcept;
    // Destroys the event (also a null one), then releases the promise: members go in reverse order.
    virtual ~CReplyBase() = default;

    // SetError(code, null) on the promise, then signals the event. Requires a promise.
    void CompleteWithError(int32_t code) noexcept;
    // SetResult with a new array holding copies of `list`; the caller keeps `list`. Requires a promise.
    // Throws std::bad_alloc, before the promise is called, when the array cannot be made.
    void CompleteWithResult(const std::vector<KOVARIANT>& list, ECompletionEvent event);
    // SetResult with an array already made (its reference is dropped after the event is set).
    void CompleteWithArray(CKoPtr<IKoArrayVariant> ptrArray, ECompletionEvent event) noexcept;

    CKoPtr<IReportingPromise> m_ptrPromise;
    CKoOwnedEvent m_hCompletionEvent;
};

}  // namespace REP
