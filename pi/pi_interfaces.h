// The platform's source plug-in interfaces, the objects they deliver to replies, and the reply
// interfaces that the platform calls back. Slot order is the platform's; unused slots are declared
// so that the later ones land where a platform expects them.
#pragma once

#include "platform/kotypes.h"

namespace PI {

struct IResultList : IKoUnknown {
    virtual int32_t GetCount(uint32_t* pCount) = 0;
    // *ppItem carries a reference for the caller; negative when there is no such item.
    virtual int32_t GetItem(uint32_t index, IKoUnknown** ppItem) = 0;

protected:
    ~IResultList() = default;
};

struct ICpmHierarchyReadReply : IKoUnknown {
    virtual void OnGetHierarchies(int32_t result, void* pContext, IResultList* pList) = 0;

protected:
    ~ICpmHierarchyReadReply() = default;
};

struct IViewReadReply : IKoUnknown {
    virtual void OnRead(int32_t result, void* pContext, IResultList* pList) = 0;

protected:
    ~IViewReadReply() = default;
};

struct IViewNodeReadReply : IKoUnknown {
    virtual void OnReadNodes(int32_t result, void* pContext, IResultList* pList) = 0;

protected:
    ~IViewNodeReadReply() = default;
};

struct IMultilingualText : IKoUnknown {
    virtual int32_t MultilingualTextReserved4() = 0;
    // *pText is a new string for the caller.
    virtual int32_t GetText(uint32_t lcid, KOSTR* pText) = 0;

protected:
    ~IMultilingualText() = default;
};

struct IViewNode : IKoUnknown {
    virtual int32_t ViewNodeReserved4() = 0;
    virtual int32_t GetId(REF* pId) = 0;
    virtual int32_t GetName(KOSTR* pName, IMultilingualText** ppDisplayName) = 0;
    virtual int32_t ViewNodeReserved7() = 0;
    virtual int32_t GetPath(KOSTR* pPath, IMultilingualText** ppDisplayPath) = 0;

protected:
    ~IViewNode() = default;
};

struct IView : IKoUnknown {
    virtual int32_t ViewReserved4() = 0;
    virtual int32_t ViewReserved5() = 0;
    virtual int32_t ViewReserved6() = 0;
    virtual int32_t ViewReserved7() = 0;
    virtual int32_t ReadNodes(uint32_t lcid, IViewNodeReadReply* pReply) = 0;

protected:
    ~IView() = default;
};

struct ICpmHierarchy : IKoUnknown {
    virtual int32_t CpmHierarchyReserved4() = 0;
    virtual int32_t CpmHierarchyReserved5() = 0;
    virtual int32_t CpmHierarchyReserved6() = 0;
    virtual int32_t ReadViews(uint32_t lcid, IViewReadReply* pReply) = 0;

protected:
    ~ICpmHierarchy() = default;
};

struct ICpmSource : IKoUnknown {
    virtual int32_t Activate() = 0;
    virtual int32_t Deactivate() = 0;
    virtual int32_t GetHierarchies(ICpmHierarchyReadReply* pReply) = 0;
    virtual int32_t Initialize(void* p) = 0;

protected:
    ~ICpmSource() = default;
};

struct IViewSource : IKoUnknown {
    virtual int32_t Activate() = 0;
    virtual int32_t Deactivate() = 0;
    virtual int32_t ViewSourceReserved6() = 0;
    virtual int32_t ViewSourceReserved7() = 0;
    virtual int32_t ViewSourceReserved8() = 0;
    virtual int32_t ViewSourceReserved9() = 0;
    virtual int32_t ViewSourceReserved10() = 0;
    virtual int32_t ViewSourceReserved11() = 0;
    virtual int32_t ViewSourceReserved12() = 0;
    virtual int32_t ViewSourceReserved13() = 0;
    virtual int32_t ViewSourceReserved14() = 0;
    // parent may be null; it is valid for the duration of the call only.
    virtual int32_t GetChildren(REF parent, void* p2, int32_t n3, void* p4, uint32_t lcid,
                                IViewNodeReadReply* pReply) = 0;
    virtual int32_t ViewSourceReserved16() = 0;
    virtual int32_t ViewSourceReserved17() = 0;
    virtual int32_t Initialize(void* p) = 0;

protected:
    ~IViewSource() = default;
};

constexpr UUID IID_ICpmSource = {0x53434C19, 0x82E9, 0x4188, {0xBF, 0xAD, 0xE3, 0xE3, 0xC0, 0x3D, 0x8A, 0x9D}};
constexpr UUID IID_IViewSource = {0xEB081B5C, 0xA20B, 0x4CFC, {0x87, 0xAF, 0x8A, 0x46, 0x60, 0xBB, 0x23, 0xD9}};
constexpr UUID IID_ICpmHierarchyReadReply = {
    0xE449C5E3, 0x897E, 0x4E7D, {0x9B, 0xDC, 0x67, 0xEB, 0x48, 0x72, 0xF2, 0x84}};
constexpr UUID IID_IViewNodeReadReply = {0x434E91F7, 0xC031, 0x4AE6, {0xA0, 0x23, 0xAB, 0x3A, 0x32, 0xC6, 0x70, 0xC3}};

}  // namespace PI
