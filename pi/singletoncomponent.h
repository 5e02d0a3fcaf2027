// The base of components that exist once per module and are shared by every client: counted
// activation under a recursive lock, with a hook on the first activation and on the last deactivation.
#pragma once

#include <cstdint>
#include <mutex>

#include "framework/kobject.h"
#include "platform/kotypes.h"

namespace PI {

class CSingletonComponent : public CKoCoClass, public IKoComponentLifecycle {
public:
    CSingletonComponent() noexcept = default;
    ~CSingletonComponent() override;

    // The lifecycle interface's own count and query; a derived class with more interfaces
    // replaces all three so that every interface of the object shares them.
    uint32_t AddRef() noexcept override;
    uint32_t Release() noexcept override;
    int32_t QueryInterface(const UUID& iid, void** ppv) noexcept override;

    // The first activation's hook result on the call that starts the component, 0 otherwise.
    int32_t Activate() override;
    // Always 0; an unbalanced call is traced.
    int32_t Deactivate() override;

    // Called only by Activate and Deactivate, with m_mutexActivation held.
    virtual int32_t OnFirstActivation() = 0;
    virtual int32_t OnLastDeactivation() = 0;

    uint32_t ActivationCountForTest();
    uint32_t RefCountForTest() const noexcept { return m_refCount.Value(); }

    IKoComponentLifecycle* LifecycleInterface() noexcept { return this; }

protected:
    CKoAtomicRefCount m_refCount;
    std::recursive_mutex m_mutexActivation;
    uint32_t m_nActivations = 0;

private:
    [[maybe_unused]] KoInternal::CKoLiveObject<CSingletonComponent> m_live;  // counts by being there
};

}  // namespace PI
