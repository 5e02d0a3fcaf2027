// The stand-ins' own object model and value holders: a counted object base, a counted pointer,
// and holders for a core library string, REF and variant.
//
// The stand-ins (sim/) reach the system only through the platform's declarations (platform/) and
// the plug-in interfaces (pi/); they never see the add-on's framework. This header is their one
// copy of what the framework's holders do, written against the platform's ABI alone. Tests and
// benchmarks use the framework's holders for the add-on's objects and these where they talk to the
// stand-ins' kit (sim/host/kit/hostkit.h).
//
// One vocabulary, the framework's (framework/kobject.h, framework/koowned.h):
//   counted pointer: attach (adopt a reference), detach (give it away), get, put (out-parameter
//                    slot), reset, copy_to (hand out a new reference);
//   unique holders:  get (read), reset (destroy; reset(v) then own v), release (give the value
//                    away without destroying it), put (destroy, then the empty slot for an
//                    out-parameter), addressof (the slot as it is, for an in/out-parameter).
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/kocore.h"
#include "platform/kotypes.h"

namespace sim {

// A counted pointer: taking a non-null pointer adds a reference, copying adds one, destruction or
// reset drops one.
template <class T> class Ptr {
public:
    Ptr() noexcept = default;
    Ptr(std::nullptr_t) noexcept {}
    Ptr(T* p) noexcept : m_p(p)  // NOLINT(google-explicit-constructor): shares, as a counted pointer does
    {
        if (m_p) m_p->AddRef();
    }
    Ptr(const Ptr& other) noexcept : Ptr(other.m_p) {}
    Ptr(Ptr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    // Upcasts: a pointer to a derived class converts to one of its bases.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ptr(const Ptr<U>& other) noexcept : Ptr(other.get())
    {
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ptr(Ptr<U>&& other) noexcept : m_p(other.detach())
    {
    }
    ~Ptr() { reset(); }

    Ptr& operator=(Ptr other) noexcept
    {
        swap(other);
        return *this;
    }

    // Adopts a pointer that already carries a reference for us (dropping what was held).
    void attach(T* p) noexcept
    {
        reset();
        m_p = p;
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
    // Writes a new reference (or null) to *pp.
    template <class U> void copy_to(U** pp) const noexcept
    {
        if (m_p) m_p->AddRef();
        *pp = m_p;
    }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    void swap(Ptr& other) noexcept { std::swap(m_p, other.m_p); }

    friend bool operator==(const Ptr& a, std::nullptr_t) noexcept { return !a; }
    friend bool operator!=(const Ptr& a, std::nullptr_t) noexcept { return static_cast<bool>(a); }

private:
    T* m_p = nullptr;
};

// Makes a counted object and takes its first reference.
template <class T, class... Args> Ptr<T> Make(Args&&... args) { return Ptr<T>(new T(std::forward<Args>(args)...)); }

// Objects of the stand-ins alive now, for the tests that check nothing of a platform is left.
// Only builds that define TALVIK_COUNT_LIVE_OBJECTS count (the plant's counted test variant);
// elsewhere it stays 0 and making an object costs no locked add.
inline std::atomic<int64_t>& LiveObjectCount() noexcept
{
    static std::atomic<int64_t> s_count{0};
    return s_count;
}
inline int64_t LiveObjects() noexcept { return LiveObjectCount().load(); }

// One row of a class's interface table: the id and how to reach that interface from the object.
template <class D> struct InterfaceEntry {
    UUID iid;
    IKoUnknown* (*cast)(D*) noexcept;
};

template <class D, class I> IKoUnknown* CastTo(D* self) noexcept { return static_cast<I*>(self); }

#define SIM_INTERFACE_ENTRY(Class, iid, Interface) \
    ::sim::InterfaceEntry<Class> { iid, &::sim::CastTo<Class, Interface> }

// AddRef, Release and QueryInterface for a class whose interfaces are the bases listed; the class
// names its ids in a static table kInterfaces (SIM_INTERFACE_ENTRY). Born with count 0: the first
// reference is the receiver's (a Ptr, or the QueryInterface that hands the object out). Deleted as
// Derived, so a class derived further (a test's recording variant) needs a virtual destructor.
template <class Derived, class... Interfaces> class Object : public Interfaces... {
public:
    uint32_t AddRef() noexcept final { return m_count.fetch_add(1) + 1; }
    uint32_t Release() noexcept final
    {
        const uint32_t before = m_count.fetch_sub(1);
        assert(before != 0 && "Release on an object whose count is already 0");
        if (before == 1) delete static_cast<Derived*>(this);
        return before - 1;
    }
    int32_t QueryInterface(const UUID& iid, void** ppv) noexcept final
    {
        if (!ppv) return KO_R_INVALID_POINTER;
        for (const InterfaceEntry<Derived>& entry : Derived::kInterfaces) {
            if (KoIsEqualUUID(entry.iid, iid)) {
                IKoUnknown* p = entry.cast(static_cast<Derived*>(this));
                p->AddRef();
                *ppv = p;
                return KO_R_OK;
            }
        }
        *ppv = nullptr;
        return KO_R_NO_INTERFACE;
    }

    uint32_t RefCountForTest() const noexcept { return m_count.load(); }

protected:
#ifdef TALVIK_COUNT_LIVE_OBJECTS
    Object() noexcept { LiveObjectCount().fetch_add(1, std::memory_order_relaxed); }
    ~Object() { LiveObjectCount().fetch_sub(1, std::memory_order_relaxed); }
#else
    Object() noexcept = default;
    ~Object() = default;
#endif
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

private:
    std::atomic<uint32_t> m_count{0};
};

// A unique holder of a platform value with the function that destroys it.
template <class T, void (*Destroy)(T) noexcept> class Unique {
public:
    Unique() noexcept = default;
    Unique(std::nullptr_t) noexcept {}
    explicit Unique(T value) noexcept : m_value(value) {}
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    Unique(Unique&& other) noexcept : m_value(other.release()) {}
    Unique& operator=(Unique&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Unique() { reset(); }

    T get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != nullptr; }
    void reset(T value = nullptr) noexcept
    {
        T old = m_value;
        m_value = value;
        if (old) Destroy(old);
    }
    T release() noexcept
    {
        T value = m_value;
        m_value = nullptr;
        return value;
    }
    T* put() noexcept
    {
        reset();
        return &m_value;
    }
    // The slot as it is, for an in/out-parameter.
    T* addressof() noexcept { return &m_value; }

    friend bool operator==(const Unique& a, std::nullptr_t) noexcept { return !a; }
    friend bool operator!=(const Unique& a, std::nullptr_t) noexcept { return static_cast<bool>(a); }

private:
    T m_value = nullptr;
};

namespace detail {
inline void DestroyString(KOSTR s) noexcept { KoDestroyString(s); }
inline void DestroyRef(REF r) noexcept { KoDestroyREF(r); }
}  // namespace detail

using String = Unique<KOSTR, &detail::DestroyString>;
using Ref = Unique<REF, &detail::DestroyRef>;

// Owns one variant: initialised on construction, cleared on destruction.
class Variant {
public:
    Variant() noexcept { KoVariantInit(&m_value); }
    ~Variant() { KoVariantClear(&m_value); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;

    const KOVARIANT& get() const noexcept { return m_value; }
    // The variant as it is, for an in/out-parameter (a preset value stays).
    KOVARIANT* addressof() noexcept { return &m_value; }
    const KOVARIANT* addressof() const noexcept { return &m_value; }
    // Cleared and initialised: the slot for an out-parameter that expects an empty variant.
    KOVARIANT* put() noexcept
    {
        reset();
        return &m_value;
    }
    void reset() noexcept
    {
        KoVariantClear(&m_value);
        KoVariantInit(&m_value);
    }
    // Clears what is held and takes ownership of value.
    void reset(const KOVARIANT& value) noexcept
    {
        KoVariantClear(&m_value);
        m_value = value;
    }
    // Gives the value away; this holder is empty afterwards.
    KOVARIANT release() noexcept
    {
        KOVARIANT value = m_value;
        KoVariantInit(&m_value);
        return value;
    }

private:
    KOVARIANT m_value;
};

}  // namespace sim
