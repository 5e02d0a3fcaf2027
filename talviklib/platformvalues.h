// Owning guards for the values that platform calls hand out (strings, REFs, variants), so that every
// way out of a callback destroys what it was given.
#pragma once

#include <utility>

#include "platform/kocore.h"
#include "platform/kotypes.h"

namespace REP {

// Owns one core-library object through its destroy function; put() hands the out-parameter slot.
template <class T, void (*Destroy)(T)>
class CPlatformOwned {
public:
    CPlatformOwned() noexcept = default;
    explicit CPlatformOwned(T value) noexcept : m_value(value) {}
    CPlatformOwned(const CPlatformOwned&) = delete;
    CPlatformOwned& operator=(const CPlatformOwned&) = delete;
    CPlatformOwned(CPlatformOwned&& other) noexcept : m_value(std::exchange(other.m_value, nullptr)) {}
    CPlatformOwned& operator=(CPlatformOwned&& other) noexcept
    {
        reset(std::exchange(other.m_value, nullptr));
        return *this;
    }
    ~CPlatformOwned() { reset(); }

    void reset(T value = nullptr) noexcept
    {
        T old = std::exchange(m_value, value);
        if (old) Destroy(old);
    }
    // For out-parameters: destroys what is held and returns the empty slot the callee fills.
    T* put() noexcept
    {
        reset();
        return &m_value;
    }
    T get() const noexcept { return m_value; }
    T release() noexcept { return std::exchange(m_value, nullptr); }
    explicit operator bool() const noexcept { return m_value != nullptr; }

private:
    T m_value = nullptr;
};

using CKoOwnedString = CPlatformOwned<KOSTR, &KoDestroyString>;
using CKoOwnedRef = CPlatformOwned<REF, &KoDestroyREF>;

// A variant initialised on construction and cleared (string or REF destroyed, interface released)
// on destruction.
class CKoOwnedVariant {
public:
    CKoOwnedVariant() noexcept { KoVariantInit(&m_value); }
    CKoOwnedVariant(const CKoOwnedVariant&) = delete;
    CKoOwnedVariant& operator=(const CKoOwnedVariant&) = delete;
    ~CKoOwnedVariant() { KoVariantClear(&m_value); }

    KOVARIANT* ptr() noexcept { return &m_value; }
    const KOVARIANT& get() const noexcept { return m_value; }
    KOVARIANT& ref() noexcept { return m_value; }
    // Hands the contents to the caller, who clears them; this guard is left empty.
    KOVARIANT release() noexcept
    {
        KOVARIANT out = m_value;
        KoVariantInit(&m_value);
        return out;
    }

private:
    KOVARIANT m_value;
};

}  // namespace REP
