// The module object and the three exported functions of the add-on.
#include "module/talvikmodule.h"

#include <new>

#include "platform/kocore.h"
#include "platform/reporting.h"
#include "talviklib/talvik.h"

namespace REP {

bool CTalvikModule::CUUIDLess::operator()(const UUID& a, const UUID& b) const noexcept
{
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    }
    return false;
}

CTalvikModule::~CTalvikModule() { ReleaseInstances(); }

int32_t CTalvikModule::CreateInstance(const UUID& clsid, IKoUnknown* pOuter, const UUID& iid, KOSTR strParameter,
                                      void** ppv)
{
    if (!KoIsEqualUUID(clsid, CLSID_Talvik)) return KO_R_CLASS_NOT_AVAILABLE;
    if (pOuter) return KO_R_FAIL;

    const CKoCriticalSectionLock lock(m_csInstances);
    const auto cached = m_mapInstances.find(clsid);
    if (cached != m_mapInstances.end()) return cached->second->QueryInterface(iid, ppv);

    if (!ppv) return KO_R_FAIL;
    *ppv = nullptr;
    // Held here until the caller's and the module's references are in place: any way out before
    // that (a refused query, an exhausted heap) destroys the new component, and nothing is cached.
    const CKoPtr<CTalvik> ptrComponent = KoMake<CTalvik>();
    ptrComponent->SetClassId(clsid);
    ptrComponent->SetCreationString(strParameter);
    CKoPtr<IKoUnknown> ptrInstance;
    if (KoFailed(ptrComponent->QueryInterface(iid, ptrInstance.put_void()))) return KO_R_NO_INTERFACE;

    // Stored under its class id, then given the module's reference.
    m_mapInstances[clsid] = ptrInstance;
    *ppv = ptrInstance.detach();
    return KO_R_OK;
}

void CTalvikModule::ReleaseInstances() noexcept
{
    if (m_mapInstances.empty()) return;
    // One Release per cached pointer in key order, then the entries go: the map's own clearing
    // does not promise an order.
    for (auto& entry : m_mapInstances) entry.second.reset();
    m_mapInstances.clear();
}

CTalvikModule& TheModule() noexcept
{
    static CTalvikModule s_module;
    return s_module;
}

namespace {
// The module object is made when the library is loaded, not on first use.
CTalvikModule& s_moduleAtLoad = TheModule();
}  // namespace

}  // namespace REP

#define KO_EXPORT extern "C" __attribute__((visibility("default")))

KO_EXPORT int32_t KoInitModule() { return KO_R_OK; }

KO_EXPORT int32_t KoExitModule()
{
    REP::TheModule().ReleaseInstances();
    return KO_R_OK;
}

KO_EXPORT int32_t KoCreateInstanceModule(const UUID& clsid, IKoUnknown* pOuter, const UUID& iid, KOSTR strParameter,
                                         void** ppv)
{
    const UUID clsidCopy = clsid;
    const UUID iidCopy = iid;
    try {
        return REP::TheModule().CreateInstance(clsidCopy, pOuter, iidCopy, strParameter, ppv);
    } catch (const std::bad_alloc&) {
        // No exception may cross the module boundary; nothing was cached and the lock is left.
        return KO_R_FAIL;
    }
}
