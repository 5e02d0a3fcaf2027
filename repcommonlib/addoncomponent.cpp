// Dispatch of the reporting add-on's methods.
#include "repcommonlib/addoncomponent.h"

#include <new>
#include <utility>

#include "repcommonlib/interfaceids.h"
#include "trace/trace_commonlib.h"

namespace REP {

namespace {

constexpr KoTrace::CTraceSite kInvokeSite{"repcommonlib/addoncomponent", "REP::CAddonComponent::Invoke"};

IKoUnknown* PrimaryOf(CAddonComponent* self) noexcept { return static_cast<IReportingExtension*>(self); }
IKoUnknown* LifecycleOf(CAddonComponent* self) noexcept
{
    return static_cast<PI::CSingletonComponent*>(self)->LifecycleInterface();
}

}  // namespace

CAddonComponent::~CAddonComponent()
{
    // Methods are dropped without being deactivated.
    m_mapMethods.clear();
}

uint32_t CAddonComponent::AddRef() noexcept { return m_refCount.Increment(); }

uint32_t CAddonComponent::Release() noexcept
{
    return KoInternal::KoReleaseCounted(static_cast<CKoCoClass*>(this), m_refCount);
}

int32_t CAddonComponent::QueryInterface(const UUID& iid, void** ppv) noexcept
{
    // Not constant: the extension id is parsed when the library is loaded.
    static const KoInternal::KoInterfaceEntry<CAddonComponent> kInterfaces[] = {
        {IID_IKoUnknown, &PrimaryOf},
        {REP::IID_IReportingExtension, &PrimaryOf},
        {IID_IKoComponentLifecycle, &LifecycleOf}};
    return KoInternal::KoQueryTable(this, kInterfaces, iid, ppv);
}

int32_t CAddonComponent::Activate()
{
    try {
        return PI::CSingletonComponent::Activate();
    } catch (const std::bad_alloc&) {
        return KO_R_FAIL;
    }
}

int32_t CAddonComponent::Invoke(uint32_t methodId, IReportingArguments* pArguments, IReportingPromise* pPromise)
{
    KO_RETURN_UNLESS(KoTrace::g_engineCommonLib, kInvokeSite, pArguments != nullptr, KO_R_INVALID_ARGUMENTS);
    KO_RETURN_UNLESS(KoTrace::g_engineCommonLib, kInvokeSite, pPromise != nullptr, KO_R_INVALID_ARGUMENTS);

    // The lock covers the lookup and the reference only: the call may take long, and a read the
    // platform answers during it may invoke again.
    CKoPtr<IReportingMethod> ptrMethod;
    {
        const std::shared_lock<std::shared_mutex> lock(m_mutexMethods);
        const auto it = m_mapMethods.find(methodId);
        if (it == m_mapMethods.end()) return KO_R_NOT_IMPLEMENTED;
        ptrMethod = it->second;
    }

    int32_t result = KO_R_FAIL;
    try {
        result = ptrMethod->Invoke(pArguments, pPromise);
    } catch (const std::bad_alloc&) {
        // The method made no read and left the promise alone; report it like any failed call.
    }
    if (KoSucceeded(result)) return KO_R_OK;
    return KoTrace::TraceFailedCall(KoTrace::g_engineCommonLib, kInvokeSite, "it->second->Invoke(pArguments, pPromise)",
                                    result);
}

int32_t CAddonComponent::OnLastDeactivation()
{
    for (const auto& entry : m_mapMethods) {
        const CKoPtr<IReportingMethod> ptrMethod(entry.second);
        ptrMethod->Deactivate();
    }
    // Emptied under the lock, released after it: an invocation still holding a method keeps it
    // alive until its call returns.
    std::map<uint32_t, CKoPtr<IReportingMethod>> dropped;
    {
        const std::unique_lock<std::shared_mutex> lock(m_mutexMethods);
        dropped.swap(m_mapMethods);
    }
    return KO_R_OK;
}

void CAddonComponent::AddMethod(uint32_t methodId, CKoPtr<IReportingMethod> ptrMethod)
{
    const std::unique_lock<std::shared_mutex> lock(m_mutexMethods);
    m_mapMethods.try_emplace(methodId, std::move(ptrMethod));
}

}  // namespace REP
