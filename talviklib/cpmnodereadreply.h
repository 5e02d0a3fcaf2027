// The node read reply: turns every node that the platform delivers into a node record and completes
// the promise with the array of all records gathered so far.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/kobject.h"
#include "framework/koowned.h"
#include "pi/pi_interfaces.h"
#include "platform/reporting.h"
#include "talviklib/replybase.h"

namespace REP {

// Created with count 0 by whoever starts a nodes read; from the hand-over on, the platform's
// references keep it alive. OnReadNodes may run on any platform thread, also on several at once.
class CCpmNodeReadReplyImpl final : public CKoObject<CCpmNodeReadReplyImpl, PI::IViewNodeReadReply>, public CReplyBase {
public:
    static constexpr KoInternal::KoInterfaceEntry<CCpmNodeReadReplyImpl> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CCpmNodeReadReplyImpl, IID_IKoUnknown, PI::IViewNodeReadReply),
        KO_INTERFACE_ENTRY(CCpmNodeReadReplyImpl, PI::IID_IViewNodeReadReply, PI::IViewNodeReadReply)};

    CCpmNodeReadReplyImpl(CKoPtr<IReportingPromise> ptrPromise, uint32_t lcid) noexcept;

    // Appends the records of the list's nodes and completes the promise with every record so far.
    // pContext is not read; pList may be null.
    void OnReadNodes(int32_t result, void* pContext, PI::IResultList* pList) noexcept override;

private:
    friend uint32_t KoInternal::KoReleaseCounted<CCpmNodeReadReplyImpl>(CCpmNodeReadReplyImpl*,
                                                                        CKoAtomicRefCount&) noexcept;
    ~CCpmNodeReadReplyImpl() override;

    // Makes room for `count` more records under the lock (growth stays geometric, the hint bounded).
    void ReserveRecords(uint32_t count);
    // Converts one node into a record and appends it; takes the lock for exactly that.
    void ConvertNode(PI::IViewNode* pNode);

    const uint32_t m_lcid;
    // Each variant holds a node record (KO_VT_UNKNOWN) and the record's only lasting reference.
    std::vector<CKoOwnedVariant> m_records;
    std::recursive_mutex m_lock;  // guards m_records
};

}  // namespace REP
