// Reporting method 1: the argument checks and the start of the hierarchy read.
#include "talviklib/repcpmgethierarchies.h"

#include "talviklib/cpmgethierarchiesreadreply.h"
#include "trace/trace_contextaddon.h"

namespace REP {

int32_t CCpmGetHierarchies::Invoke(IReportingArguments* pArguments, IReportingPromise* pPromise)
{
    const KoTrace::CTraceEngine& engine = KoTrace::g_engineContextAddon;
    const KoTrace::CTraceSite& site = CCpmGetHierarchiesTraits::kInvokeSite;

    KO_RETURN_UNLESS(engine, site, pPromise != nullptr, KO_R_INVALID_ARGUMENTS);
    if (!IsActive()) return KoTrace::TraceNullMember(engine, site, CCpmGetHierarchiesTraits::kMember);

    // A missing argument list is no error here: it counts as no arguments.
    uint32_t count = 0;
    if (pArguments) {
        const int32_t hr = pArguments->Count(&count);
        if (KoFailed(hr)) return KoTrace::TraceFailedCall(engine, site, "pArguments->Count(&count)", hr);
    }

    CKoOwnedVariant Lcid;
    PresetDefaultLcid(Lcid.addressof());
    // Only a list of exactly one argument names the LCID; any other count keeps the default.
    if (count == 1) {
        const int32_t hr = pArguments->GetArgument(0, Lcid.addressof());
        if (KoFailed(hr)) return KoTrace::TraceFailedCall(engine, site, "pArguments->GetArgument(0, &Lcid)", hr);
        // Traced under the variant's own field name, which the holder reads through get().
        if (Lcid.get().vt != KO_VT_INT32)
            KO_RETURN_PRECONDITION(engine, site, "Lcid.vt == KO_VT_INT32", KO_R_INVALID_ARGUMENTS);
    }

    // Ours until the source takes its own reference; dropped before Lcid is cleared.
    const CKoPtr<CCpmGetHierarchiesReadReply> ptrReadReply =
        KoMake<CCpmGetHierarchiesReadReply>(pPromise, Lcid.get().ulVal);
    return CallSource("m_ptrCpmSource->GetHierarchies(ptrReadReply)",
                      [&](PI::ICpmSource* pSource) { return pSource->GetHierarchies(ptrReadReply.get()); });
}

}  // namespace REP
