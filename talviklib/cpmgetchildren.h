// Reporting method 2: binds the view source and starts the children read of a parent node.
#pragma once

#include "pi/pi_interfaces.h"
#include "pi/pluginkeys.h"
#include "talviklib/sourcemethod.h"

namespace REP {

struct CCpmGetChildrenTraits {
    using Source = PI::IViewSource;
    static constexpr UUID kIid = PI::IID_IViewSource;
    static CKoStringHandle& Key() noexcept { return PI::CN_ViewSource; }

    static constexpr KoTrace::CTraceSite kActivateSite{"talviklib/cpmgetchildren", "REP::CCpmGetChildren::Activate"};
    static constexpr KoTrace::CTraceSite kDeactivateSite{"talviklib/cpmgetchildren",
                                                         "REP::CCpmGetChildren::Deactivate"};
    static constexpr KoTrace::CTraceSite kInvokeSite{"talviklib/cpmgetchildren", "REP::CCpmGetChildren::Invoke"};

    static constexpr const char* kMember = "m_ptrViewSource";
    static constexpr const char* kConditionInactive = "m_ptrViewSource == nullptr";
    static constexpr const char* kCallCreate = "CreateMainPluginByKey(PI::CN_ViewSource, &ptrUnknown)";
    static constexpr const char* kCallQuery =
        "ptrUnknown->QueryInterface(PI::IID_IViewSource, reinterpret_cast<IKoUnknown**>(&ptrViewSource))";
    static constexpr const char* kCallActivate = "ptrViewSource->Activate()";
    static constexpr const char* kCallInitialize = "ptrViewSource->Initialize(nullptr)";
    static constexpr const char* kCallDeactivate = "m_ptrViewSource->Deactivate()";
    static constexpr const char* kCallUndoActivate = "ptrViewSource->Deactivate()";
};

// Argument list (required, at least one argument): argument 0 the parent (normally KO_VT_REF);
// with exactly two arguments, argument 1 is the LCID as KO_VT_INT32, otherwise 127.
// The source sees a REF of the method's own, valid for the duration of GetChildren only.
class CCpmGetChildren final : public CSourceMethod<CCpmGetChildren, CCpmGetChildrenTraits> {
public:
    CCpmGetChildren() noexcept = default;

    int32_t Invoke(IReportingArguments* pArguments, IReportingPromise* pPromise) override;

private:
    friend uint32_t KoInternal::KoReleaseCounted<CCpmGetChildren>(CCpmGetChildren*, CKoAtomicRefCount&) noexcept;
    ~CCpmGetChildren() override = default;

    friend class CSourceMethod<CCpmGetChildren, CCpmGetChildrenTraits>;
    CKoPtr<PI::IViewSource>& SourceSlot() noexcept { return m_ptrViewSource; }

    // Null while inactive; one reference to the activated and initialised source while active.
    CKoPtr<PI::IViewSource> m_ptrViewSource;
};

}  // namespace REP
