// The module object and the three exported functions of the add-on.
#include "module/talvikmodule.h"

#include <memory>
#include <new>

#include "platform/kocore.h"
#include "platform/reporting.h"
#include "talviklib/talvik.h"

namespace REP {

namespace {

// Holds the module's critical section for a scope, also when an exception passes through.
class CCriticalSectionLock {
public:
    explicit CCriticalSectionLock(void** pcs) noexcept : m_pcs(pcs) { KoEnterCriticalSection(m_pcs); }
    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;
    ~CCriticalSectionLock() { KoLeaveCriticalSection(m_pcs); }

private:
    void** m_pcs;
};

}  // namespace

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

CTalvikModule::CTalvikModule() noexcept { KoInitializeCriticalSection(&m_csInstances); }

CTalvikModule::~CTalvikModule()
{
    ReleaseInstances();
    KoDeleteCriticalSection(&m_csInstances);
}

int32_t CTalvikModule::CreateInstance(const UUID& clsid, IKoUnknown* pOuter, const UUID& iid, KOSTR strParameter,
                                      void** ppv)
{
    if (!KoIsEqualUUID(clsid, CLSID_Talvik)) return KO_R_CLASS_NOT_AVAILABLE;
    if (pOuter) return KO_R_FAIL;

    const CCriticalSectionLock lock(&m_csInstances);
    const auto cached = m_mapInstances.find(clsid);
    if (cached != m_mapInstances.end()) return cached->second->QueryInterface(iid, ppv);

    if (!ppv) return KO_R_FAIL;
    *ppv = nullptr;
    // Owned here until the query hands out the first reference.
    std::unique_ptr<CTalvik> component(new CTalvik());
    component->SetClassId(clsid);
    component->SetCreationString(strParameter);
    if (KoFailed(component->QueryInterface(iid, ppv))) return KO_R_NO_INTERFACE;
    component.release();  // now owned through the reference in *ppv

    IKoUnknown* pInstance = static_cast<IKoUnknown*>(*ppv);
    try {
        m_mapInstances.emplace(clsid, pInstance);
    } catch (...) {
        // Not cached: the caller gets no half-made reference either.
        *ppv = nullptr;
        pInstance->Release();
        throw;
    }
    pInstance->AddRef();
    return KO_R_OK;
}

void CTalvikModule::ReleaseInstances() noexcept
{
    if (m_mapInstances.empty()) return;
    for (const auto& entry : m_mapInstances) entry.second->Release();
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
