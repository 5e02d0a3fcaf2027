// Reporting method 2: the argument checks, the parent and LCID conversions and the start of the
// children read.
#include "talviklib/cpmgetchildren.h"

#include <cstring>

#include "talviklib/cpmnodereadreply.h"
#include "trace/trace_contextaddon.h"

namespace REP {

namespace {

// A REF of our own from a variant of type KO_VT_REF: a copy of its REF, or a zeroed REF when it
// holds none (null only when KoCreateREF gives null).
void RefFromRefVariant(const KOVARIANT& value, CKoOwnedRef& parentRef)
{
    if (value.refVal) {
        KoCopyREF(value.refVal, parentRef.put());  // a failed copy leaves a null parent
        return;
    }
    parentRef.reset(KoCreateREF());
    if (parentRef) std::memset(parentRef.get()->m_fields, 0, sizeof(parentRef.get()->m_fields));
}

// The parent handed to GetChildren. An empty argument, or one that does not convert to a REF,
// gives a null parent: the read still goes ahead and the source decides what a null parent lists.
void ParentRefFrom(const KOVARIANT& parentRefVariant, CKoOwnedRef& parentRef)
{
    if (parentRefVariant.vt == KO_VT_EMPTY) return;
    if (parentRefVariant.vt == KO_VT_REF) {
        RefFromRefVariant(parentRefVariant, parentRef);
        return;
    }
    CKoOwnedVariant temporary;
    const int32_t hr = KoVariantChangeType(temporary.addressof(), &parentRefVariant, 0, KO_VT_REF);
    if (KoSucceeded(hr) && temporary.get().vt == KO_VT_REF) RefFromRefVariant(temporary.get(), parentRef);
}

// The LCID as GetChildren takes it, KO_VT_UINT32: the default as it is, an INT32 argument
// converted, or 0 when the conversion does not return exactly 0.
uint32_t LcidForSource(const KOVARIANT& Lcid)
{
    if (Lcid.vt != KO_VT_INT32) return Lcid.ulVal;
    CKoOwnedVariant temporary;
    KoVariantCopyInd(temporary.addressof(), &Lcid);
    if (KoVariantChangeType(temporary.addressof(), temporary.addressof(), 0, KO_VT_UINT32) != 0) return 0;
    return temporary.get().ulVal;
}

}  // namespace

int32_t CCpmGetChildren::Invoke(IReportingArguments* pArguments, IReportingPromise* pPromise)
{
    const KoTrace::CTraceEngine& engine = KoTrace::g_engineContextAddon;
    const KoTrace::CTraceSite& site = CCpmGetChildrenTraits::kInvokeSite;

    KO_RETURN_UNLESS(engine, site, pArguments != nullptr, KO_R_INVALID_ARGUMENTS);
    KO_RETURN_UNLESS(engine, site, pPromise != nullptr, KO_R_INVALID_ARGUMENTS);
    if (!IsActive()) return KoTrace::TraceNullMember(engine, site, CCpmGetChildrenTraits::kMember);

    uint32_t count = 0;
    int32_t hr = pArguments->Count(&count);
    if (KoFailed(hr)) return KoTrace::TraceFailedCall(engine, site, "pArguments->Count(&count)", hr);
    KO_RETURN_UNLESS(engine, site, count > 0, KO_R_INVALID_ARGUMENTS);

    // Declared in this order so that every way out clears Lcid, then destroys parentRef, then
    // clears parentRefVariant.
    CKoOwnedVariant parentRefVariant;
    hr = pArguments->GetArgument(0, parentRefVariant.addressof());
    if (KoFailed(hr))
        return KoTrace::TraceFailedCall(engine, site, "pArguments->GetArgument(0, &parentRefVariant)", hr);

    CKoOwnedRef parentRef;
    ParentRefFrom(parentRefVariant.get(), parentRef);

    CKoOwnedVariant Lcid;
    PresetDefaultLcid(Lcid.addressof());
    // Only a list of exactly two arguments names the LCID; one, or three and more, keep the default.
    if (count == 2) {
        hr = pArguments->GetArgument(1, Lcid.addressof());
        if (KoFailed(hr)) return KoTrace::TraceFailedCall(engine, site, "pArguments->GetArgument(1, &Lcid)", hr);
        // Traced under the variant's own field name, which the holder reads through get().
        if (Lcid.get().vt != KO_VT_INT32)
            KO_RETURN_PRECONDITION(engine, site, "Lcid.vt == KO_VT_INT32", KO_R_INVALID_ARGUMENTS);
    }

    // The reply gets the LCID's value field unconverted; ours until the source takes a reference,
    // dropped before the locals above.
    const CKoPtr<CCpmNodeReadReplyImpl> ptrReadReply = KoMake<CCpmNodeReadReplyImpl>(pPromise, Lcid.get().ulVal);
    return CallSource("m_ptrViewSource->GetChildren( parentRef, nullptr, 0, nullptr, Lcid, ptrReadReply )",
                      [&](PI::IViewSource* pSource) {
                          const uint32_t lcid = LcidForSource(Lcid.get());
                          return pSource->GetChildren(parentRef.get(), nullptr, 0, nullptr, lcid, ptrReadReply.get());
                      });
}

}  // namespace REP
