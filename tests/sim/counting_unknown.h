// A fake root interface that counts its references and answers only IKoUnknown, for checking
// who adds and drops references.
#pragma once

#include <atomic>

#include "platform/kotypes.h"

namespace simtest {

class CountingUnknown final : public IKoUnknown {
public:
    uint32_t AddRef() override
    {
        m_addRefs.fetch_add(1);
        return m_count.fetch_add(1) + 1;
    }
    uint32_t Release() override
    {
        m_releases.fetch_add(1);
        return m_count.fetch_sub(1) - 1;  // lives on the test's stack: never deletes itself
    }
    int32_t QueryInterface(const UUID& iid, void** ppv) override
    {
        if (!ppv) return KO_R_INVALID_POINTER;
        if (KoIsEqualUUID(iid, IID_IKoUnknown)) {
            AddRef();
            *ppv = static_cast<IKoUnknown*>(this);
            return KO_R_OK;
        }
        *ppv = nullptr;
        return KO_R_NO_INTERFACE;
    }

    int32_t Count() const { return static_cast<int32_t>(m_count.load()); }
    int32_t AddRefs() const { return m_addRefs.load(); }
    int32_t Releases() const { return m_releases.load(); }

private:
    std::atomic<uint32_t> m_count{0};
    std::atomic<int32_t> m_addRefs{0};
    std::atomic<int32_t> m_releases{0};
};

}  // namespace simtest
