// Reporting method 1: binds the hierarchy source and starts the hierarchy read for each invocation.
#pragma once

#include "pi/pi_interfaces.h"
#include "pi/pluginkeys.h"
#include "talviklib/sourcemethod.h"

namespace REP {

struct CCpmGetHierarchiesTraits {
    using Source = PI::ICpmSource;
    static constexpr UUID kIid = PI::IID_ICpmSource;
    static CKoStringHandle& Key() noexcept { return PI::CN_CpmSource; }

    static constexpr KoTrace::CTraceSite kActivateSite{"talviklib/repcpmgethierarchies",
                                                       "REP::CCpmGetHierarchies::Activate"};
    static constexpr KoTrace::CTraceSite kDeactivateSite{"talviklib/repcpmgethierarchies",
                                                         "REP::CCpmGetHierarchies::Deactivate"};
    static constexpr KoTrace::CTraceSite kInvokeSite{"talviklib/repcpmgethierarchies",
                                                     "REP::CCpmGetHierarchies::Invoke"};

    static constexpr const char* kMember = "m_ptrCpmSource";
    static constexpr const char* kConditionInactive = "m_ptrCpmSource == nullptr";
    static constexpr const char* kCallCreate = "CreateMainPluginByKey(PI::CN_CpmSource, &ptrUnknown)";
    static constexpr const char* kCallQuery =
        "ptrUnknown->QueryInterface(PI::IID_ICpmSource, reinterpret_cast<IKoUnknown**>(&ptrCpmSource))";
    static constexpr const char* kCallActivate = "ptrCpmSource->Activate()";
    static constexpr const char* kCallInitialize = "ptrCpmSource->Initialize(nullptr)";
    static constexpr const char* kCallDeactivate = "m_ptrCpmSource->Deactivate()";
    static constexpr const char* kCallUndoActivate = "ptrCpmSource->Deactivate()";
};

// Argument list (may be null): one KO_VT_INT32 argument is the LCID; any other count means 127.
// Invoke returns once GetHierarchies has returned; the reply completes the promise later.
class CCpmGetHierarchies final : public CSourceMethod<CCpmGetHierarchies, CCpmGetHierarchiesTraits> {
public:
    CCpmGetHierarchies() noexcept = default;

    int32_t Invoke(IReportingArguments* pArguments, IReportingPromise* pPromise) override;

private:
    friend uint32_t KoInternal::KoReleaseCounted<CCpmGetHierarchies>(CCpmGetHierarchies*, CKoAtomicRefCount&) noexcept;
    ~CCpmGetHierarchies() override = default;

    friend class CSourceMethod<CCpmGetHierarchies, CCpmGetHierarchiesTraits>;
    CKoPtr<PI::ICpmSource>& SourceSlot() noexcept { return m_ptrCpmSource; }

    // Null while inactive; one reference to the activated and initialised source while active.
    CKoPtr<PI::ICpmSource> m_ptrCpmSource;
};

}  // namespace REP
