// First activation of the hierarchy add-on.
#include "talviklib/talvik.h"

#include "talviklib/cpmgetchildren.h"
#include "talviklib/repcpmgethierarchies.h"
#include "trace/trace_contextaddon.h"

namespace REP {

namespace {
constexpr uint32_t kMethodGetHierarchies = 1;
constexpr uint32_t kMethodGetChildren = 2;
constexpr KoTrace::CTraceSite kFirstActivationSite{"talviklib/talvik", "REP::CTalvik::OnFirstActivation"};
}  // namespace

int32_t CTalvik::OnFirstActivation()
{
    AddMethod(kMethodGetHierarchies, KoMake<CCpmGetHierarchies>());
    AddMethod(kMethodGetChildren, KoMake<CCpmGetChildren>());

    // In id order, which is the table's order.
    for (const auto& it : m_mapMethods) {
        const CKoPtr<IReportingMethod> ptrMethod(it.second);
        const int32_t result = ptrMethod->Activate();
        if (KoFailed(result))
            return KoTrace::TraceFailedCall(KoTrace::g_engineContextAddon, kFirstActivationSite,
                                            "it.second->Activate()", result);
    }
    return KO_R_OK;
}

}  // namespace REP
