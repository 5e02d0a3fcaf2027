// The hierarchy read reply: from the list of hierarchies to the first hierarchy's views, then to the
// first view's nodes through a node reply that completes the invocation.
#pragma once

#include <cstdint>

#include "framework/kobject.h"
#include "pi/pi_interfaces.h"
#include "platform/reporting.h"
#include "talviklib/replybase.h"

namespace REP {

// Created with count 0 by the hierarchy listing method. Its PI::IViewReadReply side is handed to the
// first hierarchy directly; QueryInterface does not give it out. Takes no lock: its state is fixed
// from construction on.
class CCpmGetHierarchiesReadReply final
    : public CKoObject<CCpmGetHierarchiesReadReply, PI::ICpmHierarchyReadReply, PI::IViewReadReply>,
      public CReplyBase {
public:
    static constexpr KoInternal::KoInterfaceEntry<CCpmGetHierarchiesReadReply> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CCpmGetHierarchiesReadReply, IID_IKoUnknown, PI::ICpmHierarchyReadReply),
        KO_INTERFACE_ENTRY(CCpmGetHierarchiesReadReply, PI::IID_ICpmHierarchyReadReply, PI::ICpmHierarchyReadReply)};

    CCpmGetHierarchiesReadReply(CKoPtr<IReportingPromise> ptrPromise, uint32_t lcid) noexcept;

    // Asks the first hierarchy of the list for its views. pContext is not read; pList may be null.
    void OnGetHierarchies(int32_t result, void* pContext, PI::IResultList* pList) noexcept override;
    // Hands a node reply to the first view of the list. pContext is not read; pList may be null.
    void OnRead(int32_t result, void* pContext, PI::IResultList* pList) noexcept override;

private:
    friend uint32_t KoInternal::KoReleaseCounted<CCpmGetHierarchiesReadReply>(CCpmGetHierarchiesReadReply*,
                                                                              CKoAtomicRefCount&) noexcept;
    ~CCpmGetHierarchiesReadReply() override = default;

    // The endings both stages share: a failure code, a missing list or a list without a first
    // item completes the promise here and gives null; otherwise item 0 for the next stage.
    // Throws std::bad_alloc, before the promise is called, when the empty result cannot be made.
    CKoPtr<IKoUnknown> FirstItemOrEnd(int32_t result, PI::IResultList* pList, const char* function);
    // A next stage that did not start will never call back: the invocation ends with its code.
    void EndIfNotStarted(int32_t started, const char* function, const char* callText) noexcept;

    const uint32_t m_lcid;
};

}  // namespace REP
