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

    // In id order, which is the table's order. A method that fails undoes the activations of the
    // ones before it, last first: the component stays inactive, so no last deactivation would ever
    // reach them, and a retry must find them inactive to activate them again. The entries stay.
    for (auto it = m_mapMethods.begin(); it != m_mapMethods.end(); ++it) {
        const CKoPtr<IReportingMethod> ptrMethod(it->second);
        const int32_t result = ptrMethod->Activate();
        if (KoFailed(result)) {
            KoTrace::TraceFailedCall(KoTrace::g_engineContextAddon, kFirstActivationSite, "it.second->Activate()",
                                     result);
            // A method traces its own failed deactivation; the activation's code is what counts here.
            while (it != m_mapMethods.begin()) {
                --it;
                const CKoPtr<IReportingMethod> ptrUndo(it->second);
                ptrUndo->Deactivate();
            }
            return result;
        }
    }
    return KO_R_OK;
}

}  // namespace REP
