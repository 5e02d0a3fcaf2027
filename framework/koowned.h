// Owners of the values that platform calls hand out (strings, REFs, variants, events) and of the
// module's critical section, so that every way out of a function destroys what it was given.
//
// Every holder speaks the same words:
//   get()        reads the value; the holder keeps it
//   reset()      destroys what is held; reset(v) destroys it and takes ownership of v
//   release()    gives ownership away to the caller and leaves the holder empty
//   put()        destroys what is held and hands out the empty slot for an out-parameter
//   addressof()  hands out the slot as it is (an in/out-parameter that keeps a preset value)
//
//   CKoOwnedString strName;
//   pNode->GetName(strName.put(), ptrDisplayName.put());
//   KOSTR copy = KoCopyString(strName.get());   // strName still owns its string
#pragma once

#include <utility>

#include "platform/kocore.h"
#include "platform/kotypes.h"
#include "platform/morvfoundation.h"

namespace KoInternal {

// Whether the destroy function is called for an empty (null) value as well. Strings and REFs
// have nothing to destroy then; the reply's event is destroyed also when its creation gave null,
// as the foundation takes any handle it gave out.
enum class EKoDestroyEmpty : bool { kSkip, kCall };

// Exactly one owner of a pointer-like platform value that one function destroys.
template <class T, void (*Destroy)(T), EKoDestroyEmpty Policy = EKoDestroyEmpty::kSkip> class CKoOwned {
public:
    CKoOwned() noexcept = default;
    // Takes ownership of value.
    explicit CKoOwned(T value) noexcept : m_value(value) {}
    CKoOwned(const CKoOwned&) = delete;
    CKoOwned& operator=(const CKoOwned&) = delete;
    CKoOwned(CKoOwned&& other) noexcept : m_value(other.release()) {}
    CKoOwned& operator=(CKoOwned&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~CKoOwned() { reset(); }

    void reset(T value = nullptr) noexcept
    {
        const T old = std::exchange(m_value, value);
        if (Policy == EKoDestroyEmpty::kCall || old) Destroy(old);
    }
    T release() noexcept { return std::exchange(m_value, nullptr); }
    T* put() noexcept
    {
        reset();
        return &m_value;
    }
    T* addressof() noexcept { return &m_value; }
    T get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != nullptr; }

private:
    T m_value = nullptr;
};

}  // namespace KoInternal

// A KOSTR: KoDestroyString, never called for null.
using CKoOwnedString = KoInternal::CKoOwned<KOSTR, &KoDestroyString>;
// A REF: KoDestroyREF, never called for null.
using CKoOwnedRef = KoInternal::CKoOwned<REF, &KoDestroyREF>;
// A foundation event: MORVDestroyEvent, also for a null handle.
using CKoOwnedEvent = KoInternal::CKoOwned<void*, &MORVDestroyEvent, KoInternal::EKoDestroyEmpty::kCall>;

// Selects the constructor of CKoOwnedVariant that copies: CKoOwnedVariant(kKoCopy, source).
struct CKoCopyTag {
    explicit constexpr CKoCopyTag() = default;
};
inline constexpr CKoCopyTag kKoCopy{};

// A variant: initialised when made, cleared (string or REF destroyed, interface released) when
// destroyed or reset. An empty variant (tag KO_VT_EMPTY) owns nothing and is not passed to
// KoVariantClear. Same size and layout as the variant itself, so a vector of holders is an array
// of variants.
class CKoOwnedVariant {
public:
    CKoOwnedVariant() noexcept { KoVariantInit(&m_value); }
    // An independent copy of source (KoVariantInit, then KoVariantCopy; the copy's result is not
    // looked at). The caller keeps source.
    CKoOwnedVariant(CKoCopyTag, const KOVARIANT& source) noexcept
    {
        KoVariantInit(&m_value);
        KoVariantCopy(&m_value, &source);
    }
    CKoOwnedVariant(const CKoOwnedVariant&) = delete;
    CKoOwnedVariant& operator=(const CKoOwnedVariant&) = delete;
    // Moves the contents without a core-library call; the source is left empty.
    CKoOwnedVariant(CKoOwnedVariant&& other) noexcept : m_value(other.m_value) { other.m_value = KOVARIANT{}; }
    CKoOwnedVariant& operator=(CKoOwnedVariant&&) = delete;
    ~CKoOwnedVariant() { Clear(); }

    static CKoOwnedVariant CopyOf(const KOVARIANT& source) noexcept { return CKoOwnedVariant(kKoCopy, source); }

    // Clears what is held (KoVariantClear leaves the variant empty); reset(v) then takes
    // ownership of v.
    void reset() noexcept { Clear(); }
    void reset(const KOVARIANT& value) noexcept
    {
        Clear();
        m_value = value;
    }
    // Hands the contents to the caller, who clears them; the holder is left empty (tag
    // KO_VT_EMPTY, as after a move, without a core-library call).
    KOVARIANT release() noexcept
    {
        const KOVARIANT out = m_value;
        m_value = KOVARIANT{};
        return out;
    }
    // Cleared and initialised: the slot for an out-parameter that expects an empty variant.
    KOVARIANT* put() noexcept
    {
        Clear();
        KoVariantInit(&m_value);
        return &m_value;
    }
    KOVARIANT* addressof() noexcept { return &m_value; }
    const KOVARIANT* addressof() const noexcept { return &m_value; }
    const KOVARIANT& get() const noexcept { return m_value; }

private:
    void Clear() noexcept
    {
        if (m_value.vt != KO_VT_EMPTY) KoVariantClear(&m_value);
    }

    KOVARIANT m_value;
};
static_assert(sizeof(CKoOwnedVariant) == sizeof(KOVARIANT), "a variant holder is the variant");

// The core library's critical section: initialised when made, deleted when destroyed (the
// library takes the delete also for a section whose initialisation failed). Lockable, so that
// CKoCriticalSectionLock (or any standard lock) holds it for a scope.
class CKoCriticalSection {
public:
    CKoCriticalSection() noexcept { KoInitializeCriticalSection(&m_cs); }
    CKoCriticalSection(const CKoCriticalSection&) = delete;
    CKoCriticalSection& operator=(const CKoCriticalSection&) = delete;
    ~CKoCriticalSection() { KoDeleteCriticalSection(&m_cs); }

    void lock() noexcept { KoEnterCriticalSection(&m_cs); }
    void unlock() noexcept { KoLeaveCriticalSection(&m_cs); }

private:
    void* m_cs = nullptr;
};

// Holds a critical section from construction to the end of the scope, also when an exception
// passes through.
class CKoCriticalSectionLock {
public:
    explicit CKoCriticalSectionLock(CKoCriticalSection& cs) noexcept : m_cs(cs) { m_cs.lock(); }
    CKoCriticalSectionLock(const CKoCriticalSectionLock&) = delete;
    CKoCriticalSectionLock& operator=(const CKoCriticalSectionLock&) = delete;
    ~CKoCriticalSectionLock() { m_cs.unlock(); }

private:
    CKoCriticalSection& m_cs;
};
