// Counted activation of shared components.
#include "pi/singletoncomponent.h"

#include "trace/trace_basics.h"

namespace PI {

CSingletonComponent::~CSingletonComponent()
{
    // Only reports the imbalance: the derived part is already gone here, so OnLastDeactivation can
    // no longer be called.
    if (m_nActivations != 0) {
        KoTrace::TraceWithInt32(KoTrace::g_engineBasics, KoTrace::kLevelError, "Missing number of deactivations. %1",
                                static_cast<int32_t>(m_nActivations));
    }
}

uint32_t CSingletonComponent::AddRef() noexcept { return m_refCount.Increment(); }

uint32_t CSingletonComponent::Release() noexcept
{
    // Passed on as CKoCoClass because that base has a virtual destructor, while the interfaces
    // have none.
    return KoInternal::KoReleaseCounted(static_cast<CKoCoClass*>(this), m_refCount);
}

int32_t CSingletonComponent::QueryInterface(const UUID& iid, void** ppv) noexcept
{
    static constexpr KoInternal::KoInterfaceEntry<CSingletonComponent> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CSingletonComponent, IID_IKoUnknown, IKoComponentLifecycle),
        KO_INTERFACE_ENTRY(CSingletonComponent, IID_IKoComponentLifecycle, IKoComponentLifecycle)};
    return KoInternal::KoQueryTable(this, kInterfaces, iid, ppv);
}

int32_t CSingletonComponent::Activate()
{
    const std::lock_guard<std::recursive_mutex> lock(m_mutexActivation);
    if (m_nActivations != 0) {
        ++m_nActivations;
        return 0;
    }
    const int32_t result = OnFirstActivation();
    // A negative hook result leaves the count at 0, so the next Activate runs the hook again; zero
    // and positive codes both count as started.
    if (KoSucceeded(result)) m_nActivations = 1;
    return result;
}

int32_t CSingletonComponent::Deactivate()
{
    const std::lock_guard<std::recursive_mutex> lock(m_mutexActivation);
    // Without this check the unsigned count would wrap to 0xFFFFFFFF, and later activations would
    // skip the hook.
    if (m_nActivations == 0) {
        KoTrace::TraceText(KoTrace::g_engineBasics, KoTrace::kLevelError, "Component already deactivated");
        return 0;
    }
    // Two activations need two deactivations: the count goes 2, 1, 0 and the hook runs only at 0.
    // Its result is dropped.
    if (--m_nActivations == 0) OnLastDeactivation();
    return 0;
}

uint32_t CSingletonComponent::ActivationCountForTest()
{
    const std::lock_guard<std::recursive_mutex> lock(m_mutexActivation);
    return m_nActivations;
}

}  // namespace PI
