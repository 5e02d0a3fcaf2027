// In-memory nodes, texts and result lists for timing one node's conversion without the platform.
#pragma once

#include <string>
#include <vector>

#include "framework/kobject.h"
#include "framework/koowned.h"
#include "pi/pi_interfaces.h"
#include "platform/kocore.h"
#include "platform/reporting.h"
#include "sim/host/kit/hostkit.h"

namespace bench {

// A text object with one text for every LCID; GetText hands out a new string.
class CFakeText final : public CKoObject<CFakeText, PI::IMultilingualText> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CFakeText> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CFakeText, IID_IKoUnknown, PI::IMultilingualText)};
    explicit CFakeText(std::u16string text) : m_text(std::move(text)) {}
    int32_t MultilingualTextReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetText(uint32_t, KOSTR* pText) override
    {
        *pText = KoCreateString(m_text.c_str());
        return KO_R_OK;
    }

private:
    std::u16string m_text;
};

// A node whose strings and REF are new copies on every call; its text objects are shared.
class CFakeNode final : public CKoObject<CFakeNode, PI::IViewNode> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CFakeNode> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CFakeNode, IID_IKoUnknown, PI::IViewNode)};
    CFakeNode()
        : m_displayName(new CFakeText(u"Pump 0042")),
          m_displayPath(new CFakeText(u"Waterworks/Filtration/Line 3/Pump 0042")),
          m_id(KoCreateREF())
    {
        m_id.get()->m_fields[0] = 0x54564B31;
        m_id.get()->m_fields[1] = 43;
    }
    int32_t ViewNodeReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewNodeReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetId(REF* pId) override { return KoCopyREF(m_id.get(), pId); }
    int32_t GetName(KOSTR* pName, PI::IMultilingualText** ppText) override
    {
        *pName = KoCreateString(u"Pump0042");
        m_displayName.copy_to(ppText);
        return KO_R_OK;
    }
    int32_t GetPath(KOSTR* pPath, PI::IMultilingualText** ppText) override
    {
        *pPath = KoCreateString(u"Waterworks/Filtration/Line3/Pump0042");
        m_displayPath.copy_to(ppText);
        return KO_R_OK;
    }

private:
    CKoPtr<CFakeText> m_displayName;
    CKoPtr<CFakeText> m_displayPath;
    CKoOwnedRef m_id;
};

// A list of the same node, `count` times.
class CFakeList final : public CKoObject<CFakeList, PI::IResultList> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CFakeList> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CFakeList, IID_IKoUnknown, PI::IResultList)};
    CFakeList(PI::IViewNode* node, uint32_t count) : m_node(node), m_count(count) {}
    int32_t GetCount(uint32_t* pCount) override
    {
        *pCount = m_count;
        return KO_R_OK;
    }
    int32_t GetItem(uint32_t index, IKoUnknown** ppItem) override
    {
        *ppItem = index < m_count ? CKoPtr<IKoUnknown>(m_node.get()).detach() : nullptr;
        return *ppItem ? KO_R_OK : KO_R_INVALID_ARGUMENTS;
    }

private:
    CKoPtr<PI::IViewNode> m_node;
    uint32_t m_count;
};

// The kit's promise, except that it takes the result and lets it go again at once, so that a
// benchmark of one node's conversion measures neither the host's wait nor its lock.
class CDiscardingPromise final : public host::CPromise {
public:
    int32_t SetError(int32_t, void*) override { return KO_R_OK; }
    int32_t SetResult(IKoArrayVariant*) override { return KO_R_OK; }
};

}  // namespace bench
