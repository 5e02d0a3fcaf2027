// The generic reporting add-on: a table of methods by id, dispatch of Invoke to them, and the
// deactivation of all methods on the last deactivation. Derived classes fill the table.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>

#include "framework/kobject.h"
#include "pi/singletoncomponent.h"
#include "platform/reporting.h"

namespace REP {

// One count, one answer to every query and one activation state, whether the caller holds the
// extension interface or the lifecycle interface of the singleton base.
class CAddonComponent : public IReportingExtension, public PI::CSingletonComponent {
public:
    CAddonComponent() noexcept = default;
    ~CAddonComponent() override;

    uint32_t AddRef() noexcept override;
    uint32_t Release() noexcept override;
    int32_t QueryInterface(const UUID& iid, void** ppv) noexcept override;
    // An exhausted heap never crosses into the host as an exception: it is answered with
    // KO_R_FAIL, the component stays inactive and the promise untouched.
    int32_t Activate() override;
    int32_t Deactivate() override { return PI::CSingletonComponent::Deactivate(); }

    // Safe against a host that invokes while the last deactivation runs: the method is looked up
    // under the table's reader lock and held by a reference of the call's own for the call, so an
    // invocation either runs against a live method (which answers as inactive once deactivated)
    // or finds no method.
    int32_t Invoke(uint32_t methodId, IReportingArguments* pArguments, IReportingPromise* pPromise) override;

    int32_t OnFirstActivation() override { return 0; }
    int32_t OnLastDeactivation() override;

    size_t MethodCountForTest() const noexcept
    {
        const std::shared_lock<std::shared_mutex> lock(m_mutexMethods);
        return m_mapMethods.size();
    }

protected:
    // Insert-if-absent: the table keeps the reference offered; an id already present keeps its
    // first method, and the one offered is released (which destroys a fresh method). Call with
    // the activation lock held.
    void AddMethod(uint32_t methodId, CKoPtr<IReportingMethod> ptrMethod);

    // The table changes only with the activation lock held (which orders the changes) and this
    // lock held exclusively; Invoke's lookups share it. Code that holds the activation lock may
    // read the table without this lock, as nothing else writes it.
    mutable std::shared_mutex m_mutexMethods;
    std::map<uint32_t, CKoPtr<IReportingMethod>> m_mapMethods;
};

}  // namespace REP
