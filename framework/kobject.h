// The object model: the atomic reference count, the counted smart pointer, the one implementation
// of AddRef/Release/QueryInterface that every class shares, and the base of co-creatable classes.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "framework/kostringholder.h"
#include "framework/liveobjects.h"
#include "platform/kotypes.h"

// Every counted object holds one of these as its member m_refCount. Sequentially consistent
// read-modify-writes and no separate fences: TSan sees through neither a fence nor its absence.
class CKoAtomicRefCount {
public:
    CKoAtomicRefCount() noexcept = default;
    CKoAtomicRefCount(const CKoAtomicRefCount&) = delete;
    CKoAtomicRefCount& operator=(const CKoAtomicRefCount&) = delete;
    virtual ~CKoAtomicRefCount() = default;

    uint32_t Increment() noexcept { return m_count.fetch_add(1) + 1; }
    uint32_t Decrement() noexcept
    {
        const uint32_t before = m_count.fetch_sub(1);
        assert(before != 0 && "Release on an object whose count is already 0");
        return before - 1;
    }
    uint32_t Value() const noexcept { return m_count.load(); }

private:
    std::atomic<uint32_t> m_count{0};
};

// A counted pointer: taking a non-null pointer adds a reference, copying adds one, destruction or
// reset drops one. attach/detach move a reference in or out without counting; put() hands an
// out-parameter slot whose written pointer is adopted; copy_to hands out a new reference. A
// pointer to a derived class converts to one to its base, by copy (one more reference) or by
// move (the same reference).
//
//   CKoPtr<IKoUnknown> ptrItem;
//   pList->GetItem(0, ptrItem.put());      // adopts the reference GetItem hands out
//   ptrItem.copy_to(&variant.punkVal);     // the variant gets a reference of its own
template <class T> class CKoPtr {
public:
    CKoPtr() noexcept = default;
    CKoPtr(std::nullptr_t) noexcept {}
    CKoPtr(T* p) noexcept : m_p(p)  // NOLINT(google-explicit-constructor): shares, as a counted pointer does
    {
        if (m_p) m_p->AddRef();
    }
    CKoPtr(const CKoPtr& other) noexcept : CKoPtr(other.m_p) {}
    CKoPtr(CKoPtr&& other) noexcept : m_p(other.detach()) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CKoPtr(const CKoPtr<U>& other) noexcept : CKoPtr(other.get())  // NOLINT(google-explicit-constructor)
    {
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CKoPtr(CKoPtr<U>&& other) noexcept : m_p(other.detach())  // NOLINT(google-explicit-constructor)
    {
    }
    ~CKoPtr() { reset(); }

    CKoPtr& operator=(const CKoPtr& other) noexcept  // NOLINT(bugprone-unhandled-self-assignment): copy and swap
    {
        CKoPtr(other).swap(*this);
        return *this;
    }
    CKoPtr& operator=(CKoPtr&& other) noexcept
    {
        CKoPtr(std::move(other)).swap(*this);
        return *this;
    }
    CKoPtr& operator=(T* p) noexcept
    {
        CKoPtr(p).swap(*this);
        return *this;
    }

    // Adopts a pointer that already carries a reference for us; drops what was held.
    void attach(T* p) noexcept
    {
        T* old = m_p;
        m_p = p;
        if (old) old->Release();
    }
    // Gives the reference away to the caller.
    T* detach() noexcept
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    void reset() noexcept
    {
        T* p = m_p;
        m_p = nullptr;
        if (p) p->Release();
    }
    // For out-parameters: drops what is held and returns the slot the callee fills.
    T** put() noexcept
    {
        reset();
        return &m_p;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
    // Writes the pointer to *out with a reference of its own (null stays null).
    template <class U> void copy_to(U** out) const noexcept
    {
        if (m_p) m_p->AddRef();
        *out = m_p;
    }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    void swap(CKoPtr& other) noexcept { std::swap(m_p, other.m_p); }

private:
    T* m_p = nullptr;
};

// A new counted object with its first reference, held by the returned pointer. Every counted
// object of the add-on is made here: objects are born with count 0, and nothing else takes the
// first reference. A class whose constructor is private names this function its friend.
//
//   CKoPtr<CCpmNodeReadReplyImpl> ptrReadReply = KoMake<CCpmNodeReadReplyImpl>(pPromise, lcid);
template <class T, class... Args> CKoPtr<T> KoMake(Args&&... args)
{
    return CKoPtr<T>(new T(std::forward<Args>(args)...));
}

namespace KoInternal {

// One row of a class's interface table: the id and how to reach that interface from the object.
template <class D> struct KoInterfaceEntry {
    UUID iid;
    IKoUnknown* (*cast)(D*) noexcept;
};

template <class D, class I> IKoUnknown* KoCastTo(D* self) noexcept { return static_cast<I*>(self); }

// The one QueryInterface: compares the ids in the table's order; the first match hands out that
// interface with one reference.
template <class D, size_t N>
int32_t KoQueryTable(D* self, const KoInterfaceEntry<D> (&table)[N], const UUID& iid, void** ppv) noexcept
{
    if (!ppv) return KO_R_INVALID_POINTER;
    for (const KoInterfaceEntry<D>& entry : table) {
        if (KoIsEqualUUID(entry.iid, iid)) {
            IKoUnknown* p = entry.cast(self);
            p->AddRef();
            *ppv = p;
            return KO_R_OK;
        }
    }
    *ppv = nullptr;
    return KO_R_NO_INTERFACE;
}

// The one Release: the call that takes the count from 1 to 0 destroys the object.
template <class D> uint32_t KoReleaseCounted(D* self, CKoAtomicRefCount& count) noexcept
{
    const uint32_t remaining = count.Decrement();
    if (remaining == 0) delete self;
    return remaining;
}

}  // namespace KoInternal

#define KO_INTERFACE_ENTRY(Class, iid, Interface) \
    KoInternal::KoInterfaceEntry<Class> { iid, &KoInternal::KoCastTo<Class, Interface> }

// AddRef, Release and QueryInterface written once for a class whose interfaces are the bases
// listed. The class names its ids, in the order of comparison, in a static table:
//
//   class CMyReply : public CKoObject<CMyReply, PI::IViewNodeReadReply> {
//   public:
//       static constexpr KoInternal::KoInterfaceEntry<CMyReply> kInterfaces[] = {
//           KO_INTERFACE_ENTRY(CMyReply, IID_IKoUnknown, PI::IViewNodeReadReply),
//           KO_INTERFACE_ENTRY(CMyReply, PI::IID_IViewNodeReadReply, PI::IViewNodeReadReply)};
//   };
//
// Objects are born with count 0; the first reference is taken by whoever receives the object
// (a CKoPtr or the QueryInterface that hands it out). The object is deleted as Derived, so a class
// that is derived further needs a virtual destructor.
template <class Derived, class... Interfaces> class CKoObject : public Interfaces... {
public:
    uint32_t AddRef() noexcept final { return m_refCount.Increment(); }
    uint32_t Release() noexcept final { return KoInternal::KoReleaseCounted(static_cast<Derived*>(this), m_refCount); }
    int32_t QueryInterface(const UUID& iid, void** ppv) noexcept final
    {
        return KoInternal::KoQueryTable(static_cast<Derived*>(this), Derived::kInterfaces, iid, ppv);
    }

    // Test access.
    uint32_t RefCountForTest() const noexcept { return m_refCount.Value(); }

protected:
    CKoObject() noexcept = default;
    ~CKoObject() = default;
    CKoObject(const CKoObject&) = delete;
    CKoObject& operator=(const CKoObject&) = delete;

    CKoAtomicRefCount m_refCount;

private:
    KoInternal::CKoLiveObject<Derived> m_live;
};

// Base of the classes that the module creates by class id.
class CKoCoClass {
public:
    CKoCoClass() noexcept : m_clsid{} {}
    CKoCoClass(const CKoCoClass&) = delete;
    CKoCoClass& operator=(const CKoCoClass&) = delete;
    virtual ~CKoCoClass() { m_strParameter.reset(); }
    // Two hooks of the framework that this system neither overrides nor calls.
    virtual int32_t FinalConstruct() { return 0; }
    virtual void FinalRelease() {}

    void SetClassId(const UUID& clsid) noexcept { m_clsid = clsid; }
    const UUID& ClassId() const noexcept { return m_clsid; }
    // Keeps its own counted copy of the creation string (null stays empty).
    void SetCreationString(const char16_t* str)
    {
        m_strParameter.reset();
        if (str) m_strParameter = CKoStringHandle::CopyOf(str);
    }
    const CKoStringHandle& CreationString() const noexcept { return m_strParameter; }

protected:
    UUID m_clsid;
    CKoStringHandle m_strParameter;
};
