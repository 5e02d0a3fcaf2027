// The read-only value interfaces that carry results to the host: an array of variants and a
// string-keyed map of variants (which is also an array of its values in key order).
#pragma once

#include "platform/kotypes.h"

struct IKoArrayVariant : IKoUnknown {
    virtual int32_t GetSize(uint32_t* pSize) = 0;
    // Copies the element into *pValue; the caller owns the copy.
    virtual int32_t GetAt(uint32_t index, KOVARIANT* pValue) = 0;
    // Borrows the stored element for as long as the caller holds a reference on the array.
    virtual int32_t GetAtPtr(uint32_t index, KOVARIANT** ppValue) = 0;

protected:
    ~IKoArrayVariant() = default;
};

struct IKoMapStringToVariant : IKoArrayVariant {
    virtual int32_t ContainsKey(KOSTR key, bool* pFound) = 0;
    // *pKey is a new string that the caller destroys with KoDestroyString.
    virtual int32_t GetKeyAt(uint32_t index, KOSTR* pKey) = 0;
    virtual int32_t GetValue(KOSTR key, KOVARIANT* pValue) = 0;

protected:
    ~IKoMapStringToVariant() = default;
};

constexpr UUID IID_IKoArrayVariant = {0x2EEA6807, 0xCD72, 0x4BC0, {0xB5, 0xC5, 0xB4, 0xD6, 0x9D, 0xC2, 0xF5, 0x79}};
constexpr UUID IID_IKoMapStringToVariant = {
    0x7B129FE4, 0x6FE3, 0x4CB2, {0x86, 0x06, 0x2D, 0xD7, 0x2E, 0xA9, 0xE3, 0xDD}};
