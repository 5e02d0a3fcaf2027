// The module object behind the exported functions: the class factory for the one class served,
// with a per-module cache of the created component.
#pragma once

#include <cstdint>
#include <map>

#include "framework/kobject.h"
#include "framework/koowned.h"
#include "platform/kotypes.h"

namespace REP {

class CTalvikModule {
public:
    CTalvikModule() noexcept = default;
    CTalvikModule(const CTalvikModule&) = delete;
    CTalvikModule& operator=(const CTalvikModule&) = delete;
    virtual ~CTalvikModule();
    // Two hooks of the framework's module object that this system neither overrides nor calls.
    virtual int32_t Lock() { return 0; }
    virtual int32_t Unlock() { return 0; }

    // Creates the component on the first request and answers later ones from the cache.
    virtual int32_t CreateInstance(const UUID& clsid, IKoUnknown* pOuter, const UUID& iid, KOSTR strParameter,
                                   void** ppv);
    // Drops the module's references to all cached components. Takes no lock: the host never
    // calls it while a creation is in progress.
    void ReleaseInstances() noexcept;

    size_t CachedCountForTest() const noexcept { return m_mapInstances.size(); }

private:
    // Field by field, every comparison unsigned.
    struct CUUIDLess {
        bool operator()(const UUID& a, const UUID& b) const noexcept;
    };

    // Each pointer holds the module's reference.
    std::map<UUID, CKoPtr<IKoUnknown>, CUUIDLess> m_mapInstances;
    // Declared last: destroyed (deleted) after ReleaseInstances and before the map's storage goes.
    CKoCriticalSection m_csInstances;
};

// The one module object of the library.
CTalvikModule& TheModule() noexcept;

}  // namespace REP
