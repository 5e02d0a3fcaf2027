// The frame both reporting methods share: the source plug-in they are bound to, its activation and
// release under the method's lock, and the source call of an invocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "framework/kobject.h"
#include "framework/koowned.h"
#include "framework/kostringholder.h"
#include "platform/kocore.h"
#include "platform/morvfoundation.h"
#include "platform/reporting.h"
#include "trace/tracerecord.h"

namespace REP {

// The two methods differ only in their source, its key and the texts they trace; a traits struct
// names those for each (see repcpmgethierarchies.h):
//   Source, kIid, Key(), kActivateSite, kDeactivateSite, kInvokeSite, kMember, kConditionInactive,
//   kCallCreate, kCallQuery, kCallActivate, kCallInitialize, kCallDeactivate, kCallUndoActivate.
//
// Derived holds the source pointer under its own name and hands it out through SourceSlot(); it
// writes Invoke and calls the source only through CallSource.
template <class Derived, class Traits> class CSourceMethod : public CKoObject<Derived, IReportingMethod> {
public:
    using Source = typename Traits::Source;

    static constexpr KoInternal::KoInterfaceEntry<Derived> kInterfaces[] = {
        KO_INTERFACE_ENTRY(Derived, IID_IKoUnknown, IReportingMethod),
        KO_INTERFACE_ENTRY(Derived, IID_IReportingMethod, IReportingMethod),
        KO_INTERFACE_ENTRY(Derived, IID_IKoComponentLifecycle, IReportingMethod)};

    // Obtains the source by key, activates and initialises it; keeps it only when all succeed.
    int32_t Activate() override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexSource);
        const KoTrace::CTraceEngine& engine = KoTrace::g_engineContextAddon;
        CKoPtr<Source>& member = Self().SourceSlot();
        if (member)
            KO_RETURN_PRECONDITION(engine, Traits::kActivateSite, Traits::kConditionInactive,
                                   KO_R_INVALID_OBJECT_STATE);

        // The key is static and shared; making its empty holder here is covered by this lock.
        CKoPtr<IKoUnknown> ptrUnknown;
        int32_t hr = CreateMainPluginByKey(Traits::Key().StringForArgument(), ptrUnknown.put());
        if (KoFailed(hr)) return KoTrace::TraceFailedCall(engine, Traits::kActivateSite, Traits::kCallCreate, hr);

        CKoPtr<Source> ptrSource;
        hr = ptrUnknown->QueryInterface(Traits::kIid, ptrSource.put_void());
        if (KoFailed(hr)) return KoTrace::TraceFailedCall(engine, Traits::kActivateSite, Traits::kCallQuery, hr);

        hr = ptrSource->Activate();
        if (KoFailed(hr)) return KoTrace::TraceFailedCall(engine, Traits::kActivateSite, Traits::kCallActivate, hr);

        hr = ptrSource->Initialize(nullptr);
        if (KoFailed(hr)) {
            KoTrace::TraceFailedCall(engine, Traits::kActivateSite, Traits::kCallInitialize, hr);
            // The source did activate: undo that before letting it go, so that a source which fails
            // to initialise once is not left activated for ever and a later Activate starts clean.
            const int32_t undone = ptrSource->Deactivate();
            if (KoFailed(undone))
                KoTrace::TraceFailedCall(engine, Traits::kActivateSite, Traits::kCallUndoActivate, undone);
            return hr;
        }

        member = std::move(ptrSource);
        m_active.store(true, std::memory_order_relaxed);
        return KO_R_OK;
    }

    // Lets the source go once it has agreed; a source that refuses stays bound for another try.
    int32_t Deactivate() override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexSource);
        CKoPtr<Source>& member = Self().SourceSlot();
        if (!member) return KO_R_OK;

        const int32_t hr = member->Deactivate();
        if (KoFailed(hr))
            return KoTrace::TraceFailedCall(KoTrace::g_engineContextAddon, Traits::kDeactivateSite,
                                            Traits::kCallDeactivate, hr);
        m_active.store(false, std::memory_order_relaxed);
        member.reset();
        return KO_R_OK;
    }

protected:
    CSourceMethod() noexcept = default;
    // Derived members go first, so a held source is released (without Deactivate) before the mutex.
    virtual ~CSourceMethod() = default;

    // The not-active test of Invoke, without the lock. The source pointer itself is read only
    // under the lock: a host may invoke while the last deactivation lets the source go, and then
    // CallSource finds it gone.
    bool IsActive() const noexcept { return m_active.load(std::memory_order_relaxed); }

    // Runs `call(source)` with m_mutexSource held and traces its failure before unlocking.
    // Returns 0 for any success code, the failure code unchanged otherwise, and the inactive
    // method's answer when the source went between IsActive and the lock.
    template <class Call> int32_t CallSource(const char* callText, Call&& call)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexSource);
        Source* pSource = Self().SourceSlot().get();
        if (!pSource)
            return KoTrace::TraceNullMember(KoTrace::g_engineContextAddon, Traits::kInvokeSite, Traits::kMember);
        const int32_t hr = call(pSource);
        if (KoFailed(hr))
            return KoTrace::TraceFailedCall(KoTrace::g_engineContextAddon, Traits::kInvokeSite, callText, hr);
        return KO_R_OK;
    }

private:
    Derived& Self() noexcept { return static_cast<Derived&>(*this); }

    std::recursive_mutex m_mutexSource;
    // Whether the source is bound: written with m_mutexSource held, read by IsActive without it.
    std::atomic<bool> m_active{false};
};

// The default LCID, used whenever an invocation gives none.
constexpr uint32_t kDefaultLcid = 127;

// Presets an initialised variant to the default LCID (KO_VT_UINT32, 127).
inline void PresetDefaultLcid(KOVARIANT* pLcid) noexcept
{
    pLcid->vt = KO_VT_UINT32;
    pLcid->ulVal = kDefaultLcid;
}

}  // namespace REP
